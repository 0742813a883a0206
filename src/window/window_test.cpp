// Windows, the frame buffer, the panel requests and glyph rendering.
#include "window/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "handset_fixture.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

constexpr unsigned char SENTINEL = 0xAA;  // never a device byte (those are 0..63)

// A colour unique to each pixel of a window, so misplaced pixels show.
int32_t pattern(int salt, int r, int c) { return int32_t((salt << 20) ^ (r << 10) ^ (c * 37)) & 0xffffff; }

// Row 0 is the window's top row. The salts used here, 1 to 5, land in bits 20 and up, above the
// row and column bits, so windows filled with different salts differ at every position, also after
// conversion to device bytes.
void fill_pattern(window *w, int salt) {
    for (int r = 0; r < w->height; r++)
        for (int c = 0; c < w->width; c++)
            w->pixels[r * w->width + c] = pattern(salt, r, c);
}

// Works the conversion out again instead of calling fb_put_pixel, so an error there cannot hide in
// the expected values. 0x3366cc gives 12, 25, 51, and -1 gives 63, 63, 63.
std::vector<unsigned char> device_bytes(int32_t colour) {
    uint32_t c = uint32_t(colour);
    return {(unsigned char)((c >> 18) & 63), (unsigned char)((c >> 10) & 63), (unsigned char)((c >> 2) & 63)};
}

// Screen y counts up from the bottom while the buffer starts with the top row, hence 127 - y: (10,
// 20) is at byte (107 * 160 + 10) * 3 = 51390. Nothing is clipped, so x must be 0 to 159 and y 0
// to 127.
std::vector<unsigned char> fb_pixel(int x, int y) {
    const unsigned char *p = shadow_fb + ((127 - y) * 160 + x) * 3;
    return {p[0], p[1], p[2]};
}

// The frame buffer as a reference model expects it: the window's pixel at
// every screen position the window covers, the sentinel elsewhere.
template <class Colour>
std::vector<unsigned char> expected_fb(int x, int y, int width, int height, Colour colour_at) {
    std::vector<unsigned char> fb(FB_SIZE, SENTINEL);
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            // Window row 0 is the highest on the screen: with y 30 and height 9, row 0 falls on 38
            // and row 8 on 30.
            int sx = x + c, sy = y + height - 1 - r;
            // Without this test a column past 159 would land in the next buffer row, and a row off
            // the screen would index outside the vector.
            if (sx < 0 || sx > 159 || sy < 0 || sy > 127)
                continue;
            // The callback gets window and screen coordinates, because a window's own pixels go by
            // the former and the root picture by the latter.
            std::vector<unsigned char> d = device_bytes(colour_at(r, c, sx, sy));
            memcpy(&fb[size_t(((127 - sy) * 160 + sx) * 3)], d.data(), 3);
        }
    return fb;
}

std::vector<unsigned char> current_fb() { return std::vector<unsigned char>(shadow_fb, shadow_fb + FB_SIZE); }

// A root window of patterned pixels over a frame buffer of sentinel bytes;
// the service's globals are reset around each test.
class WindowTest : public simtest::HandsetAt<simtest::handset_level::globals> {
  protected:
    // The base set-up runs first, then the sentinel and the root go in. The root covers the 160 x
    // 128 screen exactly, which root_picture_fb requires before it yields a picture.
    void SetUp() override {
        HandsetAt::SetUp();
        memset(shadow_fb, SENTINEL, FB_SIZE);
        root = create_window(0, 0, 160, 128, -1, -1, nullptr, "root", 0, 0);
        ASSERT_NE(root, nullptr);
        fill_pattern(root, 1);
    }
};

// Each colour inherits by itself, and only when it is -1, inherit is set and there is a parent;
// otherwise -1 stays as it is.
TEST_F(WindowTest, CreateWindowInheritsOnlyNegativeColours) {
    struct {
        int inherit, bg, fg;
        bool with_parent;
        int want_bg, want_fg;
    } cases[] = {
        {1, -1, -1, true, 0x123456, 0x0000ff},
        {1, 0, -1, true, 0, 0x0000ff},  // 0 is a colour, never
                                        // replaced
        {1, 0xff0000, 7, true, 0xff0000, 7},
        {0, -1, -1, true, -1, -1},
        {1, -1, -1, false, -1, -1},
    };
    window *parent = create_window(0, 0, 4, 4, 0x123456, 0x0000ff, nullptr, "p", 0, 0);
    for (const auto &t : cases) {
        window *w =
            create_window(3, 5, 4, 2, t.bg, t.fg, t.with_parent ? parent : nullptr, "w", t.inherit, 1);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->bg, t.want_bg);
        EXPECT_EQ(w->fg, t.want_fg);
        // The ends are inclusive: 3 + 4 - 1 = 6 across and 5 + 2 - 1 = 6 up.
        EXPECT_EQ(w->x_end, 6);
        EXPECT_EQ(w->y_end, 6);
        EXPECT_EQ(w->own_content, 1);
        // All 4 x 2 pixels start in the background left after inheritance, not in the one passed
        // in.
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(w->pixels[k], t.want_bg);
        destroy_window(w);
    }
    destroy_window(parent);
}

