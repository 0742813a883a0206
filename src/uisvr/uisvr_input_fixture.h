// In-process fixture for key dispatch and text entry: a zeroed server record
// with its timers on the manual clock, connections on socketpairs, and the
// packets read back from each connection's queue.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace keytest {

using packet = std::pair<char, std::string>;
using packets = std::vector<packet>;

inline packet K(const std::string &key) { return {'K', key}; }
inline packet I(const std::string &text) { return {'I', text}; }

// Keypad codes of the logical keys of the active map. R and M need the Fcn
// key first, so they type "z" as well.
inline std::vector<unsigned char> codes_for(char key) {
    switch (key) {
    case '1': return {0x53};
    case '2': return {0x52};
    case '3': return {0x51};
    case '4': return {0x43};
    case '5': return {0x42};
    case '6': return {0x41};
    case '7': return {0x33};
    case '8': return {0x32};
    case '9': return {0x31};
    case '0': return {0x22};
    case '*': return {0x23};
    case '#': return {0x21};
    case 'B': return {0x01};
    case 'Y': return {0x02};
    case 'S': return {0x11};
    case 'C': return {0x12};
    case 'z': return {0x73};
    case 'R': return {0x73, 0x21};
    case 'M': return {0x73, 0x43};
    case '~': return {0x92};  // release of C: the key 193
    default: ADD_FAILURE() << "no code for key " << key; return {};
    }
}

class KeypadFixture : public ::testing::Test {
  protected:
    uisvr_record server{};
    std::vector<std::pair<uiconn_record *, int>> conns;  // record, peer end

    static void SetUpTestSuite() {
        // One simulated display per process, so that redraws have a device.
        static simtest::temp_dir tmp;  // removed at exit
        static bool ready = false;
        if (ready)
            return;
        std::string dir = tmp.path + "/h";
        std::string err;
        ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
        dev_set_root(dir.c_str());
        nv_windows_init();
        ready = true;
    }

    void SetUp() override {
        app_reset();
        app_clock_manual(1);
        fcn_pressed = 0;
        hld_start = 0;
        hld_inprogress = 0;
        server = {};
        server.char_timer = create_timer(1000, &server, char_input);
        server.scroll_timer = create_timer(200, &server, menu_scrolling);
        server.fcn_timer = create_timer(1500, &server, fcn_pressed_timeout);
    }

    void TearDown() override {
        server.active_conn = nullptr;
        for (auto &[c, peer] : conns) {
            free_dataqueue(c);
            if (c->fd >= 0)
                close(c->fd);
            close(peer);
            free(c->input);
            free(c->screen_text);
            free(c->entry_view);
            free(c);
        }
        conns.clear();
        app_reset();
        app_clock_manual(0);
    }

    // A new connection, linked as the newest (active) one, as accepting does.
    uiconn_record *connect() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto *c = static_cast<uiconn_record *>(calloc(1, sizeof(uiconn_record)));
        c->server = &server;
        c->fd = sv[0];
        c->next = server.active_conn;
        if (!server.primary_conn)
            server.primary_conn = c;
        server.active_conn = c;
        register_sock(c->fd, EV_READ, c, uiconn_callback);
        conns.push_back({c, sv[1]});
        return c;
    }

    static char *payload_of(const std::string &text, int *size) {
        *size = static_cast<int>(text.size()) + PAYLOAD_EXTRA;
        auto *p = static_cast<char *>(calloc(1, static_cast<size_t>(*size)));
        memcpy(p, text.data(), text.size());
        return p;
    }

    // The connection's state after an entry command with this markup.
    void entry(uiconn_record *c, int mode, const std::string &markup = "disp\n<MNumber:\n<i1\n") {
        free(c->screen_text);
        free(c->entry_view);
        free(c->input);
        int size = 0;
        c->screen_text = payload_of(markup, &size);
        c->entry_view = static_cast<char *>(calloc(1, static_cast<size_t>(size)));
        c->entry_view_size = size;
        c->input = static_cast<char *>(calloc(1, INPUT_SIZE));
        c->mode = mode;
        c->input_method = INPUT_DTMF;
        c->input_len = 0;
        c->pending_char = 0;
        c->cursor_cell = 0;
        c->view_start = 0;
        c->cursor_offset = 0;
    }

    void screen(uiconn_record *c, int mode, const std::string &markup) {
        free(c->screen_text);
        free(c->entry_view);
        c->entry_view = nullptr;
        c->entry_view_size = 0;
        int size = 0;
        c->screen_text = payload_of(markup, &size);
        c->mode = mode;
    }

    void press(const std::string &keys) {
        for (char k : keys)
            for (unsigned char code : codes_for(k))
                uisvr_process_input(&server, code);
    }

    // The packets sent to c since the last call: what its client end has
    // received, then what is still queued (removed from the queue).
    packets take(uiconn_record *c) {
        std::string bytes;
        for (auto &[conn, peer] : conns) {
            if (conn != c)
                continue;
            char buf[4096];
            ssize_t n;
            while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                bytes.append(buf, size_t(n));
        }
        bytes += uiconn_queued_bytes(c);
        free_dataqueue(c);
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

    // take() without the Fcn key packets that R and M bring along.
    packets take_no_fcn(uiconn_record *c) {
        packets all = take(c), out;
        for (packet &p : all)
            if (p != K("z"))
                out.push_back(p);
        return out;
    }

    static std::string view(const uiconn_record *c) { return c->entry_view ? c->entry_view : ""; }
    static std::string input(const uiconn_record *c) { return c->input ? c->input : ""; }
    static std::string typed(const uiconn_record *c) { return std::string(c->input, c->input_len); }
};

}  // namespace keytest
