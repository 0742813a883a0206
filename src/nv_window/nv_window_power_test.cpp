// Display power: dimming, switching off, waking and the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "sim.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"
#include "window/window.h"

namespace {

// Drives the display-power code on a simulated handset and checks what reaches the panel. Most
// tests start the service in this process, move its clock by hand, and compare the panel log's new
// lines, the timer's lines on standard error and the global step, lock and timer. Each read of the
// panel log consumes it, so tests drop old requests before the action they check. The last test
// runs a handset on real time instead.
const std::string FULL = "ioctl 14 171 74 203";
// The log holds decimal values: 0xAB, 0x4A and 0xCB of DOT_CURRENT_FULL appear as 171 74 203.
const std::string DIM = "ioctl 14 17 17 17";
const std::string POWER_ON = "ioctl 2 1";
const std::string POWER_OFF = "ioctl 2 0";
using requests = std::vector<std::string>;

// oled_power_command frees its payload, so a string literal or a std::string's buffer cannot be
// passed. The zeroed bytes after the text end the string for strcasecmp.
char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(calloc(s.size() + PAYLOAD_EXTRA, 1));
    memcpy(p, s.data(), s.size());
    return p;
}

// The dimming timer's log lines in a stretch of standard error, as
// (lock, step) pairs.
std::vector<std::pair<int, int>> expiry_logs(const std::string &err) {
    std::vector<std::pair<int, int>> out;
    // Must match the text and the number 265 passed to __debug_log in oled_display_off. The line
    // is written after the step has changed, so the first unlocked expiry reads as (0, 1), not (0,
    // 2).
    const std::string tag = "oled_display_off (nv_window:265):  !!!!!!!!!! lock=";
    for (size_t p = err.find(tag); p != std::string::npos; p = err.find(tag, p + 1)) {
        int lock = 0, step = 0;
        EXPECT_EQ(sscanf(err.c_str() + p + tag.size(), "%d  oled_step=%d !!!!!!!!!!!!!", &lock, &step), 2);
        out.emplace_back(lock, step);
    }
    return out;
}

// The service started on a simulated tree: the panel logs every request,
// and the tests read the power and dot-current requests from that log.
struct DisplayPower : simtest::HandsetTest {
    // Length of the panel log already read. It must go back to 0 when the log starts afresh, as
    // substr throws if the log is shorter than this.
    size_t log_seen = 0;

    std::string new_log() {
        std::string log = glcd_log();
        std::string fresh = log.substr(log_seen);
        log_seen = log.size();
        return fresh;
    }
    // Power and dot-current requests logged since the last call.
    requests new_requests() {
        // Other lines, such as frame writes, are dropped but still count as read. The space ending
        // each prefix keeps longer request numbers from matching.
        requests out;
        std::istringstream in(new_log());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("ioctl 2 ") || line.starts_with("ioctl 14 "))
                out.push_back(line);
        return out;
    }
};

