// Latency of the service against a minimal server on the same device
// contract, both driven by the same client in one run, each on a simulated
// handset of its own:
//
// - command -> frame: a text-screen command is sent and the time runs until
//   the frame reaches the panel file (the new frame file renamed over it, or
//   a write in place, seen by inotify on dev/);
// - key -> packet: a keypad code is written into the keypad FIFO and the time
//   runs until the client has read the K packet.
//
// The minimal server listens on the same socket, reads the same keypad FIFO
// and writes the same panel through the device layer, with one poll loop: one
// frame write per command, one K packet per key, nothing else. A second one,
// "requests", makes the display requests the service's contract asks for as
// well (a refresh's three requests before each frame; waking the display at
// each key: the drive current, a refresh, the drive current), so that the
// ratio to it is the service's own cost above the device contract. A third,
// "floor", also converts a whole screen of pixels into the frame at each
// command before the requests and the frame: the least a refresh costs (every
// pixel converted once), so that the ratio to it is what the service spends
// beyond the pixel work and the device contract. Then the
// system calls per event are counted from an strace -f trace (when strace is
// there), and the service's private memory is read from
// /proc/PID/smaps_rollup.
//
//   latency_bench [--events N] [--uisvr PATH] [--baseline PATH] [--no-strace]
//
// --baseline runs another build of the service alongside, on a handset of its own
// (to compare a change with the code before it in one run).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "client/uiclient.h"
#include "client/uiframe.h"
#include "device/device.h"
#include "sim.h"
#include "window/window.h"

namespace {

constexpr unsigned char KEY_1 = 0x53;  // forwarded as "K00011" on a text screen
const char key_packet[] = "K00011";

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pause_us(int us) {
    timespec ts = {0, long(us) * 1000};
    nanosleep(&ts, nullptr);
}

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "latency_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

// What a refresh asks of the panel: the whole screen as the area, the two
// mode requests, the frame.
void refresh(int glcd, const unsigned char *frame) {
    int32_t area[4] = {0, GLCD_WIDTH - 1, 0, GLCD_HEIGHT - 1};
    dev_ioctl(glcd, GLCD_AREA, area, sizeof area);
    int32_t zero = 0;
    dev_ioctl(glcd, GLCD_REQ_8, &zero, sizeof zero);
    dev_ioctl_value(glcd, GLCD_REQ_12, 1);
    dev_write(glcd, frame, FB_SIZE);
}

void full_current(int glcd) {
    int32_t full[3] = {0xAB, 0x4A, 0xCB};
    dev_ioctl(glcd, GLCD_DOT_CURRENT, full, sizeof full);
}

enum class server_kind { plain, requests, floor };

// The minimal server: accept one client at a time, a frame per command, a K
// packet per key press; with requests, the display requests around them too;
// at the floor, each command's frame converted from a picture first.
[[noreturn]] void minimal_server(const std::string &tree, server_kind server) {
    const bool requests = server != server_kind::plain;
    dev_set_root(tree.c_str());
    std::string sock_path = dev_path(UIFRAME_SOCKET);
    unlink(sock_path.c_str());
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(lfd, 8) < 0)
        die("minimal server: listen");
    int kbd = dev_open("/dev/kbd", O_RDONLY | O_NONBLOCK);
    int glcd = dev_open("/dev/glcd", O_RDWR);
    if (kbd < 0 || glcd < 0)
        die("minimal server: devices");
    static unsigned char frame[FB_SIZE];
    static int32_t picture[GLCD_WIDTH * GLCD_HEIGHT];
    std::string in;
    int client = -1;
    for (;;) {
        pollfd p[3] = {{lfd, POLLIN, 0}, {kbd, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(p, client >= 0 ? 3 : 2, -1) < 0)
            continue;
        if (p[0].revents & POLLIN) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                if (client >= 0)
                    close(client);
                client = fd;
                in.clear();
            }
        }
        if (p[1].revents & POLLIN) {
            unsigned char codes[64];
            ssize_t n = dev_read(kbd, codes, sizeof codes);
            for (ssize_t k = 0; k < n; k++) {
                if (requests) {  // a key wakes the display
                    full_current(glcd);
                    refresh(glcd, frame);
                    full_current(glcd);
                }
                if (codes[k] < 0x80 && client >= 0)
                    (void)!send(client, key_packet, 6, MSG_NOSIGNAL);
            }
        }
        if (client >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[8192];
            ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
                close(client);
                client = -1;
                continue;
            }
            if (n > 0)
                in.append(buf, size_t(n));
            // Whole frames, each one frame write; a broken one ends the client.
            char kind;
            std::string_view payload;
            long len;
            while ((len = uiframe_parse(in, &kind, &payload)) > 0) {
                if (server == server_kind::floor) {
                    picture[0]++;
                    fb_convert_row(frame, picture, GLCD_WIDTH * GLCD_HEIGHT);
                } else {
                    frame[0]++;
                }
                if (requests)
                    refresh(glcd, frame);
                else
                    dev_write(glcd, frame, FB_SIZE);
                in.erase(0, size_t(len));
            }
            if (len < 0) {
                close(client);
                client = -1;
                in.clear();
            }
        }
    }
}

