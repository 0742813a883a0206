/*
 * Runs the service's code inside the test process, against a temporary handset tree and a clock
 * that tests move by hand. SetUp resets the globals and builds as much as the level asks for;
 * connect then hands the service one end of a socket pair and keeps the other in peers_. Tests
 * write frames to that end or feed key codes straight to uisvr_process_input, run the loop with
 * pump and collect the answers with take. TearDown resets again before the client ends and the
 * tree go away.
 */
#include "handset_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "device/device.h"
#include "framework/framework.h"
#include "keymaps/keycodes.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "registry/registry.h"
#include "reset/reset.h"
#include "sim.h"
#include "window/window.h"
#include "window/window_text.h"

namespace simtest {

namespace {

// The configuration keys the service looks up; the environment takes
// precedence over the store.
const char *const config_keys[] = {"VENID",          "KP_TYPE",           "LCD", "SIP_LOCAL_PHONE_NUM",
                                   "UPTIME_COUNTER", "BOOT_CYCLE_COUNTER"};

}  // namespace

void reset_service_state() {
    // The service first: closing its connections draws and stops timers.
    uisvr_reset_for_test();
    window_reset_for_test();
    nv_window_reset_for_test();
    lcdctl_reset_for_test();
    keymaps_reset_for_test();
    reset_reset_for_test();
    registry_reset_for_test();
    app_reset();
    debug_log_reset_for_test();
    dev_reset_for_test();
    for (const char *k : config_keys)
        unsetenv(k);
}

// The key codes that make the active keypad map give key: its press, or Fcn
// and then the press for a key of the Fcn window; '~' is the release of Del.
std::vector<unsigned char> codes_for(char key) {
    const keypad_key *del = keypad_key_by_name("Del");
    const keypad_key *fcn = keypad_key_by_name("Fcn");
    if (key == '~')
        return {static_cast<unsigned char>(del->code | KEYPAD_RELEASE)};  // the key KEY_DEL_RELEASE
    // Direct keys are searched before those of the Fcn window, so a character found in both needs
    // a single code.
    for (const keypad_key &k : KEYPAD_KEYS)
        if (k.key == key)
            return {k.code};
    for (const keypad_key &k : KEYPAD_KEYS)
        if (k.sub == key)
            return {fcn->code, k.code};
    ADD_FAILURE() << "no code for key " << key;
    return {};
}

void HandsetTest::SetUp() {
    reset_service_state();
    if (level_ == handset_level::globals)
        return;
    tmp_ = std::make_unique<temp_dir>();
    dir = tmp_->path + "/h";
    std::string err;
    ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
    dev_set_root(dir.c_str());
    app_clock_manual(1);
    app_set_syscfg_reader(registry_syscfg_reader);  // as main() sets it
    set_config("");
    // The service level skips this branch, because uisvr_init sets the display up as part of its
    // start.
    if (level_ == handset_level::display)
        nv_windows_init();
    if (level_ == handset_level::service) {
        ASSERT_EQ(uisvr_init(), 0);
        server = uisvr_server;
    }
}

void HandsetTest::TearDown() {
    // The reset closes the service's connections, which still draws, so it comes while the tree
    // and the client ends exist.
    reset_service_state();
    for (auto &[conn, fd] : peers_)
        if (fd >= 0)
            close(fd);
    peers_.clear();
    server = nullptr;
    tmp_.reset();
    dir.clear();
}

// Record pointers taken before the call are dangling afterwards, peers_ is empty and dir names a
// new tree.
void HandsetTest::restart() {
    TearDown();
    SetUp();
}

void HandsetTest::write_file(const std::string &rel, const std::string &bytes) const {
    FILE *f = fopen(path(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    size_t n = fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(n, bytes.size()) << rel;
}

void HandsetTest::set_config(const std::string &text) const {
    ASSERT_EQ(write_registry("syscfg", text.data(), int(text.size())), int(text.size()));
}

int HandsetTest::frame_writes() const {
    std::istringstream in(glcd_log());
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.rfind("write ", 0) == 0;
    return n;
}

uiconn_record *HandsetTest::connect() {
    EXPECT_NE(server, nullptr) << "connections need the started service";
    if (!server)
        return nullptr;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    uisvr_new_connection(server, sv[0]);
    // uisvr_new_connection makes the new record the active one, which is how it is found here.
    peers_.push_back({server->active_conn, sv[1]});
    return server->active_conn;
}

int HandsetTest::peer(const uiconn_record *conn) const {
    // Newest first: a new record may get the address of one already freed, and then the later
    // entry is the right one.
    for (auto it = peers_.rbegin(); it != peers_.rend(); ++it)
        if (it->first == conn)
            return it->second;
    ADD_FAILURE() << "not a connection of this test";
    return -1;
}

void HandsetTest::hang_up(int fd) {
    for (auto &p : peers_)
        if (p.second == fd) {
            close(fd);
            // The entry stays but loses its descriptor, so TearDown does not close a number that
            // may by then belong to another file.
            p.second = -1;
        }
}

void HandsetTest::send_bytes(int fd, const std::string &bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

void HandsetTest::send_frame(int fd, char kind, const std::string &payload) {
    send_bytes(fd, frame_bytes(kind, payload));
}

void HandsetTest::command(uiconn_record *conn, char letter, const std::string &payload) {
    send_frame(peer(conn), letter, payload);
    pump();
}

void HandsetTest::pump() {
    // A zero timeout does not wait for events, and the limit of 1000 rounds ends the loop when
    // callbacks keep making new work.
    for (int i = 0; i < 1000 && app_poll_once(0) > 0; i++) {
    }
}

std::string HandsetTest::drain(int fd) {
    std::string got;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The client end is a blocking socket, so it is read only when poll reports something; a
        // closed service end shows up as a read of 0.
        if (poll(&p, 1, 0) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

packets HandsetTest::take(uiconn_record *conn) {
    // What reached the socket was sent before what is still queued. Joining the two before parsing
    // also puts together a frame that was only partly written.
    std::string bytes = drain(peer(conn)) + uiconn_queued_bytes(conn);
    free_dataqueue(conn);
    packets out;
    std::string_view rest = bytes;
    char kind;
    std::string_view payload;
    while (long n = uiframe_parse(rest, &kind, &payload)) {
        if (n < 0)
            break;  // not a frame: reported below
        out.push_back({kind, std::string(payload)});
        rest.remove_prefix(size_t(n));
    }
    EXPECT_TRUE(rest.empty()) << rest;
    return out;
}

void HandsetTest::press(const std::string &keys) {
    for (char k : keys)
        for (unsigned char code : codes_for(k))
            uisvr_process_input(server, code);
}

void HandsetTest::screen(uiconn_record *conn, int mode, const std::string &markup) {
    // calloc leaves PAYLOAD_EXTRA zero bytes after the markup. The buffer is not freed here: it
    // passes to the connection.
    auto *payload = static_cast<char *>(calloc(1, markup.size() + PAYLOAD_EXTRA));
    ASSERT_NE(payload, nullptr);
    memcpy(payload, markup.data(), markup.size());
    uiconn_set_screen(conn, payload, mode);
}

void HandsetTest::entry(uiconn_record *conn, int mode, const std::string &markup) {
    char letter = mode == MODE_ENTRY               ? 'i'
                  : mode == MODE_MASKED_ENTRY      ? 'p'
                  : mode == MODE_FULL_ENTRY        ? 'I'
                  : mode == MODE_FULL_MASKED_ENTRY ? 'P'
                                                   : 0;
    ASSERT_NE(letter, 0) << "no entry command for mode " << mode;
    command(conn, letter, markup);
    ASSERT_EQ(conn->mode, mode);
}

}  // namespace simtest
