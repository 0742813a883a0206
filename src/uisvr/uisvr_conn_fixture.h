// Test fixture: connections driven in this process. Each client is one end
// of a socket pair whose other end is handed to uisvr_new_connection on a
// zeroed server record; app_poll_once runs the connection callbacks. The
// display is set up once per process on a simulated handset tree, so screen
// refreshes draw for real and reach its display log.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device.h"
#include "nv_window/nv_window.h"
#include "sim.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace conntest {

inline void noop_timer(void *) {}

// The simulated handset tree and the display on it, for the whole process.
struct display_env : testing::Environment {
    simtest::temp_dir *tree = nullptr;
    std::string dir;
    void SetUp() override {
        tree = new simtest::temp_dir;
        dir = tree->path + "/h";
        std::string err;
        ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
        dev_set_root(dir.c_str());
        nv_windows_init();
    }
    void TearDown() override {
        delete tree;
        tree = nullptr;
    }
};
inline display_env *const display =
    static_cast<display_env *>(testing::AddGlobalTestEnvironment(new display_env));

struct ConnTest : testing::Test {
    uisvr_record server;
    std::vector<int> peers;

    void SetUp() override {
        app_reset();
        app_clock_manual(1);
        memset(&server, 0, sizeof(server));
        server.listen_fd = -1;
        server.kbd_fd = -1;
        server.char_timer = create_timer(1000, &server, noop_timer);
        uisvr_server = &server;
        show_vol_state = -1;
    }

    void TearDown() override {
        while (server.active_conn)
            uiconn_close(server.active_conn);
        for (int fd : peers)
            if (fd >= 0)
                close(fd);
        uisvr_server = nullptr;
        app_reset();
    }

    // A new client; returns its end of the socket pair. The service's end is
    // non-blocking, as accepted sockets are.
    int connect_client() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        uisvr_new_connection(&server, sv[0]);
        peers.push_back(sv[1]);
        return sv[1];
    }

    // The record of the connection whose client end is peer (by position in
    // the list: newest first).
    uiconn_record *conn_at(int newest_index) {
        uiconn_record *c = server.active_conn;
        for (int i = 0; c && i < newest_index; i++)
            c = c->next;
        return c;
    }

    int list_length() const {
        int n = 0;
        for (uiconn_record *c = server.active_conn; c; c = c->next)
            n++;
        return n;
    }

    static void send_bytes(int peer, const std::string &bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    static void send_frame(int peer, char kind, const std::string &payload) {
        send_bytes(peer, simtest::frame_bytes(kind, payload));
    }

    // Runs the loop until no callback runs.
    static void pump() {
        for (int i = 0; i < 1000 && app_poll_once(0) > 0; i++) {
        }
    }

    // Everything the service has written to peer so far.
    static std::string drain(int peer) {
        std::string got;
        char buf[8192];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                break;
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        return got;
    }

    // Fills the service's end of a socket until it takes no byte more (a
    // client that does not read); returns the number of bytes it took.
    static size_t fill_socket(int fd) {
        static const std::string junk(4096, 'j');
        size_t total = 0;
        for (size_t size : {size_t(4096), size_t(256), size_t(16), size_t(1)}) {
            ssize_t n;
            while ((n = send(fd, junk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
                total += size_t(n);
        }
        return total;
    }

    // What the client reads while the loop runs until conn's queue is empty.
    static std::string read_until_drained(uiconn_record *conn, int peer) {
        std::string got;
        for (int round = 0; round < 5000 && !dataqueue_is_empty(&conn->out_queue); round++) {
            app_poll_once(0);
            got += drain(peer);
        }
        return got + drain(peer);
    }

    // True when the service has closed its end of peer (a reset when it
    // left bytes of the client unread).
    static bool closed_by_service(int peer) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        char c;
        ssize_t n = recv(peer, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    static std::string glcd_log() { return simtest::read_file(display->dir + "/dev/glcd.log"); }
    static int frame_writes() {
        std::istringstream in(glcd_log());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.rfind("write ", 0) == 0;
        return n;
    }
    static std::string frame() { return simtest::read_file(display->dir + "/dev/glcd"); }
};

}  // namespace conntest
