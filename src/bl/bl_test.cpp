// The backlight line.
#include "bl/bl.h"

#include <gtest/gtest.h>

#include <string>

#include "device/device.h"
#include "handset_fixture.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

struct BacklightTest : simtest::HandsetAt<simtest::handset_level::tree> {
    std::string gpio_log() const { return file("/dev/gpio.log"); }
};

TEST_F(BacklightTest, SwitchLogsTheLineAndTheLowStateBits) {
    // The last case shows the mask: 0x1FF & 0xFF is 255. A log line holds the request number, the
    // line id and the state.
    struct state_case {
        int state;
        const char *request;
        const char *trace;
    } cases[] = {
        {1, "ioctl 1 23 1\n", "id=23 state=1"},
        {0, "ioctl 1 23 0\n", "id=23 state=0"},
        {0x1FF, "ioctl 1 23 255\n", "id=23 state=255"},
    };
    for (const state_case &c : cases) {
        // The log grows over the cases, so each one compares against what was there before plus
        // exactly one new line.
        std::string before = gpio_log();
        testing::internal::CaptureStderr();
        EXPECT_EQ(back_light(c.state), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gpio_log(), before + c.request);
        // The 47 is a literal that back_light passes to the log call, so it stays the same when
        // the source moves.
        EXPECT_NE(err.find("back_light (bl:47): "), std::string::npos) << err;
        EXPECT_NE(err.find(c.trace), std::string::npos) << err;
    }
}

TEST_F(BacklightTest, MissingDeviceFails) {
    // An empty root has no /dev/gpio, so the open fails before any request is made.
    simtest::temp_dir empty;
    dev_set_root(empty.path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(back_light(1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[1] back_light (bl:41): SYS ERROR: "), std::string::npos) << err;
    // The %m has to be expanded to the error text, not printed as it stands.
    EXPECT_EQ(err.find("SYS ERROR: %m"), std::string::npos) << err;
}

TEST_F(BacklightTest, HooksLeaveTheDeviceAlone) {
    std::string before = gpio_log();
    turn_on_backlight(nullptr);
    turn_off_backlight(nullptr);
    EXPECT_EQ(gpio_log(), before);
}

}  // namespace
