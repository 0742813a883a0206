// uisvr-sim serve: the HTTP server, its connection loop and its guard.
// Every request must name this server (Host), come from its own page or from
// none (Origin), send its headers and body within the request deadline and
// carry a body of a size that is accepted; the routes see only such
// requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_serve_internal.h"

namespace serve {

namespace {

void sock_name(int fd, bool peer, std::string &ip, int &port) {
    struct sockaddr_storage a = {};
    socklen_t len = sizeof a;
    int r = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&a), &len)
                 : getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    ip.clear();
    port = 0;
    if (r != 0)
        return;
    char b[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, b, sizeof b);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, b, sizeof b);
        port = ntohs(v6->sin6_port);
    }
    ip = b;
}

// One request read whole, as the library reads it: its reads take the
// buffered bytes and then fail as a read that timed out would; the answer
// is collected whole, to be sent by the connection loop.
class buffer_stream : public httplib::Stream {
  public:
    buffer_stream(int fd, std::string_view in) : fd_(fd), in_(in) {}
    bool is_readable() const override { return at_ < in_.size(); }
    bool is_writable() const override { return true; }
    ssize_t read(char *ptr, size_t size) override {
        if (at_ >= in_.size())
            return -1;
        size_t n = std::min(size, in_.size() - at_);
        memcpy(ptr, in_.data() + at_, n);
        at_ += n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        out.append(ptr, size);
        return ssize_t(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { sock_name(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { sock_name(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }
    size_t used() const { return at_; }

    std::string out;

  private:
    int fd_;
    std::string_view in_;
    size_t at_ = 0;
};

// Set by a handler that answers before the body was read: the connection
// closes after the answer, its unread body with it.
thread_local bool close_after_answer = false;

// Whether a Host value (or an origin's host) names this server: one of its
// own names with its port, or, when it listens on every address, the
// address the request came in on.
bool host_allowed(const serve_state *s, const httplib::Request &req, std::string host) {
    for (char &c : host)
        c = char(tolower((unsigned char)c));
    for (const std::string &h : s->hosts)
        if (host == h)
            return true;
    const std::string &bind = s->opt.bind;
    if ((bind == "0.0.0.0" || bind == "::") && !req.local_addr.empty()) {
        std::string local = req.local_addr;
        if (local.substr(0, 7) == "::ffff:")
            local.erase(0, 7);
        if (local.find(':') != std::string::npos)
            local = "[" + local + "]";
        return host == local + ":" + std::to_string(s->port);
    }
    return false;
}

// Why the port cannot be listened on (in use, no such address), found with
// a socket of its own before the server binds; empty when it can.
std::string listen_problem(const std::string &addr, int port) {
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int r = getaddrinfo(addr.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (r != 0)
        return gai_strerror(r);
    std::string why;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    int yes = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd, res->ai_addr, res->ai_addrlen) != 0)
        why = strerror(errno);
    if (fd >= 0)
        close(fd);
    freeaddrinfo(res);
    return why;
}

// Before any route, and before the body is read: only requests to this
// server by its own names (a page on a domain that resolves here by DNS
// rebinding names its own host), from this page or from no page (a page of
// another site in the same browser names its origin), and with a body of a
// size that is accepted.
void install_guard(serve_state *s) {
    s->http.set_pre_routing_handler([s](const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        if (!host_allowed(s, req, req.get_header_value("Host"))) {
            reply_error(res, 421,
                        "this server answers only to " + s->hosts[0] + " and its other local names");
            return R::Handled;
        }
        if (req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (origin.substr(0, 7) != "http://" || !host_allowed(s, req, origin.substr(7))) {
                reply_error(res, 403, "requests from other sites are refused");
                return R::Handled;
            }
        }
        if (req.has_header("Transfer-Encoding")) {
            close_after_answer = true;
            reply_error(res, 411, "send the body with a Content-Length");
            return R::Handled;
        }
        unsigned long len = 0;
        std::string cl = req.get_header_value("Content-Length");
        if (!cl.empty() &&
            (cl.find_first_not_of("0123456789") != std::string::npos || !parse_number(cl, MAX_BODY, &len))) {
            close_after_answer = true;  // the body is not read: it goes with the connection
            reply_error(res, 413, "request too large");
            return R::Handled;
        }
        return R::Unhandled;
    });

    s->http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            reply_error(res, res.status,
                        res.status == 404   ? "no such page"
                        : res.status == 413 ? "request too large"
                                            : "bad request");
    });
}

// ---- the connection loop ----

constexpr char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";  // what the library sends for Expect
constexpr int64_t LINGER_MS = 500;                            // reading on after a refused body
constexpr size_t LINGER_BYTES = 1u << 20;

// What a connection waits for.
enum class phase {
    idle,      // the next request's first byte
    reading,   // the rest of the request
    working,   // a worker's answer: the loop leaves the connection alone
    writing,   // the client taking the answer
    draining,  // the rest of a refused body, before closing
};

struct http_conn {
    int fd = -1;  // -1 once closed
    phase at = phase::idle;
    int64_t since = 0;  // when the phase began
    size_t left = 0;    // requests still answered on this connection
    std::string in;     // received, not yet answered; a worker reads it while working
    std::string out;    // to send, from sent on
    size_t sent = 0;
    size_t drained = 0;
    bool continued = false;  // CONTINUE went out for the request being read
    bool cut = false;        // the request is answered as far as it came, then the connection closes
    bool keep = false, linger = false;  // of the answer being sent
    bool broken = false;                // a send failed while a worker had the request
};

struct http_done {
    http_conn *c;
    guarded_server::answer a;
};

struct http_loop {
    guarded_server *srv;
    int listen_fd, wake_fd;
    int64_t idle_ms, request_ms;
    size_t max_requests, max_conns;
    std::unique_ptr<httplib::TaskQueue> pool;
    // In the order they were accepted, so that of two as old the first goes
    // first. Closed ones are swept out once a turn; one a worker has is
    // never closed.
    std::vector<std::unique_ptr<http_conn>> conns;
    std::mutex done_mu;  // answers made by the workers, not yet taken by the loop
    std::vector<http_done> done;
    int64_t accept_after = 0;  // out of descriptors: accept again from then
};

// The value of the first header line of head named name (in any case) as
// the library reads it: lines that do not end in CRLF are not headers,
// blanks around the value go, the value is percent-decoded. Empty when
// there is none.
std::string head_value(std::string_view head, std::string_view name) {
    size_t at = head.find('\n');  // past the request line
    while (at != std::string_view::npos && at + 1 < head.size()) {
        size_t end = head.find('\n', at + 1);
        if (end == std::string_view::npos)
            break;
        std::string_view line = head.substr(at + 1, end - at - 1);
        at = end;
        if (line.empty() || line.back() != '\r')
            continue;
        line.remove_suffix(1);
        size_t colon = line.find(':');
        if (colon != name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return tolower((unsigned char)a) == tolower((unsigned char)b);
            }))
            continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
            v.remove_suffix(1);
        return httplib::detail::decode_url(std::string(v), false);
    }
    return "";
}

