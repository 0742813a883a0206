// uisvr-sim serve: the HTTP server and its guard. Every request must name
// this server (Host), come from its own page or from none (Origin), send its
// headers and body within the request deadline and carry a body of a size
// that is accepted; the routes see only such requests.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "sim_serve_internal.h"

namespace serve {

namespace {

// Waits until fd is ready for events or the time is up.
bool wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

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

// One request's reads on a connection: they all end at one deadline, so a
// client that sends its headers or its body a byte at a time loses the
// connection when the time is up instead of keeping a thread for good.
class deadline_stream : public httplib::Stream {
  public:
    deadline_stream(int fd, int64_t deadline) : fd_(fd), deadline_(deadline) {}
    bool is_readable() const override { return wait_fd(fd_, POLLIN, deadline_); }
    bool is_writable() const override { return wait_fd(fd_, POLLOUT, now_ms() + 5000); }
    ssize_t read(char *ptr, size_t size) override {
        if (!is_readable())
            return -1;
        ssize_t n;
        while ((n = recv(fd_, ptr, size, 0)) < 0 && errno == EINTR) {
        }
        return n;
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t n;
        while ((n = send(fd_, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        return n;
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { sock_name(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { sock_name(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

  private:
    int fd_;
    int64_t deadline_;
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

}  // namespace

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each request's reads end at the request's deadline; between requests the
// connection waits for the next one in short steps, so that it notices the
// server stopping.
bool guarded_server::process_and_close_socket(socket_t sock) {
    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0; left--) {
        int64_t idle_end = now_ms() + int64_t(keep_alive_timeout_sec_) * 1000;
        bool readable = false;
        while (!readable && svr_sock_ != INVALID_SOCKET && now_ms() < idle_end)
            readable = wait_fd(sock, POLLIN, std::min(idle_end, now_ms() + 50));
        if (!readable)
            break;
        deadline_stream strm(sock, now_ms() + request_ms);
        bool closed = false;
        close_after_answer = false;
        ok = process_request(strm, left == 1, closed, nullptr);
        if (!ok || closed || close_after_answer)
            break;
    }
    if (close_after_answer) {
        // Closing with unread bytes would reset the connection and could
        // lose the answer: read a little of what was still coming first.
        shutdown(sock, SHUT_WR);
        char buf[16384];
        int64_t end = now_ms() + 500;
        size_t got = 0;
        ssize_t n;
        while (got < (1u << 20) && wait_fd(sock, POLLIN, end) && (n = recv(sock, buf, sizeof buf, 0)) > 0)
            got += size_t(n);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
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
