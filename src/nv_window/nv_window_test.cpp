// Fixed windows, pictures, the volume indicator and the icons, on a simulated
// handset tree in this process.
#include "nv_window/nv_window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp/bmp.h"
#include "device/device.h"
#include "handset_fixture.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

constexpr unsigned char SENTINEL = 0xAA;

using bytes = std::vector<unsigned char>;

bytes device_bytes(uint32_t c) {
    return {(unsigned char)((c >> 18) & 63), (unsigned char)((c >> 10) & 63), (unsigned char)((c >> 2) & 63)};
}

bytes fb_pixel(int x, int y) {
    const unsigned char *p = shadow_fb + ((127 - y) * 160 + x) * 3;
    return {p[0], p[1], p[2]};
}

void put32(bytes &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        f[at + size_t(i)] = (unsigned char)(v >> (8 * i));
}

// Colour of stored pixel k of a picture; distinct per pixel and picture.
uint32_t colour(int salt, int k) { return uint32_t(salt * 0x3b1d07 + k * 0x010305) & 0xffffff; }

bytes picture(int width, int height, int salt) {
    std::vector<unsigned int> rgb(size_t(width * height));
    for (int k = 0; k < width * height; k++)
        rgb[size_t(k)] = colour(salt, k);
    return sim_make_bmp(width, height, rgb);
}

// A fresh simulated handset tree; the display is set up by the test (init).
class NvWindowTest : public simtest::HandsetTest {
  protected:
    NvWindowTest() : HandsetTest(simtest::handset_level::tree) {}
    void write(const std::string &rel, const bytes &data) const {
        write_file(rel, std::string(data.begin(), data.end()));
    }
    void init() {
        nv_windows_init();
        ASSERT_NE(root, nullptr);
        memset(shadow_fb, SENTINEL, FB_SIZE);
    }
};

TEST_F(NvWindowTest, StartUpOpensThePanelAndShowsTheStartupPicture) {
    write("/usr/etc/icon/startup.bmp", picture(160, 128, 1));
    memset(shadow_fb, SENTINEL, FB_SIZE);
    nv_windows_init();
    EXPECT_EQ(glcd_log(), "ioctl 161 0 127 0 159\nioctl 8 0\n"
                          "ioctl 161 0 159 0 127\nioctl 8 0\nioctl 12 1\nwrite 61440\n");
    // The first stored row is the top row; root keeps the picture.
    EXPECT_EQ(fb_pixel(0, 127), device_bytes(colour(1, 0)));
    EXPECT_EQ(fb_pixel(159, 127), device_bytes(colour(1, 159)));
    EXPECT_EQ(fb_pixel(7, 0), device_bytes(colour(1, 127 * 160 + 7)));
    EXPECT_EQ(uint32_t(root->pixels[127 * 160 + 7]), colour(1, 127 * 160 + 7));
    std::string frame = panel();
    EXPECT_EQ(frame, std::string(reinterpret_cast<const char *>(shadow_fb), FB_SIZE));
}

