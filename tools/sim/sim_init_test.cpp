// uisvr-sim init: the sample pictures of a fresh tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim.h"
#include "sim_harness.h"

namespace {

// A picture as sim_make_bmp writes it: 24-bit, first stored row on top.
struct picture {
    int w = 0, h = 0;
    std::vector<unsigned int> rgb;  // 0xRRGGBB
    unsigned int at(int x, int y) const { return rgb[size_t(y * w + x)]; }
};

picture load(const std::string &path) {
    std::string f = simtest::read_file(path);
    picture p;
    if (f.size() < 54)
        return p;
    auto u32 = [&](size_t at) {
        return unsigned((unsigned char)f[at]) | unsigned((unsigned char)f[at + 1]) << 8 |
               unsigned((unsigned char)f[at + 2]) << 16 | unsigned((unsigned char)f[at + 3]) << 24;
    };
    p.w = int(u32(18));
    p.h = int(u32(22));
    size_t off = u32(10);
    for (size_t k = 0; k < size_t(p.w * p.h) && off + 3 * k + 2 < f.size(); k++) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(f.data() + off + 3 * k);
        p.rgb.push_back(unsigned(b[2]) << 16 | unsigned(b[1]) << 8 | b[0]);
    }
    return p;
}

double luminance(unsigned int c) {
    return 0.2126 * ((c >> 16) & 0xff) + 0.7152 * ((c >> 8) & 0xff) + 0.0722 * (c & 0xff);
}

struct SamplePictures : testing::Test {
    simtest::temp_dir tmp;
    std::string icons;
    void SetUp() override {
        std::string err;
        ASSERT_EQ(sim_init_tree(tmp.path + "/h", false, &err), 0) << err;
        icons = tmp.path + "/h/usr/etc/icon/";
    }
};

// Below the 18-row title bar the background pictures (the start-up picture
// stays behind every screen until the wallpaper is loaded) are light and
// plain: each row one colour, so nothing is drawn behind the text.
TEST_F(SamplePictures, BackgroundsBehindTheTextArePlainAndLight) {
    for (const char *name : {"startup.bmp", "wallpaper.bmp"}) {
        SCOPED_TRACE(name);
        picture p = load(icons + name);
        ASSERT_EQ(p.w, 160);
        ASSERT_EQ(p.h, 128);
        ASSERT_EQ(p.rgb.size(), size_t(160 * 128));
        for (int y = 18; y < 128; y++)
            for (int x = 0; x < 160; x++) {
                ASSERT_EQ(p.at(x, y), p.at(0, y)) << x << "," << y;
                ASSERT_GE(luminance(p.at(x, y)), 190.0) << x << "," << y;
            }
    }
}

// The status icons sit in the title bar's top 16 rows at its right end; their
// background is the title bar's own colour there.
TEST_F(SamplePictures, IconBackgroundMatchesTheTitleBar) {
    picture title = load(icons + "title.bmp");
    ASSERT_EQ(title.w, 160);
    ASSERT_EQ(title.h, 18);
    ASSERT_EQ(title.rgb.size(), size_t(160 * 18));
    for (const char *name : {"mute.bmp", "call.bmp"}) {
        SCOPED_TRACE(name);
        picture icon = load(icons + name);
        ASSERT_EQ(icon.rgb.size(), size_t(16 * 16));
        unsigned int background = icon.at(0, 15);  // the corner the drawings leave free
        for (int y = 0; y < 16; y++)
            for (int x = 128; x < 160; x++)
                ASSERT_EQ(title.at(x, y), background) << x << "," << y;
    }
}

}  // namespace
