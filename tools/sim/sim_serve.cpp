// uisvr-sim serve: the simulated handset on a web page.
//
// One HTTP server (cpp-httplib, its own thread pool) serves the page and a
// small JSON API. One I/O thread watches everything that arrives from the
// handset side: the service's standard output and error (when this tool
// started it), the console's client connection, and the service
// controller's channel. Everything the page shows is kept in serve_state
// under one mutex. Nothing here is part of the service: it only touches the
// tree, as a person with a handset would.
#include "sim_serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/uiclient.h"
#include "common/hex.h"
#include "sim.h"
#include "sim_web_assets.h"

namespace {

constexpr int FRAME_BYTES = 61440;       // 128 rows x 160 pixels x R, G, B
constexpr size_t MAX_PAYLOAD = 9999;     // four length digits
constexpr size_t MAX_BODY = 64 * 1024;   // larger requests are refused whole
constexpr size_t KEEP_TRACES = 400;      // trace lines kept for the page
constexpr size_t KEEP_CONSOLE = 500;     // console entries kept
constexpr size_t MAX_TRACE_LINE = 1000;  // a longer line is cut into pieces
constexpr const char *COMMAND_LETTERS = "BGILMPSTWimoptw";
constexpr std::string_view REBOOT_REQUEST = "start reboot";

struct trace_line {
    unsigned long seq;
    char stream;  // 'o' standard output, 'e' standard error, 'a' the application's standard error
    std::string text;
};

// One entry of the console: a command sent, a packet received, or a note.
struct console_item {
    unsigned long seq;
    char dir;   // '>' sent to the service, '<' received, '!' note
    char kind;  // frame letter; 0 for a note
    std::string payload;
};

// What the display request log has said so far, read incrementally, with
// the rules of sim_panel_state (which reads a whole log): a power request
// switches the panel, a dot current other than the dimmed one is full
// brightness and lights the panel (the service wakes it that way, without a
// power request).
struct panel_watch {
    off_t pos = 0;
    std::string partial;
    unsigned long frames = 0;
    bool powered = true, full = true;
};

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

// The library's server with a connection loop of its own: a deadline for
// each request (headers and body), a keep-alive wait that notices the
// server stopping.
class guarded_server : public httplib::Server {
  public:
    int request_ms = 5000;

  private:
    bool process_and_close_socket(socket_t sock) override {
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
};

}  // namespace

struct serve_state {
    serve_options opt;
    std::mutex mu;

    // the application started beside the service (--app)
    pid_t app_child = -1;
    std::string app_status;
    bool app_connected = false;
    int app_fd = -1;
    std::string app_partial;

    // the service
    pid_t child = -1;
    std::atomic<bool> started{false};  // this tool started it
    std::string service_status;
    int out_fd = -1, err_fd = -1;
    std::string out_partial, err_partial;
    std::deque<trace_line> traces;
    unsigned long trace_seq = 0;

    // the console's client connection
    int client_fd = -1;
    unsigned long client_gen = 0;
    uiclient_parser client_parser;
    std::deque<console_item> console;
    unsigned long console_seq = 0;

    // the service controller's channel
    int ctl_rd = -1, ctl_wr = -1;
    std::string ctl_buf;
    unsigned long reboots = 0;
    std::string reboot_at;
    std::string ctl_other;  // bytes that were not a reboot request

    panel_watch panel;
    std::mutex key_mu;      // keeps the order of key codes from concurrent requests
    std::mutex restart_mu;  // one restart at a time

    int wake[2] = {-1, -1};
    std::atomic<bool> quit{false};
    std::thread io;