// The pixels of such a window start as -1, and show_window converts them like any colour, so each
// channel becomes 63. The two points checked are opposite corners of the 3 x 2 window.
TEST_F(WindowTest, FreshTransparentWindowShowsWhite) {
    window *w = create_window(10, 20, 3, 2, -1, -1, nullptr, "w", 0, 0);
    show_window(w);
    EXPECT_EQ(fb_pixel(10, 20), (std::vector<unsigned char>{63, 63, 63}));
    EXPECT_EQ(fb_pixel(12, 21), (std::vector<unsigned char>{63, 63, 63}));
    destroy_window(w);
}

// x and y are the lower left corner in screen coordinates and may be negative; a width or height
// of 0 is allowed.
struct geometry {
    const char *what;
    int x, y, width, height;
};

// Inside, at every edge and beyond it; the sanitizer run checks that nothing
// outside the buffers is touched.
const geometry clip_cases[] = {
    {"inside", 20, 30, 17, 9},
    {"right edge x 150 width 16", 150, 40, 16, 5},
    {"left of column 0", -7, 10, 20, 4},
    {"above row 127", 30, 120, 10, 15},
    {"below row 0", 30, -6, 10, 9},
    {"whole screen and more", -3, -2, 170, 140},
    {"height 0", 10, 10, 12, 0},
    {"width 0", 10, 10, 0, 12},
    {"entirely off to the right", 160, 10, 8, 8},
    {"entirely off to the left", -20, 10, 8, 8},
    {"entirely above", 10, 128, 8, 8},
    {"entirely below", 10, -30, 8, 8},
};

TEST_F(WindowTest, ShowWindowDrawsOnlyTheVisiblePart) {
    for (const geometry &g : clip_cases) {
        SCOPED_TRACE(g.what);
        // The cases share one buffer, so it is refilled each time; otherwise pixels left by the
        // previous case would count as stray writes.
        memset(shadow_fb, SENTINEL, FB_SIZE);
        window *w = create_window(g.x, g.y, g.width, g.height, 0, 0, nullptr, "w", 0, 0);
        ASSERT_NE(w, nullptr);
        fill_pattern(w, 2);
        show_window(w);
        // Comparing the whole buffer catches wrong pixels and writes outside the window alike.
        // With x -7 and width 20, window columns 7 to 19 appear at screen columns 0 to 12.
        EXPECT_EQ(current_fb(), expected_fb(g.x, g.y, g.width, g.height,
                                            [](int r, int c, int, int) { return pattern(2, r, c); }));
        destroy_window(w);
    }
}

TEST_F(WindowTest, RightEdgeSkipsTheColumnsPastTheScreen) {
    window *w = create_window(150, 40, 16, 1, 0, 0, nullptr, "w", 0, 0);
    fill_pattern(w, 3);
    show_window(w);
    // Column 9 is the last visible one, at 150 + 9 = 159.
    EXPECT_EQ(fb_pixel(159, 40), device_bytes(pattern(3, 0, 9)));
    // Column 10 must not wrap to the start of the next frame-buffer row.
    EXPECT_EQ(fb_pixel(0, 39), (std::vector<unsigned char>{SENTINEL, SENTINEL, SENTINEL}));
    destroy_window(w);
}