TEST_F(NvWindowTest, StartUpWithoutThePanelEndsTheProcess) {
    unlink(path("/dev/glcd").c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(nv_windows_init(), testing::ExitedWithCode(1), "");
}

TEST_F(NvWindowTest, VolumeBarsOverTheFrame) {
    init();
    const std::string log_before = glcd_log();
    const bytes frame = {25, 16, 8}, red = {63, 0, 0}, green = {0, 63, 0};
    for (int level : {0, 2, 3, 5, 255}) {
        SCOPED_TRACE(level);
        memset(shadow_fb, SENTINEL, FB_SIZE);
        show_vol_icon((unsigned char)level);
        EXPECT_EQ(device_bytes(0x654321), frame);
        for (auto [x, y] : {std::pair{44, 48}, {115, 65}, {45, 57}, {58, 50}, {114, 49}, {80, 48}, {80, 65}})
            EXPECT_EQ(fb_pixel(x, y), frame) << x << "," << y;
        for (int i = 1; i <= 5; i++) {
            int x0 = 46 + 14 * (i - 1);
            for (auto [x, y] : {std::pair{x0, 49}, {x0 + 11, 64}, {x0 + 5, 56}})
                EXPECT_EQ(fb_pixel(x, y), i <= level ? red : green) << "bar " << i;
        }
        for (auto [x, y] : {std::pair{43, 50}, {116, 50}, {80, 47}, {80, 66}})
            EXPECT_EQ(fb_pixel(x, y), bytes(3, SENTINEL));
    }
    EXPECT_EQ(glcd_log(), log_before);  // drawn, not written to the panel
}

// The icons' places: mute at columns 144..159, call at 128..143, rows
// 112..127. (With the indicator's frame below and the title bar's rows in the
// screen tests, the drawing tests cover the places of all fixed windows.)
TEST_F(NvWindowTest, IconFirstStoredRowOnTopAndClearingShowsTheRoot) {
    write("/usr/etc/icon/mute.bmp", picture(16, 16, 2));
    write("/usr/etc/icon/call.bmp", picture(16, 16, 3));
    write("/usr/etc/icon/title.bmp", picture(160, 18, 4));
    init();
    load_image_to_window("/usr/etc/icon/title.bmp", title_window);
    struct {
        void (*icon)(int);
        int x0, salt;
    } cases[] = {{show_mute_icon, 144, 2}, {show_call_icon, 128, 3}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.x0);
        t.icon(1);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c += 5)
                EXPECT_EQ(fb_pixel(t.x0 + c, 127 - r), device_bytes(colour(t.salt, r * 16 + c)));
        t.icon(0);
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c += 5)
                EXPECT_EQ(fb_pixel(t.x0 + c, 127 - r),
                          device_bytes(uint32_t(root->pixels[r * 160 + t.x0 + c])));
        // The title picture beside it stays.
        EXPECT_EQ(fb_pixel(t.x0 - 1, 127), device_bytes(colour(4, t.x0 - 1)));
    }
}

TEST_F(NvWindowTest, WallpaperReplacesTheRootPicture) {
    write("/usr/etc/icon/wallpaper.bmp", picture(160, 128, 5));
    init();
    load_wallpaper();
    EXPECT_EQ(uint32_t(root->pixels[64 * 160 + 80]), colour(5, 64 * 160 + 80));
    EXPECT_EQ(fb_pixel(80, 127 - 64), device_bytes(colour(5, 64 * 160 + 80)));
}

// Clearing a transparent window shows the root picture of the moment, also
// when it was cleared over an earlier picture before.
TEST_F(NvWindowTest, ClearingFollowsTheRootPictureAsItChanges) {
    write("/usr/etc/icon/startup.bmp", picture(160, 128, 6));
    write("/usr/etc/icon/wallpaper.bmp", picture(160, 128, 7));
    init();
    window *w = create_window(10, 20, 30, 5, -1, -1, nullptr, "w", 0, 0);
    ASSERT_NE(w, nullptr);
    auto expect_cleared = [&](auto colour_at) {
        memset(shadow_fb, SENTINEL, FB_SIZE);
        clear_window(w);
        for (int y = 20; y < 25; y++)
            for (int x = 10; x < 40; x += 7)
                EXPECT_EQ(fb_pixel(x, y), device_bytes(colour_at((127 - y) * 160 + x))) << x << "," << y;
        EXPECT_EQ(fb_pixel(9, 20)[0], SENTINEL);
        EXPECT_EQ(fb_pixel(10, 25)[0], SENTINEL);
    };
    expect_cleared([](int k) { return colour(6, k); });
    load_wallpaper();
    expect_cleared([](int k) { return colour(7, k); });
    // A picture copied in through the image field.
    std::vector<unsigned char> image(size_t(FB_SIZE), 0x40);
    root->image = image.data();
    bm2sync(root);
    root->image = nullptr;
    expect_cleared([](int) { return 0x404040u; });
    destroy_window(w);
}