    guarded_server http;
    int port = -1;
    std::vector<std::string> hosts;  // the Host values this server answers to
    std::atomic<bool> serving{false};
    std::atomic<bool> served{false};
};

namespace {

// ---- small helpers ----

std::string now_hms() {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char b[16];
    strftime(b, sizeof b, "%H:%M:%S", &tmv);
    return b;
}

void json_str(std::string &o, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    o += '"';
    for (char ch : s) {
        unsigned char c = (unsigned char)ch;
        if (c == '"' || c == '\\') {
            o += '\\';
            o += ch;
        } else if (c == '\n') {
            o += "\\n";
        } else if (c >= 0x20 && c < 0x7f) {
            o += ch;
        } else {
            // Other bytes travel as code points 0..255, so the page sees
            // every byte of a packet as it was (0xC1 stays 0xC1).
            o += "\\u00";
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    o += '"';
}

void reply_json(httplib::Response &res, int status, const std::string &body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

void reply_error(httplib::Response &res, int status, const std::string &msg) {
    std::string o = "{\"error\":";
    json_str(o, msg);
    o += "}";
    reply_json(res, status, o);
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

// A key code as uisvr-sim key reads it: hexadecimal, "0x" optional.
bool parse_key_code(std::string_view s, unsigned long *out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty() || s.size() > 2)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        v = v * 16 + unsigned(d);
    }
    *out = v;
    return true;
}

// An application/x-www-form-urlencoded body. False on a malformed one: an
// empty field, a field without '=', a '%' not followed by two hex digits.
bool parse_form(std::string_view body, std::vector<std::pair<std::string, std::string>> *out) {
    out->clear();
    if (body.empty())
        return true;
    auto decode = [](std::string_view in, std::string *to) {
        to->clear();
        for (size_t i = 0; i < in.size(); i++) {
            if (in[i] == '+') {
                *to += ' ';
            } else if (in[i] == '%') {
                int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
                int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
                if (hi < 0 || lo < 0)
                    return false;
                *to += char(hi * 16 + lo);
                i += 2;
            } else {
                *to += in[i];
            }
        }
        return true;
    };
    while (true) {
        size_t amp = body.find('&');
        std::string_view field = body.substr(0, amp);
        size_t eq = field.find('=');
        if (field.empty() || eq == std::string_view::npos)
            return false;
        std::string k, v;
        if (!decode(field.substr(0, eq), &k) || !decode(field.substr(eq + 1), &v))
            return false;
        out->emplace_back(std::move(k), std::move(v));
        if (amp == std::string_view::npos)
            return true;
        body.remove_prefix(amp + 1);
    }
}

// The fields of an encoded text (a form body or a query): only the names
// given, each at most once. Fills values[i] for names[i] and sets
// present[i]. False with a message.
bool pick_fields(std::string_view text, const std::vector<std::string_view> &names,
                 std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    values->assign(names.size(), "");
    present->assign(names.size(), false);
    std::vector<std::pair<std::string, std::string>> fields;
    if (!parse_form(text, &fields)) {
        *err = "malformed parameters";
        return false;
    }
    for (auto &[k, v] : fields) {
        size_t i = 0;
        while (i < names.size() && names[i] != k)
            i++;
        if (i == names.size()) {
            *err = "unknown parameter '" + k + "'";
            return false;
        }
        if ((*present)[i]) {
            *err = "parameter '" + k + "' given twice";
            return false;
        }
        (*present)[i] = true;
        (*values)[i] = std::move(v);
    }
    return true;
}

bool form_fields(const httplib::Request &req, const std::vector<std::string_view> &names,
                 std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    std::string type = req.get_header_value("Content-Type");
    std::string_view t(type);
    t = t.substr(0, t.find(';'));
    if (!req.body.empty() && t != "application/x-www-form-urlencoded") {
        *err = "the body must be application/x-www-form-urlencoded";
        return false;
    }
    return pick_fields(req.body, names, values, present, err);
}

// The query as sent, not as the library collected it (it merges repeats).
bool query_fields(const httplib::Request &req, const std::vector<std::string_view> &names,
                  std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    size_t q = req.target.find('?');
    std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
    return pick_fields(query, names, values, present, err);
}

// Query parameters that are whole decimal numbers; absent ones keep their
// default in *numbers.
bool query_numbers(const httplib::Request &req, const std::vector<std::string_view> &names,
                   const std::vector<unsigned long> &max, std::vector<unsigned long> *numbers,
                   std::string *err) {
    std::vector<std::string> v;
    std::vector<bool> have;
    if (!query_fields(req, names, &v, &have, err))
        return false;
    for (size_t i = 0; i < names.size(); i++) {
        if (!have[i])
            continue;
        bool digits = !v[i].empty() && v[i].find_first_not_of("0123456789") == std::string::npos;
        if (!digits || !parse_number(v[i], max[i], &(*numbers)[i])) {
            *err =
                "parameter '" + std::string(names[i]) + "' must be a number up to " + std::to_string(max[i]);
            return false;
        }
    }
    return true;
}

std::string read_whole(const std::string &path, size_t limit) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[8192];
    ssize_t n;
    while (s.size() < limit && (n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    close(fd);
    if (s.size() > limit)
        s.resize(limit);
    return s;
}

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

// ---- the panel ----

void panel_line(panel_watch &p, std::string_view line) {
    if (line.substr(0, 6) == "write ") {
        p.frames++;
        return;
    }
    if (line.substr(0, 6) != "ioctl ")
        return;
    line.remove_prefix(6);
    std::vector<long> words;  // the request, then its arguments
    while (!line.empty()) {
        size_t sp = line.find(' ');
        std::string_view w = line.substr(0, sp);
        long v;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (w.empty() || ec != std::errc() || end != w.data() + w.size())
            return;
        words.push_back(v);
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    if (words.size() == 2 && words[0] == 2) {
        p.powered = words[1] != 0;
    } else if (words.size() == 4 && words[0] == 14) {
        p.full = !(words[1] == 17 && words[2] == 17 && words[3] == 17);
        if (p.full)
            p.powered = true;
    }
}

void panel_feed(panel_watch &p, std::string_view data) {
    while (!data.empty()) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
            p.partial.append(data);
            return;
        }
        if (p.partial.empty()) {
            panel_line(p, data.substr(0, nl));
        } else {
            p.partial.append(data.substr(0, nl));
            panel_line(p, p.partial);
            p.partial.clear();
        }
        data.remove_prefix(nl + 1);
    }
}

// Reads what the log gained since the last look. A log that shrank belongs
// to a new tree: start again.
void panel_update(serve_state *s) {
    std::string path = s->opt.dir + "/dev/glcd.log";
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    panel_watch &p = s->panel;
    if (st.st_size < p.pos)
        p = panel_watch{};
    if (st.st_size == p.pos)
        return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[16384];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, p.pos)) > 0) {
        panel_feed(p, std::string_view(buf, size_t(n)));
        p.pos += n;
    }
    close(fd);
}

std::string read_frame(const serve_state *s) {
    std::string f = read_whole(s->opt.dir + "/dev/glcd", FRAME_BYTES);
    f.resize(FRAME_BYTES, '\0');
    return f;
}

// The panel as uisvr-sim png renders it (lit, dimmed or dark as the log
// says), through a file of its own.
bool panel_png(const serve_state *s, int scale, std::string *out, std::string *err) {
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/uisvr-sim-panel-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        return false;
    }
    close(fd);
    bool ok = sim_render_png(s->opt.dir, path, scale, err) == 0;
    if (ok)
        *out = read_whole(path, 64 << 20);
    unlink(path.c_str());
    return ok;
}