pid_t start_service(const std::string &uisvr, const std::string &tree) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    sim_spawn_io io;
    io.out = io.err = null_fd;
    int exec_errno;
    pid_t pid = sim_spawn({uisvr, "--root", tree, "--log-level", "1"}, io, &exec_errno);
    close(null_fd);
    return pid;
}

pid_t start_minimal(const std::string &tree, server_kind kind) {
    pid_t pid = fork();
    if (pid == 0)
        minimal_server(tree, kind);
    return pid;
}

// Connects once the server on the tree is up (it reads its keypad).
int connect_to(const std::string &tree, pid_t pid) {
    sim_wait_how how;
    if (sim_wait_service(tree, how, [&] { return sim_child_ended(pid, nullptr); }) == sim_wait::ready) {
        int fd = uiclient_connect((tree + UIFRAME_SOCKET).c_str());
        if (fd >= 0)
            return fd;
    }
    die("connect");
}

std::string command(char kind, const std::string &payload) {
    char head[UIFRAME_HEAD];
    uiframe_put_head(kind, payload.size(), head);
    return std::string(head, UIFRAME_HEAD) + payload;
}

// One client on one handset: its socket, the keypad writer and a watch on
// the panel file.
struct handset {
    std::string tree;
    pid_t pid = -1;
    int sock = -1, kbd = -1, watch = -1;
};

void open_handset(handset &h) {
    h.sock = connect_to(h.tree, h.pid);
    h.kbd = open((h.tree + "/dev/kbd").c_str(), O_WRONLY | O_CLOEXEC);
    h.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The panel file is replaced at each frame: the directory is watched for
    // a new glcd moved in, and the file as it is now for a frame written in
    // place (a service that writes it so; the watch ends when it is replaced).
    // Not the directory's IN_MODIFY, which each log line beside it would wake.
    if (h.kbd < 0 || h.watch < 0 || inotify_add_watch(h.watch, (h.tree + "/dev").c_str(), IN_MOVED_TO) < 0 ||
        inotify_add_watch(h.watch, (h.tree + "/dev/glcd").c_str(), IN_MODIFY) < 0)
        die("open handset");
}

void drain_watch(const handset &h) {
    char buf[4096];
    while (read(h.watch, buf, sizeof buf) > 0) {
    }
}

