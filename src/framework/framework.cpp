// Event framework: a poll loop over registered descriptors, one-shot timers
// on the monotonic clock, pointer queues, the configuration look-up and the
// debug log.
#include "framework/framework.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "device/device.h"

struct app_timer {
    int period_ms;
    void *ctx;
    timer_callback cb;
    int running;
    int64_t due_ms;
    uint64_t seq;  // arming order: timers due at the same time run in it
};

namespace {

struct watch {
    int fd;
    int mask;
    void *ctx;
    sock_callback cb;
};

std::vector<watch> watches;
std::vector<app_timer *> timers;  // every timer ever created; few, so a scan is fine
uint64_t timer_seq;

// The poll array: the watches in order, then the clock. It is kept from one
// turn of the loop to the next and made again only after the watch list or
// the clock's descriptor changed (poll_fds_stale), so that a turn allocates
// nothing and copies nothing.
std::vector<pollfd> poll_fds;
bool poll_fds_stale = true;

bool manual_clock;
int64_t manual_now_ms;
int64_t manual_wall_step_ms;                // date changes made while manual
constexpr size_t SYSCFG_VALUE_SIZE = 1024;  // longest value kept: 1023 characters
const int64_t manual_epoch_s = 1798761600;  // wall clock while manual: 2027-01-01

// The simulated handset's clock (see dev_clock_open): how far the clock has
// been moved on, and the FIFO that moves it (-2: not opened yet).
int64_t clock_skew_ms;
int64_t clock_taken_ms;
int clock_fd = -2;
int clock_deferred;  // polls in a row that left the clock for other events
constexpr int CLOCK_DEFER_MAX = 64;

// (The debug log and its threshold: debug_log/debug_log.cpp.)
syscfg_reader cfg_reader;

int64_t real_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Costs a pass over the watches, after each change of the list only.
void poll_fds_make() {
    poll_fds.clear();
    for (const watch &w : watches)
        poll_fds.push_back({w.fd, short(w.mask & (POLLIN | POLLOUT)), 0});
    // The clock last, so that what was written before it (keys) is handled
    // before the time moves on.
    if (clock_fd >= 0)
        poll_fds.push_back({clock_fd, POLLIN, 0});
    poll_fds_stale = false;
}

// The earliest armed timer, or null.
app_timer *next_due() {
    app_timer *best = nullptr;
    for (app_timer *t : timers) {
        if (!t->running)
            continue;
        if (!best || t->due_ms < best->due_ms || (t->due_ms == best->due_ms && t->seq < best->seq))
            best = t;
    }
    return best;
}

// Runs every timer due at or before now, one at a time; a callback may arm
// timers again, and those run too if they are already due.
void run_due_timers(int64_t now) {
    for (;;) {
        app_timer *t = next_due();
        if (!t || t->due_ms > now)
            return;
        t->running = 0;
        if (manual_clock)
            manual_now_ms = t->due_ms;
        t->cb(t->ctx);
    }
}

// Moves the clock on by ms, running every timer that comes due on the way at
// its own due time, as if the time had passed.
void clock_move(int64_t ms) {
    int64_t target = real_now_ms() + clock_skew_ms + ms;
    for (;;) {
        app_timer *t = next_due();
        if (!t || t->due_ms > target)
            break;
        int64_t skew = t->due_ms - real_now_ms();
        if (skew > clock_skew_ms)
            clock_skew_ms = skew;
        t->running = 0;
        t->cb(t->ctx);
    }
    int64_t skew = target - real_now_ms();
    if (skew > clock_skew_ms)
        clock_skew_ms = skew;
}

watch *find_watch(int fd) {
    for (watch &w : watches)
        if (w.fd == fd)
            return &w;
    return nullptr;
}

}  // namespace

