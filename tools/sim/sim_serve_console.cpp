// uisvr-sim serve: the console's client connection, the traces of the
// service and the application, and the I/O thread that reads them (and the
// controller's channel) as they come.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim_serve_internal.h"

namespace serve {

namespace {

void console_add(serve_state *s, char dir, char kind, std::string payload) {
    s->console.push_back({++s->console_seq, dir, kind, std::move(payload)});
    while (s->console.size() > KEEP_CONSOLE)
        s->console.pop_front();
}

// Takes the packets out of the bytes from the service. Caller holds mu.
void client_parse(serve_state *s, const char *data, size_t n) {
    uiclient_feed(&s->client_parser, data, n);
    uiclient_packet pk;
    int r;
    while ((r = uiclient_next(&s->client_parser, &pk)) == 1)
        console_add(s, '<', pk.kind, std::move(pk.payload));
    if (r < 0) {
        const uiclient_parser &p = s->client_parser;
        console_add(s, '!', 0, "malformed packet, dropped: " + p.buf.substr(p.pos, 16));
        s->client_parser = uiclient_parser{};
    }
}

void trace_feed(serve_state *s, char stream, std::string &partial, std::string_view data) {
    partial.append(data);
    size_t at = 0, nl;
    while ((nl = partial.find('\n', at)) != std::string::npos) {
        trace_add(s, stream, std::string_view(partial).substr(at, nl - at));
        at = nl + 1;
    }
    partial.erase(0, at);
    while (partial.size() > MAX_TRACE_LINE) {
        trace_add(s, stream, std::string_view(partial).substr(0, MAX_TRACE_LINE));
        partial.erase(0, MAX_TRACE_LINE);
    }
}

}  // namespace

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

void wake_io(serve_state *s) {
    char b = 1;
    if (write(s->wake[1], &b, 1) < 0) {
        // the pipe is full: the thread is awake anyway
    }
}

// Caller holds mu.
void client_drop(serve_state *s, const char *why) {
    if (s->client_fd < 0)
        return;
    close(s->client_fd);
    s->client_fd = -1;
    s->client_gen++;
    s->client_parser = uiclient_parser{};
    console_add(s, '!', 0, why);
}

// Caller holds mu.
bool client_connect(serve_state *s, std::string *err) {
    int fd = unix_connect(s->opt.dir + "/tmp/uisvr.0", err);
    if (fd < 0)
        return false;
    if (s->client_fd >= 0)
        client_drop(s, "console client disconnected");
    s->client_fd = fd;
    s->client_gen++;
    s->client_parser = uiclient_parser{};
    console_add(s, '!', 0, "console client connected");
    wake_io(s);
    return true;
}

// Sends one frame. The socket's send timeout bounds the wait for a service
// that does not read. Caller holds mu.
bool client_send(serve_state *s, char letter, const std::string &payload, std::string *err) {
    if (s->client_fd < 0 && !client_connect(s, err))
        return false;
    std::string frame;
    if (!uiclient_frame(letter, payload, &frame)) {
        *err = "the payload is longer than 9999 bytes";
        return false;
    }
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(s->client_fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *err = std::string("send failed: ") + strerror(errno);
            client_drop(s, "console client lost");
            return false;
        }
        done += size_t(n);
    }
    console_add(s, '>', letter, payload);
    return true;
}

// Caller holds mu.
void trace_add(serve_state *s, char stream, std::string_view line) {
    s->traces.push_back({++s->trace_seq, stream, std::string(line)});
    while (s->traces.size() > KEEP_TRACES)
        s->traces.pop_front();
}

// The I/O thread: the service's output, the console's packets, the
// controller's channel.
void io_loop(serve_state *s) {
    char buf[8192];
    while (!s->quit) {
        struct pollfd fds[6];
        int n = 0;
        int out_fd, err_fd, app_fd, client_fd, ctl_fd;
        unsigned long gen;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            out_fd = s->out_fd;
            err_fd = s->err_fd;
            app_fd = s->app_fd;
            client_fd = s->client_fd;
            gen = s->client_gen;
            ctl_fd = s->ctl_rd;
        }
        // The slot of each open descriptor in fds, or -1.
        auto watch = [&](int fd) {
            if (fd < 0)
                return -1;
            fds[n] = {fd, POLLIN, 0};
            return n++;
        };
        watch(s->wake[0]);
        int i_out = watch(out_fd);
        int i_err = watch(err_fd);
        int i_app = watch(app_fd);
        int i_cli = watch(client_fd);
        int i_ctl = watch(ctl_fd);
        int r = poll(fds, nfds_t(n), 200);
        std::lock_guard<std::mutex> lk(s->mu);
        reap_child(s);
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            while (read(s->wake[0], buf, sizeof buf) > 0) {
            }
        }
        struct pipe_end {
            int idx;
            int *fd;
            char stream;
            std::string *partial;
        } pipes[] = {{i_out, &s->out_fd, 'o', &s->out_partial},
                     {i_err, &s->err_fd, 'e', &s->err_partial},
                     {i_app, &s->app_fd, 'a', &s->app_partial}};
        for (pipe_end &p : pipes) {
            if (p.idx < 0 || !fds[p.idx].revents)
                continue;
            ssize_t got = read(*p.fd, buf, sizeof buf);
            if (got > 0) {
                trace_feed(s, p.stream, *p.partial, std::string_view(buf, size_t(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (!p.partial->empty())
                    trace_add(s, p.stream, *p.partial);
                p.partial->clear();
                close(*p.fd);
                *p.fd = -1;
            }
        }
        if (i_cli >= 0 && fds[i_cli].revents && gen == s->client_gen) {
            ssize_t got = read(s->client_fd, buf, sizeof buf);
            if (got > 0) {
                client_parse(s, buf, size_t(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                client_drop(s, "the service closed the console's connection");
            }
        }
        if (i_ctl >= 0 && fds[i_ctl].revents) {
            ssize_t got = read(s->ctl_rd, buf, sizeof buf);
            if (got > 0)
                ctl_feed(s, std::string_view(buf, size_t(got)));
        }
    }
}

}  // namespace serve
