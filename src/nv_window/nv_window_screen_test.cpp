// The title bar and the screen refresh of the active connection.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "uisvr/uisvr.h"
#include "window/window_text_test.h"

namespace {

using namespace screen_model;

// The screen of the active client, on the service started in this process.
struct Refresh : simtest::HandsetTest {
    uiconn_record *conn = nullptr;
    void SetUp() override {
        HandsetTest::SetUp();
        conn = connect();
    }
    void text_screen(const char *markup) { screen(conn, MODE_TEXT, markup); }
    // oled_refresh with standard error captured.
    std::string refresh() {
        fflush(stderr);
        testing::internal::CaptureStderr();
        oled_refresh(server);
        fflush(stderr);
        return testing::internal::GetCapturedStderr();
    }
    void red_title_picture() {
        std::vector<unsigned char> bmp = sim_make_bmp(160, 18, std::vector<unsigned int>(160 * 18, 0xff0000));
        write_file("/usr/etc/icon/title.bmp", std::string(bmp.begin(), bmp.end()));
    }
    bool panel_shows_frame() const {
        return panel() == std::string(reinterpret_cast<char *>(shadow_fb), FB_SIZE);
    }
    // The picture of the tree's title bar over rows 110..127 of f.
    void fill_title(frame &f) const {
        picture p = bmp_picture(path("/usr/etc/icon/title.bmp"), 0, SCREEN_HEIGHT - 1, SCREEN_WIDTH);
        for (int y = 110; y < SCREEN_HEIGHT; y++)
            for (int x = 0; x < SCREEN_WIDTH; x++)
                put(f, x, y, p.at(x, y));
    }
};

using Title = ScreenTest;

TEST_F(Title, ExtensionNumberOverPicture) {
    set_extension("1234");
    frame want = current();
    uisvr_load_title();
    // 14 characters of 8 x 16, centred: first column 24, rows 112..127, black
    // over the title picture.
    fill_title(want);
    picture title = title_picture();
    text(want, middle_font, "Extension 1234", 24, 127, 0, -1, [&](int x, int y) { return title.at(x, y); });
    EXPECT_TRUE(same_frame(want));
}

TEST_F(Title, NoNumberLeavesPicture) {
    for (const char *cfg : {"", "SIP_LOCAL_PHONE_NUM=\"\"\n", "OTHER=\"5\"\n"}) {
        SCOPED_TRACE(cfg);
        set_config(cfg);
        show_string("disp\n<MX\n", nullptr, 1);  // covers the title bar with the root picture
        frame want = current();
        uisvr_load_title();
        fill_title(want);
        EXPECT_TRUE(same_frame(want));
    }
}

TEST_F(Title, OverlongNumberClipped) {
    set_extension(std::string(80, '9'));
    frame want = current();
    uisvr_load_title();
    frame got = current();
    // Only the title rows change.
    size_t title_bytes = size_t(SCREEN_HEIGHT - 110) * SCREEN_WIDTH * 3;
    EXPECT_TRUE(std::equal(got.begin() + long(title_bytes), got.end(), want.begin() + long(title_bytes)));
}

// Each redraw shows the picture file and the number as they are at that
// moment, also when the bar was drawn over in between and when neither has
// changed since the last redraw. Without a readable picture the title
// window keeps its last picture: the text is drawn over that, and without
// a text the bar is left as it was.
TEST_F(Title, EachRedrawFollowsThePictureFileAndTheNumber) {
    auto write_title = [&](unsigned salt) {
        std::vector<unsigned int> rgb(160 * 18);
        for (size_t k = 0; k < rgb.size(); k++)
            rgb[k] = unsigned(k * 7919u + salt * 104729u) & 0xffffffu;
        std::vector<unsigned char> bmp = sim_make_bmp(160, 18, rgb);
        write_file("/usr/etc/icon/title.bmp", std::string(bmp.begin(), bmp.end()));
    };
    struct {
        const char *what;
        int picture;  // salt of a new picture file, 0: unchanged, -1: removed
        const char *number;
    } steps[] = {
        {"first", 1, "1234"},
        {"nothing changed", 0, "1234"},
        {"new picture of the same size", 2, "1234"},
        {"new number", 0, "56"},
        {"no number", 0, ""},
        {"picture removed", -1, "7"},
        {"picture back", 2, "7"},
        {"again", 0, "7"},
    };
    picture shown = title_picture();
    for (const auto &st : steps) {
        SCOPED_TRACE(st.what);
        if (st.picture > 0)
            write_title(unsigned(st.picture));
        else if (st.picture < 0)
            unlink(path("/usr/etc/icon/title.bmp").c_str());
        set_extension(st.number);
        show_string("disp\n<MX\n", nullptr, 1);  // covers the bar with the root picture
        frame want = current();
        uisvr_load_title();
        if (st.picture >= 0)
            shown = title_picture();
        std::string t = *st.number ? std::string("Extension ") + st.number : "";
        if (st.picture >= 0 || !t.empty())  // drawing the text clears the bar to its window's pixels first
            for (int y = 110; y < SCREEN_HEIGHT; y++)
                for (int x = 0; x < SCREEN_WIDTH; x++)
                    put(want, x, y, shown.at(x, y));
        text(want, middle_font, t, (SCREEN_WIDTH - 8 * int(t.size())) / 2, 127, 0, -1,
             [&](int x, int y) { return shown.at(x, y); });
        EXPECT_TRUE(same_frame(want));
    }
}

TEST_F(Refresh, TextScreenWrittenOnce) {
    text_screen("disp\n<MHi\n");
    frame want = current();
    int frames = frame_writes();
    EXPECT_EQ(refresh(), "nv_window:oled_refresh:54: sync fb\n");
    EXPECT_EQ(frame_writes(), frames + 1);
    EXPECT_TRUE(panel_shows_frame());
    fill_title(want);
    fill_root(want, 0, 109);
    text_over_root(want, large_font, "Hi", 68, 80);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(Refresh, EntryViewAndUpdateScreen) {
    entry(conn, MODE_MASKED_ENTRY, "disp\n<MPIN\n<i1\n");
    fflush(stdout);
    testing::internal::CaptureStdout();
    press("123");
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(view(conn), "XXX");
    fflush(stderr);
    testing::internal::CaptureStderr();
    uisvr_update_screen(server);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "nv_window:oled_refresh:54: sync fb\n");
    EXPECT_STREQ(line_disp[1].text, "XXX");
    EXPECT_TRUE(panel_shows_frame());
}

TEST_F(Refresh, FullScreenModes) {
    red_title_picture();
    const struct {
        int mode;
        bool title;
    } rows[] = {
        {MODE_TEXT, true},
        {MODE_ENTRY, true},
        {MODE_MASKED_ENTRY, true},
        {MODE_FULL_ENTRY, false},
        {MODE_FULL_MASKED_ENTRY, false},
        {MODE_FULL_TEXT, false},
    };
    text_screen("disp\n<MX\n");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        conn->mode = r.mode;
        refresh();
        frame want = current();
        if (r.title)
            fill(want, 110, 127, 0xff0000);
        else
            fill_root(want, 110, 127);
        // Column 0 of the top rows: no glyph reaches there.
        for (int y = 110; y < SCREEN_HEIGHT; y++) {
            size_t at = size_t(SCREEN_HEIGHT - 1 - y) * SCREEN_WIDTH * 3;
            EXPECT_EQ(shadow_fb[at], want[at]) << "row " << y;
        }
    }
}