// Where the next request in the buffer ends: head, its head's length (0
// while the head has not all come); need, the bytes it takes with its body.
// The library reads a request line by line, so what it refuses at its
// first line (no HTTP version at its end) is a request of that line alone,
// and a head that announces a body the guard refuses (a length too large or
// malformed, a chunked body) is the whole request: each is answered without
// reading on.
struct request_frame {
    size_t head = 0, need = 0;
    bool expects_continue = false;
};

request_frame frame_request(std::string_view in) {
    request_frame f;
    size_t eol = in.find('\n');
    if (eol == std::string_view::npos)
        return f;
    std::string_view line = in.substr(0, eol + 1);
    if (!line.ends_with(" HTTP/1.1\r\n") && !line.ends_with(" HTTP/1.0\r\n")) {
        f.head = f.need = line.size();
        return f;
    }
    size_t end = in.find("\n\r\n", eol);
    if (end == std::string_view::npos)
        return f;
    f.head = f.need = end + 3;
    std::string_view head = in.substr(0, f.head);
    if (!head_value(head, "Transfer-Encoding").empty())
        return f;
    std::string cl = head_value(head, "Content-Length");
    unsigned long len = 0;
    if (!cl.empty() &&
        (cl.find_first_not_of("0123456789") != std::string::npos || !parse_number(cl, MAX_BODY, &len)))
        return f;
    f.need += len;
    f.expects_continue = len > 0 && head_value(head, "Expect") == "100-continue";
    return f;
}

void conn_close(http_conn &c) {
    if (c.fd < 0 || c.at == phase::working)
        return;
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    c.fd = -1;
}

