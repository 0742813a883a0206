// Start-up and the service's own event sources, in-process on a simulated
// handset tree.
#include "uisvr/uisvr.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bl/bl.h"
#include "device/device.h"
#include "handset_fixture.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "sim_harness.h"

namespace {

// A fresh simulated handset tree; the tests start the service themselves.
struct Startup : simtest::HandsetTest {
    Startup() : HandsetTest(simtest::handset_level::tree) {}
};

TEST_F(Startup, ConfigurationKeysAreComparedExactly) {
    struct {
        const char *venid, *kp_type, *lcd;
        int vendor_flag, kp, lcd_flag;
        bool backlight_timer;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0, 0, 0, false},
        {"zel", "1", "1", 1, 1, 1, true},
        {"Zel", "2", "0", 0, 2, 0, true},
        {"zel ", "0", "2", 0, 0, 0, false},
        {"", "3", "01", 0, 0, 0, false},
        {"ZEL", "12", "", 0, 0, 0, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("VENID=") + (c.venid ? c.venid : "-") +
                     " KP_TYPE=" + (c.kp_type ? c.kp_type : "-") + " LCD=" + (c.lcd ? c.lcd : "-"));
        restart();
        auto set = [](const char *k, const char *v) { v ? setenv(k, v, 1) : unsetenv(k); };
        set("VENID", c.venid);
        set("KP_TYPE", c.kp_type);
        set("LCD", c.lcd);
        ASSERT_EQ(uisvr_init(), 0);
        EXPECT_EQ(uisvr_server->vendor_flag, c.vendor_flag);
        EXPECT_EQ(uisvr_server->kp_type, c.kp);
        EXPECT_EQ(uisvr_server->lcd_flag, c.lcd_flag);
        EXPECT_EQ(uisvr_server->backlight_timer != nullptr, c.backlight_timer);
        if (c.backlight_timer) {
            EXPECT_FALSE(timer_is_running(uisvr_server->backlight_timer));  // never started
        }
    }
}

// Start-up arms the display's timer alone: nothing is traced until the
// display dims 30 s later. (What each timer does at its period is checked by
// the tests of its module, on the service that the handset fixture starts
// with uisvr_init.)
TEST_F(Startup, NothingRunsUntilTheDisplayDims) {
    ASSERT_EQ(uisvr_init(), 0);
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app_clock_advance(29999);
    fflush(stdout);
    fflush(stderr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(oled_step, 2);
    testing::internal::CaptureStderr();
    app_clock_advance(1);
    fflush(stderr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("oled_display_off"), std::string::npos);
    EXPECT_EQ(oled_step, 1);
}

TEST_F(Startup, WithoutAKeypadTheServiceStillAcceptsClients) {
    unlink(path("/dev/kbd").c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(uisvr_init(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[1] uisvr_init (uisvr:203): SYS ERROR: No such file or directory"),
              std::string::npos);
    uisvr_record *s = uisvr_server;
    EXPECT_EQ(s->char_timer, nullptr);
    EXPECT_EQ(s->scroll_timer, nullptr);
    EXPECT_EQ(s->fcn_timer, nullptr);
    // The listening socket was registered before the keypad was opened.
    simtest::client c(path(UIFRAME_SOCKET));
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(app_poll_once(1000), 1);
}

TEST_F(Startup, ListeningFailureStopsBeforeTheDisplayAndTheKeypad) {
    // A file that is not a socket where the socket goes.
    FILE *f = fopen((path(UIFRAME_SOCKET)).c_str(), "w");
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(uisvr_init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not a socket"), std::string::npos);
    EXPECT_NE(err.find("[2] uisvr_init (uisvr:160): FAILED"), std::string::npos);
    EXPECT_EQ(glcd_log(), "");           // display untouched
    EXPECT_EQ(uisvr_server->kbd_fd, 0);  // keypad not opened
    EXPECT_EQ(app_poll_once(0), -1);     // nothing registered
}

TEST_F(Startup, KeypadCallbackTracesEachKeyAndIgnoresOtherEvents) {
    ASSERT_EQ(uisvr_init(), 0);
    int w = open(path("/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, "\x53\x91", 2), 2);
    testing::internal::CaptureStdout();
    uisvr_keypad_callback(uisvr_server, EV_ERROR);  // not readable: nothing read
    uisvr_keypad_callback(uisvr_server, EV_READ);   // one byte per event
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "key event 0x53\n");
    testing::internal::CaptureStdout();
    app_poll_once(0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "key event 0x91\n");
    close(w);
    // A writer that went away leaves nothing to read: the loop does not spin.
    EXPECT_EQ(app_poll_once(0), 0);
}

// The lowest descriptor number this process does not use.
int lowest_free_fd() {
    std::set<int> used;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            used.insert(atoi(e->d_name));
    used.erase(dirfd(d));
    closedir(d);
    int fd = 0;
    while (used.count(fd))
        fd++;
    return fd;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// With the descriptor limit reached, accept fails while clients wait: the
// listening socket is set aside (logged once) instead of being reported
// readable at every turn of the loop, and watched again when a connection
// closes or the retry pause has passed.
TEST_F(Startup, OutOfDescriptorsTheListeningSocketWaitsInsteadOfSpinning) {
    ASSERT_EQ(uisvr_init(), 0);
    std::vector<std::unique_ptr<simtest::client>> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(std::make_unique<simtest::client>(path(UIFRAME_SOCKET)));
        ASSERT_TRUE(clients.back()->connected());
    }
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    testing::internal::CaptureStderr();
    // Room for exactly one more descriptor.
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest_free_fd() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    EXPECT_EQ(app_poll_once(0), 1);  // the first client is accepted
    EXPECT_EQ(app_poll_once(0), 1);  // accept fails: the socket is set aside
    int idle_turns = 0;
    for (int i = 0; i < 5; i++)
        idle_turns += app_poll_once(0) == 0;
    EXPECT_EQ(idle_turns, 5);
    uiconn_record *first = uisvr_server->active_conn;
    ASSERT_NE(first, nullptr);

    // The connected client is still served: its close frees a descriptor,
    // and the next waiting client is accepted.
    clients[0]->close_now();
    int hold = open("/dev/null", O_RDONLY);  // this process's own freed slot stays taken
    EXPECT_EQ(app_poll_once(0), 1);          // end of file: the connection closes
    EXPECT_EQ(uisvr_server->active_conn, nullptr);
    EXPECT_EQ(app_poll_once(0), 1);  // listening again: accepted
    EXPECT_NE(uisvr_server->active_conn, nullptr);
    EXPECT_EQ(app_poll_once(0), 1);  // full again
    EXPECT_EQ(app_poll_once(0), 0);

    // After the retry pause it is tried again, without another log line.
    app_clock_advance(99);
    EXPECT_EQ(app_poll_once(0), 0);
    app_clock_advance(1);
    EXPECT_EQ(app_poll_once(0), 1);
    EXPECT_EQ(app_poll_once(0), 0);

    setrlimit(RLIMIT_NOFILE, &saved);
    if (hold >= 0)
        close(hold);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[1] uisvr_listen_callback (uisvr:259): SYS ERROR: Too many open files\n"), 2)
        << err;
}

}  // namespace
