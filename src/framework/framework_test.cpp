#include "framework/framework.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/uiframe.h"
#include "device/device.h"
#include "handset_fixture.h"
#include "sim_harness.h"

namespace {

// The framework alone, on the manual clock; the service's globals are reset
// around each test.
struct Framework : simtest::HandsetAt<simtest::handset_level::globals> {
    void SetUp() override {
        HandsetAt::SetUp();
        app_clock_manual(1);
        fired.clear();
    }
    static std::vector<std::string> fired;
    static void record(void *ctx) { fired.push_back(static_cast<const char *>(ctx)); }
};
std::vector<std::string> Framework::fired;

TEST_F(Framework, TimerRunsOnceOnePeriodAfterTheLatestStart) {
    timer_handle t = create_timer(1000, (void *)"t", record);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(timer_is_running(t));  // created stopped
    start_timer(t, 1);
    app_clock_advance(600);
    start_timer(t, 1);  // restart while running re-arms from now
    app_clock_advance(999);
    EXPECT_TRUE(fired.empty());
    app_clock_advance(1);
    EXPECT_EQ(fired, std::vector<std::string>{"t"});
    app_clock_advance(5000);  // once only
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_FALSE(timer_is_running(t));
}

TEST_F(Framework, TimerValueTwoAlsoExpiresOnceAndStopIsHarmless) {
    timer_handle t = create_timer(1500, (void *)"fcn", record);
    stop_timer(t);  // stopped timer: harmless
    start_timer(t, 2);
    app_clock_advance(1500);
    app_clock_advance(10000);
    EXPECT_EQ(fired.size(), 1u);
    start_timer(t, 2);
    stop_timer(t);
    stop_timer(t);
    app_clock_advance(10000);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(Framework, TimersFireInDueOrderAndCallbacksMayRestartThemselves) {
    static timer_handle self;
    static int runs;
    runs = 0;
    self = create_timer(200, nullptr, [](void *) {
        if (++runs < 3)
            start_timer(self, 1);
    });
    timer_handle a = create_timer(500, (void *)"a", record);
    timer_handle b = create_timer(300, (void *)"b", record);
    start_timer(a, 1);
    start_timer(b, 1);
    start_timer(self, 1);
    app_clock_advance(450);  // self at 200 and 400, b at 300
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(fired, std::vector<std::string>{"b"});
    app_clock_advance(1000);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    // A callback sees the clock at its own due time.
    EXPECT_EQ(app_now_ms(), 1450);
}

TEST_F(Framework, ManualClockDrivesWallClockAndSleep) {
    timeval a, b;
    app_gettimeofday(&a);
    app_sleep(4);
    app_gettimeofday(&b);
    EXPECT_EQ(b.tv_sec - a.tv_sec, 4);
    timer_handle t = create_timer(1000, (void *)"t", record);
    start_timer(t, 1);
    app_sleep(2);  // a blocked thread runs no timer...
    EXPECT_TRUE(fired.empty());
    app_clock_advance(0);  // ...until the loop runs again
    EXPECT_EQ(fired.size(), 1u);
}

struct Events {
    std::vector<int> seen;
    static void cb(void *ctx, int ev) { static_cast<Events *>(ctx)->seen.push_back(ev); }
};

TEST_F(Framework, RegisteringAgainReplacesTheMask) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Events e;
    register_sock(sv[0], EV_WRITE, &e, Events::cb);
    EXPECT_EQ(app_poll_once(0), 1);
    EXPECT_EQ(e.seen, std::vector<int>{EV_WRITE});
    // Replaced by readability: nothing to read, so no event although writable.
    register_sock(sv[0], EV_READ, &e, Events::cb);
    e.seen.clear();
    EXPECT_EQ(app_poll_once(0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(app_poll_once(0), 1);
    EXPECT_EQ(e.seen, std::vector<int>{EV_READ});
    unregister_sock(sv[0], &e, Events::cb);
    e.seen.clear();
    EXPECT_EQ(app_poll_once(0), -1);  // nothing left to watch
    EXPECT_TRUE(e.seen.empty());
    close(sv[0]);
    close(sv[1]);
}

// A watch that a callback adds is polled from the next turn on, and one that
// a callback removes is not called again.
struct Rewatch {
    int fd_a, fd_b;
    Events a, b;
    static void on_b(void *ctx, int ev) { Events::cb(&static_cast<Rewatch *>(ctx)->b, ev); }
    // The first call adds b; the second removes a itself.
    static void on_a(void *ctx, int ev) {
        auto *r = static_cast<Rewatch *>(ctx);
        Events::cb(&r->a, ev);
        if (r->a.seen.size() == 1)
            register_sock(r->fd_b, EV_READ, r, on_b);
        else
            unregister_sock(r->fd_a, r, on_a);
    }
};

TEST_F(Framework, WatchesChangedByACallbackCountFromTheNextTurn) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    Rewatch r{a[0], b[0], {}, {}};
    register_sock(a[0], EV_READ, &r, Rewatch::on_a);
    EXPECT_EQ(app_poll_once(0), 1);  // a alone: b was not watched when the turn polled
    EXPECT_TRUE(r.b.seen.empty());
    EXPECT_EQ(app_poll_once(0), 2);  // a, which removes itself, and b
    EXPECT_EQ(r.b.seen, std::vector<int>{EV_READ});
    EXPECT_EQ(app_poll_once(0), 1);  // b alone
    EXPECT_EQ(r.a.seen.size(), 2u);
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

TEST_F(Framework, ErrorBitReachesTheCallbackWhateverTheMask) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Events e;
    // Watching only for writability: the peer going away is an error.
    register_sock(sv[0], EV_WRITE, &e, Events::cb);
    close(sv[1]);
    app_poll_once(0);
    ASSERT_FALSE(e.seen.empty());
    EXPECT_TRUE(e.seen.back() & EV_ERROR);
    close(sv[0]);
}

TEST_F(Framework, HangUpWithDataPendingReadsTheDataFirst) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Events e;
    register_sock(sv[0], EV_READ, &e, Events::cb);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    close(sv[1]);
    app_poll_once(0);
    ASSERT_EQ(e.seen.size(), 1u);
    EXPECT_EQ(e.seen[0], EV_READ);
    close(sv[0]);
}

TEST(DataQueue, ZeroBytesAreAnEmptyQueueAndOrderIsKept) {
    dataqueue q;
    memset(&q, 0, sizeof(q));
    EXPECT_TRUE(dataqueue_is_empty(&q));
    EXPECT_EQ(dataqueue_getnext(&q), nullptr);
    int a, b, c;
    dataqueue_add(&q, &a);
    dataqueue_add(&q, &b);
    EXPECT_FALSE(dataqueue_is_empty(&q));
    EXPECT_EQ(dataqueue_peek(&q), &a);
    EXPECT_EQ(dataqueue_getnext(&q), &a);
    dataqueue_add(&q, &c);
    EXPECT_EQ(dataqueue_count(&q), 2);
    EXPECT_EQ(dataqueue_getnext(&q), &b);
    EXPECT_EQ(dataqueue_getnext(&q), &c);
    EXPECT_TRUE(dataqueue_is_empty(&q));
    dataqueue_add(&q, &a);
    dataqueue_empty(&q);
    EXPECT_TRUE(dataqueue_is_empty(&q));
}

// The globals reset around each test, nothing more.
using Syscfg = simtest::HandsetAt<simtest::handset_level::globals>;
using DebugLog = Syscfg;
using AppInit = Syscfg;

struct Listen : Framework {
    simtest::temp_dir tmp;
    std::string path(const char *rel) { return tmp.path + rel; }
    void SetUp() override {
        Framework::SetUp();
        dev_set_root(tmp.path.c_str());
        mkdir(path("/tmp").c_str(), 0755);
    }
};

TEST_F(Listen, CreatesTheSocketInsideTheRoot) {
    int fd = unix_listen(-1, UIFRAME_SOCKET);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(lstat(path(UIFRAME_SOCKET).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    simtest::client c(path(UIFRAME_SOCKET));
    EXPECT_TRUE(c.connected());
    close(fd);
}

TEST_F(Listen, StaleSocketIsReplacedButALiveOneIsNot) {
    int first = unix_listen(-1, UIFRAME_SOCKET);
    ASSERT_GE(first, 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(unix_listen(-1, UIFRAME_SOCKET), 0);  // someone accepts there
    EXPECT_NE(testing::internal::GetCapturedStderr().find("in use"), std::string::npos);
    close(first);  // now stale: nothing accepts on it
    int second = unix_listen(-1, UIFRAME_SOCKET);
    ASSERT_GE(second, 0);
    simtest::client c(path(UIFRAME_SOCKET));
    EXPECT_TRUE(c.connected());
    close(second);
}

TEST_F(Listen, NeverRemovesOrFollowsOtherFiles) {
    const std::string victim = path("/victim");
    FILE *f = fopen(victim.c_str(), "w");
    fputs("keep", f);
    fclose(f);
    struct {
        const char *what;
        int (*make)(const std::string &at, const std::string &victim);
    } cases[] = {
        {"symbolic link",
         [](const std::string &at, const std::string &v) { return symlink(v.c_str(), at.c_str()); }},
        {"regular file",
         [](const std::string &at, const std::string &) {
             FILE *g = fopen(at.c_str(), "w");
             return g ? fclose(g) : -1;
         }},
        {"directory", [](const std::string &at, const std::string &) { return mkdir(at.c_str(), 0755); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string at = path(UIFRAME_SOCKET);
        ASSERT_EQ(c.make(at, victim), 0);
        testing::internal::CaptureStderr();
        EXPECT_LT(unix_listen(-1, UIFRAME_SOCKET), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("not a socket"), std::string::npos);
        struct stat st;
        EXPECT_EQ(lstat(at.c_str(), &st), 0);  // still there
        EXPECT_EQ(simtest::read_file(victim), "keep");
        remove(at.c_str());
    }
}

TEST_F(Syscfg, LooksUpQuotedValuesAndTheEnvironmentWins) {
    static std::string store;
    app_set_syscfg_reader([](char *buf, size_t size) -> long {
        size_t n = store.size() < size ? store.size() : size;
        memcpy(buf, store.data(), n);
        return long(n);
    });
    store = "VENID=\"zel\"\nKP_TYPE=\"2\"\nEMPTY=\"\"\nPLAIN=abc\n";
    EXPECT_STREQ(getsyscfg("VENID"), "zel");
    EXPECT_STREQ(getsyscfg("KP_TYPE"), "2");
    EXPECT_STREQ(getsyscfg("EMPTY"), "");
    EXPECT_STREQ(getsyscfg("PLAIN"), "abc");
    EXPECT_EQ(getsyscfg("KP"), nullptr);  // no prefix match
    EXPECT_EQ(getsyscfg("LCD"), nullptr);
    const char *before = getsyscfg("VENID");
    store = "VENID=\"other\"\n";  // changed while running: seen at once
    EXPECT_STREQ(getsyscfg("VENID"), "other");
    EXPECT_STREQ(before, "zel");  // earlier results stay valid
    setenv("VENID", "env", 1);
    EXPECT_STREQ(getsyscfg("VENID"), "env");
    unsetenv("VENID");
    app_set_syscfg_reader(nullptr);
}

// A value that keeps changing (the extension set again and again) takes no
// more memory over time: each key reuses its own two slots, and the previous
// result stays as it was across one more look-up.
TEST_F(Syscfg, ChangingValuesReuseTheKeysSlots) {
    static std::string store;
    app_set_syscfg_reader([](char *buf, size_t size) -> long {
        size_t n = store.size() < size ? store.size() : size;
        memcpy(buf, store.data(), n);
        return long(n);
    });
    std::set<const char *> seen;
    const char *previous = nullptr;
    for (int i = 0; i < 1500; i++) {
        std::string number = std::to_string(1000 + i);
        store = "SIP_LOCAL_PHONE_NUM=\"" + number + "\"\nVENID=\"zel\"\n";
        const char *v = getsyscfg("SIP_LOCAL_PHONE_NUM");
        ASSERT_STREQ(v, number.c_str());
        if (previous) {
            ASSERT_STREQ(previous, std::to_string(1000 + i - 1).c_str()) << i;
        }
        previous = v;
        seen.insert(v);
    }
    EXPECT_LE(seen.size(), 2u);
    // An unchanged value is handed out from the same place.
    EXPECT_EQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), previous);
    EXPECT_STREQ(getsyscfg("VENID"), "zel");
    app_set_syscfg_reader(nullptr);
}

TEST_F(DebugLog, OneLineWithLevelFunctionFileLineAndSystemError) {
    testing::internal::CaptureStderr();
    errno = ENOENT;
    __debug_log(1, "uisvr_init", "uisvr", 203, "SYS ERROR: %m");
    __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");
    app_set_log_level(2);
    __debug_log(3, "f", "x", 1, "CHECK POINT");  // above the threshold
    __debug_log(2, "f", "x", 2, "FAILED");
    app_set_log_level(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[1] uisvr_init (uisvr:203): SYS ERROR: No such file or directory\n"
              "[4] main (main:16): UI sever initialize failed!\n"
              "[2] f (x:2): FAILED\n");
}

TEST_F(AppInit, OptionsAndTheirErrors) {
    simtest::temp_dir tmp;
    struct {
        std::vector<std::string> args;
        int result;
        const char *message;
    } cases[] = {
        {{"uisvr", "--bogus"}, -1, "unknown option '--bogus'"},
        {{"uisvr", "--root", "/nonexistent-root-dir"}, -1, "not a directory"},
        {{"uisvr", "--log-level", "9"}, -1, "--log-level"},
        {{"uisvr", "--root", tmp.path, "--log-level", "3"}, 0, ""},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        for (auto &a : c.args)
            argv.push_back(a.data());
        testing::internal::CaptureStderr();
        EXPECT_EQ(app_init(int(argv.size()), argv.data(), 0, "uisvr"), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_EQ(dev_path("/dev/kbd"), tmp.path + "/dev/kbd");
    dev_set_root("");
    app_set_log_level(4);
}

}  // namespace

namespace {

// The clock of a simulated handset: the real clock, moved on through the
// tree's clock FIFO.
struct HandsetClock : simtest::HandsetAt<simtest::handset_level::globals> {
    simtest::temp_dir tree;
    int writer = -1;
    void SetUp() override {
        HandsetAt::SetUp();
        Framework::fired.clear();
        ASSERT_EQ(mkdir((tree.path + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((tree.path + "/dev/clock").c_str(), 0644), 0);
        dev_set_root(tree.path.c_str());
        writer = open((tree.path + "/dev/clock").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(writer, 0);
    }
    void TearDown() override {
        close(writer);
        app_reset();
        dev_set_root(nullptr);
        HandsetAt::TearDown();
    }
    void tell(const std::string &lines) const {
        ASSERT_EQ(write(writer, lines.data(), lines.size()), ssize_t(lines.size()));
    }
};

timer_handle second_timer;
void first_fired(void *ctx) {
    Framework::record(ctx);
    start_timer(second_timer, 1);  // armed from the first one's due time
}

// A poll that would wait 30 s is woken by the clock; the timers due on the
// way run each at its own time, so one armed by another still comes due;
// malformed lines are left out; the total taken is written back.
TEST_F(HandsetClock, MovesOnWithoutWaitingAndRunsTimersAtTheirTimes) {
    timer_handle first = create_timer(30000, (void *)"dim", first_fired);
    second_timer = create_timer(30000, (void *)"off", Framework::record);
    timer_handle later = create_timer(90000, (void *)"later", Framework::record);
    start_timer(first, 1);
    start_timer(later, 1);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    register_sock(pipefd[0], EV_READ, nullptr, [](void *, int) {});
    int64_t before = app_now_ms();
    tell("nonsense\n61000\n");
    auto real = std::chrono::steady_clock::now();
    app_poll_once(-1);
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(5));  // not waited out
    EXPECT_EQ(Framework::fired, (std::vector<std::string>{"dim", "off"}));
    EXPECT_GE(app_now_ms() - before, 61000);
    EXPECT_EQ(simtest::read_file(tree.path + "/dev/clock.state"), "advanced 00000000000000061000\n");
    tell("500\n");
    app_poll_once(-1);
    EXPECT_EQ(simtest::read_file(tree.path + "/dev/clock.state"), "advanced 00000000000000061500\n");

    // On the target no clock file is looked at: the loop makes no device call.
    app_reset();
    dev_set_root(nullptr);
    register_sock(pipefd[0], EV_READ, nullptr, [](void *, int) {});
    dev_hook_reset();
    app_poll_once(0);
    EXPECT_EQ(dev_calls(dev_call::any), 0);
    close(pipefd[0]);
    close(pipefd[1]);
}

// Events that come with the clock's line are handled first, however many
// polls they take (one byte a poll, as the keypad is read): what was written
// before the clock moved happened before the timers it runs.
TEST_F(HandsetClock, WhatCameBeforeTheClockIsHandledFirst) {
    timer_handle t = create_timer(30000, (void *)"timer", Framework::record);
    start_timer(t, 1);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    register_sock(pipefd[0], EV_READ, &pipefd[0], [](void *ctx, int) {
        char c;
        if (read(*static_cast<int *>(ctx), &c, 1) == 1)
            Framework::record((void *)"key");
    });
    ASSERT_EQ(write(pipefd[1], "ab", 2), 2);
    tell("31000\n");
    for (int i = 0; i < 4 && Framework::fired.size() < 3; i++)
        app_poll_once(100);
    EXPECT_EQ(Framework::fired, (std::vector<std::string>{"key", "key", "timer"}));
    close(pipefd[0]);
    close(pipefd[1]);
}

}  // namespace