// Sends what it can of out; false when the connection failed.
bool conn_flush(http_conn &c) {
    while (c.sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            c.sent += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    c.out.clear();
    c.sent = 0;
    return true;
}

// Hands the first n bytes of in to a worker.
void conn_dispatch(http_loop &L, http_conn &c, size_t n) {
    c.at = phase::working;
    bool last = c.left <= 1 || c.cut;
    http_conn *cp = &c;
    http_loop *lp = &L;
    L.pool->enqueue([lp, cp, n, last] {
        guarded_server::answer a =
            lp->srv->answer_buffered(cp->fd, std::string_view(cp->in).substr(0, n), last);
        {
            std::lock_guard<std::mutex> lk(lp->done_mu);
            lp->done.push_back({cp, std::move(a)});
        }
        uint64_t one = 1;
        ssize_t r = write(lp->wake_fd, &one, sizeof one);
        (void)r;  // the counter only overflows after 2^64 answers
    });
}

// After bytes came in, or an answer went out with bytes left behind it:
// hands the request to a worker once it is all there.
void conn_look(http_loop &L, http_conn &c) {
    request_frame f = frame_request(c.in);
    if (f.head > 0 && c.in.size() >= f.need)
        return conn_dispatch(L, c, f.need);
    if (f.head == 0 && c.in.size() >= MAX_HEAD) {
        c.cut = true;
        return conn_dispatch(L, c, c.in.size());
    }
    if (f.expects_continue && !c.continued) {
        c.continued = true;
        c.out += CONTINUE;
        if (!conn_flush(c))
            conn_close(c);
    }
}

// The answer went out: the next request, or the end.
void conn_answered(http_loop &L, http_conn &c, int64_t now) {
    c.since = now;
    if (c.linger) {
        // Closing with unread bytes would reset the connection and could
        // lose the answer: read a little of what was still coming first.
        shutdown(c.fd, SHUT_WR);
        c.at = phase::draining;
        c.in.clear();
        return;
    }
    if (!c.keep)
        return conn_close(c);
    c.continued = false;
    c.at = c.in.empty() ? phase::idle : phase::reading;
    if (!c.in.empty())
        conn_look(L, c);
}

void conn_take_answer(http_loop &L, http_conn &c, guarded_server::answer &a, int64_t now) {
    std::string_view out = a.out;
    if (c.continued && out.substr(0, sizeof CONTINUE - 1) == CONTINUE)
        out.remove_prefix(sizeof CONTINUE - 1);  // sent already, while the body was coming
    c.in.erase(0, a.used);
    c.left--;
    c.keep = a.keep && !c.cut && !c.broken;
    c.linger = a.linger && !c.broken;
    c.at = phase::writing;
    c.since = now;
    if (c.broken || out.empty())
        return conn_close(c);
    c.out.append(out);
    if (!conn_flush(c))
        return conn_close(c);
    if (c.out.empty())
        conn_answered(L, c, now);
}

// Reads what came on a connection that waits for its client.
void conn_read(http_loop &L, http_conn &c, int64_t now) {
    char buf[16384];
    size_t room = sizeof buf;
    if (c.at == phase::reading) {
        request_frame f = frame_request(c.in);
        if (f.head > 0)
            room = std::min(room, f.need - c.in.size());  // the next request stays where it is
    }
    ssize_t n;
    while ((n = recv(c.fd, buf, room, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (c.at == phase::draining) {
        c.drained += n > 0 ? size_t(n) : 0;
        if (n <= 0 || c.drained >= LINGER_BYTES)
            conn_close(c);
        return;
    }
    if (n <= 0) {
        // Gone, or its side closed: what came of a request is answered as
        // far as it goes.
        if (c.at == phase::reading && n == 0) {
            c.cut = true;
            return conn_dispatch(L, c, c.in.size());
        }
        return conn_close(c);
    }
    if (c.at == phase::idle) {
        c.at = phase::reading;
        c.since = now;
    }
    c.in.append(buf, size_t(n));
    conn_look(L, c);
}

// When the phase's time is up, or 0 for none.
int64_t conn_deadline(const http_loop &L, const http_conn &c) {
    switch (c.at) {
    case phase::idle: return c.since + L.idle_ms;
    case phase::reading:
    case phase::writing: return c.since + L.request_ms;
    case phase::draining: return c.since + LINGER_MS;
    case phase::working: break;
    }
    return 0;
}

void conn_expire(http_loop &L, http_conn &c) {
    if (c.at != phase::reading)
        return conn_close(c);
    // A request not all there at its deadline is answered as far as it
    // came (nothing, or a 400 for a head cut short), and the connection
    // closes.
    c.cut = true;
    conn_dispatch(L, c, c.in.size());
}

// The connection to close for a new one when all are taken: the one idle
// longest, else the one that has waited longest on its client; none while
// every one has its request with a worker. A linear search: there are at
// most max_connections, and it runs only when all are taken.
http_conn *conn_victim(http_loop &L) {
    http_conn *best = nullptr;
    for (auto &p : L.conns) {
        http_conn &c = *p;
        if (c.fd < 0 || c.at == phase::working)
            continue;
        bool idle = c.at == phase::idle, best_idle = best && best->at == phase::idle;
        if (!best || (idle && !best_idle) || (idle == best_idle && c.since < best->since))
            best = &c;
    }
    return best;
}

void loop_accept(http_loop &L, int64_t now) {
    for (int i = 0; i < 64; i++) {
        int fd = accept4(L.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                // No descriptor for it: make room as for a connection too
                // many, or wait a little.
                http_conn *v = conn_victim(L);
                if (v)
                    conn_close(*v);
                else
                    L.accept_after = now + 100;
            }
            return;
        }
        size_t open =
            size_t(std::count_if(L.conns.begin(), L.conns.end(), [](auto &p) { return p->fd >= 0; }));
        if (open >= L.max_conns) {
            http_conn *v = conn_victim(L);
            if (!v) {
                close(fd);
                continue;
            }
            conn_close(*v);
        }
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // small answers go out at once
        auto c = std::make_unique<http_conn>();
        c->fd = fd;
        c->since = now;
        c->left = L.max_requests;
        L.conns.push_back(std::move(c));
    }
}

void loop_take_answers(http_loop &L, int64_t now) {
    uint64_t count;
    ssize_t r = read(L.wake_fd, &count, sizeof count);
    (void)r;  // nothing to read: woken for nothing
    std::vector<http_done> done;
    {
        std::lock_guard<std::mutex> lk(L.done_mu);
        done.swap(L.done);
    }
    for (http_done &d : done)
        conn_take_answer(L, *d.c, d.a, now);
}

// One turn: time limits, then waiting for the sockets, then what they have.
bool loop_turn(http_loop &L, std::vector<struct pollfd> &fds) {
    int64_t now = now_ms();
    for (auto &p : L.conns) {
        int64_t end = p->fd >= 0 ? conn_deadline(L, *p) : 0;
        if (end && now >= end)
            conn_expire(L, *p);
    }
    std::erase_if(L.conns, [](const std::unique_ptr<http_conn> &p) { return p->fd < 0; });

    int64_t wake_at = now + 1000;
    fds.clear();
    fds.push_back({L.wake_fd, POLLIN, 0});
    fds.push_back({now >= L.accept_after ? L.listen_fd : -1, POLLIN, 0});
    for (auto &p : L.conns) {
        http_conn &c = *p;
        bool waits_in = c.at == phase::idle || c.at == phase::reading || c.at == phase::draining;
        short ev = waits_in ? POLLIN : 0;
        if (c.sent < c.out.size() || c.at == phase::writing)
            ev = short(ev | POLLOUT);
        fds.push_back({ev ? c.fd : -1, ev, 0});
        if (int64_t end = conn_deadline(L, c))
            wake_at = std::min(wake_at, end);
    }
    if (L.accept_after > now)
        wake_at = std::min(wake_at, L.accept_after);
    int r = poll(fds.data(), fds.size(), int(std::max<int64_t>(wake_at - now, 0)));
    if (r < 0)
        return errno == EINTR;
    now = now_ms();
    size_t n = L.conns.size();  // the ones polled; accepting adds more
    for (size_t i = 0; i < n; i++) {
        http_conn &c = *L.conns[i];
        short rev = fds[i + 2].revents;
        if (!rev || c.fd < 0)
            continue;
        if (c.at == phase::working) {
            if (!conn_flush(c))
                c.broken = true;  // closed when the answer comes
            continue;
        }
        if (rev & (POLLOUT | POLLERR | POLLHUP)) {
            if (!conn_flush(c)) {
                conn_close(c);
                continue;
            }
            if (c.at == phase::writing && c.out.empty())
                conn_answered(L, c, now);
        }
        bool waits_in = c.at == phase::idle || c.at == phase::reading || c.at == phase::draining;
        if (c.fd >= 0 && waits_in && (rev & (POLLIN | POLLERR | POLLHUP)))
            conn_read(L, c, now);
    }
    if (fds[0].revents)
        loop_take_answers(L, now);
    if (fds[1].revents)
        loop_accept(L, now);
    return true;
}

}  // namespace

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

guarded_server::guarded_server() { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

guarded_server::~guarded_server() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET)
        close(sock);
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

bool guarded_server::run() {
    int lfd = svr_sock_;
    if (lfd == INVALID_SOCKET || wake_fd_ < 0)
        return false;
    // A burst of new connections waits in the kernel's queue until accepted
    // instead of being refused at the library's short one.
    ::listen(lfd, max_connections);
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    http_loop L;
    L.srv = this;
    L.listen_fd = lfd;
    L.wake_fd = wake_fd_;
    L.idle_ms = int64_t(keep_alive_timeout_sec_) * 1000;
    L.request_ms = request_ms;
    L.max_requests = keep_alive_max_count_;
    L.max_conns = size_t(std::max(max_connections, 1));
    L.pool.reset(new_task_queue());
    std::vector<struct pollfd> fds;
    bool ok = true;
    while (ok && !halted_)
        ok = loop_turn(L, fds);
    L.pool->shutdown();  // the requests with the workers are answered; the answers go unsent
    for (auto &c : L.conns)
        if (c->fd >= 0)
            close(c->fd);
    close(svr_sock_.exchange(INVALID_SOCKET));
    return ok;
}

void guarded_server::halt() {
    halted_ = true;
    uint64_t one = 1;
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;  // the loop also looks at halted_ once a second
}

guarded_server::answer guarded_server::answer_buffered(int fd, std::string_view in, bool last) {
    buffer_stream strm(fd, in);
    bool closed = false;
    close_after_answer = false;
    bool ok = process_request(strm, last, closed, nullptr);
    answer a;
    a.out = std::move(strm.out);
    a.used = strm.used();
    a.keep = ok && !closed && !close_after_answer && !last;
    a.linger = close_after_answer;
    return a;
}

std::string json_bytes(std::string_view bytes) {
    std::string o;
    o.reserve(bytes.size());
    for (char ch : bytes) {
        unsigned char c = (unsigned char)ch;
        if (c < 0x80) {
            o += ch;
        } else {
            o += char(0xc0 | c >> 6);
            o += char(0x80 | (c & 0x3f));
        }
    }
    return o;
}

void reply_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', true), "application/json");
}

void reply_error(httplib::Response &res, int status, const std::string &msg) {
    reply_json(res, status, {{"error", json_bytes(msg)}});
}

// A whole unsigned number: decimal, or hexadecimal after "0x".
bool parse_number(std::string_view s, unsigned long max, unsigned long *out) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty() || s.size() > 16)
        return false;
    unsigned long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size() || v > max)
        return false;
    *out = v;
    return true;
}

