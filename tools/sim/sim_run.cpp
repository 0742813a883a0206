// uisvr-sim run: a scenario file against a simulated handset, for CI.
//
// One step a line; the run stops at the first step that fails and reports
// its line, what was expected, what the panel showed (its text, and a PNG of
// it). Keys go through uisvr-sim key, commands and packets through the client
// library on a connection of the runner's own, opened only when a step needs
// it: that connection is then the newest client and owns the screen.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/uiclient.h"
#include "sim.h"
#include "sim_run_proxy.h"
#include "sim_testkit.h"

namespace {

constexpr int DEFAULT_TIMEOUT_MS = 5000;
constexpr int START_TIMEOUT_MS = 5000;
// The ranges of the time values: timeout (and --timeout) in seconds, wait
// in milliseconds, a key's hold in milliseconds as uisvr-sim key takes it.
constexpr double MAX_TIMEOUT_S = 3600;
constexpr double MAX_WAIT_MS = 3600000;
constexpr long MAX_HOLD_MS = 600000;
// A scenario is a few hundred lines; a larger file is no scenario.
constexpr size_t MAX_SCRIPT_BYTES = 1 << 20;
// advance moves the handset's clock on by at most a day at a time.
constexpr double MAX_ADVANCE_S = 86400;

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct step {
    int line;
    std::string src;                 // the line as written
    std::vector<std::string> words;  // split at blanks
    std::string rest;                // after the first word (send: after the letter)
    int ms = 0;                      // wait and timeout: the time in milliseconds
};

struct run_state {
    std::string script, script_dir, dir;
    std::string fail_png;
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    int conn = -1;
    uiclient_parser parser;
    pid_t service = -1, app = -1;
    std::string temp;  // a tree the runner created and removes
    bool verbose = false;
    // The service's socket for the runner's own connection: past the
    // recording proxy, which takes the socket's place for the application.
    std::string socket;
    std::string uisvr;  // the service binary, when the runner started it
    sim_proxy *proxy = nullptr;
    size_t command_next = 0;  // expect-command looks from this recorded command on
};

// \n, \t, \\ and \xNN in a payload or an expected text.
bool unescape(const std::string &s, std::string *out) {
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '\\': *out += '\\'; break;
        case 'x': {
            if (i + 2 >= s.size())
                return false;
            std::string hex = s.substr(i + 1, 2);
            char *end = nullptr;
            long v = strtol(hex.c_str(), &end, 16);
            if (hex.size() != 2 || *end)
                return false;
            *out += char(v);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

std::string resolve(const run_state &s, const std::string &p) {
    return (!p.empty() && p[0] == '/') ? p : s.script_dir + "/" + p;
}

// Checks a step's form before anything runs; returns an error or "".
std::string check_step(step &st) {
    const std::string &w = st.words[0];
    std::string tmp;
    if (w == "key") {
        if (st.words.size() < 2)
            return "key needs key codes";
        // The codes as uisvr-sim key takes them: hexadecimal, 00 to ff.
        auto code = [](const std::string &c) {
            std::string h = c.rfind("0x", 0) == 0 || c.rfind("0X", 0) == 0 ? c.substr(2) : c;
            return !h.empty() && h.size() <= 2 &&
                   h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        };
        for (size_t i = 1; i < st.words.size(); i++) {
            if (st.words[i] == "hold") {
                if (i + 2 >= st.words.size() || st.words[i + 1].empty() ||
                    st.words[i + 1].find_first_not_of("0123456789") != std::string::npos ||
                    !code(st.words[i + 2]))
                    return "hold needs MS and a key code";
                errno = 0;
                if (strtol(st.words[i + 1].c_str(), nullptr, 10) > MAX_HOLD_MS || errno == ERANGE)
                    return "hold takes 0 to " + std::to_string(MAX_HOLD_MS) + " ms, not " + st.words[i + 1];
                i += 2;
            } else if (!code(st.words[i])) {
                return "'" + st.words[i] + "' is not a key code (hexadecimal 00 to ff)";
            }
        }
        return "";
    }
    if (w == "send") {
        if (st.words.size() < 2 || st.words[1].size() != 1)
            return "send needs a command letter and a payload";
        return unescape(st.rest, &tmp) ? "" : "bad escape in the payload";
    }
    if (w == "wait" || w == "timeout") {
        const bool wait = w == "wait";
        if (st.words.size() != 2 || st.words[1].find_first_of("0123456789") == std::string::npos)
            return wait ? "wait needs milliseconds" : "timeout needs seconds";
        if (!sim_parse_time(st.words[1], wait ? MAX_WAIT_MS : MAX_TIMEOUT_S, wait ? 1 : 1000, &st.ms))
            return wait ? "wait takes 0 to 3600000 milliseconds, not " + st.words[1]
                        : "timeout takes 0 to 3600 seconds, not " + st.words[1];
        return "";
    }
    if (w == "expect-text" || w == "expect-highlight")
        return st.rest.empty() ? w + " needs a text" : unescape(st.rest, &tmp) ? "" : "bad escape";
    if (w == "expect-packet") {
        if (st.words.size() < 2 || st.words[1].size() != 1)
            return "expect-packet needs a packet kind and a payload";
        return unescape(st.rest, &tmp) ? "" : "bad escape in the payload";
    }
    if (w == "expect-frame") {
        if (st.words.size() < 2)
            return "expect-frame needs a golden picture";
        for (size_t i = 2; i < st.words.size(); i += 2) {
            sim_rect r;
            if (st.words[i] != "--mask" || i + 1 >= st.words.size() || !sim_parse_rect(st.words[i + 1], &r))
                return "expect-frame takes GOLDEN.png [--mask X,Y,W,H]...";
        }
        return "";
    }
    if (w == "snap")
        return st.words.size() == 2 ? "" : "snap needs one file name";
    if (w == "connect")
        return st.words.size() == 1 ? "" : "connect takes nothing";
    if (w == "disconnect" || w == "restart-service" || w == "expect-app-connected")
        return st.words.size() == 1 ? "" : w + " takes nothing";
    if (w == "expect-command") {
        if (st.words.size() < 2 || st.words[1].size() != 1)
            return "expect-command needs a command letter (and a payload)";
        return unescape(st.rest, &tmp) ? "" : "bad escape in the payload";
    }
    if (w == "advance") {
        if (st.words.size() != 2 || st.words[1].find_first_of("0123456789") == std::string::npos ||
            !sim_parse_time(st.words[1], MAX_ADVANCE_S, 1000, &st.ms))
            return "advance takes 0 to 86400 seconds";
        return "";
    }
    if (w == "expect-panel") {
        if (st.words.size() != 2 || (st.words[1] != "on" && st.words[1] != "dimmed" && st.words[1] != "off"))
            return "expect-panel takes on, dimmed or off";
        return "";
    }
    return "unknown step '" + w + "'";
}

bool parse_script(const std::string &path, std::vector<step> *steps, std::string *err) {
    std::string file;
    if (sim_read_file(path, MAX_SCRIPT_BYTES, &file, err) < 0) {
        *err = (errno == ENOENT ? path : *err) + ": cannot read the scenario";
        return false;
    }
    std::istringstream in(file);
    std::string text;
    int n = 0;
    while (std::getline(in, text)) {
        n++;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        size_t b = text.find_first_not_of(" \t");
        if (b == std::string::npos || text[b] == '#')
            continue;
        step st;
        st.line = n;
        st.src = text.substr(b);
        std::istringstream ws(st.src);
        for (std::string w; ws >> w;)
            st.words.push_back(w);
        // The rest after the step's name (and, for send and expect-packet,
        // after the letter): kept as written but for one separating blank.
        size_t at = st.words[0].size();
        if ((st.words[0] == "send" || st.words[0] == "expect-packet" || st.words[0] == "expect-command") &&
            st.words.size() > 1)
            at = st.src.find_first_not_of(" \t", at) + 1;
        st.rest =
            at + 1 <= st.src.size() ? st.src.substr(at + 1 < st.src.size() ? at + 1 : st.src.size()) : "";
        if (st.words[0] == "expect-text" || st.words[0] == "expect-highlight") {
            // a line's text has no blanks at its ends
            size_t b0 = st.rest.find_first_not_of(" \t"), e = st.rest.find_last_not_of(" \t");
            st.rest = e == std::string::npos ? "" : st.rest.substr(b0, e - b0 + 1);
        }
        std::string bad = check_step(st);
        if (!bad.empty()) {
            *err = path + ":" + std::to_string(n) + ": " + bad;
            return false;
        }
        steps->push_back(st);
    }
    return true;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log, bool append = false) {
    // Built before the fork: the child of a process with the proxy's thread
    // must not allocate.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ready once the keypad FIFO has its reader (the socket is opened before it).
// A probe connection is not used: it would become the primary client.
bool wait_service(const run_state &s, std::string *err) {
    int64_t end = now_ms() + START_TIMEOUT_MS;
    for (;;) {
        int st;
        if (waitpid(s.service, &st, WNOHANG) == s.service) {
            *err = "the service ended at start-up (see " + s.dir + "/tmp/uisvr-run.log)";
            return false;
        }
        int k = open((s.dir + "/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (k >= 0)
            close(k);
        if (k >= 0 && access((s.dir + "/tmp/uisvr.0").c_str(), F_OK) == 0)
            return true;
        if (now_ms() > end) {
            *err = "the service did not start within 5 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t *pid) {
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    int st;
    for (int i = 0; i < 200 && waitpid(*pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(*pid, &st, WNOHANG) == 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, &st, 0);
    }
    *pid = -1;
}

bool ensure_conn(run_state &s, std::string *err) {
    if (s.conn >= 0)
        return true;
    const std::string path = s.socket.empty() ? s.dir + "/tmp/uisvr.0" : s.socket;
    s.conn = uiclient_connect(path.c_str());
    if (s.conn < 0) {
        *err = "cannot connect to " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string shown(const std::string &s) {
    std::string o;
    for (unsigned char c : s) {
        if (c == '\n')
            o += "\\n";
        else if (c == '\\')
            o += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        } else
            o += char(c);
    }
    return o;
}

struct outcome {
    bool ok = true;
    std::string expected, seen;  // on a failure
};

outcome fail(const std::string &expected, const std::string &seen) { return {false, expected, seen}; }

outcome run_key(const run_state &s, const step &st) {
    std::vector<std::string> args = {s.dir};
    for (size_t i = 1; i < st.words.size(); i++)
        args.push_back(st.words[i] == "hold" ? "--hold" : st.words[i]);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    if (sim_cmd_key(int(argv.size()), argv.data()) != 0)
        return fail("the keys pressed", "uisvr-sim key failed (message above)");
    return {};
}

// Writes the frame while taking the service's packets into the parser (for
// later expect-packet steps): the service stops reading a client whose
// packets wait, so writing without reading could wait for ever. Fails with
// ETIMEDOUT when the service takes nothing for the step's timeout.
bool send_reading(run_state &s, const std::string &frame, size_t *done) {
    int64_t end = now_ms() + s.timeout_ms;
    while (*done < frame.size()) {
        ssize_t w = uiclient_write_timeout(s.conn, frame.data() + *done, frame.size() - *done, 0);
        if (w > 0) {
            *done += size_t(w);
            end = now_ms() + s.timeout_ms;
            continue;
        }
        if (errno != ETIMEDOUT)
            return false;
        int left = int(end - now_ms());
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pfd{s.conn, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, left) <= 0 || !(pfd.revents & POLLIN))
            continue;
        char buf[4096];
        ssize_t n = read(s.conn, buf, sizeof buf);
        if (n > 0)
            uiclient_feed(&s.parser, buf, size_t(n));
        else if (n == 0 || errno != EINTR) {
            if (n == 0)
                errno = EPIPE;
            return false;
        }
    }
    return true;
}

outcome run_send(run_state &s, const step &st) {
    std::string payload, err, frame;
    unescape(st.rest, &payload);
    if (!ensure_conn(s, &err))
        return fail("a connection to the service", err);
    if (!uiclient_frame(st.words[1][0], payload, &frame))
        return fail("a payload of at most 9999 bytes", std::to_string(payload.size()) + " bytes");
    size_t done = 0;
    if (!send_reading(s, frame, &done))
        return fail("the command sent within " + std::to_string(s.timeout_ms) + " ms",
                    errno == ETIMEDOUT ? std::to_string(done) + " of " + std::to_string(frame.size()) +
                                             " bytes taken by the service"
                                       : std::string("write failed: ") + strerror(errno));
    return {};
}

outcome run_expect_packet(run_state &s, const step &st) {
    std::string payload, err, seen;
    unescape(st.rest, &payload);
    if (!ensure_conn(s, &err))
        return fail("a connection to the service", err);
    const char kind = st.words[1][0];
    const std::string expected = std::string("packet ") + kind + " \"" + shown(payload) + "\"";
    int64_t end = now_ms() + s.timeout_ms;
    for (;;) {
        uiclient_packet p;
        int r;
        while ((r = uiclient_next(&s.parser, &p)) == 1) {
            if (p.kind == kind && p.payload == payload)
                return {};
            seen += std::string(seen.empty() ? "" : ", ") + p.kind + " \"" + shown(p.payload) + "\"";
        }
        if (r < 0)
            return fail(expected, "a malformed packet stream");
        int left = int(end - now_ms());
        if (left <= 0)
            break;
        pollfd pfd{s.conn, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(s.conn, buf, sizeof buf);
        if (n <= 0) {
            seen += seen.empty() ? "the connection closed" : "; then the connection closed";
            return fail(expected, seen);
        }
        uiclient_feed(&s.parser, buf, size_t(n));
    }
    return fail(expected + " within " + std::to_string(s.timeout_ms) + " ms",
                seen.empty() ? "no packet" : "packets " + seen);
}

// expect-text, and expect-highlight, which only a reversed line satisfies.
outcome run_expect_text(const run_state &s, const step &st) {
    const bool highlight = st.words[0] == "expect-highlight";
    const std::string what = highlight ? "a reversed line showing \"" : "a line showing \"";
    std::string want, err;
    unescape(st.rest, &want);
    int64_t end = now_ms() + s.timeout_ms;
    sim_screen_text t;
    for (;;) {
        if (sim_read_text_dir(s.dir, &t, &err) < 0)
            return fail(what + shown(want) + "\"", err);
        if (sim_text_shows(t, want, highlight))
            return {};
        if (now_ms() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail(what + shown(want) + "\" within " + std::to_string(s.timeout_ms) + " ms",
                "the panel's text (below)");
}

std::string diff_path(const run_state &s) {
    std::string p = s.fail_png;
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0)
        p.resize(p.size() - 4);
    return p + ".diff.png";
}

outcome run_expect_frame(const run_state &s, const step &st) {
    std::vector<sim_rect> masks;
    for (size_t i = 2; i + 1 < st.words.size(); i += 2) {
        sim_rect r;
        sim_parse_rect(st.words[i + 1], &r);
        masks.push_back(r);
    }
    std::string golden = resolve(s, st.words[1]), err;
    int differing = 0;
    int rc = sim_expect_frame(s.dir, golden, masks, s.timeout_ms, diff_path(s), &err, &differing);
    if (rc < 0)
        return fail("the panel equal to " + golden, err);
    std::string note = sim_panel_note(s.dir);
    if (rc == 1)
        return fail("the panel equal to " + golden + " within " + std::to_string(s.timeout_ms) + " ms",
                    std::to_string(differing) + " pixel(s) differ; diff picture " + diff_path(s) +
                        (note.empty() ? "" : "; " + note));
    if (!note.empty())  // a dark panel matches any dark golden picture
        fprintf(stderr, "%s:%d: note: %s\n", s.script.c_str(), st.line, note.c_str());
    return {};
}

// expect-command: a command the application sent, recorded by the proxy
// after the one the previous expect-command matched; without a payload, one
// of any payload.
outcome run_expect_command(run_state &s, const step &st) {
    const char kind = st.words[1][0];
    const bool any = st.words.size() == 2;
    std::string payload;
    unescape(st.rest, &payload);
    const std::string expected =
        std::string("the application's command ") + kind + (any ? "" : " \"" + shown(payload) + "\"");
    int64_t end = now_ms() + s.timeout_ms;
    std::vector<sim_command> seen;
    for (;;) {
        seen.clear();
        sim_proxy_commands(s.proxy, s.command_next, &seen);
        for (size_t i = 0; i < seen.size(); i++) {
            if (seen[i].kind == kind && (any || seen[i].payload == payload)) {
                s.command_next += i + 1;
                return {};
            }
        }
        if (now_ms() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string list;
    constexpr size_t SHOWN = 8, SHOWN_BYTES = 40;
    for (size_t i = seen.size() > SHOWN ? seen.size() - SHOWN : 0; i < seen.size(); i++) {
        std::string p = seen[i].payload.substr(0, SHOWN_BYTES);
        list += std::string(list.empty() ? "" : ", ") + seen[i].kind + " \"" + shown(p) +
                (seen[i].payload.size() > SHOWN_BYTES ? "...\"" : "\"");
    }
    return fail(expected + " within " + std::to_string(s.timeout_ms) + " ms",
                seen.empty()
                    ? "no command since the last match"
                    : std::to_string(seen.size()) + " other command(s) since the last match" +
                          (seen.size() > SHOWN ? ", the last " + std::to_string(SHOWN) : "") + ": " + list);
}

outcome run_expect_connected(const run_state &s) {
    int64_t end = now_ms() + s.timeout_ms;
    while (sim_proxy_connections(s.proxy) == 0) {
        if (now_ms() >= end)
            return fail("the application connected within " + std::to_string(s.timeout_ms) + " ms",
                        "no connection of the application's");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

outcome run_expect_panel(const run_state &s, const step &st) {
    static const char *const names[] = {"off", "dimmed", "on"};
    int64_t end = now_ms() + s.timeout_ms;
    int seen;
    std::string err;
    while ((seen = sim_panel_power(s.dir, &err)) < 0 || names[seen] != st.words[1]) {
        if (seen < 0)
            return fail("the panel " + st.words[1], err);
        if (now_ms() >= end)
            return fail("the panel " + st.words[1] + " within " + std::to_string(s.timeout_ms) + " ms",
                        std::string("the panel ") + names[seen]);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// The recording proxy takes the service's socket path, for the application;
// the service's socket moves aside, where the runner's own connection goes.
bool proxy_place(run_state &s, std::string *err) {
    const std::string path = s.dir + "/tmp/uisvr.0";
    s.socket = path + ".svc";
    if (rename(path.c_str(), s.socket.c_str()) != 0) {
        *err = "cannot move " + path + " aside for the recording proxy: " + strerror(errno);
        return false;
    }
    if (s.proxy)
        return sim_proxy_listen(s.proxy, err);
    s.proxy = sim_proxy_start(path, s.socket, err);
    return s.proxy != nullptr;
}

// restart-service: the service stopped and started again on the same tree.
// The application is held stopped meanwhile, so that it reconnects only
// once the proxy listens again.
outcome run_restart(run_state &s) {
    if (s.app > 0)
        kill(s.app, SIGSTOP);
    if (s.proxy)
        sim_proxy_drop(s.proxy);
    if (s.conn >= 0) {
        close(s.conn);
        s.conn = -1;
        s.parser = {};
    }
    stop(&s.service);
    std::string err;
    bool ok = sim_clock_prepare(s.dir, &err);
    if (ok) {
        s.service = spawn({s.uisvr, "--root", s.dir}, s.dir + "/tmp/uisvr-run.log", true);
        ok = wait_service(s, &err) && (!s.proxy || proxy_place(s, &err));
    }
    if (s.app > 0)
        kill(s.app, SIGCONT);
    return ok ? outcome{} : fail("the service started again", err);
}

outcome run_step(run_state &s, const step &st) {
    const std::string &w = st.words[0];
    if (w == "expect-command")
        return run_expect_command(s, st);
    if (w == "expect-app-connected")
        return run_expect_connected(s);
    if (w == "expect-panel")
        return run_expect_panel(s, st);
    if (w == "restart-service")
        return run_restart(s);
    if (w == "disconnect") {
        if (s.conn < 0)
            return fail("the runner's connection open", "no connection open");
        close(s.conn);
        s.conn = -1;
        s.parser = {};
        return {};
    }
    if (w == "advance") {
        std::string err;
        return sim_clock_advance(s.dir, st.ms, s.timeout_ms, &err)
                   ? outcome{}
                   : fail("the handset's clock moved on by " + st.words[1] + " s", err);
    }
    if (w == "key")
        return run_key(s, st);
    if (w == "send")
        return run_send(s, st);
    if (w == "expect-packet")
        return run_expect_packet(s, st);
    if (w == "expect-text" || w == "expect-highlight")
        return run_expect_text(s, st);
    if (w == "expect-frame")
        return run_expect_frame(s, st);
    if (w == "wait") {
        std::this_thread::sleep_for(std::chrono::milliseconds(st.ms));
        return {};
    }
    if (w == "timeout") {
        s.timeout_ms = st.ms;
        return {};
    }
    if (w == "connect") {
        std::string err;
        return ensure_conn(s, &err) ? outcome{} : fail("a connection to the service", err);
    }
    // snap
    std::string out = resolve(s, st.words[1]), err;
    if (sim_render_png(s.dir, out, 1, &err) < 0)
        return fail("the panel saved to " + out, err);
    return {};
}

void report_failure(const run_state &s, const step &st, const outcome &o) {
    fprintf(stderr, "%s:%d: FAILED: %s\n", s.script.c_str(), st.line, st.src.c_str());
    fprintf(stderr, "  expected: %s\n", o.expected.c_str());
    fprintf(stderr, "  seen:     %s\n", o.seen.c_str());
    sim_screen_text t;
    std::string err;
    if (sim_read_text_dir(s.dir, &t, &err) == 0) {
        fprintf(stderr, "  the panel's text:\n");
        std::istringstream lines(sim_text_listing(t));
        int n = 0;
        for (std::string l; std::getline(lines, l); n++)
            fprintf(stderr, "    %s\n", l.c_str());
        if (n == 0)
            fprintf(stderr, "    (no text)\n");
        if (t.cells_unread)
            fprintf(stderr, "    (%d cell(s) could not be read: '?')\n", t.cells_unread);
    }
    if (sim_render_png(s.dir, s.fail_png, 3, &err) == 0)
        fprintf(stderr, "  the panel:  %s\n", s.fail_png.c_str());
    else
        fprintf(stderr, "  the panel could not be saved: %s\n", err.c_str());
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

const char *USAGE = "usage: uisvr-sim run SCRIPT [DIR] [--start] [--app PROGRAM] [--uisvr PATH]\n"
                    "                    [--timeout S] [--fail-png PATH] [--verbose]\n"
                    "  Runs the scenario SCRIPT against the simulated handset in DIR, whose\n"
                    "  service is running. Without DIR, or with --start, it creates a tree (a\n"
                    "  temporary one without DIR, removed after a passed run), starts the service on it\n"
                    "  and, with --app, the application; both are stopped at the end.\n"
                    "  Exits 0 when every step passed, 1 at the first failed step (its line, what\n"
                    "  was expected, what was seen, the panel's text and a PNG of it), 2 on bad\n"
                    "  arguments or a malformed scenario (checked before anything runs).\n"
                    "  --start          start the service on DIR (created when missing)\n"
                    "  --app PROGRAM    start PROGRAM --root DIR once the service runs (PROGRAM may\n"
                    "                   hold arguments, read by /bin/sh)\n"
                    "  --uisvr PATH     the service binary (default: the uisvr built beside the tool)\n"
                    "  --timeout S      seconds the expect steps wait (default 5)\n"
                    "  --fail-png PATH  the panel on a failure (default SCRIPTNAME.fail.png here);\n"
                    "                   expect-frame's diff goes beside it as NAME.fail.diff.png\n"
                    "  --verbose        print each step as it passes\n"
                    "  Steps, one a line ('#' starts a comment line; file names are relative to\n"
                    "  the script's directory):\n"
                    "    key CODE... [hold MS CODE]...  press keypad codes (hexadecimal, as uisvr-sim key)\n"
                    "    send LETTER PAYLOAD            send a command (escapes \\n \\t \\\\ \\xNN)\n"
                    "    connect                        open the runner's connection now\n"
                    "    expect-packet KIND PAYLOAD     wait for a packet on the runner's connection\n"
                    "    expect-text TEXT               wait until some line of the panel shows TEXT\n"
                    "    expect-highlight TEXT          the same, for a reversed line (a highlight)\n"
                    "    expect-frame GOLDEN.png [--mask X,Y,W,H]...  wait until the panel equals it\n"
                    "    snap NAME.png                  save the panel as a golden picture\n"
                    "    wait MS                        pause\n"
                    "    timeout S                      seconds the following expect steps wait\n"
                    "    disconnect                     close the runner's connection\n"
                    "    advance S                      move the handset's clock on (timers due on\n"
                    "                                   the way run, each at its time)\n"
                    "    expect-panel on|dimmed|off     wait for the panel's power state\n"
                    "    restart-service                stop the service and start it again\n"
                    "    expect-app-connected           wait until the application is connected\n"
                    "    expect-command LETTER [PAYLOAD]  wait for a command the application sent\n"
                    "                                   after the last one matched (any payload\n"
                    "                                   when none is given)\n"
                    "  send, connect and expect-packet open one connection of the runner's own on\n"
                    "  first use: it becomes the newest client and owns the screen from then on,\n"
                    "  and expect-packet sees only packets sent after it opened.\n"
                    "  With --app the application connects through a recording proxy, which\n"
                    "  expect-command and expect-app-connected read (they need --app);\n"
                    "  restart-service needs a service the runner started.\n"
                    "  Example: uisvr-sim run tests/idle.scn --app build/apps/uiphone/uiphone\n";

}  // namespace

int sim_cmd_run(int argc, char **argv) {
    run_state s;
    std::vector<std::string> pos;
    bool start = false;
    std::string app, uisvr;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (a == "--start") {
            start = true;
        } else if (a == "--verbose") {
            s.verbose = true;
        } else if (a == "--app" || a == "--uisvr" || a == "--timeout" || a == "--fail-png") {
            if (i + 1 >= argc) {
                fprintf(stderr, "uisvr-sim run: %s needs a value\n", a.c_str());
                return 2;
            }
            std::string v = argv[++i];
            if (a == "--app")
                app = v;
            else if (a == "--uisvr")
                uisvr = v;
            else if (a == "--fail-png")
                s.fail_png = v;
            else {
                if (!sim_parse_time(v, MAX_TIMEOUT_S, 1000, &s.timeout_ms)) {
                    fprintf(stderr, "uisvr-sim run: --timeout takes seconds (0 to 3600)\n");
                    return 2;
                }
            }
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim run: unknown option '%s'\n%s", a.c_str(), USAGE);
            return 2;
        } else {
            pos.push_back(a);
        }
    }
    if (pos.empty() || pos.size() > 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    s.script = pos[0];
    size_t slash = s.script.rfind('/');
    s.script_dir = slash == std::string::npos ? "." : s.script.substr(0, slash);
    if (s.fail_png.empty()) {
        std::string base = slash == std::string::npos ? s.script : s.script.substr(slash + 1);
        size_t dot = base.rfind('.');
        s.fail_png = (dot == std::string::npos || dot == 0 ? base : base.substr(0, dot)) + ".fail.png";
    }
    std::vector<step> steps;
    std::string err;
    if (!parse_script(s.script, &steps, &err)) {
        fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
        return 2;
    }
    if (!app.empty() && pos.size() == 2 && !start) {
        fprintf(stderr, "uisvr-sim run: --app starts the application with the service: add --start\n");
        return 2;
    }
    for (const step &st : steps) {
        const std::string &w = st.words[0];
        const char *need = (w == "expect-command" || w == "expect-app-connected") && app.empty() ? "--app"
                           : w == "restart-service" && pos.size() == 2 && !start ? "--start or no DIR"
                                                                                 : nullptr;
        if (need) {
            fprintf(stderr, "uisvr-sim run: %s:%d: %s needs %s\n", s.script.c_str(), st.line, w.c_str(),
                    need);
            return 2;
        }
    }

    signal(SIGPIPE, SIG_IGN);
    bool own_service = pos.size() == 1 || start;
    if (pos.size() == 2) {
        s.dir = pos[1];
    } else {
        char tmpl[] = "/tmp/uisvr-run-XXXXXX";
        if (!mkdtemp(tmpl)) {
            fprintf(stderr, "uisvr-sim run: cannot create a temporary directory\n");
            return 1;
        }
        s.temp = tmpl;
        s.dir = s.temp + "/handset";
    }
    int rc = 0;
    if (own_service) {
        struct stat st;
        if (stat((s.dir + "/dev/glcd").c_str(), &st) != 0 && sim_init_tree(s.dir, false, &err) < 0) {
            fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
            rc = 1;
        }
        if (rc == 0) {
            std::string bin = uisvr.empty() ? sim_default_uisvr() : uisvr;
            s.uisvr = bin;
            if (!sim_clock_prepare(s.dir, &err))
                fprintf(stderr, "uisvr-sim run: note: %s (advance cannot work)\n", err.c_str());
            s.service = spawn({bin, "--root", s.dir}, s.dir + "/tmp/uisvr-run.log");
            if (!wait_service(s, &err)) {
                fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
                rc = 1;
            }
        }
        if (rc == 0 && !app.empty() && !proxy_place(s, &err)) {
            fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
            rc = 1;
        }
        if (rc == 0 && !app.empty()) {
            std::string quoted = "'";
            for (char c : s.dir)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            quoted += "'";
            s.app = spawn({"/bin/sh", "-c", "exec " + app + " --root " + quoted}, s.dir + "/tmp/app-run.log");
        }
    }

    for (size_t i = 0; rc == 0 && i < steps.size(); i++) {
        outcome o = run_step(s, steps[i]);
        if (!o.ok) {
            report_failure(s, steps[i], o);
            rc = 1;
        } else if (s.verbose) {
            printf("%s:%d: ok: %s\n", s.script.c_str(), steps[i].line, steps[i].src.c_str());
        }
        int st;
        if (rc == 0 && s.app > 0 && waitpid(s.app, &st, WNOHANG) == s.app) {
            s.app = -1;
            fprintf(stderr, "uisvr-sim run: note: the application ended (see %s/tmp/app-run.log)\n",
                    s.dir.c_str());
        }
    }
    if (rc == 0)
        printf("%s: passed, %zu step(s)\n", s.script.c_str(), steps.size());
    if (s.conn >= 0)
        close(s.conn);
    stop(&s.app);
    if (s.proxy) {
        sim_proxy_stop(s.proxy);
        rename(s.socket.c_str(), (s.dir + "/tmp/uisvr.0").c_str());  // the service's own path again
    }
    stop(&s.service);
    // A failed run keeps its tree, with the service's and the application's
    // output in DIR/tmp/uisvr-run.log and DIR/tmp/app-run.log.
    if (!s.temp.empty() && rc == 0)
        remove_tree(s.temp);
    else if (!s.temp.empty())
        fprintf(stderr, "  the handset tree is kept in %s (service and application output in its tmp/)\n",
                s.dir.c_str());
    return rc;
}

std::string sim_default_uisvr() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "uisvr";
    std::string p(exe, size_t(n));
    return p.substr(0, p.rfind('/')) + "/../../uisvr";  // build/tools/sim -> build
}
