// Figures of real calls between two simulated handsets (scripts/call-figures
// runs this): N calls from 1001 to 1002, each answered on 1002 and ended on
// 1001, timed from the keys to the screens as the panels show them; and the
// CPU and memory of uiphone and of its agent, idle and in a call, from /proc.
// Not a test: it prints what it measured.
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

bool shows(const phone &p, const std::string &text) {
    sim_screen_text t;
    std::string err;
    return sim_read_text_dir(p.h.dir, &t, &err) == 0 && sim_text_shows(t, text);
}

// The time in ms until the panel shows text (polled every millisecond), or -1.
int64_t until(const phone &p, const std::string &text, int64_t from, int timeout_ms = 10000) {
    while (now_ms() - from < timeout_ms) {
        if (shows(p, text))
            return now_ms() - from;
        usleep(1000);
    }
    return -1;
}

void press(const phone &p, unsigned char code) { p.h.keys({code}); }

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
    if (until(a, "Ready", now_ms()) < 0 || until(b, "Ready", now_ms()) < 0) {
        fprintf(stderr, "call-figures: no idle screen\n");
        return 1;
    }
    siptest::sleep_ms(1000);
    sample("idle", a.app.pid, a.agent_pid(), 3000);

    std::vector<int64_t> incoming, connected_callee, connected_caller;
    for (int i = 0; i < calls; i++) {
        press(a, 0x53);  // 1, then 002: the dial screen with 1002
        if (until(a, "Number", now_ms()) < 0)
            break;
        a.h.keys({0x22, 0x22, 0x52});
        if (until(a, "1002", now_ms()) < 0)
            break;
        int64_t ok = now_ms();
        press(a, 0x11);
        int64_t in = until(b, "Incoming call", ok);
        if (in < 0)
            break;
        int64_t answer = now_ms();
        press(b, 0x11);
        int64_t cb = until(b, "Connected", answer);
        int64_t ca = until(a, "Connected", answer);
        if (cb < 0 || ca < 0)
            break;
        incoming.push_back(in);
        connected_callee.push_back(cb);
        connected_caller.push_back(ca);
        if (i == 0) {
            siptest::sleep_ms(1000);
            sample("in call", a.app.pid, a.agent_pid(), 3000);
        }
        press(a, 0x02);
        if (until(a, "Ready", now_ms()) < 0 || until(b, "Ready", now_ms()) < 0)
            break;
    }
    printf("calls: %zu of %d\n", incoming.size(), calls);
    printf("OK on 1001 to the incoming screen on 1002: median %.1f ms%s\n", median(incoming),
           range(incoming).c_str());
    printf("OK on 1002 to Connected on 1002: median %.1f ms%s\n", median(connected_callee),
           range(connected_callee).c_str());
    printf("OK on 1002 to Connected on 1001: median %.1f ms%s\n", median(connected_caller),
           range(connected_caller).c_str());
    return int(incoming.size()) == calls ? 0 : 1;
}
