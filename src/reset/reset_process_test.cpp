// The factory reset gesture on a running service, in real time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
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

const char *const partitions[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};
const char counters[] = "UPTIME_COUNTER=\"12\"\nBOOT_CYCLE_COUNTER=\"3\"\n";

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 29 + 1) & 0xff);
    return s;
}

// A handset whose registry holds the counters and another key, with written
// flash partitions and a reader on the service controller's channel. The
// frames the panel should show are composed in this process, so the
// service's globals are reset around each test.
struct ResetProcessTest : simtest::HandsetAt<simtest::handset_level::globals> {
    simtest::handset h;
    int svcctl = -1;

    void SetUp() override {
        HandsetAt::SetUp();
        dev_set_root(h.dir.c_str());
        std::string text = std::string("LCD=\"1\"\n") + counters;
        ASSERT_EQ(write_registry("syscfg", text.data(), int(text.size())), int(text.size()));
        dev_set_root(nullptr);
        for (const char *p : partitions)
            simtest::write_file(h.path(p), patterned(SIM_FLASH_SIZE));
        svcctl = open(h.path("/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(svcctl, 0);
        ASSERT_TRUE(h.start());
    }
    void TearDown() override {
        if (svcctl >= 0)
            close(svcctl);
        HandsetAt::TearDown();
    }

    // What the controller receives within timeout_ms.
    std::string controller_request(int timeout_ms) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        auto drain = [&] {
            char buf[64];
            ssize_t n = read(svcctl, buf, sizeof(buf));
            if (n > 0)
                got.append(buf, size_t(n));
            return n;
        };
        while (std::chrono::steady_clock::now() < end && got.size() < 12) {
            pollfd p = {svcctl, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && drain() <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // writer gone, no data
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // anything more?
        drain();
        return got;
    }
    void hold_hold_key(int ms) {
        h.keys({0x03});
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        h.keys({0x83});
    }
};

// The frame of a reset screen over the start-up picture, composed here on a
// fresh tree (left as the root; the fixture resets it).
std::vector<unsigned char> compose(const std::string &dir, const char *text) {
    dev_set_root(dir.c_str());
    nv_windows_init();  // the fixed windows and the start-up picture, afresh
    show_string(text, nullptr, 0);
    return {shadow_fb, shadow_fb + FB_SIZE};
}

TEST_F(ResetProcessTest, HoldKeyElevenSecondsWipesKeepsCountersAndReboots) {
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send('T', "disp\n<MHello\n"));
    ASSERT_TRUE(h.wait_frames(2));
    hold_hold_key(11500);
    EXPECT_EQ(controller_request(15000), "start reboot");

    std::string out = h.out();
    size_t at = 0;
    for (const char *trace : {"tv1.tv_sec ", "tv2.tv_sec ", "factory reset\n", "!!!!!!  reset system config",
                              "Reset success\n"}) {
        size_t p = out.find(trace, at);
        ASSERT_NE(p, std::string::npos) << trace << " in\n" << out;
        at = p;
    }
    for (const char *p : partitions)
        EXPECT_EQ(simtest::read_file(h.path(p)), std::string(size_t(SIM_FLASH_SIZE), '\0')) << p;

    dev_set_root(h.dir.c_str());
    char buf[256];
    int n = read_registry("syscfg", buf, sizeof(buf));
    dev_set_root(nullptr);
    EXPECT_EQ(n >= 0 ? std::string(buf, size_t(n)) : "<none>", counters);

    // The panel shows "Reboot.", as composed here, and not the screen before.
    simtest::temp_dir other;
    std::string tree = other.path + "/h", err;
    ASSERT_EQ(sim_init_tree(tree, false, &err), 0) << err;
    std::vector<unsigned char> success = compose(tree, "disp\n<MReset Success !\n\nnotify\n<M \n");
    std::vector<unsigned char> reboot = compose(tree, "disp\n<MReboot.\n\nnotify\n<M \n");
    EXPECT_NE(reboot, success);
    EXPECT_TRUE(h.frame() == reboot);
}

TEST_F(ResetProcessTest, HoldKeyWithoutClientDoesNothing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // start-up's probe has gone
    hold_hold_key(11500);
    EXPECT_EQ(controller_request(2000), "");
    EXPECT_EQ(h.out().find("tv1.tv_sec"), std::string::npos) << h.out();
    for (const char *p : partitions)
        EXPECT_EQ(simtest::read_file(h.path(p)), patterned(SIM_FLASH_SIZE)) << p;
}

}  // namespace