TEST_F(WindowTest, ClearWindowByKindOfWindow) {
    enum kind { own, transparent, coloured, black };
    for (const geometry &g : clip_cases) {
        for (kind k : {own, transparent, coloured, black}) {
            SCOPED_TRACE(std::string(g.what) + " kind " + std::to_string(k));
            memset(shadow_fb, SENTINEL, FB_SIZE);
            // The own-content kind also has background -1, so it shows that own_content takes
            // precedence over transparency. Black is 0, a real colour that must not be taken for
            // transparent.
            int bg = k == coloured ? 0x3366cc : k == black ? 0 : -1;
            window *w = create_window(g.x, g.y, g.width, g.height, bg, 0, nullptr, "w", 0, k == own);
            ASSERT_NE(w, nullptr);
            if (k == own)
                fill_pattern(w, 4);
            clear_window(w);
            EXPECT_EQ(current_fb(),
                      expected_fb(g.x, g.y, g.width, g.height, [&](int r, int c, int sx, int sy) {
                          if (k == own)
                              return pattern(4, r, c);
                          // The lookup goes by screen position, since the root's row 0 is at y
                          // 127; using r and c would expect the picture's top left corner in every
                          // window.
                          if (k == transparent)
                              return pattern(1, 127 - sy, sx);  // the root picture
                          return bg;
                      }));
            destroy_window(w);
        }
    }
}

TEST_F(WindowTest, ClearWindowWithoutRootPictureLeavesTheFrameBuffer) {
    destroy_window(root);
    // Cleared so that clear_window finds no root rather than a destroyed one.
    root = nullptr;
    window *w = create_window(5, 5, 10, 10, -1, 0, nullptr, "w", 0, 0);
    clear_window(w);
    EXPECT_EQ(current_fb(), std::vector<unsigned char>(FB_SIZE, SENTINEL));
    destroy_window(w);
}

// Device requests on a simulated panel.
class PanelTest : public simtest::HandsetAt<simtest::handset_level::tree> {
  protected:
    // sync_fb takes no descriptor and writes to the global oled_fd, so the simulated panel must be
    // opened into it.
    void SetUp() override {
        HandsetAt::SetUp();
        oled_fd = dev_open("/dev/glcd", O_RDWR);
        ASSERT_GE(oled_fd, 0);
    }
};

TEST_F(PanelTest, StartUpSettingsAndFrameWriteRequests) {
    EXPECT_EQ(set_oled_default(oled_fd), 0);
    EXPECT_EQ(glcd_log(), "ioctl 161 0 127 0 159\nioctl 8 0\n");
    // 7 and 64 share no factor, so the bytes run through all of 0 to 63 before repeating, and a
    // shifted frame would not match.
    for (int i = 0; i < FB_SIZE; i++)
        shadow_fb[i] = (unsigned char)(i * 7 % 64);
    // Two calls with an unchanged buffer must send two full frames. The log accumulates, so the
    // check below includes the start-up requests again.
    sync_fb();
    sync_fb();
    const std::string frame = "ioctl 161 0 159 0 127\nioctl 8 0\nioctl 12 1\nwrite 61440\n";
    EXPECT_EQ(glcd_log(), "ioctl 161 0 127 0 159\nioctl 8 0\n" + frame + frame);
    EXPECT_EQ(panel(), std::string(reinterpret_cast<const char *>(shadow_fb), FB_SIZE));
}

TEST_F(PanelTest, FailedRequestsAreReportedAndTheSequenceGoesOn) {
    int fd = oled_fd;
    oled_fd = -1;
    // Flushed before and after the capture, so that earlier output stays out and the messages of
    // sync_fb are all in.
    fflush(stderr);
    testing::internal::CaptureStderr();
    sync_fb();
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    oled_fd = fd;
    // What the system says of a request on a closed descriptor (an emulator
    // may answer requests it does not know before looking at the descriptor).
    int32_t word = 0;
    ioctl(-1, 8, &word);
    // Both texts are copied into strings at once, because strerror may reuse its buffer and later
    // calls may change errno.
    std::string req = strerror(errno), why = strerror(EBADF);
    // The write is still attempted after the requests fail. Two ioctl messages are expected,
    // although a frame's log has three ioctl requests.
    EXPECT_EQ(err, "ioctl " + req + "\nioctl " + req + "\nwrite oled failed: " + why + "\n");
}

// Glyph rendering.
bool glyph_bit(const font_def *f, int code, int i, int j) {
    // Glyphs are stored by code, each row padded to whole bytes with the leftmost column in the
    // highest bit. With two bytes a row, column 9 is bit 6 of the second byte.
    int b = font_row_bytes(f->width);
    return (f->data[(code * f->height + i) * b + j / 8] >> (7 - j % 8)) & 1;
}

