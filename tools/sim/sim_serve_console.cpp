// uisvr-sim serve: the console's client connection, the traces of the
// service and the application, and the I/O thread that reads them (and the
// controller's channel) as they come.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/uiframe.h"
#include "sim_serve_internal.h"

namespace serve {

namespace {

// Callers hold mu. The dir of an entry is '<' for a received packet, '>' for a sent one and '!'
// for a notice, whose kind is 0. The sequence number goes on counting when old entries fall off
// the front, so it still identifies an entry after trimming.
void console_add(serve_handset *h, char dir, char kind, std::string payload) {
    h->console.push_back({++h->console_seq, dir, kind, std::move(payload)});
    while (h->console.size() > KEEP_CONSOLE)
        h->console.pop_front();
}

// Takes the packets out of the bytes from the service. Caller holds mu.
void client_parse(serve_handset *h, const char *data, size_t n) {
    uiclient_feed(&h->client_parser, data, n);
    uiclient_packet pk;
    int r;
    while ((r = uiclient_next(&h->client_parser, &pk)) == 1)
        console_add(h, '<', pk.kind, std::move(pk.payload));
    // A malformed packet costs everything buffered, not just that packet, but the connection stays
    // open. The message must be built before the reset, because p refers to the parser being
    // replaced.
    if (r < 0) {
        const uiclient_parser &p = h->client_parser;
        console_add(h, '!', 0, "malformed packet, dropped: " + p.buf.substr(p.pos, 16));
        h->client_parser = uiclient_parser{};
    }
}

// Between calls, partial holds the text after the last newline. With "ab" held, the data "c\nde"
// adds the line "abc" and leaves "de".
void trace_feed(serve_handset *h, char stream, std::string &partial, std::string_view data) {
    partial.append(data);
    size_t at = 0, nl;
    while ((nl = partial.find('\n', at)) != std::string::npos) {
        trace_add(h, stream, std::string_view(partial).substr(at, nl - at));
        at = nl + 1;
    }
    partial.erase(0, at);
    // Output without a newline would otherwise grow partial without bound. Only this unfinished
    // tail is cut; a line whose newline has been found is stored at its full length.
    while (partial.size() > MAX_TRACE_LINE) {
        trace_add(h, stream, std::string_view(partial).substr(0, MAX_TRACE_LINE));
        partial.erase(0, MAX_TRACE_LINE);
    }
}

}  // namespace

// On success the caller owns the returned descriptor and must close it.
int unix_connect(const std::string &path, std::string *err) {
    int fd = uiclient_connect(path.c_str());
    if (fd < 0) {
        *err = "cannot connect to " + path + ": " + strerror(errno);
        return -1;
    }
    struct timeval tv = {2, 0};  // a service that stops reading must not hang a request
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Ends the poll in io_loop early, so that its next pass picks up descriptors that changed. The
// byte's value has no meaning.
void wake_io(serve_handset *h) {
    char b = 1;
    if (write(h->wake[1], &b, 1) < 0) {
        // the pipe is full: the thread is awake anyway
    }
}

// Caller holds mu.
void client_drop(serve_handset *h, const char *why) {
    if (h->client_fd < 0)
        return;
    close(h->client_fd);
    h->client_fd = -1;
    // Tells io_loop that the descriptor it polled is out of date, even if a new connection gets
    // the same number.
    h->client_gen++;
    h->client_parser = uiclient_parser{};
    console_add(h, '!', 0, why);
}

// Caller holds mu.
bool client_connect(serve_handset *h, std::string *err) {
    int fd = unix_connect(h->dir + UIFRAME_SOCKET, err);
    if (fd < 0)
        return false;
    // The old connection goes only after the new one is open, so a failed attempt leaves it
    // working.
    if (h->client_fd >= 0)
        client_drop(h, "console client disconnected");
    h->client_fd = fd;
    h->client_gen++;
    h->client_parser = uiclient_parser{};
    console_add(h, '!', 0, "console client connected");
    wake_io(h);
    return true;
}

// Sends one frame. The socket's send timeout bounds the wait for a service
// that does not read. Caller holds mu.
bool client_send(serve_handset *h, char letter, const std::string &payload, std::string *err) {
    if (h->client_fd < 0 && !client_connect(h, err))
        return false;
    std::string frame;
    if (!uiclient_frame(letter, payload, &frame)) {
        *err = "the payload is longer than " + std::to_string(UIFRAME_MAX_PAYLOAD) + " bytes";
        return false;
    }
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(h->client_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Part of the frame may be out already, and a later frame on this connection would land in
        // the middle of it, so the connection is given up. The error text is taken first, since
        // closing may change errno.
        if (n <= 0) {
            *err = std::string("send failed: ") + strerror(errno);
            client_drop(h, "console client lost");
            return false;
        }
        done += size_t(n);
    }
    console_add(h, '>', letter, payload);
    return true;
}

// Caller holds mu.
void trace_add(serve_handset *h, char stream, std::string_view line) {
    h->traces.push_back({++h->trace_seq, stream, std::string(line)});
    while (h->traces.size() > KEEP_TRACES)
        h->traces.pop_front();
}

// The I/O thread: the service's output, the console's packets, the
// controller's channel.
void io_loop(serve_handset *h) {
    char buf[8192];
    while (!h->srv->quit) {
        struct pollfd fds[6];
        int n = 0;
        int out_fd, err_fd, app_fd, client_fd, ctl_fd;
        unsigned long gen;
        {
            // The descriptors are copied under the lock and polled without it, so that other
            // threads can send or connect meanwhile.
            std::lock_guard<std::mutex> lk(h->mu);
            out_fd = h->out_fd;
            err_fd = h->err_fd;
            app_fd = h->app_fd;
            client_fd = h->client_fd;
            gen = h->client_gen;
            ctl_fd = h->ctl_rd;
        }
        // The slot of each open descriptor in fds, or -1.
        auto watch = [&](int fd) {
            if (fd < 0)
                return -1;
            fds[n] = {fd, POLLIN, 0};
            return n++;
        };
        watch(h->wake[0]);
        int i_out = watch(out_fd);
        int i_err = watch(err_fd);
        int i_app = watch(app_fd);
        int i_cli = watch(client_fd);
        int i_ctl = watch(ctl_fd);
        // The timeout bounds how long a quit or an ended child goes unnoticed when no descriptor
        // has anything.
        int r = poll(fds, nfds_t(n), 200);
        std::lock_guard<std::mutex> lk(h->mu);
        reap_child(h);
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            // Takes all queued wakes at once; the loop ends only when a read returns nothing, so
            // this end of the pipe must not block.
            while (read(h->wake[0], buf, sizeof buf) > 0) {
            }
        }
        struct pipe_end {
            int idx;
            int *fd;
            char stream;
            std::string *partial;
        } pipes[] = {{i_out, &h->out_fd, 'o', &h->out_partial},
                     {i_err, &h->err_fd, 'e', &h->err_partial},
                     {i_app, &h->app_fd, 'a', &h->app_partial}};
        for (pipe_end &p : pipes) {
            if (p.idx < 0 || !fds[p.idx].revents)
                continue;
            // One read per pass is enough: poll reports whatever is left again at once.
            ssize_t got = read(*p.fd, buf, sizeof buf);
            if (got > 0) {
                trace_feed(h, p.stream, *p.partial, std::string_view(buf, size_t(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // At the end of the stream, a last line without a newline is still recorded.
                if (!p.partial->empty())
                    trace_add(h, p.stream, *p.partial);
                p.partial->clear();
                close(*p.fd);
                *p.fd = -1;
            }
        }
        // While poll ran unlocked, another thread may have replaced the connection; the result
        // then belongs to the old one, and reading the new one could block with mu held.
        if (i_cli >= 0 && fds[i_cli].revents && gen == h->client_gen) {
            ssize_t got = read(h->client_fd, buf, sizeof buf);
            if (got > 0) {
                client_parse(h, buf, size_t(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                client_drop(h, "the service closed the console's connection");
            }
        }
        if (i_ctl >= 0 && fds[i_ctl].revents) {
            ssize_t got = read(h->ctl_rd, buf, sizeof buf);
            if (got > 0)
                ctl_feed(h, std::string_view(buf, size_t(got)));
        }
    }
}

}  // namespace serve
