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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/uiclient.h"
#include "sim.h"
#include "sim_run_proxy.h"
#include "sim_testkit.h"

namespace {

// Parses and checks a whole scenario first, then brings up what the run needs (tree, service,
// recording proxy, application) and hands the steps in order to run_step, whose handlers return an
// outcome; the first outcome that is not ok ends the loop. The handlers share one run_state: the
// runner's connection with its parser, the timeout and settle time in force, and when the panel
// last changed or was last acted on. Panel checks go through settled_check, which judges a frame
// and then waits to see that it stays. Steps that may change the screen set acted_at, so that a
// check after them does not accept the quiet from before. Clean-up runs after success and failure
// alike, the application first, then the proxy, then the service.
constexpr int DEFAULT_TIMEOUT_MS = 5000;
// wait_service writes this limit into its message as "5 s", so the two have to change together.
constexpr int START_TIMEOUT_MS = 5000;
// A screen counts as settled once no new frame has come for this long: the
// service draws a key it handles itself at once, and an application answers
// a key within a few tens of milliseconds.
constexpr int DEFAULT_SETTLE_MS = 200;
// The message in check_step and the usage text spell this limit out as 60000; a new value here has
// to go there too.
constexpr double MAX_SETTLE_MS = 60000;
// The sleep between two looks at the panel or the keypad FIFO. It has to stay well below the usual
// settle time, since a quiet panel is noticed up to one such pause late.
constexpr int POLL_MS = 10;
// The picture of the panel at a failure, and expect-frame's diff picture.
constexpr int FAIL_PNG_SCALE = 3;
// The ranges of the time values: timeout (and --timeout) in seconds, wait
// in milliseconds, a key's hold in milliseconds as uisvr-sim key takes it.
constexpr double MAX_TIMEOUT_S = 3600;
// One hour. Like the other time limits it stays far inside an int of milliseconds, the type of
// step::ms; the largest, advance's 86400 s, gives 86400000. The message in check_step repeats the
// number as text.
constexpr double MAX_WAIT_MS = 3600000;
// Ten minutes. A hold is checked against this while the scenario is parsed, so a mistyped one ends
// the run with status 2 before any key is pressed.
constexpr long MAX_HOLD_MS = 600000;
// A scenario is a few hundred lines; a larger file is no scenario.
constexpr size_t MAX_SCRIPT_BYTES = 1 << 20;
// advance moves the handset's clock on by at most a day at a time.
constexpr double MAX_ADVANCE_S = 86400;

// Time on the steady clock, so that setting the system clock neither cuts a timeout short nor
// stretches it. The values have no relation to file modification times, which are wall-clock
// times; observe converts between the two.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What every frame the service writes changes: the frame file is replaced
// (or rewritten in place) and the display log gains a line.
struct panel_mark {
    // The inode number tells a replaced file from the one before it, even when both carry the same
    // time; the modification time catches a rewrite in place. A missing file leaves its defaults.
    ino_t frame_ino = 0, log_ino = 0;
    // -1 stands for no log at all, so that an empty log appearing (size 0) counts as a change.
    off_t log_size = -1;
    int64_t frame_mtime_ns = 0, log_mtime_ns = 0;
    // Compares all members, so a field added here takes part in change detection without further
    // work, provided panel_mark_of fills it.
    bool operator==(const panel_mark &) const = default;
};

// One line of the scenario, complete once check_step has accepted it; the handlers take it as
// const. words and rest overlap on purpose: words loses the blanks between words, while rest keeps
// them for texts and payloads where they count.
struct step {
    int line;
    std::string src;                 // the line as written
    std::vector<std::string> words;  // split at blanks
    std::string rest;                // after the first word (send: after the letter)
    // settle stores its milliseconds here as well, and advance its seconds turned into
    // milliseconds. check_step fills it, so the handlers need not parse the word again.
    int ms = 0;                      // wait and timeout: the time in milliseconds
};

// Lives for one run and is handed by reference to the handlers. The timeout and settle steps
// overwrite timeout_ms and settle_ms, which then hold for all later steps until set again.
struct run_state {
    std::string script, script_dir, dir;
    std::string fail_png;
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    int settle_ms = DEFAULT_SETTLE_MS;
    // The panel as last looked at, when it last changed, and when the last
    // step that can change it (a key, a command) ended: a check counts the
    // settle time from the later of the two.
    panel_mark mark;
    int64_t changed_at = 0, acted_at = 0;
    // -1 while closed. Whoever closes it also resets parser, because half a packet left from the
    // old connection would be joined to the first bytes of the next one.
    int conn = -1;
    uiclient_parser parser;
    // -1 when not started by the runner or already reaped. The code tests for a positive value
    // before it signals one, because kill takes 0 and negative numbers as groups of processes.
    pid_t service = -1, app = -1;
    std::string temp;  // a tree the runner created and removes
    bool verbose = false;
    // The service's socket for the runner's own connection: past the
    // recording proxy, which takes the socket's place for the application.
    std::string socket;
    std::string uisvr;  // the service binary, when the runner started it
    // Null unless the run has --app. sim_cmd_run refuses expect-command and expect-app-connected
    // without --app, so their handlers use the pointer without testing it.
    sim_proxy *proxy = nullptr;
    // A match moves this past the matched command, so commands skipped on the way are not looked
    // at again: a scenario has to expect commands in the order they are sent.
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
        // Steps onto the character after the backslash; a backslash that ends the text has none
        // and makes the whole text invalid.
        if (++i >= s.size())
            return false;
        switch (s[i]) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case '\\': *out += '\\'; break;
        case 'x': {
            // i stands on the x and two more characters must follow. For \x2 the size is 3 and i
            // is 1, so 3 >= 3 refuses it; for \x20 the size is 4 and it goes on.
            if (i + 2 >= s.size())
                return false;
            std::string hex = s.substr(i + 1, 2);
            char *end = nullptr;
            long v = strtol(hex.c_str(), &end, 16);
            // strtol stops at the first character that is no hexadecimal digit, so for 4g the end
            // pointer is left on the g and the escape is refused.
            if (hex.size() != 2 || *end)
                return false;
            *out += char(v);
            // Leaves i on the second digit; the loop's own increment then moves to the character
            // after the escape.
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Scenario files name their pictures and listings relative to the script, so a run gives the same
// result from any working directory. The path of --fail-png does not pass through here and stays
// relative to the working directory.
std::string resolve(const run_state &s, const std::string &p) {
    return (!p.empty() && p[0] == '/') ? p : s.script_dir + "/" + p;
}

// Checks a step's form before anything runs; returns an error or "".
std::string check_step(step &st) {
    // Needs at least one word, which parse_script guarantees by skipping blank lines. Texts are
    // unescaped into tmp just to test them; the handlers decode them again and can therefore
    // ignore the result of unescape.
    const std::string &w = st.words[0];
    std::string tmp;
    if (w == "key") {
        if (st.words.size() < 2)
            return "key needs key codes";
        // The codes as uisvr-sim key takes them: hexadecimal, 00 to ff.
        auto code = [](const std::string &c) {
            // Takes off one 0x and then wants one or two digits: 0x1f leaves 1f and passes, 0x
            // alone leaves nothing and is refused, and 100 is refused for its three digits.
            std::string h = c.rfind("0x", 0) == 0 || c.rfind("0X", 0) == 0 ? c.substr(2) : c;
            return !h.empty() && h.size() <= 2 &&
                   h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        };
        for (size_t i = 1; i < st.words.size(); i++) {
            if (st.words[i] == "hold") {
                // hold uses up two further words, MS and the code, so index i + 2 must exist. The
                // digits-only test keeps signs and units away from strtol below.
                if (i + 2 >= st.words.size() || st.words[i + 1].empty() ||
                    st.words[i + 1].find_first_not_of("0123456789") != std::string::npos ||
                    !code(st.words[i + 2]))
                    return "hold needs MS and a key code";
                // strtol leaves errno alone when it succeeds, so an ERANGE from some earlier call
                // would otherwise be read as an overflow of this number.
                errno = 0;
                if (strtol(st.words[i + 1].c_str(), nullptr, 10) > MAX_HOLD_MS || errno == ERANGE)
                    return "hold takes 0 to " + std::to_string(MAX_HOLD_MS) + " ms, not " + st.words[i + 1];
                // Skips MS and the code, already checked. In "key hold 500 1f 20", i goes from 1
                // to 3 and the loop's increment brings it to 4, the 20.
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
        // A bare letter is accepted: "send A" has two words and an empty rest, which unescapes to
        // an empty payload.
        return unescape(st.rest, &tmp) ? "" : "bad escape in the payload";
    }
    if (w == "settle") {
        // A word with no digit in it gets the message about the form of the step; one with digits
        // that does not parse or is out of range gets the message that names the range.
        if (st.words.size() != 2 || st.words[1].find_first_of("0123456789") == std::string::npos)
            return "settle needs milliseconds";
        if (!sim_parse_time(st.words[1], MAX_SETTLE_MS, 1, &st.ms))
            return "settle takes 0 to 60000 milliseconds, not " + st.words[1];
        return "";
    }
    if (w == "wait" || w == "timeout") {
        const bool wait = w == "wait";
        if (st.words.size() != 2 || st.words[1].find_first_of("0123456789") == std::string::npos)
            return wait ? "wait needs milliseconds" : "timeout needs seconds";
        // The factor brings both units to milliseconds: 1 for wait, and 1000 for timeout, so that
        // "timeout 5" is stored as 5000.
        if (!sim_parse_time(st.words[1], wait ? MAX_WAIT_MS : MAX_TIMEOUT_S, wait ? 1 : 1000, &st.ms))
            return wait ? "wait takes 0 to 3600000 milliseconds, not " + st.words[1]
                        : "timeout takes 0 to 3600 seconds, not " + st.words[1];
        return "";
    }
    if (w == "expect-screen")
        return st.words.size() == 2 ? "" : "expect-screen needs one file name";
    // An empty text is refused because it would say nothing: could_show finds it at the start of
    // any line, so expect-no-text could not pass while the panel has a line of text.
    if (w == "expect-text" || w == "expect-highlight" || w == "expect-no-text")
        return st.rest.empty() ? w + " needs a text" : unescape(st.rest, &tmp) ? "" : "bad escape";
    if (w == "expect-packet") {
        if (st.words.size() < 2 || st.words[1].size() != 1)
            return "expect-packet needs a packet kind and a payload";
        return unescape(st.rest, &tmp) ? "" : "bad escape in the payload";
    }
    if (w == "expect-frame") {
        if (st.words.size() < 2)
            return "expect-frame needs a golden picture";
        // Masks come in pairs, --mask and its rectangle, hence the step of two. run_expect_frame
        // parses the rectangles again without testing the result and relies on this loop having
        // accepted them.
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
    // This list of names must stay in step with run_step, which has no branch for an unknown name:
    // whatever reaches its end is treated as snap. A step accepted here and not handled there
    // would save a picture.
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
    // Counts blank and comment lines too, so that the numbers in messages are those an editor
    // shows.
    int n = 0;
    while (std::getline(in, text)) {
        n++;
        // Takes off the carriage return of a file with CRLF line ends; otherwise it would become
        // part of an expected text or payload, which is compared byte for byte.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        size_t b = text.find_first_not_of(" \t");
        if (b == std::string::npos || text[b] == '#')
            continue;
        step st;
        st.line = n;
        // Indentation goes, but blanks at the end of the line stay, since they may belong to a
        // text or payload.
        st.src = text.substr(b);
        std::istringstream ws(st.src);
        for (std::string w; ws >> w;)
            st.words.push_back(w);
        // The rest after the step's name (and, for send and expect-packet,
        // after the letter): kept as written but for one separating blank.
        size_t at = st.words[0].size();
        // Moves at from the end of the step's name to just past the letter. In "send A hello" at
        // starts as 4, the letter is found at 5, and at becomes 6, the blank before the payload.
        if ((st.words[0] == "send" || st.words[0] == "expect-packet" || st.words[0] == "expect-command") &&
            st.words.size() > 1)
            at = st.src.find_first_not_of(" \t", at) + 1;
        // Skips exactly one character after at. With at 6 in "send A hello" the rest starts at 7
        // and is "hello"; a second blank there would be kept as part of it. When the line ends at
        // or just after at, the rest is empty.
        st.rest =
            at + 1 <= st.src.size() ? st.src.substr(at + 1 < st.src.size() ? at + 1 : st.src.size()) : "";
        // Has to come before the push_back, because it stores the step's time in st.ms and the
        // vector receives a copy.
        std::string bad = check_step(st);
        if (!bad.empty()) {
            *err = path + ":" + std::to_string(n) + ": " + bad;
            return false;
        }
        steps->push_back(st);
    }
    return true;
}

// Starts args[0] with its output and errors in log; a program that cannot be
// run says so there and ends with status 127.
pid_t spawn(const std::vector<std::string> &args, const std::string &log, bool append = false) {
    // restart-service appends, so that the output of the service before the restart stays in the
    // log; a first start truncates what an earlier run left in the same tree. Close-on-exec keeps
    // this descriptor itself out of other programs started meanwhile.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
    sim_spawn_io io;
    io.out = io.err = fd;
    io.search_path = true;
    int exec_errno;
    pid_t pid = sim_spawn(args, io, &exec_errno);
    // The child exists but could not become the program. Its pid is still returned, so the caller
    // learns of the failure by finding that the process ended, and the reason is in the log.
    if (pid > 0 && exec_errno != 0)
        dprintf(fd >= 0 ? fd : 2, "uisvr-sim run: cannot run %s: %s\n", args[0].c_str(),
                strerror(exec_errno));
    if (fd >= 0)
        close(fd);
    return pid;
}

// Ready once the keypad FIFO has its reader (the socket is opened before it).
// A probe connection is not used: it would become the primary client.
bool wait_service(const run_state &s, std::string *err) {
    sim_wait_how how;
    how.timeout_ms = START_TIMEOUT_MS;
    // The callback lets the wait end early when the service dies at start-up, for instance on a
    // bad tree, instead of using up the whole start timeout.
    switch (sim_wait_service(s.dir, how, [&] { return sim_child_ended(s.service, nullptr); })) {
    case sim_wait::ready: return true;
    case sim_wait::ended:
        *err = "the service ended at start-up (see " + s.dir + "/tmp/uisvr-run.log)";
        return false;
    case sim_wait::timeout: break;
    }
    *err = "the service did not start within 5 s";
    return false;
}

// Ends a child and reaps it, so that no zombie stays behind. Does nothing for a pid that is not
// positive, which covers a service or an application this run did not start. Leaves *pid at -1, so
// a second call is harmless.
void stop(pid_t *pid) {
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    int st;
    // Gives the child about two seconds (200 looks, 10 ms apart) to end after SIGTERM. waitpid
    // returns 0 while it still runs and its pid once, when it reaps it.
    for (int i = 0; i < 200 && waitpid(*pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop has reaped the child, this call fails with -1 rather than returning 0, and the
    // SIGKILL is skipped. A result of 0 means the child outlived the grace period.
    if (waitpid(*pid, &st, WNOHANG) == 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, &st, 0);
    }
    *pid = -1;
}

// Opens the runner's connection at the first step that needs one and keeps it for later steps.
// Calling it again is free, so each such handler simply starts with it.
bool ensure_conn(run_state &s, std::string *err) {
    if (s.conn >= 0)
        return true;
    // With a proxy in place the usual path leads to the proxy, where the runner's own commands
    // would be recorded among the application's. socket then names the service's moved socket.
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
    // Unsigned, so that bytes from 0x80 up compare as large and print as two digits; a negative
    // char would be widened to ffffff80. The output can be pasted back into a scenario, since
    // unescape reads all three forms; a tab comes out as \x09.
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

// The default value is a pass, so handlers write "return {}" for success. expected and seen are
// read by report_failure alone.
struct outcome {
    bool ok = true;
    std::string expected, seen;  // on a failure
};

outcome fail(const std::string &expected, const std::string &seen) { return {false, expected, seen}; }

int64_t mtime_ns(const struct stat &st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A file that is missing is no error here: its fields keep their defaults, and two looks at the
// same absence compare equal, so the panel counts as unchanged.
panel_mark panel_mark_of(const std::string &dir) {
    panel_mark m;
    struct stat st;
    if (stat((dir + "/dev/glcd").c_str(), &st) == 0) {
        m.frame_ino = st.st_ino;
        m.frame_mtime_ns = mtime_ns(st);
    }
    if (stat((dir + "/dev/glcd.log").c_str(), &st) == 0) {
        m.log_ino = st.st_ino;
        m.log_size = st.st_size;
        m.log_mtime_ns = mtime_ns(st);
    }
    return m;
}

// Looks at the panel's files. A change is dated by their modification times,
// so a panel that has not changed for long counts as settled at once.
void observe(run_state &s) {
    panel_mark m = panel_mark_of(s.dir);
    if (m == s.mark)
        return;
    // Stored before the age is worked out, so that the next look compares with this state and
    // changed_at is left alone until something else changes.
    s.mark = m;
    timespec rt;
    clock_gettime(CLOCK_REALTIME, &rt);
    int64_t age_ms =
        (int64_t(rt.tv_sec) * 1000000000 + rt.tv_nsec - std::max(m.frame_mtime_ns, m.log_mtime_ns)) / 1000000;
    // Turns the age of the newest file into a point on the steady clock: at now 50000 an age of
    // 3000 gives 47000. A time in the future has a negative age and counts as changed just now; an
    // age beyond now, as with missing files, gives 0.
    int64_t now = now_ms();
    s.changed_at = now - std::clamp<int64_t>(age_ms, 0, now);
}

// Counts from the later of the last change and the last action. With the change alone, a panel
// idle for a minute would count as settled right after a key, before the service had drawn its
// answer.
int64_t quiet_ms(const run_state &s) { return now_ms() - std::max(s.changed_at, s.acted_at); }

// Waits until the panel has shown no new frame for the settle time; false
// when frames still come at end.
bool wait_settled(run_state &s, int64_t end) {
    for (;;) {
        // The quiet test comes before the deadline, so a panel that is already settled passes even
        // with a timeout of 0.
        observe(s);
        if (quiet_ms(s) >= s.settle_ms)
            return true;
        if (now_ms() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
}

std::string settle_text(const run_state &s) {
    return "no new frame for " + std::to_string(s.settle_ms) + " ms (settle)";
}

// Tries check (1 passed, 0 not yet, -1 an error in *err) until the step's
// timeout, and passes only on a settled panel: the check held on a frame
// after which no new one came for the settle time. A check that held before
// the timeout gets the settle time to be confirmed. *unsettled tells a check
// that held on frames that did not stay from one that never held.
int settled_check(run_state &s, const std::function<int(std::string *)> &check, bool *unsettled,
                  std::string *err) {
    const int64_t end = now_ms() + s.timeout_ms;
    *unsettled = false;
    for (;;) {
        observe(s);
        // Remembered before the check reads the panel. A frame that arrives while the check is
        // reading makes the mark differ afterwards, and the result is then not trusted.
        const panel_mark before = s.mark;
        int r = check(err);
        if (r < 0)
            return -1;
        if (r == 1) {
            observe(s);
            // Waits for the checked frame to prove itself, and gives up as soon as another
            // arrives. The limit is the deadline plus one settle time: with 5000 and 200 ms, a
            // check that first holds at 4950 ms still has until 5200 ms to be confirmed.
            while (s.mark == before && quiet_ms(s) < s.settle_ms && now_ms() < end + s.settle_ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
                observe(s);
            }
            if (s.mark == before && quiet_ms(s) >= s.settle_ms)
                return 1;
            *unsettled = true;
            // Goes straight back to the check without the pause below, as the new frame may
            // already be the right one. Past the deadline it falls through to the return with
            // *unsettled still set, which selects the message the caller prints.
            if (now_ms() < end)
                continue;  // a new frame came: judge that one
        } else {
            *unsettled = false;
        }
        // Tested after the check, so each step looks at the panel at least once, even with a
        // timeout of 0.
        if (now_ms() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

outcome run_key(run_state &s, const step &st) {
    std::vector<std::string> args = {s.dir};
    for (size_t i = 1; i < st.words.size(); i++)
        args.push_back(st.words[i] == "hold" ? "--hold" : st.words[i]);
    // Holds pointers into the strings of args, so args must be complete before this loop: a later
    // push_back could move the strings and leave the pointers dangling.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    if (sim_cmd_key(int(argv.size()), argv.data()) != 0)
        return fail("the keys pressed", "uisvr-sim key failed (message above)");
    // The step ends once the service has taken every key from the keypad
    // FIFO and the panel has settled, so that the checks after it judge the
    // screen the keys produced and not one drawn before the last key.
    const std::string kbd = s.dir + "/dev/kbd";
    const int64_t end = now_ms() + s.timeout_ms;
    // Opening a FIFO for writing without blocking fails with ENXIO when nobody has it open for
    // reading, so a service that is gone is reported here instead of hanging the run.
    int fd = open(kbd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail("the keys taken by the service", kbd + ": " + strerror(errno));
    int waiting = 0;
    // FIONREAD gives the number of bytes still unread in the FIFO. Zero means the service has
    // taken the keys, not yet that it has drawn their effect; the settle wait below covers that.
    while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 && now_ms() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    close(fd);
    if (waiting > 0)
        return fail("the keys taken by the service within " + std::to_string(s.timeout_ms) + " ms",
                    std::to_string(waiting) + " byte(s) left in " + kbd);
    // Set once the FIFO is empty, so the settle time counts from the moment the last key was
    // taken. A key that draws nothing still costs one settle time. The wait below gets a full
    // timeout of its own.
    s.acted_at = now_ms();
    if (!wait_settled(s, s.acted_at + s.timeout_ms))
        return fail("the panel settled (" + settle_text(s) + ") within " + std::to_string(s.timeout_ms) +
                        " ms of the keys",
                    "new frames all the time");
    return {};
}

// Writes the frame while taking the service's packets into the parser (for
// later expect-packet steps): the service stops reading a client whose
// packets wait, so writing without reading could wait for ever. Fails with
// ETIMEDOUT when the service takes nothing for the step's timeout.
bool send_reading(run_state &s, const std::string &frame, size_t *done) {
    int64_t end = now_ms() + s.timeout_ms;
    while (*done < frame.size()) {
        // Writes what the socket takes at once, with no waiting in the call, so that the loop can
        // turn to reading as soon as the socket is full.
        ssize_t w = uiclient_write_timeout(s.conn, frame.data() + *done, frame.size() - *done, 0);
        if (w > 0) {
            *done += size_t(w);
            // Progress renews the deadline: the timeout limits how long the service may take
            // nothing, not the length of the whole transfer.
            end = now_ms() + s.timeout_ms;
            continue;
        }
        // ETIMEDOUT just means no room at the moment. Any other error ends the send, with errno
        // left for the caller's message.
        if (errno != ETIMEDOUT)
            return false;
        int left = int(end - now_ms());
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // Waits for either direction. When the socket has turned writable and there is nothing to
        // read, the loop goes back to the write; otherwise the waiting packets are taken in first,
        // which lets the service read again.
        pollfd pfd{s.conn, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, left) <= 0 || !(pfd.revents & POLLIN))
            continue;
        char buf[4096];
        ssize_t n = read(s.conn, buf, sizeof buf);
        if (n > 0)
            uiclient_feed(&s.parser, buf, size_t(n));
        else if (n == 0 || errno != EINTR) {
            // An end of file leaves errno as it was, and run_send prints errno, so the closed
            // connection is given an error of its own.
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
    // Framing fails for a payload above the protocol's limit. The length is known only after the
    // escapes are decoded, so an oversized payload is reported here when the step runs and not at
    // parsing.
    if (!uiclient_frame(st.words[1][0], payload, &frame))
        return fail("a payload of at most " + std::to_string(UIFRAME_MAX_PAYLOAD) + " bytes",
                    std::to_string(payload.size()) + " bytes");
    size_t done = 0;
    if (!send_reading(s, frame, &done))
        return fail("the command sent within " + std::to_string(s.timeout_ms) + " ms",
                    errno == ETIMEDOUT ? std::to_string(done) + " of " + std::to_string(frame.size()) +
                                             " bytes taken by the service"
                                       : std::string("write failed: ") + strerror(errno));
    // The command may make the service draw, so the quiet time of the following checks starts
    // here.
    s.acted_at = now_ms();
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
        // Takes packets already in the parser before reading more, including those gathered by an
        // earlier send. Packets that do not match are used up and cannot satisfy a later
        // expect-packet, so a scenario has to name them in the order of arrival.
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
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides
        // whether to go on.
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
outcome run_expect_text(run_state &s, const step &st) {
    const bool highlight = st.words[0] == "expect-highlight";
    const std::string what = highlight ? "a reversed line showing \"" : "a line showing \"";
    std::string want, err;
    unescape(st.rest, &want);
    sim_screen_text t;
    bool unsettled = false;
    int r = settled_check(
        s,
        [&](std::string *e) {
            if (sim_read_text_dir(s.dir, &t, e) < 0)
                return -1;
            // The highlight flag narrows the match to reversed lines. The check reads the panel
            // anew at each try, so the text is judged on the current frame.
            return sim_text_shows(t, want, highlight) ? 1 : 0;
        },
        &unsettled, &err);
    if (r < 0)
        return fail(what + shown(want) + "\"", err);
    if (r == 1)
        return {};
    return fail(what + shown(want) + "\" within " + std::to_string(s.timeout_ms) + " ms",
                unsettled ? "it showed only on frames followed by others within the settle time; the "
                            "panel's text (below)"
                          : "the panel's text (below)");
}

// Where some line could show want: its unread cells taken as any character.
const sim_text_line *could_show(const sim_screen_text &t, const std::string &want) {
    for (const sim_text_line &l : t.lines) {
        const std::string &x = l.text;
        // Adding on the left instead of subtracting on the right keeps the unsigned sizes from
        // wrapping when the text is longer than the line; such a line is then passed over.
        for (size_t at = 0; at + want.size() <= x.size(); at++) {
            bool fits = true;
            // A position fits when its character is equal or its cell is listed as unread. Looking
            // for OK in a line O? with cell 1 unread gives a fit, so the text cannot be ruled out
            // there.
            for (size_t k = 0; fits && k < want.size(); k++)
                fits = x[at + k] == want[k] ||
                       std::find(l.unread.begin(), l.unread.end(), int(at + k)) != l.unread.end();
            if (fits)
                return &l;
        }
    }
    return nullptr;
}

// A listed line's region and kind before its text: "display  - ".
constexpr size_t LISTING_HEAD = 11;

// Goes through the listing of a one-line screen, so that a single line has exactly the format of
// the full listing and can be compared with lines of an expect-screen file. The listing ends in a
// newline, which is taken off.
std::string listing_line(const sim_text_line &l) {
    sim_screen_text one;
    one.lines.push_back(l);
    std::string s = sim_text_listing(one);
    s.pop_back();
    return s;
}

// expect-no-text: no line shows the text, nor could show it under cells
// that could not be read.
outcome run_expect_no_text(run_state &s, const step &st) {
    std::string want, err, seen;
    unescape(st.rest, &want);
    bool unsettled = false;
    int r = settled_check(
        s,
        [&](std::string *e) {
            sim_screen_text t;
            if (sim_read_text_dir(s.dir, &t, e) < 0)
                return -1;
            const sim_text_line *l = could_show(t, want);
            // Overwritten at each failing try, so the message at the end describes the last
            // offending line. A line with unread cells gets the weaker wording, because the text
            // may not be there at all.
            if (l)
                seen = (l->unread.empty() ? "a line showing it: " : "a line that may show it under '?': ") +
                       listing_line(*l);
            return l ? 0 : 1;
        },
        &unsettled, &err);
    const std::string what = "no line showing \"" + shown(want) + "\"";
    if (r < 0)
        return fail(what, err);
    if (r == 1)
        return {};
    return fail(what + " within " + std::to_string(s.timeout_ms) + " ms",
                unsettled ? "its absence only on frames followed by others within the settle time" : seen);
}

// expect-screen FILE: the panel's text, as uisvr-sim text lists it, equal to
// FILE line for line. A line of FILE whose text is a lone '*' ("display  -
// *") stands for any one line of that region and kind (a clock); a line with
// cells that could not be read equals no other line of FILE.
int screen_differs(const sim_screen_text &t, const std::vector<std::string> &want, std::string *seen) {
    // Runs to the longer of the two lists, so missing and extra lines both count as differences.
    // Stops at the first one and describes it in *seen.
    for (size_t i = 0; i < std::max(want.size(), t.lines.size()); i++) {
        if (i >= want.size()) {
            *seen = "line " + std::to_string(i + 1) + " not in the file: " + listing_line(t.lines[i]);
            return 1;
        }
        if (i >= t.lines.size()) {
            *seen = "no line " + std::to_string(i + 1) + " (the file has " + want[i] + ")";
            return 1;
        }
        const std::string got = listing_line(t.lines[i]);
        const std::string &w = want[i];
        // A mask is the 11 characters of region and kind plus the star, 12 in all. Only those
        // first 11 are compared, so a masked line matches whatever its text is, unread cells
        // included.
        const bool masked = w.size() == LISTING_HEAD + 1 && w.back() == '*' &&
                            got.compare(0, LISTING_HEAD, w, 0, LISTING_HEAD) == 0;
        if (masked || (t.lines[i].unread.empty() && got == w))
            continue;
        *seen = "line " + std::to_string(i + 1) + " is \"" + got + "\", the file has \"" + w + "\"" +
                (t.lines[i].unread.empty() ? "" : " (cells that could not be read: '?')");
        return 1;
    }
    return 0;
}

outcome run_expect_screen(run_state &s, const step &st) {
    const std::string path = resolve(s, st.words[1]);
    std::string file, err, seen;
    if (sim_read_file(path, MAX_SCRIPT_BYTES, &file, &err) < 0)
        return fail("the panel's text equal to " + path, err);
    // getline drops the line ends, so a newline at the end of the file makes no difference, but a
    // blank line counts as an expected line. An empty file expects a panel without text.
    std::vector<std::string> want;
    std::istringstream in(file);
    for (std::string l; std::getline(in, l);)
        want.push_back(l);
    bool unsettled = false;
    int r = settled_check(
        s,
        [&](std::string *e) {
            sim_screen_text t;
            if (sim_read_text_dir(s.dir, &t, e) < 0)
                return -1;
            return screen_differs(t, want, &seen) ? 0 : 1;
        },
        &unsettled, &err);
    if (r < 0)
        return fail("the panel's text equal to " + path, err);
    if (r == 1)
        return {};
    return fail("the panel's text equal to " + path + " within " + std::to_string(s.timeout_ms) + " ms",
                unsettled ? "equal only on frames followed by others within the settle time" : seen);
}

// Turns idle.fail.png into idle.fail.diff.png. A name without .png at its end simply gets
// .diff.png added.
std::string diff_path(const run_state &s) {
    std::string p = s.fail_png;
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0)
        p.resize(p.size() - 4);
    return p + ".diff.png";
}

outcome run_expect_frame(run_state &s, const step &st) {
    std::vector<sim_rect> masks;
    for (size_t i = 2; i + 1 < st.words.size(); i += 2) {
        sim_rect r;
        sim_parse_rect(st.words[i + 1], &r);
        masks.push_back(r);
    }
    std::string golden = resolve(s, st.words[1]), err;
    int differing = 0;
    bool unsettled = false;
    int rc = settled_check(
        s,
        [&](std::string *e) {
            int r = sim_expect_frame(s.dir, golden, masks, 0, "", e, &differing);
            // Translates sim_expect_frame's result, 0 for equal and positive for different, into
            // settled_check's 1 for passed and 0 for not yet; errors stay negative.
            return r < 0 ? -1 : r == 0 ? 1 : 0;
        },
        &unsettled, &err);
    if (rc < 0)
        return fail("the panel equal to " + golden, err);
    std::string note = sim_panel_note(s.dir);
    if (rc == 0) {
        // The panel as it is now, and its diff picture.
        rc = sim_expect_frame(s.dir, golden, masks, 0, diff_path(s), &err, &differing, FAIL_PNG_SCALE);
        if (rc < 0)
            return fail("the panel equal to " + golden, err);
        return fail("the panel equal to " + golden + " within " + std::to_string(s.timeout_ms) + " ms",
                    (rc == 0 ? std::string("equal only on frames followed by others within the settle time")
                             : std::to_string(differing) + " pixel(s) differ; diff picture " + diff_path(s)) +
                        (note.empty() ? "" : "; " + note));
    }
    if (!note.empty())  // a dark panel matches any dark golden picture
        fprintf(stderr, "%s:%d: note: %s\n", s.script.c_str(), st.line, note.c_str());
    return {};
}

// expect-command: a command the application sent, recorded by the proxy
// after the one the previous expect-command matched; without a payload, one
// of any payload.
outcome run_expect_command(run_state &s, const step &st) {
    const char kind = st.words[1][0];
    // words does not keep blanks, so a payload of plain blanks counts as none and matches any
    // command of that letter. Written as \x20 it is compared exactly.
    const bool any = st.words.size() == 2;
    std::string payload;
    unescape(st.rest, &payload);
    const std::string expected =
        std::string("the application's command ") + kind + (any ? "" : " \"" + shown(payload) + "\"");
    int64_t end = now_ms() + s.timeout_ms;
    std::vector<sim_command> seen;
    for (;;) {
        seen.clear();
        // Fetches everything recorded since the last match again on each pass, so a command that
        // arrived before this step began is found at once.
        sim_proxy_commands(s.proxy, s.command_next, &seen);
        for (size_t i = 0; i < seen.size(); i++) {
            if (seen[i].kind == kind && (any || seen[i].payload == payload)) {
                // i counts from command_next, hence the addition: with command_next at 3 and a
                // match at i = 2, the next search starts at 6.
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
    // Lists the most recent commands: of 11 recorded, it starts at index 3 and shows 8.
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
    // Asks the proxy, not the service, so the runner's own connection, which goes around the
    // proxy, does not count.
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
    // Indexed by the result of sim_panel_power: 0 off, 1 dimmed, 2 on. The order must follow that
    // function.
    static const char *const names[] = {"off", "dimmed", "on"};
    int64_t end = now_ms() + s.timeout_ms;
    int seen;
    std::string err;
    // The sign is tested first, so that an error does not index names. This step does not wait for
    // a settled panel; it passes at the first look that finds the wanted state.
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
    // A Unix socket stays bound and listening when its file is renamed, so the service can still
    // be reached under the new name. The rename must come before the proxy listens, since the path
    // has to be free for it, and after the service is up, since the file has to exist.
    if (rename(path.c_str(), s.socket.c_str()) != 0) {
        *err = "cannot move " + path + " aside for the recording proxy: " + strerror(errno);
        return false;
    }
    // After a restart the proxy object is still there and just listens again on the same path; the
    // first call creates it.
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
    // The service about to stop takes this connection with it. Closing it here lets the next step
    // that needs one connect to the new service with an empty parser.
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
        // The order matters: the service must have made its socket before proxy_place can move it
        // aside.
        ok = wait_service(s, &err) && (!s.proxy || proxy_place(s, &err));
    }
    // Done after a failed restart too. A process held by SIGSTOP does not act on SIGTERM until it
    // is continued, so the clean-up would have to wait out its grace period and kill it.
    if (s.app > 0)
        kill(s.app, SIGCONT);
    s.acted_at = now_ms();  // the checks after it judge what the restart brings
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
        // Being told to disconnect with nothing open fails the step, since it points to a mistake
        // in the scenario. The parser goes with the connection, so packets not yet expected are
        // lost.
        if (s.conn < 0)
            return fail("the runner's connection open", "no connection open");
        close(s.conn);
        s.conn = -1;
        s.parser = {};
        s.acted_at = now_ms();  // the screen goes back to the application
        return {};
    }
    if (w == "advance") {
        std::string err;
        bool moved = sim_clock_advance(s.dir, st.ms, s.timeout_ms, &err);
        s.acted_at = now_ms();
        return moved ? outcome{} : fail("the handset's clock moved on by " + st.words[1] + " s", err);
    }
    if (w == "key")
        return run_key(s, st);
    if (w == "send")
        return run_send(s, st);
    if (w == "expect-packet")
        return run_expect_packet(s, st);
    if (w == "expect-text" || w == "expect-highlight")
        return run_expect_text(s, st);
    if (w == "expect-no-text")
        return run_expect_no_text(s, st);
    if (w == "expect-screen")
        return run_expect_screen(s, st);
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
    if (w == "settle") {
        s.settle_ms = st.ms;
        return {};
    }
    if (w == "connect") {
        std::string err;
        if (!ensure_conn(s, &err))
            return fail("a connection to the service", err);
        // The new client may bring a different screen, so the checks after it wait for quiet from
        // here on.
        s.acted_at = now_ms();
        return {};
    }
    // snap: a settled panel
    std::string out = resolve(s, st.words[1]), err;
    // A picture taken in the middle of an update would be a golden file that no settled panel
    // equals. It is saved at scale 1, one picture pixel per panel pixel, whereas the failure
    // picture is enlarged.
    if (!wait_settled(s, now_ms() + s.timeout_ms))
        return fail("the panel settled (" + settle_text(s) + ") within " + std::to_string(s.timeout_ms) +
                        " ms",
                    "new frames all the time");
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
    // The panel is read now, after the step has failed, so it can differ from what the failed
    // check last saw. If the text cannot be read, that part is left out and the picture is still
    // tried.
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
    if (sim_render_png(s.dir, s.fail_png, FAIL_PNG_SCALE, &err) == 0)
        fprintf(stderr, "  the panel:  %s\n", s.fail_png.c_str());
    else
        fprintf(stderr, "  the panel could not be saved: %s\n", err.c_str());
}

// Called by nftw for each entry; a result other than zero, from a remove that failed, ends the
// walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// FTW_DEPTH visits what is in a directory before the directory itself, which remove needs to find
// empty. FTW_PHYS does not follow symbolic links, so a link in the tree is removed and its target
// is left alone.
void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The defaults and ranges in this text are written out by hand and have to follow the constants at
// the top and the list of steps in check_step.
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
                    "  --uisvr PATH     the service binary (default: uisvr beside the tool, ../sbin, PATH)\n"
                    "  --timeout S      seconds the expect steps wait (default 5)\n"
                    "  --fail-png PATH  the panel on a failure (default SCRIPTNAME.fail.png here);\n"
                    "                   expect-frame's diff goes beside it as NAME.fail.diff.png\n"
                    "  --verbose        print each step as it passes\n"
                    "  Steps, one a line ('#' starts a comment line; file names are relative to\n"
                    "  the script's directory):\n"
                    "    key CODE... [hold MS CODE]...  press keypad codes (hexadecimal, as uisvr-sim key)\n"
                    "                                   and wait until they are taken and the panel settled\n"
                    "    send LETTER PAYLOAD            send a command\n"
                    "    connect                        open the runner's connection now\n"
                    "    expect-packet KIND PAYLOAD     wait for a packet on the runner's connection\n"
                    "    expect-text TEXT               wait until some line of the panel shows TEXT\n"
                    "    expect-highlight TEXT          the same, for a reversed line (a highlight)\n"
                    "    expect-no-text TEXT            wait until no line of the panel shows TEXT\n"
                    "    expect-screen FILE             wait until the panel's text (as uisvr-sim text\n"
                    "                                   lists it) equals FILE; a line 'display  - *' there\n"
                    "                                   stands for any one line of that region and kind\n"
                    "    expect-frame GOLDEN.png [--mask X,Y,W,H]...  wait until the panel equals it\n"
                    "    snap NAME.png                  save the settled panel as a golden picture\n"
                    "    wait MS                        pause\n"
                    "    timeout S                      seconds the following expect steps wait\n"
                    "    settle MS                      how long the panel must show no new frame to\n"
                    "                                   count as settled (default 200; 0 to 60000)\n"
                    "    disconnect                     close the runner's connection\n"
                    "    advance S                      move the handset's clock on (timers due on\n"
                    "                                   the way run, each at its time)\n"
                    "    expect-panel on|dimmed|off     wait for the panel's power state\n"
                    "    restart-service                stop the service and start it again\n"
                    "    expect-app-connected           wait until the application is connected\n"
                    "    expect-command LETTER [PAYLOAD]  wait for a command the application sent\n"
                    "                                   after the last one matched (any payload\n"
                    "                                   when none is given)\n"
                    "  A TEXT or PAYLOAD is the rest of the line after the one blank that follows\n"
                    "  the step (or the letter), exactly, blanks included; escapes \\n \\t \\\\ \\xNN\n"
                    "  (\\x20 a blank). The expect steps pass only on a settled panel.\n"
                    "  send, connect and expect-packet open one connection of the runner's own on\n"
                    "  first use: it becomes the newest client and owns the screen from then on,\n"
                    "  and expect-packet sees only packets sent after it opened.\n"
                    "  With --app the application connects through a recording proxy, which\n"
                    "  expect-command and expect-app-connected read (they need --app);\n"
                    "  restart-service needs a service the runner started.\n"
                    "  Example: uisvr-sim run tests/idle.scn --app build/apps/uiphone/uiphone\n";

}  // namespace

// argv holds the arguments alone, from index 0, without a program or subcommand name. Argument and
// scenario errors return 2 before anything is created; from the temporary directory on, failures
// return 1.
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
    // tests/idle.scn gives tests, and a bare name gives a dot. For a script in the root directory
    // this is empty, and resolve still builds a correct path from it, as it adds the slash itself.
    s.script_dir = slash == std::string::npos ? "." : s.script.substr(0, slash);
    if (s.fail_png.empty()) {
        std::string base = slash == std::string::npos ? s.script : s.script.substr(slash + 1);
        size_t dot = base.rfind('.');
        // Drops the extension: tests/idle.scn gives idle.fail.png in the working directory. A name
        // whose only dot is its first character is kept whole.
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
    // Looks for steps this set-up cannot carry out, so that a run does not get halfway before
    // finding out that there is no proxy to ask or no service it may restart.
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

    // Writing to a connection the service has closed would otherwise end the runner by signal,
    // without a report and without stopping its children. Now the write fails with EPIPE and the
    // step is reported.
    signal(SIGPIPE, SIG_IGN);
    bool own_service = pos.size() == 1 || start;
    if (pos.size() == 2) {
        s.dir = pos[1];
    } else {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/uisvr-run-XXXXXX";
        if (!mkdtemp(tmpl)) {
            fprintf(stderr, "uisvr-sim run: cannot create a temporary directory\n");
            return 1;
        }
        s.temp = tmpl;
        s.dir = s.temp + "/handset";
    }
    // From here on failures set rc instead of returning. Each later stage runs only while rc is 0,
    // and control still reaches the clean-up at the end, which stops whatever was started.
    int rc = 0;
    if (own_service) {
        struct stat st;
        // A tree that already has a frame file is used as it is, with its settings; one without it
        // is set up first.
        if (stat((s.dir + "/dev/glcd").c_str(), &st) != 0 && sim_init_tree(s.dir, false, &err) < 0) {
            fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
            rc = 1;
        }
        std::string bin;
        if (rc == 0 && !sim_find_uisvr(uisvr, &bin, &err)) {
            fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
            rc = 1;
        }
        if (rc == 0) {
            s.uisvr = bin;
            // Not fatal: without the prepared clock the other steps still work, so a scenario that
            // does not use advance can pass.
            if (!sim_clock_prepare(s.dir, &err))
                fprintf(stderr, "uisvr-sim run: note: %s (advance cannot work)\n", err.c_str());
            s.service = spawn({bin, "--root", s.dir}, s.dir + "/tmp/uisvr-run.log");
            if (!wait_service(s, &err)) {
                fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
                rc = 1;
            }
        }
        // Comes after the service is ready and before the application starts, so that the
        // application's very first connection already goes through the proxy.
        if (rc == 0 && !app.empty() && !proxy_place(s, &err)) {
            fprintf(stderr, "uisvr-sim run: %s\n", err.c_str());
            rc = 1;
        }
        if (rc == 0 && !app.empty()) {
            // Quotes the directory for the shell. A quote inside closes the string, adds an
            // escaped quote and opens it again: a'b becomes 'a'\''b'. The program text stays
            // unquoted, because it may carry arguments of its own.
            std::string quoted = "'";
            for (char c : s.dir)
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            quoted += "'";
            // exec makes the application take the shell's place, so s.app is its own pid and the
            // signals sent by stop and run_restart reach it and not a shell in between.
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
        // Reaps an application that has ended and forgets its pid, which the system may give to
        // another process; a later signal could hit that one. Its end is a note and not a failure,
        // so the remaining steps decide.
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
    // The application goes first, while proxy and service still run, so it does not see its
    // connection break and try to reconnect during the clean-up.
    stop(&s.app);
    if (s.proxy) {
        sim_proxy_stop(s.proxy);
        // Done while the service is still running, so that its socket is back under its own name
        // by the time it is told to stop.
        rename(s.socket.c_str(), (s.dir + "/tmp/uisvr.0").c_str());  // the service's own path again
    }
    // Does nothing for a service that was already running on DIR before the run, since its pid was
    // never set; that service stays up.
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