TEST_F(Refresh, VolumeOverNewScreen) {
    text_screen("disp\n<MX\n");
    show_vol_state = 2;
    EXPECT_EQ(refresh(), "oled_refresh(): show vol icon\nnv_window:oled_refresh:54: sync fb\n");
    // The frame of the indicator at (44, 48), a red bar at column 46, a green one at 74.
    const struct {
        int x, y;
        unsigned char r, g, b;
    } px[] = {{44, 48, 25, 16, 8}, {46, 50, 63, 0, 0}, {74, 50, 0, 63, 0}};
    for (const auto &p : px) {
        size_t at = (size_t(SCREEN_HEIGHT - 1 - p.y) * SCREEN_WIDTH + size_t(p.x)) * 3;
        EXPECT_EQ(shadow_fb[at], p.r) << p.x;
        EXPECT_EQ(shadow_fb[at + 1], p.g) << p.x;
        EXPECT_EQ(shadow_fb[at + 2], p.b) << p.x;
    }
    EXPECT_TRUE(panel_shows_frame());
}

TEST_F(Refresh, NothingToDrawStillWrites) {
    for (const char *text : {static_cast<const char *>(nullptr), "<ZMenu\n<RItem\n"}) {
        if (text)
            text_screen(text);
        else
            uiconn_set_screen(conn, nullptr, MODE_TEXT);
        frame want = current();
        int frames = frame_writes();
        EXPECT_EQ(refresh(), "nv_window:oled_refresh:54: sync fb\n");
        EXPECT_TRUE(same_frame(want));
        EXPECT_EQ(frame_writes(), frames + 1);
    }
}

}  // namespace
