// uisvr-sim png: the panel rendered as a person sees it.
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace {

struct decoded {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    std::vector<unsigned char> at(int x, int y) const {
        const unsigned char *p = rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
        return {p[0], p[1], p[2]};
    }
};

bool decode(const std::string &path, decoded *out) {
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    img.format = PNG_FORMAT_RGB;
    out->width = int(img.width);
    out->height = int(img.height);
    out->rgb.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

void write_text(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST(SimPanelState, FollowsTheRequestLog) {
    struct {
        const char *log;
        int state;
    } cases[] = {
        {"", 2},
        {"ioctl 2 1\nioctl 14 171 74 203\nwrite 61440\n", 2},
        {"ioctl 14 17 17 17\n", 1},
        {"ioctl 14 17 17 17\nioctl 2 0\n", 0},
        {"ioctl 14 17 17 17\nioctl 2 0\nwrite 61440\n", 0},    // a frame write does not light it
        {"ioctl 2 0\nioctl 14 17 17 17\n", 0},                 // dimming a dark panel
        {"ioctl 2 0\nioctl 14 171 74 203\nwrite 61440\n", 2},  // the wake
        {"ioctl 2 0\nioctl 2 1\nioctl 14 17 17 17\n", 1},
        {"ioctl 14 17 17 17\nioctl 161 0 159 0 127\nioctl 8 0\n", 1},  // other requests change nothing
    };
    for (const auto &t : cases)
        EXPECT_EQ(sim_panel_state(t.log), t.state) << t.log;
}

class SimPng : public testing::Test {
  protected:
    simtest::temp_dir tmp;
    std::string out;
    std::vector<unsigned char> frame = std::vector<unsigned char>(61440, 0);
    void SetUp() override {
        std::string err;
        ASSERT_EQ(sim_init_tree(tmp.path, true, &err), 0) << err;
        out = tmp.path + "/panel.png";
        set(0, 0, 63, 0, 0);      // top left: red
        set(159, 0, 0, 63, 31);   // top right
        set(0, 127, 10, 20, 30);  // bottom left
        write_text(tmp.path + "/dev/glcd", std::string(frame.begin(), frame.end()));
    }
    void set(int x, int row, unsigned char r, unsigned char g, unsigned char b) {
        unsigned char *p = frame.data() + (size_t(row) * 160 + size_t(x)) * 3;
        p[0] = r, p[1] = g, p[2] = b;
    }
    static std::vector<unsigned char> lit(int r, int g, int b, int percent) {
        return {(unsigned char)(r * 255 / 63 * percent / 100), (unsigned char)(g * 255 / 63 * percent / 100),
                (unsigned char)(b * 255 / 63 * percent / 100)};
    }
};

TEST_F(SimPng, ScalesChannelsAndPixels) {
    std::string err;
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        ASSERT_EQ(sim_render_png(tmp.path, out, scale, &err), 0) << err;
        decoded d;
        ASSERT_TRUE(decode(out, &d));
        EXPECT_EQ(d.width, 160 * scale);
        EXPECT_EQ(d.height, 128 * scale);
        EXPECT_EQ(d.at(0, 0), lit(63, 0, 0, 100));
        EXPECT_EQ(d.at(scale - 1, scale - 1), lit(63, 0, 0, 100));
        EXPECT_EQ(d.at(scale, 0), lit(0, 0, 0, 100));
        EXPECT_EQ(d.at(160 * scale - 1, 0), lit(0, 63, 31, 100));
        EXPECT_EQ(d.at(0, 128 * scale - 1), lit(10, 20, 30, 100));
    }
}

// The power comes from glcd.state, where the service keeps it (the log's
// older lines may have been rotated away); without it, from the log.
TEST_F(SimPng, PowerStateFromTheStateFileOrTheLog) {
    struct {
        const char *log;
        const char *state;  // "" for none
        int percent;
    } cases[] = {
        {"ioctl 14 17 17 17\nioctl 2 0\nwrite 61440\n", "", 0},
        {"ioctl 14 17 17 17\n", "", 35},
        {"ioctl 2 0\nioctl 14 171 74 203\nwrite 61440\n", "", 100},
        {"write 61440\n", "ioctl 14 17 17 17\nioctl 2 0\n", 0},
        {"ioctl 2 1\nioctl 14 171 74 203\n", "ioctl 14 17 17 17\nioctl 2 1\n", 35},
        {"", "ioctl 2 0\n", 100},  // an empty log: a fresh tree, lit as it starts
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.log) + "|" + t.state);
        write_text(tmp.path + "/dev/glcd.log", t.log);
        remove((tmp.path + "/dev/glcd.state").c_str());
        if (*t.state)
            write_text(tmp.path + "/dev/glcd.state", t.state);
        std::string err;
        ASSERT_EQ(sim_render_png(tmp.path, out, 2, &err), 0) << err;
        decoded d;
        ASSERT_TRUE(decode(out, &d));
        EXPECT_EQ(d.at(1, 1), lit(63, 0, 0, t.percent));
        EXPECT_EQ(d.at(0, 255), lit(10, 20, 30, t.percent));
    }
}

