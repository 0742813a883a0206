// Factory reset on a simulated handset tree, driven through the manual clock.
#include "reset/reset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "registry/registry.h"
#include "sim.h"
#include "sim_harness.h"
#include "window/window.h"
#include "window/window_text.h"

namespace {

// Listed in the order in which reset() erases them. The index is also the pattern seed in SetUp
// and the column in the erased table of the missing-partition test, so a change of order has to be
// made in all of these.
const char *const partitions[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};

// Byte i is (i * 13 + seed) mod 256, so seed 1 gives 1, 14, 27 and so on. A different seed for
// each partition makes their contents differ, and a pattern that was written back to the wrong
// partition would show.
std::string patterned(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 13 + seed) & 0xff);
    return s;
}

// Also true for an empty string, so a check that a partition kept its length has to be made
// separately.
bool all_zero(const std::string &s) { return s.find_first_not_of('\0') == std::string::npos; }

// The search goes on one character after each match, so overlapping matches would count too.
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// The same two lines, in the same order, that reset() builds from counter_line when both counters
// are set. That is why the result serves both as input for the registry and as the exact text
// expected after a reset.
std::string counters_text(const char *uptime, const char *boots) {
    char buf[256];
    snprintf(buf, sizeof(buf), "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n", uptime, boots);
    return buf;
}

// The display set up on a fresh simulated handset, its flash partitions
// filled with patterns.
struct ResetTest : simtest::HandsetTest {
    int svcctl = -1;  // reader end of the service controller's channel

    ResetTest() : HandsetTest(simtest::handset_level::display) {}
    void SetUp() override {
        HandsetTest::SetUp();
        for (size_t i = 0; i < 3; i++)
            simtest::write_file(path(partitions[i]), patterned(SIM_FLASH_SIZE, unsigned(i)));
    }
    void TearDown() override {
        if (svcctl >= 0)
            close(svcctl);
        svcctl = -1;
        HandsetTest::TearDown();
    }