bool http_open(serve_state *s, std::string *err) {
    const serve_options &opt = s->opt;
    s->http.request_ms = opt.request_ms;
    s->http.max_connections = opt.max_connections;
    s->http.new_task_queue = [] { return new httplib::ThreadPool(HTTP_THREADS); };
    s->http.set_payload_max_length(MAX_BODY);
    s->http.set_keep_alive_timeout(2);
    s->http.set_tcp_nodelay(true);  // small answers go out at once, not after a delayed ACK
    // Address reuse only: the library's default port sharing would let a
    // second simulator bind a port in use and take half of its requests.
    s->http.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    install_guard(s);
    routes_install(s);
    std::string why = listen_problem(opt.bind, opt.port);
    if (why.empty()) {
        if (opt.port == 0)
            s->port = s->http.bind_to_any_port(opt.bind);
        else if (s->http.bind_to_port(opt.bind, opt.port))
            s->port = opt.port;
    }
    if (s->port <= 0) {
        *err =
            "cannot listen on " + opt.bind + ":" + std::to_string(opt.port) +
            (why.empty() ? "" : ": " + why) +
            " (another simulator on this port? give another one with --port N, or --port 0 for any free one)";
        return false;
    }
    std::string p = ":" + std::to_string(s->port);
    s->hosts = {shown_host(opt.bind) + p, "127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    for (char &c : s->hosts[0])
        c = char(tolower((unsigned char)c));
    if (s->port == 80)
        for (size_t i = 0, n = s->hosts.size(); i < n; i++)
            s->hosts.push_back(s->hosts[i].substr(0, s->hosts[i].size() - p.size()));
    return true;
}

// The name to print for the address listened on.
std::string shown_host(const std::string &bind) {
    std::string host = bind == "0.0.0.0" || bind == "::" ? "127.0.0.1" : bind;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return host;
}

}  // namespace serve
