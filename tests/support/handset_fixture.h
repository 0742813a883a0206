// The in-process handset of the unit tests: one fixture for every test that
// runs the service's code in the test process.
//
// Before and after each test every global of the service goes back to what a
// fresh process holds, so no result depends on the tests that ran before.
// What a test needs is built by the service's own code, up to the level the
// suite asks for: a simulated handset tree, the display set up on it
// (nv_windows_init), the service started on it (uisvr_init), clients accepted
// as the listening socket accepts them (uisvr_new_connection). The service's
// code releases it again (uiconn_close), so a buffer that a record comes to
// own is released wherever the service releases it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace simtest {

// Puts every global of the service back to its value in a fresh process: each
// module's own reset (uisvr_reset_for_test, window_reset_for_test, ...; the
// framework's app_reset), the service's first, then the service's
// configuration keys in the environment. StateTest checks that nothing is
// left out.
void reset_service_state();

// How far SetUp builds the handset; each level includes the ones above it.
enum class handset_level {
    globals,  // the globals reset, nothing more: the target's paths, the real clock
    tree,     // a fresh simulated handset tree as the root, the manual clock, and
              // the service's configuration reader over an empty store
    display,  // the display set up on the tree: fixed windows, start-up picture
    service,  // the service started on the tree (uisvr_init), as main() starts it
};

using packet = std::pair<char, std::string>;
using packets = std::vector<packet>;

inline packet K(const std::string &key) { return {'K', key}; }
inline packet I(const std::string &text) { return {'I', text}; }

// Keypad codes of the logical keys of the active map. R and M need the Fcn
// key first, so they type "z" as well.
std::vector<unsigned char> codes_for(char key);

class HandsetTest : public testing::Test {
  protected:
    explicit HandsetTest(handset_level level = handset_level::service) : level_(level) {}
    void SetUp() override;
    void TearDown() override;
    // A fresh handset within one test, for a table of cases that each start
    // from the beginning.
    void restart();

    // The tree (level tree and beyond).
    std::string dir;
    std::string path(const std::string &rel) const { return dir + rel; }
    std::string file(const std::string &rel) const { return read_file(path(rel)); }
    void write_file(const std::string &rel, const std::string &bytes) const;
    // The text of the configuration store: the registry's syscfg entry.
    void set_config(const std::string &text) const;
    std::string glcd_log() const { return file("/dev/glcd.log"); }
    int frame_writes() const;                                // "write" lines in the display log
    std::string panel() const { return file("/dev/glcd"); }  // the last frame written

    // The service (level service).
    uisvr_record *server = nullptr;
    // A new client, accepted as the listening socket accepts one: the newest
    // connection, active. The service's end is non-blocking as accepted
    // sockets are; the client's end is peer(record).
    uiconn_record *connect();
    int peer(const uiconn_record *conn) const;
    // The client end closes (the service sees it at the next pump).
    void hang_up(int peer);
    static void send_bytes(int peer, const std::string &bytes);
    static void send_frame(int peer, char kind, const std::string &payload);
    // A command from conn's client, run.
    void command(uiconn_record *conn, char letter, const std::string &payload);
    // Runs the loop until no callback runs.
    static void pump();
    // Everything written to peer so far and not yet read.
    static std::string drain(int peer);
    // The packets sent to conn since the last call: what its client end has
    // received, then what is still queued (taken out of the queue).
    packets take(uiconn_record *conn);
    // Presses the logical keys (codes_for) one after the other.
    void press(const std::string &keys);
    // conn's screen replaced as a text or menu command replaces it
    // (uiconn_set_screen), without drawing.
    static void screen(uiconn_record *conn, int mode, const std::string &markup);
    // An entry screen of mode from conn's client: the entry command (i, p, I
    // or P) with this markup, run.
    void entry(uiconn_record *conn, int mode, const std::string &markup = "disp\n<MNumber:\n<i1\n");
    static std::string view(const uiconn_record *conn) { return conn->entry_view ? conn->entry_view : ""; }
    static std::string typed(const uiconn_record *conn) {
        return conn->input ? std::string(conn->input, conn->input_len) : "";
    }

  private:
    handset_level level_;
    std::unique_ptr<temp_dir> tmp_;
    std::vector<std::pair<const uiconn_record *, int>> peers_;  // newest last; -1: hung up
};

// The fixture at one level, for a suite that adds nothing of its own
// (using Syscfg = HandsetAt<handset_level::globals>;) or as a base.
template <handset_level Level> class HandsetAt : public HandsetTest {
  protected:
    HandsetAt() : HandsetTest(Level) {}
};

}  // namespace simtest