    std::string stored() {
        char buf[2048];
        int n = read_registry("syscfg", buf, sizeof(buf));
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
    void open_svcctl() {
        // A non-blocking open for reading succeeds although nobody writes yet. While this
        // descriptor is open, the write-only open in reboot_device() finds a reader instead of
        // failing with ENXIO.
        svcctl = open(path("/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(svcctl, 0);
    }
    std::string svcctl_read() {
        char buf[64];
        // Reading also empties the channel, so a request is seen once. With the writer closed
        // again, a further read has nothing to return and gives "".
        ssize_t n = read(svcctl, buf, sizeof(buf));
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    // Runs f, returning its standard output and error.
    template <typename F> std::pair<std::string, std::string> traced(F f) {
        // Text still buffered from before would otherwise be written out during the capture and be
        // taken for output of f.
        fflush(stdout);
        fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        f();
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }
    // The frame that show_string composes for text (the display left alone).
    std::vector<unsigned char> composed(const char *text) {
        // show_string draws into shadow_fb, the buffer the service's own screens use. Its contents
        // are put back afterwards, so composing an expected frame does not change what later calls
        // draw on.
        std::vector<unsigned char> saved(shadow_fb, shadow_fb + FB_SIZE);
        show_string(text, nullptr, 0);
        std::vector<unsigned char> frame(shadow_fb, shadow_fb + FB_SIZE);
        memcpy(shadow_fb, saved.data(), FB_SIZE);
        return frame;
    }
};

TEST_F(ResetTest, HoldShorterThanElevenWholeSecondsIsNotEnough) {
    struct hold_case {
        int press_at_ms;  // within the second
        int hold_ms;
        bool resets;
    };
    // The release compares whole seconds and needs more than 10. A press at .000 held for 10999 ms
    // gives 10 - 0 = 10, not enough. A press at .900 held for 10200 ms ends at 11.100, which gives
    // 11 - 0 = 11 and resets, though the hold is the shorter one.
    const hold_case cases[] = {
        {0, 5000, false}, {0, 10000, false},  {0, 10999, false},
        {0, 11000, true}, {900, 10200, true},  // whole seconds 10 -> 11: the microseconds take no part
    };
    set_config(counters_text("1", "2"));
    for (const hold_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hold " << c.hold_ms << " ms from ." << c.press_at_ms);
        // Moves to the next full second and then press_at_ms into it. From 12345 with press_at_ms
        // 900 the step is 1000 - 345 + 900 = 1555, which lands on 13900.
        app_clock_advance(1000 - app_now_ms() % 1000 + c.press_at_ms);
        struct timeval pressed, released;
        app_gettimeofday(&pressed);
        auto [out, err] = traced([&] {
            reset_gesture_press();
            app_clock_advance(c.hold_ms);
            // Taken before the release, because a release that resets goes through the four-second
            // pause of reset_syscfg() and the clock has moved on when it returns.
            app_gettimeofday(&released);
            reset_gesture_release();
        });
        char want[128];
        snprintf(want, sizeof(want), "tv1.tv_sec %d\ntv2.tv_sec %d, tv1.tv_sec %d\n", int(pressed.tv_sec),
                 int(released.tv_sec), int(pressed.tv_sec));
        // rfind with position 0 can match only at the start, so this tests a prefix without
        // searching the rest of the output.
        EXPECT_EQ(out.rfind(want, 0), 0u) << out;
        if (c.resets) {
            EXPECT_EQ(
                out.substr(strlen(want)).rfind("factory reset\n!!!!!!  reset system config !!!!!!!!!!!\n", 0),
                0u)
                << out;
            EXPECT_TRUE(all_zero(file("/dev/fla5")));
            // The reset left zeros here; the next case needs the pattern again to tell an erase
            // from an untouched partition.
            simtest::write_file(path("/dev/fla5"), patterned(SIM_FLASH_SIZE, 0));
            continue;
        }
        EXPECT_EQ(out.substr(strlen(want)), "time is not enough\n");
        // A release that comes too early copies tv2 into tv1, so both hold the time of that
        // release.
        EXPECT_EQ(tv1.tv_sec, tv2.tv_sec);
        EXPECT_EQ(tv1.tv_usec, tv2.tv_usec);
        EXPECT_EQ(file("/dev/fla5"), patterned(SIM_FLASH_SIZE, 0));
    }
}

TEST_F(ResetTest, TooEarlyReleaseUsesUpItsPress) {
    // Released after 6 s, then released again 6 s later without a new press:
    // the second release pairs with no press and does nothing.
    auto [out, err] = traced([&] {
        reset_gesture_press();
        app_clock_advance(6000);
        reset_gesture_release();
        app_clock_advance(6000);
        reset_gesture_release();
    });
    EXPECT_EQ(count_of(out, "time is not enough\n"), 1) << out;
    // The release without a press returns before it prints its times, so only the first release
    // leaves this trace.
    EXPECT_EQ(count_of(out, "tv2.tv_sec "), 1) << out;
    EXPECT_EQ(out.find("factory reset"), std::string::npos);
}

// Releases that pair with no press of this process, and presses during which
// the date is set: only the time the key was really down counts.
TEST_F(ResetTest, OnlyAPairedReleaseMeasuredOnTheMonotonicClockResets) {
    struct step {
        // Steps 'p' and 'r' take no time and ignore ms. For 'w' the value may be negative, which
        // sets the date back.
        char what;  // 'p' press, 'r' release, 'w' wall clock set, 't' time passes
        int64_t ms;
    };
    struct gesture_case {
        const char *what;
        std::vector<step> steps;
        bool resets;
        int ignored;  // releases that found no press
    };
    // With the date set forward an hour, tv1 and tv2 lie 3601 s apart but the monotonic hold is 1
    // s, so nothing is reset. With the date set back a day, tv2 is earlier than tv1, yet the hold
    // is 12 s and resets. The 40 s before a lone release must not be taken for a hold either.
    const gesture_case cases[] = {
        {"lone release", {{'r', 0}}, false, 1},
        {"lone release long after start", {{'t', 40000}, {'r', 0}}, false, 1},
        {"second release of one press", {{'p', 0}, {'t', 2000}, {'r', 0}, {'t', 20000}, {'r', 0}}, false, 1},
        {"date set forward during a short press",
         {{'p', 0}, {'w', 3600000}, {'t', 1000}, {'r', 0}},
         false,
         0},
        {"date set back during a long press", {{'p', 0}, {'w', -86400000}, {'t', 12000}, {'r', 0}}, true, 0},
    };
    set_config(counters_text("1", "2"));
    open_svcctl();
    for (const gesture_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_gesture_forget();
        // A case that resets leaves zeros in the partitions and only the counters in the registry,
        // so both are filled afresh for each case. KEEP is there to be lost: it survives only if
        // no reset ran.
        for (size_t i = 0; i < 3; i++)
            simtest::write_file(path(partitions[i]), patterned(SIM_FLASH_SIZE, unsigned(i)));
        set_config(counters_text("1", "2") + "KEEP=\"x\"\n");
        auto [out, err] = traced([&] {
            for (const step &st : c.steps) {
                if (st.what == 'p')
                    reset_gesture_press();
                else if (st.what == 'r')
                    reset_gesture_release();
                else if (st.what == 'w')
                    app_clock_step_wall(st.ms);
                else
                    app_clock_advance(st.ms);
            }
        });
        // Each release that finds no press writes one debug message with this prefix to standard
        // error.
        EXPECT_EQ(count_of(err, "reset_gesture_release (reset:"), c.ignored) << err;
        EXPECT_EQ(out.find("factory reset\n") != std::string::npos, c.resets) << out;
        // This read also takes the request out of the channel, so that the next case starts with
        // it empty.
        EXPECT_EQ(svcctl_read(), c.resets ? "start reboot" : "");
        EXPECT_EQ(all_zero(file("/dev/fla5")), c.resets);
        if (!c.resets) {
            for (size_t i = 0; i < 3; i++)
                EXPECT_EQ(file(partitions[i]), patterned(SIM_FLASH_SIZE, unsigned(i))) << partitions[i];
            EXPECT_EQ(stored(), counters_text("1", "2") + "KEEP=\"x\"\n");
        }
    }
}

TEST_F(ResetTest, FullResetErasesKeepsCountersAndRequestsReboot) {
    set_config("A=\"x\"\n" + counters_text("12", "3") + "B=\"y\"\n");
    open_svcctl();
    // Remembered so that frames written before the reset can be cut off the log and only those of
    // reset_syscfg() are counted.
    std::string log_before = file("/dev/glcd.log");
    int64_t t0 = app_now_ms();
    int rc = 1;
    auto [out, err] = traced([&] { rc = reset_syscfg(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
    EXPECT_EQ(app_now_ms() - t0, 4000);  // the pause, on the manual clock

    for (const char *p : partitions)
        EXPECT_TRUE(all_zero(file(p))) << p;
    EXPECT_EQ(file("/dev/fla5").size(), size_t(SIM_FLASH_SIZE));  // never grown
    std::string text = stored();
    EXPECT_EQ(text, counters_text("12", "3"));
    // 20 bytes for the uptime line and 23 for the boot line, line ends included; no terminating
    // zero is stored.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_STREQ(getsyscfg("UPTIME_COUNTER"), "12");
    EXPECT_EQ(getsyscfg("A"), nullptr);  // only the counters are left
    EXPECT_EQ(svcctl_read(), "start reboot");

    // Three frames: Factory Reset, the result, Reboot.; the last one stays.
    std::string log = file("/dev/glcd.log").substr(log_before.size());
    EXPECT_EQ(count_of(log, "write 61440\n"), 3);
    std::string last = file("/dev/glcd");
    std::vector<unsigned char> reboot = composed("disp\n<MReboot.\n\nnotify\n<M \n");
    std::vector<unsigned char> success = composed("disp\n<MReset Success !\n\nnotify\n<M \n");
    // If the two screens composed alike, the comparison below could not tell that the last frame
    // is the reboot screen.
    EXPECT_NE(reboot, success);
    EXPECT_TRUE(last.size() == reboot.size() && memcmp(last.data(), reboot.data(), reboot.size()) == 0);
}

TEST_F(ResetTest, MissingPartitionStopsTheResetThere) {
    struct missing_case {
        const char *missing;
        bool erased[3];
        bool counters_saved;
    };
    // reset() works in the order fla5, counters, fla6, fla7 and returns at the first partition it
    // cannot open. Without fla5 nothing has been changed yet; without fla6 the first partition is
    // erased and the counters are already saved.
    const missing_case cases[] = {
        {"/dev/fla5", {false, false, false}, false},
        {"/dev/fla6", {true, false, false}, true},
        {"/dev/fla7", {true, true, false}, true},
    };
    open_svcctl();
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.missing);
        // Writing the patterns also brings back the partition file that the case before removed.
        for (size_t i = 0; i < 3; i++)
            simtest::write_file(path(partitions[i]), patterned(SIM_FLASH_SIZE, unsigned(i)));
        // OLD shows whether the registry was rewritten: it is gone once the counters have been
        // saved.
        set_config("OLD=\"1\"\n" + counters_text("12", "3"));
        ASSERT_EQ(unlink(path(c.missing).c_str()), 0);
        int rc = 1;
        auto [out, err] = traced([&] { rc = reset_syscfg(); });
        EXPECT_EQ(rc, 0);  // the reboot is requested all the same
        EXPECT_EQ(svcctl_read(), "start reboot");
        EXPECT_EQ(out, "!!!!!!  reset system config !!!!!!!!!!!\n RESET syscfg fail !!!! \n ");
        EXPECT_EQ(err, std::string("cannot open ") + c.missing + ": No such file or directory\n");
        for (size_t i = 0; i < 3; i++) {
            if (partitions[i] == std::string(c.missing))
                continue;
            if (c.erased[i])
                EXPECT_TRUE(all_zero(file(partitions[i]))) << partitions[i];
            else
                EXPECT_EQ(file(partitions[i]), patterned(SIM_FLASH_SIZE, unsigned(i))) << partitions[i];
        }
        EXPECT_EQ(stored(),
                  c.counters_saved ? counters_text("12", "3") : "OLD=\"1\"\n" + counters_text("12", "3"));
    }
}

TEST_F(ResetTest, SavedTextForAbsentCounters) {
    struct counter_case {
        const char *config;
        const char *saved;
    };
    // A counter set to an empty value is still present and keeps its line, while an absent one
    // gets none. With neither counter set, the saved text is empty.
    const counter_case cases[] = {
        {"UPTIME_COUNTER=\"77\"\n", "UPTIME_COUNTER=\"77\"\n"},
        {"BOOT_CYCLE_COUNTER=\"5\"\n", "BOOT_CYCLE_COUNTER=\"5\"\n"},
        {"OTHER=\"1\"\n", ""},
        {"UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"9\"\n",
         "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"9\"\n"},
    };
    for (const counter_case &c : cases) {
        SCOPED_TRACE(c.config);
        set_config(c.config);
        EXPECT_EQ(reset(), 0);
        EXPECT_EQ(stored(), c.saved);
    }
    // A value goes into the text as it is, whatever characters it holds.
    for (const char *value : {"4\r5", "4\nX=\"1\""}) {
        SCOPED_TRACE(value);
        // The environment value takes precedence over the registry's "1", as the expected text
        // shows. It is removed again after the reset so that later lookups see the registry.
        setenv("UPTIME_COUNTER", value, 1);
        set_config(counters_text("1", "2"));
        EXPECT_EQ(reset(), 0);
        unsetenv("UPTIME_COUNTER");
        EXPECT_EQ(stored(), counters_text(value, "2"));
    }
}

TEST_F(ResetTest, PartitionTakingNothingCountsAsErased) {
    // The partition opens but has no room, so the erase loop ends at its first write and reset()
    // goes on with the next steps.
    simtest::write_file(path("/dev/fla5"), "");
    set_config(counters_text("12", "3"));
    EXPECT_EQ(reset(), 0);
    EXPECT_EQ(file("/dev/fla5"), "");
    EXPECT_TRUE(all_zero(file("/dev/fla6")));
    EXPECT_EQ(stored(), counters_text("12", "3"));
}

TEST_F(ResetTest, FailedCounterSaveIsReportedAndTheResetGoesOn) {
    // The environment supplies both counters, so they are read successfully even without the
    // registry device. It is then the write of the saved text that fails, not the reading before
    // it.
    setenv("UPTIME_COUNTER", "12", 1);
    setenv("BOOT_CYCLE_COUNTER", "3", 1);
    ASSERT_EQ(unlink(path("/dev/syscfg").c_str()), 0);
    int rc = 1;
    auto [out, err] = traced([&] { rc = reset(); });
    unsetenv("UPTIME_COUNTER");
    unsetenv("BOOT_CYCLE_COUNTER");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(err.find("cannot open device /dev/syscfg"), std::string::npos) << err;
    // The prefix and the message are checked apart, which leaves the number printed between them
    // open.
    EXPECT_NE(err.find("reset:"), std::string::npos) << err;
    EXPECT_NE(err.find(":Save counter error.\n"), std::string::npos) << err;
    for (const char *p : partitions)
        EXPECT_TRUE(all_zero(file(p))) << p;
}

TEST_F(ResetTest, RebootRequestNeedsAListeningController) {
    // No reader: the request fails, reported only in the debug log.
    auto [out, err] = traced([&] { EXPECT_EQ(reboot_device(), -1); });
    // A non-blocking open for writing on a channel without a reader fails with ENXIO, and %m turns
    // that into the system's text for the error.
    EXPECT_EQ(err, std::string("[1] reboot_device (reset:163): SYS ERROR: ") + strerror(ENXIO) + "\n");
    open_svcctl();
    EXPECT_EQ(reboot_device(), 0);
    EXPECT_EQ(svcctl_read(), "start reboot");
    EXPECT_EQ(svcctl_read(), "");  // no line end, no zero byte
}

}  // namespace