// ---- the console's client ----

void console_add(serve_state *s, char dir, char kind, std::string payload) {
    s->console.push_back({++s->console_seq, dir, kind, std::move(payload)});
    while (s->console.size() > KEEP_CONSOLE)
        s->console.pop_front();
}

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

// ---- traces and the controller's channel ----

// Caller holds mu.
void trace_add(serve_state *s, char stream, std::string_view line) {
    // The application says so when its connection comes and goes.
    if (stream == 'a' && line == "uiphone: connected")
        s->app_connected = true;
    else if (stream == 'a' && line == "uiphone: disconnected")
        s->app_connected = false;
    s->traces.push_back({++s->trace_seq, stream, std::string(line)});
    while (s->traces.size() > KEEP_TRACES)
        s->traces.pop_front();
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

// Caller holds mu.
void ctl_feed(serve_state *s, std::string_view data) {
    s->ctl_buf.append(data);
    size_t at;
    while ((at = s->ctl_buf.find(REBOOT_REQUEST)) != std::string::npos) {
        if (at > 0)
            s->ctl_other = s->ctl_buf.substr(0, at);
        s->reboots++;
        s->reboot_at = now_hms();
        s->ctl_buf.erase(0, at + REBOOT_REQUEST.size());
        printf("uisvr-sim serve: the service asked for a reboot (%s)\n", s->reboot_at.c_str());
    }
    // Keep only the end that may still grow into a request.
    size_t keep = std::min(s->ctl_buf.size(), REBOOT_REQUEST.size() - 1);
    while (keep > 0 &&
           REBOOT_REQUEST.substr(0, keep) != std::string_view(s->ctl_buf).substr(s->ctl_buf.size() - keep))
        keep--;
    if (s->ctl_buf.size() > keep) {
        s->ctl_other = s->ctl_buf.substr(0, s->ctl_buf.size() - keep);
        s->ctl_buf.erase(0, s->ctl_buf.size() - keep);
    }
}

// Caller holds mu.
void reap_one(serve_state *s, pid_t *pid, std::string *status, char stream, const char *name) {
    if (*pid <= 0)
        return;
    int st;
    if (waitpid(*pid, &st, WNOHANG) != *pid)
        return;
    *pid = -1;
    if (WIFEXITED(st))
        *status = "exited with status " + std::to_string(WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        *status = std::string("killed by signal ") + strsignal(WTERMSIG(st));
    trace_add(s, stream, std::string("-- ") + name + " " + *status);
}

// Caller holds mu.
void reap_child(serve_state *s) {
    reap_one(s, &s->child, &s->service_status, 'e', "uisvr");
    reap_one(s, &s->app_child, &s->app_status, 'a', "application");
    if (s->app_child <= 0)
        s->app_connected = false;
}

// Stops a child this tool started (the service or the application):
// SIGTERM, then SIGKILL after 1.5 s. The child is signalled only while not
// yet reaped, so its pid is its own.
void stop_child(serve_state *s, pid_t *pid) {
    for (int i = 0; i < 300; i++) {
        {
            std::lock_guard<std::mutex> lk(s->mu);
            reap_child(s);
            if (*pid <= 0)
                return;
            if (i == 0)
                kill(*pid, SIGTERM);
            if (i == 150)
                kill(*pid, SIGKILL);
        }
        usleep(10 * 1000);
    }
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
        fds[n++] = {s->wake[0], POLLIN, 0};
        int i_out = out_fd >= 0 ? n : -1;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        int i_err = err_fd >= 0 ? n : -1;
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        int i_app = app_fd >= 0 ? n : -1;
        if (app_fd >= 0)
            fds[n++] = {app_fd, POLLIN, 0};
        int i_cli = client_fd >= 0 ? n : -1;
        if (client_fd >= 0)
            fds[n++] = {client_fd, POLLIN, 0};
        int i_ctl = ctl_fd >= 0 ? n : -1;
        if (ctl_fd >= 0)
            fds[n++] = {ctl_fd, POLLIN, 0};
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

// ---- the service ----

std::string default_uisvr() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "uisvr";
    std::string p(exe, size_t(n));
    p = p.substr(0, p.rfind('/'));  // build/tools/sim
    return p + "/../../uisvr";
}

// Starts argv[0] with its standard error on a pipe (*err_rd), and its
// standard output on another (*out_rd) or, when out_rd is null, on this
// tool's own. Returns the pid, or -1 with a message.
pid_t spawn(const std::vector<std::string> &args, int *out_rd, int *err_rd, std::string *err) {
    int out[2] = {-1, -1}, errp[2] = {-1, -1};
    if ((out_rd && pipe2(out, O_CLOEXEC) != 0) || pipe2(errp, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        for (int fd : {out[0], out[1], errp[0], errp[1]})
            if (fd >= 0)
                close(fd);
        return -1;
    }
    if (pid == 0) {
        // The child gets the signals and dispositions of a fresh process,
        // and goes when this tool goes.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (out_rd)
            dup2(out[1], 1);
        dup2(errp[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (out_rd) {
        close(out[1]);
        *out_rd = out[0];
    }
    close(errp[1]);
    *err_rd = errp[0];
    return pid;
}

// Starts uisvr --root dir with its output on two pipes. Caller holds mu.
bool start_service(serve_state *s, std::string *err) {
    std::string bin = s->opt.uisvr.empty() ? default_uisvr() : s->opt.uisvr;
    if (access(bin.c_str(), X_OK) != 0) {
        *err = "cannot run the service " + bin + " (build it, or give --uisvr PATH)";
        return false;
    }
    pid_t pid = spawn({bin, "--root", s->opt.dir}, &s->out_fd, &s->err_fd, err);
    if (pid < 0)
        return false;
    s->child = pid;
    s->started = true;
    s->service_status = "running (pid " + std::to_string(pid) + ")";
    return true;
}

// Starts the application: PROGRAM --root DIR --verbose, its standard error
// in the traces. Caller holds mu.
bool start_app(serve_state *s, std::string *err) {
    if (access(s->opt.app.c_str(), X_OK) != 0) {
        *err = "cannot run the application " + s->opt.app + ": " + strerror(errno);
        return false;
    }
    pid_t pid = spawn({s->opt.app, "--root", s->opt.dir, "--verbose"}, nullptr, &s->app_fd, err);
    if (pid < 0)
        return false;
    s->app_child = pid;
    s->app_status = "running (pid " + std::to_string(pid) + ")";
    return true;
}

// Whether a service accepts on the tree's socket. The look is a connection
// closed at once, so that the console does not take the screen.
bool service_accepts(const serve_state *s) {
    std::string e;
    int fd = unix_connect(s->opt.dir + "/tmp/uisvr.0", &e);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Waits until the socket accepts connections, or the child went. Caller
// holds no lock; the I/O thread is running.
bool wait_service(serve_state *s, std::string *err) {
    for (int i = 0; i < 250; i++) {
        if (service_accepts(s))
            return true;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            if (s->child <= 0 && s->out_fd < 0 && s->err_fd < 0) {
                *err = "the service " + s->service_status;
                size_t from = s->traces.size() > 10 ? s->traces.size() - 10 : 0;
                for (size_t k = from; k < s->traces.size(); k++)
                    *err += "\n  " + s->traces[k].text;
                return false;
            }
        }
        usleep(20 * 1000);
    }
    *err = "the service did not open " + s->opt.dir + "/tmp/uisvr.0";
    return false;
}

// Stops the service and starts it again on the same tree, as the service
// controller would after a reboot request. The console connects again if
// it was connected; the application, left running, reconnects by itself.
bool restart_service(serve_state *s, std::string *err) {
    bool console;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        console = s->client_fd >= 0;
    }
    stop_child(s, &s->child);
    for (int i = 0; i < 200; i++) {  // the I/O thread closes the old pipes at their end
        {
            std::lock_guard<std::mutex> lk(s->mu);
            if (s->out_fd < 0 && s->err_fd < 0)
                break;
        }
        usleep(10 * 1000);
    }
    {
        std::lock_guard<std::mutex> lk(s->mu);
        if (s->child > 0 || s->out_fd >= 0 || s->err_fd >= 0) {
            *err = "the old service did not go away";
            return false;
        }
        client_drop(s, "the service stopped");
        s->reboots = 0;
        s->reboot_at.clear();
        trace_add(s, 'e', "-- restarting uisvr");
        if (!start_service(s, err))
            return false;
    }
    wake_io(s);
    if (!wait_service(s, err))
        return false;
    std::lock_guard<std::mutex> lk(s->mu);
    return !console || client_connect(s, err);
}

void open_controller(serve_state *s) {
    std::string path = s->opt.dir + "/tmp/svcctl";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    s->ctl_rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Holding a writer as well keeps the reader from seeing end-of-file
    // each time the service closes its end.
    if (s->ctl_rd >= 0)
        s->ctl_wr = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// ---- HTTP ----

void route_assets(serve_state *s) {
    struct asset {
        const char *path;
        const char *type;
        std::string_view data;
    };
    static const asset assets[] = {
        {"/", "text/html; charset=utf-8", web_index_html},
        {"/app.js", "text/javascript; charset=utf-8", web_app_js},
        {"/style.css", "text/css; charset=utf-8", web_style_css},
    };
    for (const asset &a : assets)
        s->http.Get(a.path, [&a](const httplib::Request &, httplib::Response &res) {
            res.set_content(a.data.data(), a.data.size(), a.type);
        });
    // The page names its icon itself; a browser that asks anyway gets no error.
    s->http.Get("/favicon.ico", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
}

void route_api(serve_state *s) {
    httplib::Server &h = s->http;

    h.Get("/api/state", [s](const httplib::Request &req, httplib::Response &res) {
        std::string err;
        std::vector<unsigned long> none;
        if (!query_numbers(req, {}, {}, &none, &err))
            return reply_error(res, 400, err);
        std::lock_guard<std::mutex> lk(s->mu);
        panel_update(s);
        int power = sim_panel_power(s->opt.dir);
        static const char *const names[] = {"off", "dimmed", "on"};
        std::string o = "{\"frames\":" + std::to_string(s->panel.frames) +
                        ",\"power\":" + std::to_string(power) + ",\"power_name\":\"" + names[power] +
                        "\",\"service\":";
        json_str(o, s->started ? s->service_status : "attached to a running service");
        o += ",\"client\":";
        o += s->client_fd >= 0 ? "true" : "false";
        o += ",\"controller\":";
        o += s->ctl_rd >= 0 ? "true" : "false";
        o += ",\"reboots\":" + std::to_string(s->reboots) + ",\"reboot_at\":";
        json_str(o, s->reboot_at);
        o += ",\"controller_other\":";
        json_str(o, s->ctl_other);
        o += ",\"console\":" + std::to_string(s->console_seq) +
             ",\"traces\":" + std::to_string(s->trace_seq) +
             ",\"tracing\":" + (s->started ? "true" : "false") + ",\"app\":";
        json_str(o, s->app_status);
        o += ",\"app_connected\":";
        o += s->app_connected ? "true" : "false";
        o += "}";
        reply_json(res, 200, o);
    });

    h.Get("/api/frame", [s](const httplib::Request &req, httplib::Response &res) {
        std::string err;
        std::vector<unsigned long> none;
        if (!query_numbers(req, {}, {}, &none, &err))
            return reply_error(res, 400, err);
        res.set_header("Cache-Control", "no-store");
        res.set_content(read_frame(s), "application/octet-stream");
    });

    h.Get("/api/frame.png", [s](const httplib::Request &req, httplib::Response &res) {
        std::string err;
        std::vector<unsigned long> v = {4};
        if (!query_numbers(req, {"scale"}, {8}, &v, &err))
            return reply_error(res, 400, err);
        if (v[0] < 1)
            return reply_error(res, 400, "parameter 'scale' must be from 1 to 8");
        std::string png;
        if (!panel_png(s, int(v[0]), &png, &err))
            return reply_error(res, 500, err);
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Disposition", "attachment; filename=\"panel.png\"");
        res.set_content(png, "image/png");
    });

    h.Get("/api/traces", [s](const httplib::Request &req, httplib::Response &res) {
        std::string err;
        std::vector<unsigned long> v = {0};
        if (!query_numbers(req, {"since"}, {~0ul}, &v, &err))
            return reply_error(res, 400, err);
        std::lock_guard<std::mutex> lk(s->mu);
        std::string o = "{\"next\":" + std::to_string(s->trace_seq) + ",\"lines\":[";
        bool first = true;
        for (const trace_line &t : s->traces) {
            if (t.seq <= v[0])
                continue;
            o += first ? "" : ",";
            first = false;
            o += "{\"seq\":" + std::to_string(t.seq) + ",\"stream\":\"" +
                 (t.stream == 'o'   ? "out"
                  : t.stream == 'e' ? "err"
                                    : "app") +
                 "\",\"text\":";
            json_str(o, t.text);
            o += "}";
        }
        reply_json(res, 200, o + "]}");
    });

    h.Get("/api/console", [s](const httplib::Request &req, httplib::Response &res) {
        std::string err;
        std::vector<unsigned long> v = {0};
        if (!query_numbers(req, {"since"}, {~0ul}, &v, &err))
            return reply_error(res, 400, err);
        std::lock_guard<std::mutex> lk(s->mu);
        std::string o = "{\"next\":" + std::to_string(s->console_seq) + ",\"items\":[";
        bool first = true;
        for (const console_item &c : s->console) {
            if (c.seq <= v[0])
                continue;
            o += first ? "" : ",";
            first = false;
            const char *dir = c.dir == '>' ? "sent" : c.dir == '<' ? "received" : "note";
            o += "{\"seq\":" + std::to_string(c.seq) + ",\"dir\":\"" + dir + "\",\"kind\":";
            json_str(o, c.kind ? std::string_view(&c.kind, 1) : std::string_view());
            o += ",\"payload\":";
            json_str(o, c.payload);
            o += "}";
        }
        reply_json(res, 200, o + "]}");
    });

    h.Post("/api/key", [s](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::string> v;
        std::vector<bool> have;
        std::string err;
        if (!form_fields(req, {"code"}, &v, &have, &err))
            return reply_error(res, 400, err);
        unsigned long code;
        if (!have[0])
            return reply_error(res, 400, "parameter 'code' is missing");
        if (!parse_key_code(v[0], &code))
            return reply_error(res, 400,
                               "parameter 'code' must be a key code in hexadecimal, 00 to ff (0x optional)");
        std::lock_guard<std::mutex> lk(s->key_mu);
        if (sim_write_keys(s->opt.dir, {(unsigned char)code}, 0, &err) < 0)
            return reply_error(res, 503, err);
        reply_json(res, 200, "{\"code\":" + std::to_string(code) + "}");
    });

    // The letter in the query, the payload as the raw body: payload bytes
    // travel exactly as given, whatever they are.
    h.Post("/api/send", [s](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::string> v;
        std::vector<bool> have;
        std::string err;
        if (!query_fields(req, {"letter"}, &v, &have, &err))
            return reply_error(res, 400, err);
        const std::string &letter = v[0];
        if (!have[0])
            return reply_error(res, 400, "parameter 'letter' is missing");
        if (letter.size() != 1 || letter[0] == 0 || !strchr(COMMAND_LETTERS, letter[0]))
            return reply_error(res, 400,
                               std::string("'letter' must be one of the command letters ") + COMMAND_LETTERS);
        std::string type = req.get_header_value("Content-Type");
        if (!req.body.empty() && type != "application/octet-stream")
            return reply_error(res, 400, "the payload must be sent as application/octet-stream");
        if (req.body.size() > MAX_PAYLOAD)
            return reply_error(res, 400, "the payload is longer than 9999 bytes");
        std::lock_guard<std::mutex> lk(s->mu);
        if (!client_send(s, letter[0], req.body, &err))
            return reply_error(res, 503, err);
        reply_json(res, 200, "{\"sent\":" + std::to_string(req.body.size() + 5) + "}");
    });

    h.Post("/api/connect", [s](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::string> v;
        std::vector<bool> have;
        std::string err;
        if (!form_fields(req, {}, &v, &have, &err))
            return reply_error(res, 400, err);
        std::lock_guard<std::mutex> lk(s->mu);
        if (!client_connect(s, &err))
            return reply_error(res, 503, err);
        reply_json(res, 200, "{\"client\":true}");
    });

    // Closes the console's connection: the screen goes back to the client
    // that had it before (the application).
    h.Post("/api/disconnect", [s](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::string> v;
        std::vector<bool> have;
        std::string err;
        if (!form_fields(req, {}, &v, &have, &err))
            return reply_error(res, 400, err);
        std::lock_guard<std::mutex> lk(s->mu);
        client_drop(s, "console client disconnected");
        reply_json(res, 200, "{\"client\":false}");
    });

    h.Post("/api/restart", [s](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::string> v;
        std::vector<bool> have;
        std::string err;
        if (!form_fields(req, {}, &v, &have, &err) || !query_fields(req, {}, &v, &have, &err))
            return reply_error(res, 400, err);
        if (!s->started)
            return reply_error(res, 409, "the service was started elsewhere: restart it there");
        std::unique_lock<std::mutex> busy(s->restart_mu, std::try_to_lock);
        if (!busy.owns_lock())
            return reply_error(res, 409, "a restart is under way");
        if (!restart_service(s, &err))
            return reply_error(res, 503, err);
        reply_json(res, 200, "{\"restarted\":true}");
    });

    // Before any route, and before the body is read: only requests to this
    // server by its own names (a page on a domain that resolves here by
    // DNS rebinding names its own host), from this page or from no page (a
    // page of another site in the same browser names its origin), and with
    // a body of a size that is accepted.
    h.set_pre_routing_handler([s](const httplib::Request &req, httplib::Response &res) {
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

    h.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty())
            reply_error(res, res.status,
                        res.status == 404   ? "no such page"
                        : res.status == 413 ? "request too large"
                                            : "bad request");
    });
}

}  // namespace

namespace {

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

// The name to print for the address listened on.
std::string shown_host(const std::string &bind) {
    std::string host = bind == "0.0.0.0" || bind == "::" ? "127.0.0.1" : bind;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return host;
}

}  // namespace

serve_state *serve_open(const serve_options &opt, std::string *err) {
    signal(SIGPIPE, SIG_IGN);
    auto *s = new serve_state;
    s->opt = opt;

    // The port first, before anything is created or started.
    s->http.request_ms = opt.request_ms;
    s->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    s->http.set_payload_max_length(MAX_BODY);
    s->http.set_keep_alive_timeout(2);
    s->http.set_tcp_nodelay(true);  // small answers go out at once, not after a delayed ACK
    // Address reuse only: the library's default port sharing would let a
    // second simulator bind a port in use and take half of its requests.
    s->http.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    route_assets(s);
    route_api(s);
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
        delete s;
        return nullptr;
    }
    std::string p = ":" + std::to_string(s->port);
    s->hosts = {shown_host(opt.bind) + p, "127.0.0.1" + p, "localhost" + p, "[::1]" + p};
    for (char &c : s->hosts[0])
        c = char(tolower((unsigned char)c));
    if (s->port == 80)
        for (size_t i = 0, n = s->hosts.size(); i < n; i++)
            s->hosts.push_back(s->hosts[i].substr(0, s->hosts[i].size() - p.size()));

    struct stat st;
    if (stat((opt.dir + "/dev").c_str(), &st) != 0) {
        if (sim_init_tree(opt.dir, false, err) < 0) {
            delete s;
            return nullptr;
        }
        printf("uisvr-sim serve: created a simulated handset in %s\n", opt.dir.c_str());
    }
    if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        delete s;
        return nullptr;
    }
    open_controller(s);

    bool attached = service_accepts(s);
    if (!attached && !start_service(s, err)) {
        serve_close(s);
        return nullptr;
    }
    s->io = std::thread(io_loop, s);
    if (!attached && !wait_service(s, err)) {
        serve_close(s);
        return nullptr;
    }
    if (!opt.app.empty()) {
        bool ok;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            ok = start_app(s, err);
        }
        if (!ok) {
            serve_close(s);
            return nullptr;
        }
        wake_io(s);
    }
    return s;
}

int serve_port(const serve_state *s) { return s->port; }

int serve_run(serve_state *s) {
    s->serving = true;
    bool ok = s->quit ? true : s->http.listen_after_bind();
    s->served = true;
    return ok ? 0 : -1;
}

void serve_stop(serve_state *s) {
    s->quit = true;
    // stop() has no effect before the listening loop has begun: repeat it
    // until serve_run has returned.
    while (s->serving && !s->served) {
        s->http.stop();
        usleep(10 * 1000);
    }
}

void serve_close(serve_state *s) {
    s->quit = true;
    stop_child(s, &s->app_child);
    stop_child(s, &s->child);
    if (s->io.joinable()) {
        wake_io(s);
        s->io.join();
    }
    for (int fd :
         {s->out_fd, s->err_fd, s->app_fd, s->client_fd, s->ctl_rd, s->ctl_wr, s->wake[0], s->wake[1]})
        if (fd >= 0)
            close(fd);
    delete s;
}

namespace {

void serve_usage(FILE *f = stderr) {
    fprintf(f, "usage: uisvr-sim serve DIR [--port N] [--bind ADDR] [--uisvr PATH] [--app PROGRAM]\n");
    if (f == stdout)
        fputs("  Runs the service on the simulated handset DIR and shows it on a web page.\n"
              "  --port N      the page's TCP port (default 8160)\n"
              "  --bind ADDR   the address to listen on (default 127.0.0.1)\n"
              "  --uisvr PATH  the service binary (default: uisvr next to uisvr-sim)\n"
              "  --app PROGRAM an application started beside the service with --root DIR --verbose\n"
              "  Example: uisvr-sim serve /tmp/handset --port 8160\n",
              f);
}

}  // namespace

int sim_cmd_serve(int argc, char **argv) {
    serve_options opt;
    for (int i = 0; i < argc; i++) {
        std::string_view a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value) {
            unsigned long p;
            if (!parse_number(argv[++i], 65535, &p) ||
                std::string_view(argv[i]).find('x') != std::string_view::npos) {
                fprintf(stderr, "uisvr-sim serve: --port takes a number from 0 to 65535\n");
                return 2;
            }
            opt.port = int(p);
        } else if (a == "--bind" && has_value) {
            opt.bind = argv[++i];
        } else if (a == "--uisvr" && has_value) {
            opt.uisvr = argv[++i];
        } else if (a == "--app" && has_value) {
            opt.app = argv[++i];
        } else if (a == "--help" || a == "-h") {
            serve_usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim serve: unknown option or missing value '%s'\n", argv[i]);
            serve_usage();
            return 2;
        } else if (opt.dir.empty()) {
            opt.dir = argv[i];
        } else {
            fprintf(stderr, "uisvr-sim serve: one directory only\n");
            return 2;
        }
    }
    if (opt.dir.empty()) {
        serve_usage();
        return 2;
    }

    // Ctrl-C and SIGTERM are taken by one thread that stops the server, so
    // that the service child is always stopped on the way out.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string err;
    serve_state *s = serve_open(opt, &err);
    if (!s) {
        fprintf(stderr, "uisvr-sim serve: %s\n", err.c_str());
        return 1;
    }
    std::string host = shown_host(opt.bind);
    printf("uisvr-sim serve: the handset of %s is at http://%s:%d/ (Ctrl-C stops)\n", opt.dir.c_str(),
           host.c_str(), serve_port(s));

    std::thread stopper([s, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (!s->quit)
            serve_stop(s);
    });
    int rc = serve_run(s);
    if (!s->quit) {
        // The server ended on its own: wake the signal thread to let it go.
        s->quit = true;
        kill(getpid(), SIGTERM);
    }
    stopper.join();
    serve_close(s);
    return rc == 0 ? 0 : 1;
}