// Start-up switches the panel on at full brightness; it dims 30 s later.
TEST_F(DisplayPower, StartUpSwitchesThePanelOn) {
    // FULL comes twice because turn_on_oled sets the current through oled_onoff(1) and then once
    // more itself.
    EXPECT_EQ(new_requests(), (requests{POWER_ON, FULL, FULL}));
    EXPECT_EQ(oled_step, 2);
    testing::internal::CaptureStderr();
    app_clock_advance(29999);
    EXPECT_EQ(oled_step, 2);
    EXPECT_TRUE(new_requests().empty());
    app_clock_advance(1);
    EXPECT_EQ(expiry_logs(testing::internal::GetCapturedStderr()),
              (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_EQ(new_requests(), requests{DIM});
}

// Each scenario starts on a freshly started display (step 2, unlocked) and
// runs events one by one, checking the requests, the timer's log lines and
// the step after each.
TEST_F(DisplayPower, StateTable) {
    enum event_kind { expire, key, lock, unlock, disoff };
    struct event {
        event_kind what;
        requests sent;
        std::vector<std::pair<int, int>> logged;  // (lock, step) of expiries
        int step_after;
        bool timer_after;
    };
    // The switch in oled_display_off acts on the step before the lock is looked at. Hence a lock
    // set at step 1 still lets the next expiry switch the panel off, and the step then returns to
    // 2 with the timer stopped. An unlock while off restarts the timer at step 0, so one more
    // expiry is logged, sends nothing and leaves -1. The disoff word changes neither step nor
    // timer: the next expiry dims a panel that is already off, and the one after sends the off
    // request again.
    struct scenario {
        const char *name;
        std::vector<event> events;
    } scenarios[] = {
        {"unlocked: dimmed, off, then silence",
         {{expire, {DIM}, {{0, 1}}, 1, true},
          {expire, {DIM, POWER_OFF}, {{0, 0}}, 0, false},
          {expire, {}, {}, 0, false}}},
        {"key while off",
         {{expire, {DIM}, {{0, 1}}, 1, true},
          {expire, {DIM, POWER_OFF}, {{0, 0}}, 0, false},
          {key, {FULL, FULL}, {}, 2, true},
          {expire, {DIM}, {{0, 1}}, 1, true}}},
        {"lock while on: stays dimmed",
         {{lock, {}, {}, 2, true},
          {expire, {DIM}, {{1, 2}}, 2, true},
          {expire, {DIM}, {{1, 2}}, 2, true},
          {expire, {DIM}, {{1, 2}}, 2, true}}},
        {"lock while dimmed: off, step 2 after",
         {{expire, {DIM}, {{0, 1}}, 1, true},
          {lock, {}, {}, 1, true},
          {expire, {DIM, POWER_OFF}, {{1, 2}}, 2, false},
          {expire, {}, {}, 2, false}}},
        {"unlock while off",
         {{expire, {DIM}, {{0, 1}}, 1, true},
          {expire, {DIM, POWER_OFF}, {{0, 0}}, 0, false},
          {unlock, {}, {}, 0, true},
          {expire, {}, {{0, -1}}, -1, false}}},
        {"disoff while on",
         {{disoff, {DIM, POWER_OFF}, {}, 2, true},
          {expire, {DIM}, {{0, 1}}, 1, true},
          {expire, {DIM, POWER_OFF}, {{0, 0}}, 0, false}}},
    };
    for (const scenario &s : scenarios) {
        restart();
        // Reading from 0 and discarding the result removes the start-up requests, so the first
        // event is compared with its own only.
        log_seen = 0;
        new_requests();
        int n = 0;
        for (const event &e : s.events) {
            std::string where = std::string(s.name) + ", event " + std::to_string(++n);
            testing::internal::CaptureStderr();
            switch (e.what) {
            // Exactly one timeout, so a running timer expires once per event; the other events
            // take no clock time.
            case expire: app_clock_advance(30000); break;
            case key: turn_on_oled(); break;
            case lock: oled_power_command(nullptr, heap_copy("lock")); break;
            case unlock: oled_power_command(nullptr, heap_copy("unlock")); break;
            case disoff: oled_power_command(nullptr, heap_copy("disoff")); break;
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(new_requests(), e.sent) << where;
            EXPECT_EQ(expiry_logs(err), e.logged) << where;
            EXPECT_EQ(oled_step, e.step_after) << where;
            EXPECT_EQ(timer_is_running(oled_timer) != 0, e.timer_after) << where;
        }
    }
}

TEST_F(DisplayPower, LockRestartsTheCountdown) {
    // With 20 s gone, a countdown that was not restarted would dim the display after 10 s more,
    // within the 29999 ms below.
    app_clock_advance(20000);
    new_requests();
    testing::internal::CaptureStderr();
    lock_oled_onoff(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[4] lock_oled_onoff (nv_window:221):  !!!!!!!!!! lock=1 !!!!!!!!!!!!!"),
              std::string::npos)
        << err;
    testing::internal::CaptureStderr();
    app_clock_advance(29999);  // 30 s after the lock, not after the start
    EXPECT_EQ(oled_step, 2);
    EXPECT_TRUE(new_requests().empty());
    app_clock_advance(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(new_requests(), requests{DIM});
}

TEST_F(DisplayPower, WakeWritesTheFrame) {
    // Two timeouts in one go: dimmed at 30 s, off at 60 s.
    app_clock_advance(60000);
    new_log();
    turn_on_oled();
    std::string log = new_log();
    // One whole frame: 160 x 128 pixels of 3 bytes. This needs new_log, as new_requests filters
    // write lines out.
    EXPECT_NE(log.find("write 61440"), std::string::npos) << log;
    EXPECT_LT(log.find(FULL), log.find("write")) << log;  // full current first, then the frame
}

TEST_F(DisplayPower, CommandWords) {
    // The whole payload must equal a word, in upper or lower case; a prefix, a longer word or a
    // stray space does nothing. The " unlock" row starts locked so that a wrong match would show.
    struct word_case {
        const char *payload;
        int lock_before;
        int lock_after;
        bool lock_logged;
        requests sent;
    } cases[] = {
        {"lock", 0, 1, true, {}},
        {"LOCK", 0, 1, true, {}},
        {"Unlock", 1, 0, true, {}},
        {"DISOFF", 0, 0, false, {DIM, POWER_OFF}},
        {"disOn", 0, 0, false, {FULL, FULL}},
        {"locked", 0, 0, false, {}},
        {"lock ", 0, 0, false, {}},
        {" unlock", 1, 1, false, {}},
        {"dis", 0, 0, false, {}},
        {"", 0, 0, false, {}},
        {"\xEF\xBF\xBD", 0, 0, false, {}},
    };
    for (const word_case &c : cases) {
        // Set directly, which neither logs nor restarts the timer, so a log line can come only
        // from the command.
        oled_lock = c.lock_before;
        new_requests();
        testing::internal::CaptureStderr();
        oled_power_command(nullptr, heap_copy(c.payload));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(oled_lock, c.lock_after) << '"' << c.payload << '"';
        EXPECT_EQ(new_requests(), c.sent) << '"' << c.payload << '"';
        EXPECT_EQ(err.find("lock_oled_onoff") != std::string::npos, c.lock_logged) << '"' << c.payload << '"';
    }
    oled_power_command(nullptr, nullptr);  // no payload: nothing happens
    EXPECT_TRUE(new_requests().empty());
}

TEST_F(DisplayPower, DisonRestoresFromDimmed) {
    app_clock_advance(30000);
    ASSERT_EQ(oled_step, 1);
    new_requests();
    oled_power_command(nullptr, heap_copy("dison"));
    EXPECT_EQ(oled_step, 2);
    EXPECT_EQ(new_requests(), (requests{FULL, FULL}));
    app_clock_advance(29999);
    EXPECT_EQ(oled_step, 2);  // the countdown began again at the command
}

TEST_F(DisplayPower, KeyWithoutClientWakesTheDisplay) {
    testing::internal::CaptureStderr();
    app_clock_advance(60000);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(oled_step, 0);
    new_requests();

    int kbd = open(path("/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(kbd, 0);
    unsigned char code = 0x21;
    ASSERT_EQ(write(kbd, &code, 1), 1);
    close(kbd);
    testing::internal::CaptureStdout();
    // Called by hand once the key byte has been written, so that the callback has it to read.
    uisvr_keypad_callback(server, EV_READ);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("key event 0x21"), std::string::npos) << out;
    EXPECT_EQ(new_requests(), (requests{FULL, FULL}));
    EXPECT_EQ(oled_step, 2);
    EXPECT_TRUE(timer_is_running(oled_timer));
    testing::internal::CaptureStderr();
    // The wake also restarts the cycle at its first stage: this expiry dims and does not switch
    // off.
    app_clock_advance(30000);
    EXPECT_EQ(expiry_logs(testing::internal::GetCapturedStderr()),
              (std::vector<std::pair<int, int>>{{0, 1}}));
}

// With real time on a simulated handset: the first dimming after 30 seconds.
TEST(DisplayPowerProcess, DimsAfterThirtySeconds) {
    simtest::handset h;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.start());
    // This line appears at the first expiry, when the step falls from 2 to 1.
    ASSERT_TRUE(h.wait_err("lock=0  oled_step=1", 40000)) << h.err();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The clock was read before the start, so start-up time only lengthens the wait; the bound
    // leaves a second of tolerance.
    EXPECT_GE(waited, 29.0);
    std::string log = h.glcd_log();
    // First occurrences. A missing one is npos, the largest size_t, so a missing POWER_ON or FULL
    // fails the order checks too.
    size_t on = log.find(POWER_ON), full = log.find(FULL), dim = log.find(DIM);
    ASSERT_NE(dim, std::string::npos) << log;
    EXPECT_LT(on, full) << log;
    EXPECT_LT(full, dim) << log;
    EXPECT_EQ(log.find(POWER_OFF), std::string::npos) << log;
}

}  // namespace