// Waits for the panel file to be replaced or written; glcd.new moves too.
bool wait_frame(const handset &h) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd p = {h.watch, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        ssize_t n = read(h.watch, buf, sizeof buf);
        for (ssize_t at = 0; n > 0 && at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            if ((e->mask & IN_MODIFY) || (e->len && strcmp(e->name, "glcd") == 0)) {
                drain_watch(h);
                return true;
            }
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
}

// A text screen, then waits for its frame.
bool screen(const handset &h, int i) {
    std::string c = command('T', "disp\n<MLine " + std::to_string(i) + "\nnotify\n<M \n");
    drain_watch(h);
    return send(h.sock, c.data(), c.size(), MSG_NOSIGNAL) == ssize_t(c.size()) && wait_frame(h);
}

int64_t time_command(const handset &h, int i) {
    std::string c = command('T', "disp\n<MLine " + std::to_string(i) + "\nnotify\n<M \n");
    drain_watch(h);
    int64_t t0 = now_ns();
    if (send(h.sock, c.data(), c.size(), MSG_NOSIGNAL) != ssize_t(c.size()) || !wait_frame(h))
        return -1;
    return now_ns() - t0;
}

int64_t time_key(const handset &h) {
    unsigned char code = KEY_1;
    char buf[6];
    size_t have = 0;
    int64_t t0 = now_ns();
    if (write(h.kbd, &code, 1) != 1)
        return -1;
    while (have < sizeof buf) {
        pollfd p = {h.sock, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return -1;
        ssize_t n = read(h.sock, buf + have, sizeof buf - have);
        if (n <= 0)
            return -1;
        have += size_t(n);
    }
    int64_t t = now_ns() - t0;
    return memcmp(buf, key_packet, 6) == 0 ? t : -1;
}

double median_us(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : double(v[v.size() / 2]) / 1000.0;
}

// Events go round the handsets in turn, so that all see the same load on
// the machine; the medians in microseconds.
void measure(const std::vector<handset *> &hs, int events, std::vector<double> *cmd_us,
             std::vector<double> *key_us) {
    std::vector<std::vector<int64_t>> cmd(hs.size()), key(hs.size());
    for (int i = 0; i < events; i++)
        for (size_t k = 0; k < hs.size(); k++) {
            int64_t t = time_command(*hs[k], i);
            if (t < 0) {
                fprintf(stderr, "latency_bench: command %d: no frame\n", i);
                exit(1);
            }
            cmd[k].push_back(t);
            pause_us(500);
        }
    for (int i = 0; i < events; i++)
        for (size_t k = 0; k < hs.size(); k++) {
            int64_t t = time_key(*hs[k]);
            if (t < 0) {
                fprintf(stderr, "latency_bench: key %d: no packet\n", i);
                exit(1);
            }
            key[k].push_back(t);
            pause_us(500);
        }
    for (size_t k = 0; k < hs.size(); k++) {
        cmd_us->push_back(median_us(cmd[k]));
        key_us->push_back(median_us(key[k]));
    }
}

// strace -f attached to pid while run() runs; the calls per event by name
// (every call started, counted from the trace itself).
template <class Run>
std::map<std::string, double> count_calls(pid_t pid, const std::string &out, int events, Run run) {
    std::map<std::string, double> calls;
    pid_t tracer = fork();
    if (tracer == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 2);
        std::string p = std::to_string(pid);
        execlp("strace", "strace", "-f", "-o", out.c_str(), "-p", p.c_str(), (char *)nullptr);
        _exit(127);
    }
    pause_us(500000);  // attached by now
    run();
    pause_us(100000);
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    std::ifstream in(out);
    std::string line;
    int total = 0;
    while (std::getline(in, line)) {
        // "PID name(args) = result", or "PID <... name resumed>" for the
        // second half of a call already counted.
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ', sp);
        size_t paren = line.find('(', start);
        if (start == std::string::npos || paren == std::string::npos || line[start] == '<' ||
            line[start] == '-' || line[start] == '+')
            continue;
        calls[line.substr(start, paren - start)] += 1;
        total++;
    }
    for (auto &[name, n] : calls)
        n /= events;
    calls["total"] = double(total) / events;
    return calls;
}

void print_calls(const char *what, const std::map<std::string, double> &calls) {
    if (calls.empty()) {
        printf("%s: no strace figures\n", what);
        return;
    }
    printf("%s:", what);
    for (const auto &[name, n] : calls)
        if (name != "total")
            printf(" %s %.1f", name.c_str(), n);
    auto t = calls.find("total");
    printf("  (total %.1f)\n", t == calls.end() ? 0.0 : t->second);
}

void print_memory(const char *who, const char *when, pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line, out;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key, kb;
        ls >> key >> kb;
        if (key == "Rss:" || key == "Pss:" || key == "Private_Dirty:" || key == "Private_Clean:")
            out += " " + key.substr(0, key.size() - 1) + " " + kb;
    }
    printf("%s memory %s (KiB):%s\n", who, when, out.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    int events = 300;
    bool trace = true;
#ifdef UISVR_BINARY
    std::string uisvr = UISVR_BINARY;
#else
    std::string uisvr = "uisvr";
#endif
    std::string baseline;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--events") && i + 1 < argc)
            events = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--uisvr") && i + 1 < argc)
            uisvr = argv[++i];
        else if (!strcmp(argv[i], "--baseline") && i + 1 < argc)
            baseline = argv[++i];
        else if (!strcmp(argv[i], "--no-strace"))
            trace = false;
        else {
            fprintf(stderr,
                    "usage: latency_bench [--events N] [--uisvr PATH] [--baseline PATH] [--no-strace]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::string dir = (std::filesystem::temp_directory_path() / "latency_bench.XXXXXX").string();
    if (!mkdtemp(dir.data()))
        die("mkdtemp");
    handset svc, min, req, flo, base;
    svc.tree = dir + "/service";
    min.tree = dir + "/minimal";
    req.tree = dir + "/requests";
    flo.tree = dir + "/floor";
    base.tree = dir + "/baseline";
    std::vector<handset *> hs = {&svc, &min, &req, &flo};
    std::vector<const char *> names = {"service", "minimal", "requests", "floor"};
    if (!baseline.empty()) {
        hs.push_back(&base);
        names.push_back("baseline");
    }
    for (handset *h : hs) {
        std::string err;
        if (sim_init_tree(h->tree, true, &err) != 0) {
            fprintf(stderr, "latency_bench: %s\n", err.c_str());
            return 1;
        }
    }
    svc.pid = start_service(uisvr, svc.tree);
    min.pid = start_minimal(min.tree, server_kind::plain);
    req.pid = start_minimal(req.tree, server_kind::requests);
    flo.pid = start_minimal(flo.tree, server_kind::floor);
    if (!baseline.empty())
        base.pid = start_service(baseline, base.tree);
    for (handset *h : hs)
        open_handset(*h);
    // A text screen, so that keys are forwarded; warm up.
    for (int i = 0; i < 20; i++)
        for (handset *h : hs)
            if (!screen(*h, i) || time_key(*h) < 0) {
                fprintf(stderr, "latency_bench: a server does not answer\n");
                return 1;
            }
    for (size_t k = 0; k < hs.size(); k++)
        if (hs[k] != &min && hs[k] != &req && hs[k] != &flo)
            print_memory(names[k], "idle", hs[k]->pid);

    std::vector<double> cmd_us, key_us;
    measure(hs, events, &cmd_us, &key_us);
    printf("events: %d commands, %d keys per server; medians in microseconds, ratio to the minimal server\n",
           events, events);
    printf("%-16s", "");
    for (const char *n : names)
        printf(" %10s %6s", n, "ratio");
    printf("\n");
    for (int row = 0; row < 2; row++) {
        const std::vector<double> &v = row == 0 ? cmd_us : key_us;
        printf("%-16s", row == 0 ? "command->frame" : "key->packet");
        for (size_t k = 0; k < hs.size(); k++)
            printf(" %10.1f %6.2f", v[k], v[k] / v[1]);
        printf("\n");
    }
    for (size_t k = 0; k < hs.size(); k++)
        if (hs[k] != &min && hs[k] != &req && hs[k] != &flo)
            print_memory(names[k], "after the events", hs[k]->pid);
    printf("service / requests: command->frame %.2f, key->packet %.2f (the service's cost above the display "
           "requests it must make)\n",
           cmd_us[0] / cmd_us[2], key_us[0] / key_us[2]);
    printf("service / floor: command->frame %.2f (the service's cost above the pixel work and the display "
           "requests; a key at the floor is the requests server's)\n",
           cmd_us[0] / cmd_us[3]);

    if (trace) {
        const int n = events < 100 ? events : 100;
        std::string out = dir + "/strace.out";
        for (size_t k = 0; k < hs.size(); k++) {
            handset *h = hs[k];
            auto c = count_calls(h->pid, out, n, [&] {
                for (int i = 0; i < n; i++) {
                    if (!screen(*h, i))
                        exit(1);
                    pause_us(3000);  // the traced server is slow: let it go idle
                }
            });
            print_calls((std::string(names[k]) + " calls per command").c_str(), c);
            auto kc = count_calls(h->pid, out, n, [&] {
                for (int i = 0; i < n; i++) {
                    if (time_key(*h) < 0)
                        exit(1);
                    pause_us(3000);
                }
            });
            print_calls((std::string(names[k]) + " calls per key").c_str(), kc);
        }
    }

    for (handset *h : hs) {
        kill(h->pid, SIGTERM);
        waitpid(h->pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