// getBMPdata of pictures that lie about themselves.
TEST_F(NvWindowTest, RejectedPictures) {
    struct {
        const char *what;
        size_t field;  // header field to overwrite, 0 for none
        uint32_t value;
        size_t keep;  // bytes of the file kept, 0 for all
        const char *log;
    } cases[] = {
        {"negative width", 18, uint32_t(-16), 0, "[4] getBMPdata (bmp:47): get image info failed!\n"},
        {"negative height", 22, uint32_t(-16), 0, "[4] getBMPdata (bmp:51): get image info failed!\n"},
        {"size equal to the offset", 2, 54, 0, "[4] getBMPdata (bmp:69): bitmap size out of range\n"},
        {"size below the offset", 2, 20, 0, "[4] getBMPdata (bmp:69): bitmap size out of range\n"},
        {"cut inside the header", 0, 0, 40, "(bmp:60): get image info failed!\n"},
        {"no pixel data", 0, 0, 54, "[1] getBMPdata (bmp:88): SYS ERROR"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        bytes f = picture(16, 16, 6);
        if (t.field)
            put32(f, t.field, t.value);
        if (t.keep)
            f.resize(t.keep);
        write("/usr/etc/icon/bad.bmp", f);
        bmp_info info = {};
        fflush(stderr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(getBMPdata(&info, "/usr/etc/icon/bad.bmp"), -1);
        fflush(stderr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(t.log), std::string::npos) << err;
    }
    bmp_info info = {};
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getBMPdata(&info, "/usr/etc/icon/none.bmp"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[4] getBMPdata (bmp:36): open /usr/etc/icon/none.bmp failed! "), std::string::npos)
        << err;

    bytes f = picture(16, 16, 6);
    put32(f, 10, 0x80000000u);  // a negative offset
    write("/usr/etc/icon/bad.bmp", f);
    fflush(stdout);
    testing::internal::CaptureStdout();
    EXPECT_EQ(getBMPdata(&info, "/usr/etc/icon/bad.bmp"), -1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get image info failed!");
}

TEST_F(NvWindowTest, HeaderFieldsAndDataBoundedByTheFile) {
    struct {
        const char *what;
        uint32_t file_size, colors;
        size_t keep;
        int want_len;
    } cases[] = {
        {"as it should be", 54 + 768, 0, 0, 768},
        {"size field far beyond the file", 0x7fffff00u, 0, 0, 160 * 128 * 3},
        {"file cut short", 54 + 768, 2, 54 + 100, 768},
        {"size field below the file", 54 + 30, 0, 0, 30},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        bytes f = picture(16, 16, 7);
        put32(f, 2, t.file_size);
        put32(f, 46, t.colors);
        if (t.keep)
            f.resize(t.keep);
        write("/usr/etc/icon/pic.bmp", f);
        bmp_info info = {};
        ASSERT_EQ(getBMPdata(&info, "/usr/etc/icon/pic.bmp"), 0);
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.height, 16);
        EXPECT_EQ(info.file_size, int32_t(t.file_size));
        EXPECT_EQ(info.colors_used, int32_t(t.colors));
        EXPECT_EQ(info.data_size, int32_t(t.file_size - 4 * t.colors - 54));
        ASSERT_EQ(info.data_len, t.want_len);
        ASSERT_NE(info.data, nullptr);
        // What the file holds, then zeros.
        for (size_t k = 0; k < size_t(t.want_len); k++)
            ASSERT_EQ(info.data[k], 54 + k < f.size() ? f[54 + k] : 0) << k;
        free(info.data);
    }
}

// A file cut short: the pixel data that the header gives read as zeros past
// the end of the file. Pixel data shorter than the window by the header: the
// rest of the window keeps its old content.
TEST_F(NvWindowTest, ShortPictures) {
    init();
    struct {
        const char *what;
        uint32_t file_size;  // 0: as written
        size_t keep;
        uint32_t tenth;  // pixel 10, two of its three bytes in the file
        uint32_t rest;   // pixels 11 and later
    } cases[] = {
        {"file cut short", 0, 54 + 10 * 3 + 2, colour(8, 10) & 0x00ffff, 0},
        {"size field short", 54 + 10 * 3 + 2, 0, 0x102030, 0x102030},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        for (int k = 0; k < 256; k++)
            mute_window->pixels[k] = 0x102030;
        bytes f = picture(16, 16, 8);
        if (t.file_size)
            put32(f, 2, t.file_size);
        if (t.keep)
            f.resize(t.keep);
        write("/usr/etc/icon/mute.bmp", f);
        show_mute_icon(1);
        for (int k = 0; k < 256; k++)
            EXPECT_EQ(uint32_t(mute_window->pixels[k]), k < 10    ? colour(8, k)
                                                        : k == 10 ? t.tenth
                                                                  : t.rest)
                << k;
        EXPECT_EQ(fb_pixel(144 + 9, 127), device_bytes(colour(8, 9)));
        EXPECT_EQ(fb_pixel(144 + 11, 127), device_bytes(t.rest));
    }
}

TEST_F(NvWindowTest, UnreadablePictureLeavesTheWindowAlone) {
    init();
    for (int k = 0; k < 256; k++)
        pending_window->pixels[k] = 0x405060;
    unlink(path("/usr/etc/icon/call.bmp").c_str());
    show_call_icon(1);
    for (int k = 0; k < 256; k++)
        EXPECT_EQ(pending_window->pixels[k], 0x405060);
    EXPECT_EQ(fb_pixel(130, 120), bytes(3, SENTINEL));
}

// Something other than a regular file where a picture goes is an unreadable
// picture; a FIFO without a writer does not block the service in open. The
// child process ends by alarm if it blocks. (A suite of its own: its child
// processes do not run under an emulator.)
struct NvWindowProcess : NvWindowTest {};

TEST_F(NvWindowProcess, OnlyRegularFilesAreReadAsPictures) {
    init();
    const std::string mute = path("/usr/etc/icon/mute.bmp");
    struct {
        const char *what;
        int (*make)(const char *);
    } cases[] = {
        {"FIFO", [](const char *p) { return mkfifo(p, 0600); }},
        {"directory", [](const char *p) { return mkdir(p, 0700); }},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(unlink(mute.c_str()), 0);
        ASSERT_EQ(c.make(mute.c_str()), 0);
        EXPECT_EXIT(
            {
                alarm(10);
                for (int k = 0; k < 256; k++)
                    mute_window->pixels[k] = 0x405060;
                show_mute_icon(1);
                for (int k = 0; k < 256; k++)
                    if (mute_window->pixels[k] != 0x405060)
                        exit(2);
                exit(0);
            },
            testing::ExitedWithCode(0), "getBMPdata \\(bmp:36\\): open /usr/etc/icon/mute.bmp failed!");
        // On the handset itself (no simulated tree to refuse it first) the
        // picture reader makes the same check.
        EXPECT_EXIT(
            {
                alarm(10);
                dev_set_root(nullptr);
                bmp_info info{};
                exit(getBMPdata(&info, mute.c_str()) == -1 ? 0 : 2);
            },
            testing::ExitedWithCode(0), "open .*/usr/etc/icon/mute.bmp failed! not a regular file");
        rmdir(mute.c_str());
        unlink(mute.c_str());
        write("/usr/etc/icon/mute.bmp", picture(16, 16, 6));
    }
}

// Pixel data that start past the 54-byte header (a longer info header, as
// some editors write): read from where the header says, the bytes between
// skipped.
TEST_F(NvWindowTest, DataAfterALongerHeaderAreReadFromTheirOffset) {
    bytes plain = picture(16, 16, 4);
    bytes f(plain.begin(), plain.begin() + 54);
    f.insert(f.end(), 70, 0xee);  // the rest of a longer header
    f.insert(f.end(), plain.begin() + 54, plain.end());
    put32(f, 10, 54 + 70);
    put32(f, 2, uint32_t(f.size()));
    write("/usr/etc/icon/pic.bmp", f);
    bmp_info info = {};
    ASSERT_EQ(getBMPdata(&info, "/usr/etc/icon/pic.bmp"), 0);
    ASSERT_EQ(info.data_len, 768);
    ASSERT_NE(info.data, nullptr);
    EXPECT_EQ(bytes(info.data, info.data + 768), bytes(plain.begin() + 54, plain.end()));
    free(info.data);
}

// A picture far larger than its window is read only as far as the window
// can use: the whole screen at most, or what the caller asks for.
TEST_F(NvWindowTest, HugePictureIsReadOnlyAsFarAsTheWindowUses) {
    bytes f = picture(16, 16, 9);
    f.resize(54 + 200000, 0x11);
    put32(f, 2, uint32_t(f.size()));
    write("/usr/etc/icon/pic.bmp", f);
    struct {
        int max_len;
        int want_len;
    } cases[] = {{768, 768}, {BMP_MAX_DATA, BMP_MAX_DATA}, {0, BMP_MAX_DATA}, {1 << 30, BMP_MAX_DATA}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max_len);
        bmp_info info = {};
        ASSERT_EQ(getBMPdata(&info, "/usr/etc/icon/pic.bmp", c.max_len), 0);
        EXPECT_EQ(info.data_len, c.want_len);
        ASSERT_NE(info.data, nullptr);
        EXPECT_EQ(info.data[767], f[54 + 767]);
        free(info.data);
    }
    bmp_info info = {};
    ASSERT_EQ(getBMPdata(&info, "/usr/etc/icon/pic.bmp"), 0);
    EXPECT_EQ(info.data_len, BMP_MAX_DATA);
    free(info.data);
}

TEST(Bmp, ImageInfoIsLittleEndianAndFailsPastTheEnd) {
    simtest::temp_dir tmp;
    std::string path = tmp.path + "/f";
    const unsigned char data[] = {0x01, 0x02, 0x03, 0x04, 0xfe, 0xff, 0xff, 0x7f};
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(data, 1, sizeof data, f);
    fclose(f);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(getImageInfo(fd, 0, 4), 0x04030201);
    EXPECT_EQ(getImageInfo(fd, 4, 4), 0x7ffffffe);
    EXPECT_EQ(getImageInfo(fd, 1, 2), 0x0302);
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getImageInfo(fd, 6, 4), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[1] getImageInfo (bmp:18): SYS ERROR: ", 0), 0u) << err;
    close(fd);
}

TEST(Bm2sync, BlueGreenRedBecomeRgbWords) {
    window *w = create_window(0, 0, 2, 2, 0, 0, nullptr, "w", 0, 0);
    unsigned char image[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
    w->image = image;
    bm2sync(w);
    const int32_t want[4] = {0x332211, 0x665544, 0x998877, 0xccbbaa};
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(w->pixels[k], want[k]);
    destroy_window(w);
}

}  // namespace

namespace {

// The service itself: its first frame is the start-up picture of the tree.
TEST(ServiceStartUpProcess, ShowsTheStartupPicture) {
    simtest::handset h;
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.wait_frames(1));
    std::string bmp = simtest::read_file(h.path("/usr/etc/icon/startup.bmp"));
    ASSERT_EQ(bmp.size(), 54u + 61440u);
    std::vector<unsigned char> want(61440);
    for (size_t k = 0; k < 160 * 128; k++)
        for (int ch = 0; ch < 3; ch++)  // stored blue, green, red; shown red, green, blue
            want[3 * k + size_t(ch)] = (unsigned char)((unsigned char)bmp[54 + 3 * k + size_t(2 - ch)] >> 2);
    EXPECT_EQ(h.frame(), want);
    EXPECT_EQ(h.glcd_log().rfind("ioctl 161 0 127 0 159\nioctl 8 0\nioctl 161 0 159 0 127\n", 0), 0u)
        << h.glcd_log();
}

}  // namespace
