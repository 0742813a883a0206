// Figures of real calls between two simulated handsets (scripts/call-figures
// runs this): N calls from 1001 to 1002, each answered on 1002 and ended on
// 1001, timed from the keys to the screens as the panels show them; and the
// CPU and memory of uiphone and of its agent, idle and in a call, from /proc.
// Not a test: it prints what it measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_testkit.h"
#include "sip_support.h"

namespace {

using siptest::now_ms;
using siptest::phone;

// The panel's text is read only when the display log grows (a new frame),
// so the polling every millisecond costs a stat; a screen's time is when its
// frame was seen written.
struct watcher {
    const phone *p;
    sim_pictures pics = sim_load_pictures(p->h.dir);
    off_t log_size = -1;

    // Whether a new frame came since the last call and shows text.
    bool new_frame_shows(const std::string &text) {
        struct stat st;
        if (stat((p->h.dir + "/dev/glcd.log").c_str(), &st) != 0 || st.st_size == log_size)
            return false;
        log_size = st.st_size;
        std::string frame = simtest::read_file(p->h.dir + "/dev/glcd");
        return frame.size() == 61440 &&
               sim_text_shows(sim_read_text(reinterpret_cast<const unsigned char *>(frame.data()), pics),
                              text);
    }
};

// The times in ms from from until each panel shows its text (-1: not within
// the timeout), the panels watched together.
std::vector<int64_t> until(std::vector<std::pair<watcher *, std::string>> want, int64_t from,
                           int timeout_ms = 10000) {
    std::vector<int64_t> at(want.size(), -1);
    for (auto &[w, text] : want)
        w->log_size = -1;
    for (size_t left = want.size(); left > 0 && now_ms() - from < timeout_ms;) {
        for (size_t i = 0; i < want.size(); i++) {
            int64_t seen = now_ms();
            if (at[i] < 0 && want[i].first->new_frame_shows(want[i].second)) {
                at[i] = seen - from;
                left--;
            }
        }
        usleep(1000);
    }
    return at;
}

int64_t until(watcher &w, const std::string &text, int64_t from) { return until({{&w, text}}, from)[0]; }

// Both panels' text as uisvr-sim text lists it, for the first call.
void show(const char *step, watcher &a, watcher &b, bool first) {
    if (!first)
        return;
    printf("---- %s\n", step);
    for (watcher *w : {&a, &b}) {
        std::string frame = simtest::read_file(w->p->h.dir + "/dev/glcd");
        if (frame.size() != 61440)
            continue;
        printf("%s:\n", w->p->cfg.extension.c_str());
        std::istringstream lines(
            sim_text_listing(sim_read_text(reinterpret_cast<const unsigned char *>(frame.data()), w->pics)));
        for (std::string line; std::getline(lines, line);)
            printf("  %s\n", line.c_str());
    }
}

// One key into the keypad FIFO, at once (the harness's keys() pauses after
// each code).
void press(const phone &p, unsigned char code) {
    int fd = open((p.h.dir + "/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0 && write(fd, &code, 1) != 1)
        fprintf(stderr, "call-figures: a key was not written\n");
    if (fd >= 0)
        close(fd);
}

struct usage {
    double cpu_s = 0;  // user + system
    long rss_kib = 0;
};

usage usage_of(pid_t pid) {
    usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = s.rfind(')');
    if (paren == std::string::npos)
        return u;
    std::istringstream in(s.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; in >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15) {
            stime = atol(field.c_str());
            break;
        }
    }
    u.cpu_s = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            u.rss_kib = atol(line.c_str() + 6);
    return u;
}

// CPU (percent of one processor) and resident memory over ms milliseconds.
void sample(const char *what, pid_t app, pid_t agent, int ms) {
    usage a0 = usage_of(app), g0 = usage_of(agent);
    int64_t t0 = now_ms();
    siptest::sleep_ms(ms);
    double secs = double(now_ms() - t0) / 1000.0;
    usage a1 = usage_of(app), g1 = usage_of(agent);
    printf("%-8s uiphone: CPU %.1f %%, RSS %ld KiB; agent: CPU %.1f %%, RSS %ld KiB\n", what,
           100.0 * (a1.cpu_s - a0.cpu_s) / secs, a1.rss_kib, 100.0 * (g1.cpu_s - g0.cpu_s) / secs,
           g1.rss_kib);
}

double median(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? -1 : n % 2 ? double(v[n / 2]) : double(v[n / 2 - 1] + v[n / 2]) / 2.0;
}

std::string range(const std::vector<int64_t> &v) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return v.empty() ? "" : " (min " + std::to_string(*lo) + ", max " + std::to_string(*hi) + ")";
}

}  // namespace