int app_init(int argc, char **argv, int, const char *name) {
    const char *root = getenv("UISVR_ROOT");
    const char *level = getenv("UISVR_LOG_LEVEL");
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--root" || a == "--log-level") && i + 1 < argc) {
            (a == "--root" ? root : level) = argv[++i];
        } else if (a.rfind("--root=", 0) == 0) {
            root = argv[i] + 7;
        } else if (a.rfind("--log-level=", 0) == 0) {
            level = argv[i] + 12;
        } else {
            fprintf(stderr, "%s: unknown option '%s' (try --help)\n", name, argv[i]);
            return -1;
        }
    }
    if (level && *level) {
        char *end;
        long n = strtol(level, &end, 10);
        if (*end || n < 0 || n > 4) {
            fprintf(stderr, "%s: --log-level takes a number from 0 to 4, not '%s'\n", name, level);
            return -1;
        }
        app_set_log_level(int(n));
    }
    if (root && *root) {
        struct stat st;
        if (stat(root, &st) < 0 || !S_ISDIR(st.st_mode)) {
            fprintf(stderr, "%s: --root %s: not a directory\n", name, root);
            return -1;
        }
        dev_set_root(root);
    }
    return 0;
}

int app_poll_once(int timeout_ms) {
    int64_t now = app_now_ms();
    app_timer *t = next_due();
    if (watches.empty() && !t)
        return -1;
    int wait = timeout_ms;
    if (t && !manual_clock) {
        int64_t until = t->due_ms - now;
        if (until < 0)
            until = 0;
        if (wait < 0 || until < wait)
            wait = int(until);
    }

    if (clock_fd == -2) {
        clock_fd = dev_clock_open();
        poll_fds_stale = true;
    }
    if (poll_fds_stale)
        poll_fds_make();
    // Callbacks below may change the watch list; that only marks the array
    // stale, and this turn goes on over the array it polled.
    const std::vector<pollfd> &fds = poll_fds;
    int n = poll(poll_fds.data(), poll_fds.size(), wait);
    if (n < 0 && errno != EINTR)
        __debug_log(1, "app_poll_once", "framework", 198, "SYS ERROR: %m");

    int ran = 0;
    for (const pollfd &p : fds) {
        if (n <= 0 || !p.revents)
            continue;
        if (p.fd == clock_fd && &p == &fds.back()) {
            // Events that came with it go first (a keypad is read a byte a
            // poll): what was written before the clock moved happened before.
            if (ran > 0 && clock_deferred < CLOCK_DEFER_MAX) {
                clock_deferred++;
                continue;
            }
            clock_deferred = 0;
            if (int64_t ms = dev_clock_take(clock_fd); ms > 0 && !manual_clock) {
                clock_move(ms);
                clock_taken_ms += ms;
                dev_clock_done(clock_taken_ms);
            }
            continue;
        }
        // A callback may have unregistered or replaced this descriptor. The
        // lookup scans the watch list for each ready descriptor: a handful of
        // watches (the listener, the keypad, the clients), so a scan is fine.
        watch *w = find_watch(p.fd);
        if (!w)
            continue;
        int ev = p.revents & (POLLIN | POLLOUT | POLLERR);
        if (p.revents & POLLNVAL)
            ev |= EV_ERROR;
        // A hang-up with data still to read is reported as readable, so the
        // data is read before the end of file; otherwise as an error.
        if ((p.revents & POLLHUP) && !(ev & EV_READ))
            ev |= EV_ERROR;
        ev &= (w->mask | EV_ERROR);
        if (!ev)
            continue;
        sock_callback cb = w->cb;
        void *ctx = w->ctx;
        cb(ctx, ev);
        ran++;
    }
    if (!manual_clock)
        run_due_timers(app_now_ms());
    return ran;
}

int app_run() {
    // Until nothing is left to watch or to wait for.
    while (app_poll_once(-1) >= 0 || !watches.empty() || next_due()) {
    }
    return 0;
}

void app_reset() {
    dev_remake_for_test(watches);
    for (app_timer *t : timers)
        free(t);
    dev_remake_for_test(timers);
    manual_clock = false;
    manual_now_ms = 0;
    manual_wall_step_ms = 0;
    if (clock_fd >= 0)
        dev_clock_close(clock_fd);
    clock_fd = -2;
    dev_remake_for_test(poll_fds);
    poll_fds_stale = true;
    clock_skew_ms = clock_taken_ms = 0;
    clock_deferred = 0;
    timer_seq = 0;
    cfg_reader = nullptr;
}