TEST_F(SimPng, CommandLine) {
    struct {
        std::vector<std::string> args;
        int status;
        int width;  // of the file written, 0 for none
    } cases[] = {
        {{"DIR", "OUT"}, 0, 480},
        {{"DIR", "OUT", "--scale", "1"}, 0, 160},
        {{"--scale=2", "DIR", "OUT"}, 0, 320},
        {{"DIR", "OUT", "--scale", "0"}, 2, 0},
        {{"DIR", "OUT", "--scale"}, 2, 0},
        {{"DIR"}, 2, 0},
        {{"DIR", "OUT", "--bogus"}, 2, 0},
        {{"NODIR", "OUT"}, 1, 0},
    };
    for (const auto &t : cases) {
        remove(out.c_str());
        std::vector<std::string> args;
        for (const std::string &a : t.args)
            args.push_back(a == "DIR" ? tmp.path : a == "NODIR" ? tmp.path + "/none" : a == "OUT" ? out : a);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        fflush(stderr);
        testing::internal::CaptureStderr();
        int status = sim_cmd_png(int(argv.size()), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, t.status) << err;
        decoded d;
        EXPECT_EQ(decode(out, &d) ? d.width : 0, t.width);
    }
}

// Frames drawn fast while the panel is read: every read is one of the
// frames drawn, never a mix, when each frame replaces the file as the
// service writes it. (A frame written in place, the service's fallback when
// it cannot make a new file, is read again until two reads agree: that
// makes a mix unlikely, not impossible, so it is not asserted here.)
// Threads: qemu-user does not run it.
TEST(SimFrameThreads, ReadsOnlyFramesThatWereDrawn) {
    simtest::temp_dir tmp;
    std::string err;
    ASSERT_EQ(sim_init_tree(tmp.path, true, &err), 0) << err;
    const std::string glcd = tmp.path + "/dev/glcd", fresh = glcd + ".new";
    const std::string frames[2] = {std::string(61440, '\x15'), std::string(61440, '\x2a')};
    simtest::write_file(glcd, frames[1]);
    std::atomic<bool> stop{false};
    std::thread drawer([&] {
        for (unsigned n = 0; !stop; n++) {
            const std::string &f = frames[n % 2];
            int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            bool ok = fd >= 0 && pwrite(fd, f.data(), f.size(), 0) == ssize_t(f.size());
            if (fd >= 0)
                close(fd);
            if (!ok || rename(fresh.c_str(), glcd.c_str()) != 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int seen[2] = {0, 0}, mixed = 0, failed = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() < end; i++) {
        std::string f;
        if (sim_read_frame(tmp.path, &f, &err) < 0)
            failed++;
        else if (f == frames[0] || f == frames[1])
            seen[f == frames[1]]++;
        else
            mixed++;
    }
    stop = true;
    drawer.join();
    EXPECT_EQ(mixed, 0) << seen[0] << " + " << seen[1] << " whole frames";
    EXPECT_EQ(failed, 0) << err;
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}

}  // namespace