TEST_F(WindowTest, SmallCapitalAIsBlackOnWhite) {
    window *cell = create_window(40, 50, 6, 11, 0xffffff, 0, nullptr, "font", 0, 0);
    font2window('A', cell, root, small_font);
    // Written out by hand, so this test does not rely on the font data it checks. 0x7c sets
    // columns 1 to 5, the crossbar.
    const int rows[11] = {0x00, 0x38, 0x44, 0x44, 0x7c, 0x44, 0x44, 0x44, 0x00, 0x00, 0x00};
    for (int i = 0; i < 11; i++)
        for (int j = 0; j < 6; j++)
            EXPECT_EQ(cell->pixels[i * 6 + j], (rows[i] >> (7 - j)) & 1 ? 0 : 0xffffff) << i << "," << j;
    show_window(cell);
    // The cell's top is 50 + 11 - 1 = 60, so glyph row 0 is at y 60 and row 1 at y 59.
    EXPECT_EQ(fb_pixel(42, 60), (std::vector<unsigned char>{63, 63, 63}));  // blank top row
    EXPECT_EQ(fb_pixel(42, 59), (std::vector<unsigned char>{0, 0, 0}));     // 0x38: columns 2..4
    destroy_window(cell);
}

TEST_F(WindowTest, GlyphBitsFollowTheFontLayout) {
    const font_def *fonts[] = {small_font, middle_font, large_font};
    const unsigned char codes[] = {'A', 'g', 'W', 0xB0, 0xC9};
    for (const font_def *f : fonts)
        for (unsigned char code : codes) {
            SCOPED_TRACE(std::string(f->name) + " code " + std::to_string(code));
            window *cell =
                create_window(0, 0, f->width, f->height, 0x0000ff, 0xff0000, nullptr, "font", 0, 0);
            font2window(code, cell, root, f);
            int set = 0;
            for (int i = 0; i < f->height; i++)
                for (int j = 0; j < f->width; j++) {
                    bool bit = glyph_bit(f, code, i, j);
                    set += bit;
                    EXPECT_EQ(cell->pixels[i * f->width + j], bit ? 0xff0000 : 0x0000ff);
                }
            EXPECT_GT(set, 0);  // these glyphs are not blank
            destroy_window(cell);
        }
}

TEST_F(WindowTest, TransparentGlyphTakesTheWindowUnderneath) {
    struct {
        const char *what;
        int x, y;
        bool under_title;
    } cases[] = {
        {"inside root", 30, 40, false},
        {"left of column 0", -5, 40, false},
        {"right of column 159", 155, 40, false},
        {"above row 127", 30, 120, false},
        {"below row 0", 30, -10, false},
        {"in the title bar", 24, 112, true},
        {"partly below the title bar", 24, 100, true},
    };
    window *title = create_window(0, 110, 160, 18, -1, 0, nullptr, "title", 0, 1);
    fill_pattern(title, 5);
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        const font_def *f = large_font;
        window *under = t.under_title ? title : root;
        int salt = t.under_title ? 5 : 1;
        // The cell asks to inherit, but the window underneath has background -1 too, so the cell
        // stays transparent.
        window *cell = create_window(t.x, t.y, f->width, f->height, -1, 0x00ff00, under, "font", 1, 0);
        font2window('M', cell, under, f);
        for (int i = 0; i < f->height; i++)
            for (int j = 0; j < f->width; j++) {
                // Finds the pixel underneath at the same screen place. For a cell 22 rows high at
                // y 100 the top is 121, so glyph row 0 meets title row 127 - 121 = 6, and from
                // glyph row 12 on there is no title left.
                int ur = under->y_end - cell->y_end + i, uc = t.x + j - under->x;
                bool inside = ur >= 0 && ur < under->height && uc >= 0 && uc < under->width;
                // A set bit takes the foreground; a clear bit takes the pixel underneath, or -1
                // where that window does not reach.
                int32_t want = glyph_bit(f, 'M', i, j) ? 0x00ff00 : inside ? pattern(salt, ur, uc) : -1;
                EXPECT_EQ(cell->pixels[i * f->width + j], want) << i << "," << j;
            }
        destroy_window(cell);
    }
    destroy_window(title);
}

// A stray set bit would show as white, and black wrongly treated as transparent would show the
// root pattern, which is nowhere 0.
TEST_F(WindowTest, BlankCodesDrawPureBackground) {
    for (unsigned char code : {0, 32}) {
        window *cell = create_window(8, 8, 8, 16, 0, 0xffffff, nullptr, "font", 0, 0);
        font2window(code, cell, root, middle_font);
        for (int k = 0; k < 8 * 16; k++)
            EXPECT_EQ(cell->pixels[k], 0);
        destroy_window(cell);
    }
}

}  // namespace