int unix_listen(int, const char *path) {
    std::string real = dev_path(path);
    if (dev_check_dir(path) < 0)
        return -1;
    sockaddr_un addr{};
    if (real.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "uisvr: socket path %s is too long\n", real.c_str());
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, real.c_str(), real.size() + 1);

    struct stat st;
    if (lstat(real.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            fprintf(stderr, "uisvr: %s exists and is not a socket; not touching it\n", real.c_str());
            return -1;
        }
        // A socket left by an earlier run is removed only if nobody accepts on it.
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return -1;
        int in_use = connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        close(probe);
        if (in_use) {
            fprintf(stderr, "uisvr: %s is in use by another server\n", real.c_str());
            return -1;
        }
        if (unlink(real.c_str()) < 0) {
            fprintf(stderr, "uisvr: cannot remove stale socket %s: %s\n", real.c_str(), strerror(errno));
            return -1;
        }
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "uisvr: socket: %s\n", strerror(errno));
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, 16) < 0) {
        fprintf(stderr, "uisvr: cannot listen on %s: %s\n", real.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

int register_sock(int fd, int mask, void *ctx, sock_callback cb) {
    if (fd < 0 || !cb)
        return -1;
    if (watch *w = find_watch(fd)) {
        poll_fds_stale = poll_fds_stale || w->mask != mask;
        *w = {fd, mask, ctx, cb};
        return 0;
    }
    watches.push_back({fd, mask, ctx, cb});
    poll_fds_stale = true;
    return 0;
}

int unregister_sock(int fd, void *, sock_callback) {
    for (size_t i = 0; i < watches.size(); i++) {
        if (watches[i].fd == fd) {
            watches.erase(watches.begin() + long(i));
            poll_fds_stale = true;
            return 0;
        }
    }
    return -1;
}

timer_handle create_timer(int period_ms, void *ctx, timer_callback cb) {
    auto *t = static_cast<app_timer *>(calloc(1, sizeof(app_timer)));
    if (!t)
        return nullptr;
    t->period_ms = period_ms;
    t->ctx = ctx;
    t->cb = cb;
    timers.push_back(t);
    return t;
}

int start_timer(timer_handle t, int) {
    if (!t)
        return -1;
    t->running = 1;
    t->due_ms = app_now_ms() + t->period_ms;
    t->seq = ++timer_seq;
    return 0;
}

int stop_timer(timer_handle t) {
    if (!t)
        return -1;
    t->running = 0;
    return 0;
}

int timer_is_running(timer_handle t) { return t && t->running; }

int64_t app_now_ms() { return manual_clock ? manual_now_ms : real_now_ms() + clock_skew_ms; }

void app_clock_manual(int on) {
    if (on && !manual_clock) {
        // Keep armed timers at the same distance from now.
        int64_t real = real_now_ms();
        for (app_timer *t : timers)
            t->due_ms -= real;
        manual_now_ms = 0;
    }
    manual_clock = on != 0;
}

void app_clock_advance(int64_t ms) {
    if (!manual_clock)
        return;
    int64_t target = manual_now_ms + ms;
    run_due_timers(target);
    manual_now_ms = target;
}

int app_gettimeofday(struct timeval *tv) {
    if (!manual_clock) {
        if (gettimeofday(tv, nullptr) != 0)
            return -1;
        // The simulated handset's clock moves the wall clock on as well.
        int64_t us = int64_t(tv->tv_usec) + clock_skew_ms % 1000 * 1000;
        tv->tv_sec += time_t(clock_skew_ms / 1000 + us / 1000000);
        tv->tv_usec = suseconds_t(us % 1000000);
        return 0;
    }
    int64_t wall_ms = manual_epoch_s * 1000 + manual_now_ms + manual_wall_step_ms;
    tv->tv_sec = time_t(wall_ms / 1000);
    tv->tv_usec = suseconds_t((wall_ms % 1000) * 1000);
    return 0;
}

void app_clock_step_wall(int64_t ms) {
    if (manual_clock)
        manual_wall_step_ms += ms;
}

void app_sleep(unsigned seconds) {
    if (manual_clock)
        manual_now_ms += int64_t(seconds) * 1000;
    else
        sleep(seconds);
}

struct dataqueue_node {
    dataqueue_node *next;
    void *item;
};

int dataqueue_add(dataqueue *q, void *item) {
    auto *n = static_cast<dataqueue_node *>(malloc(sizeof(dataqueue_node)));
    if (!n)
        return -1;
    n->next = nullptr;
    n->item = item;
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
    return 0;
}

void *dataqueue_getnext(dataqueue *q) {
    dataqueue_node *n = q->head;
    if (!n)
        return nullptr;
    q->head = n->next;
    if (!q->head)
        q->tail = nullptr;
    void *item = n->item;
    free(n);
    return item;
}

void *dataqueue_peek(dataqueue *q) { return q->head ? q->head->item : nullptr; }

int dataqueue_is_empty(dataqueue *q) { return q->head == nullptr; }

int dataqueue_count(dataqueue *q) {
    int n = 0;
    for (dataqueue_node *p = q->head; p; p = p->next)
        n++;
    return n;
}

void dataqueue_empty(dataqueue *q) {
    while (q->head)
        dataqueue_getnext(q);
}

// Configuration store.

const char *syscfg_default_path() { return "/etc/uisvr/syscfg"; }

void app_set_syscfg_reader(syscfg_reader reader) { cfg_reader = reader; }

namespace {

long read_default_store(char *buf, size_t size) {
    std::string path = dev_path(syscfg_default_path());
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    size_t n = fread(buf, 1, size, f);
    fclose(f);
    return long(n);
}

// One pair of slots per key, reused for the life of the process. A value
// that differs from the latest one goes into the other slot, so the previous
// result stays as it was while its caller may still hold it.
struct cfg_slots {
    char value[2][SYSCFG_VALUE_SIZE];
    int latest;
};

const char *keep(const char *key, const char *value) {
    static std::map<std::string, cfg_slots> slots;
    auto [it, added] = slots.try_emplace(key);
    cfg_slots &s = it->second;
    if (added) {
        s.latest = 0;
    } else if (strcmp(s.value[s.latest], value) != 0) {
        s.latest ^= 1;
    }
    snprintf(s.value[s.latest], sizeof(s.value[s.latest]), "%s", value);
    return s.value[s.latest];
}

}  // namespace

bool syscfg_lookup(const char *text, size_t len, const char *key, char *out, size_t out_size) {
    size_t klen = strlen(key);
    size_t pos = 0;
    bool found = false;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n' && text[end] != '\0')
            end++;
        // KEY="value" (quotes optional); the last line for a key counts.
        if (end - pos > klen && memcmp(text + pos, key, klen) == 0 && text[pos + klen] == '=') {
            size_t v = pos + klen + 1, vend = end;
            if (vend > v && text[vend - 1] == '\r')
                vend--;
            if (vend - v >= 2 && text[v] == '"' && text[vend - 1] == '"') {
                v++;
                vend--;
            }
            size_t n = vend - v < out_size - 1 ? vend - v : out_size - 1;
            memcpy(out, text + v, n);
            out[n] = '\0';
            found = true;
        }
        pos = end + 1;
        if (end < len && text[end] == '\0')
            break;
    }
    return found;
}

const char *getsyscfg(const char *key) {
    if (!key || !*key)
        return nullptr;
    if (const char *env = getenv(key))
        return env;
    static char text[32768];
    long n = cfg_reader ? cfg_reader(text, sizeof(text)) : read_default_store(text, sizeof(text));
    if (n < 0)
        return nullptr;  // errno: why the store could not be read
    errno = 0;
    if (n == 0)
        return nullptr;
    char value[SYSCFG_VALUE_SIZE];
    if (!syscfg_lookup(text, size_t(n), key, value, sizeof(value)))
        return nullptr;
    return keep(key, value);
}