int main(int argc, char **argv) {
    int calls = argc > 1 ? atoi(argv[1]) : 20;
    if (std::string m = siptest::missing_tools(); !m.empty()) {
        fprintf(stderr, "call-figures: %s\n", m.c_str());
        return 77;
    }
    phone a("1001"), b("1002");
    a.cfg.routes = {"1002 " + b.uri()};
    b.cfg.routes = {"1001 " + a.uri()};
    if (!a.start() || !b.start() || !a.wait_ready() || !b.wait_ready()) {
        fprintf(stderr, "call-figures: the handsets did not start\n%s\n%s\n", a.log().c_str(),
                b.log().c_str());
        return 1;
    }
    watcher wa{&a}, wb{&b};
    if (until(wa, "Ready", now_ms()) < 0 || until(wb, "Ready", now_ms()) < 0) {
        fprintf(stderr, "call-figures: no idle screen\n");
        return 1;
    }
    siptest::sleep_ms(1000);
    sample("idle", a.app.pid, a.agent_pid(), 3000);

    std::vector<int64_t> dial_screen, incoming, connected_callee, connected_caller;
    for (int i = 0; i < calls; i++) {
        bool first = i == 0;
        show("idle", wa, wb, first);
        int64_t digit = now_ms();
        press(a, 0x53);  // 1, then 002: the dial screen with 1002
        int64_t dial = until(wa, "Number", digit);
        if (dial < 0)
            break;
        dial_screen.push_back(dial);
        a.h.keys({0x22, 0x22, 0x52});
        if (until(wa, "1002", now_ms()) < 0)
            break;
        show("1001 dialled 1002", wa, wb, first);
        int64_t ok = now_ms();
        press(a, 0x11);
        int64_t in = until(wb, "Incoming call", ok);
        if (in < 0)
            break;
        show("OK on 1001: 1002 rings", wa, wb, first);
        int64_t answer = now_ms();
        press(b, 0x11);
        std::vector<int64_t> both = until({{&wb, "Connected"}, {&wa, "Connected"}}, answer);
        int64_t cb = both[0], ca = both[1];
        if (cb < 0 || ca < 0)
            break;
        incoming.push_back(in);
        connected_callee.push_back(cb);
        connected_caller.push_back(ca);
        show("OK on 1002: connected", wa, wb, first);
        if (first) {
            siptest::sleep_ms(1000);
            sample("in call", a.app.pid, a.agent_pid(), 3000);
            show("in the call", wa, wb, first);
        }
        press(a, 0x02);
        if (first &&
            until({{&wa, "Call ended"}, {&wb, "Call ended"}}, now_ms()) == std::vector<int64_t>{-1, -1})
            break;
        show("End on 1001", wa, wb, first);
        if (until(wa, "Ready", now_ms()) < 0 || until(wb, "Ready", now_ms()) < 0)
            break;
    }
    printf("calls: %zu of %d\n", incoming.size(), calls);
    printf("a digit on idle 1001 to its dial screen (no agent involved): median %.1f ms%s\n",
           median(dial_screen), range(dial_screen).c_str());
    printf("OK on 1001 to the incoming screen on 1002: median %.1f ms%s\n", median(incoming),
           range(incoming).c_str());
    printf("OK on 1002 to Connected on 1002: median %.1f ms%s\n", median(connected_callee),
           range(connected_callee).c_str());
    printf("OK on 1002 to Connected on 1001: median %.1f ms%s\n", median(connected_caller),
           range(connected_caller).c_str());
    return int(incoming.size()) == calls ? 0 : 1;
}
