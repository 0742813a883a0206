/*
 * Sets up the state the harnesses share and passes bytes to the service through a socket pair. The
 * set-up runs once per process, in a fixed order: the device root and the manual clock are in
 * place before uisvr_init. feed_client then plays the client in the same thread as the service, so
 * it alternates short non-blocking writes and reads with single turns of the loop.
 */
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "device/device.h"
#include "framework/framework.h"
#include "nv_window/nv_window.h"
#include "sim.h"
#include "uisvr/uisvr.h"

namespace fuzz {

const std::string &tree() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/uisvr-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        std::string d = std::string(tmpl) + "/h", err;
        if (sim_init_tree(d, false, &err) < 0) {
            fprintf(stderr, "fuzz: %s\n", err.c_str());
            abort();
        }
        dev_set_root(d.c_str());
        app_set_log_level(0);
        return d;
    }();
    return dir;
}

uisvr_record *service() {
    static uisvr_record *server = [] {
        tree();
        app_clock_manual(1);
        if (uisvr_init() < 0)
            abort();
        return uisvr_server;
    }();
    return server;
}

void feed_client(uisvr_record *server, const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0)
        abort();
    // The service's end is handed over here; this function closes only sv[1].
    uisvr_new_connection(server, sv[0]);
    size_t off = 0;
    // Write what the socket takes, let the service read, repeat; then hang up.
    for (int rounds = 0; rounds < 100000; rounds++) {
        if (off < size) {
            ssize_t n = write(sv[1], data + off, size - off);
            if (n > 0)
                off += size_t(n);
        } else if (off == size) {
            shutdown(sv[1], SHUT_WR);
            // One past size records that the hang-up is done, so shutdown runs once. Empty input
            // gets here in the first round.
            off++;
        }
        // Replies are drained and dropped so that a full socket buffer can't hold up the service.
        char sink[4096];
        while (read(sv[1], sink, sizeof(sink)) > 0) {
        }
        int ran = app_poll_once(0);
        app_clock_advance(250);
        // An idle loop alone is not the end: the hang-up must have been sent and the descriptor
        // gone from the list.
        if (ran == 0 && off > size) {
            // Done when the connection is gone from the list.
            bool alive = false;
            for (uiconn_record *c = server->active_conn; c; c = c->next)
                alive |= c->fd == sv[0];
            if (!alive)
                break;
        }
    }
    close(sv[1]);
}

}  // namespace fuzz
