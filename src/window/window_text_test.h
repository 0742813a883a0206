// Test support for screen composition: the display set up in-process on the
// handset fixture, and a plain pixel-by-pixel model of what a screen should look like, written
// from the font bitmaps and the pictures, independent of the drawing code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "sim_harness.h"
#include "window/window.h"
#include "window/window_text.h"

namespace screen_model {

using frame = std::vector<unsigned char>;

inline frame current() { return frame(shadow_fb, shadow_fb + FB_SIZE); }

// Screen coordinates: x from the left, y upward from the bottom row.
inline void put(frame &f, int x, int y, int32_t c) {
    if (x < 0 || x >= SCREEN_WIDTH || y < 0 || y >= SCREEN_HEIGHT)
        return;
    size_t at = (size_t(SCREEN_HEIGHT - 1 - y) * SCREEN_WIDTH + size_t(x)) * 3;
    uint32_t u = uint32_t(c);
    f[at] = (unsigned char)((u >> 18) & 0x3f);
    f[at + 1] = (unsigned char)((u >> 10) & 0x3f);
    f[at + 2] = (unsigned char)((u >> 2) & 0x3f);
}

inline int32_t root_at(int x, int y) { return root->pixels[(SCREEN_HEIGHT - 1 - y) * SCREEN_WIDTH + x]; }

// Rows y0..y1 (inclusive), all columns, from the root picture or one colour.
inline void fill_root(frame &f, int y0, int y1) {
    for (int y = y0; y <= y1; y++)
        for (int x = 0; x < SCREEN_WIDTH; x++)
            put(f, x, y, root_at(x, y));
}
inline void fill(frame &f, int y0, int y1, int32_t c) {
    for (int y = y0; y <= y1; y++)
        for (int x = 0; x < SCREEN_WIDTH; x++)
            put(f, x, y, c);
}

inline bool glyph_bit(const font_def *font, unsigned char code, int i, int j) {
    int b = font_row_bytes(font->width);
    unsigned char byte = font->data[size_t(code) * size_t(font->height * b) + size_t(i * b + j / 8)];
    return (byte >> (7 - j % 8)) & 1;
}

// A picture as the window loader stores it: first stored row on top.
struct picture {
    int width = 0;
    std::vector<int32_t> px;
    int y_top = 0;  // screen row of the picture's first row
    int x = 0;
    int32_t at(int sx, int sy) const { return px[size_t((y_top - sy) * width + (sx - x))]; }
};
inline picture bmp_picture(const std::string &path, int x, int y_top, int width) {
    std::string f = simtest::read_file(path);
    picture p;
    p.width = width;
    p.x = x;
    p.y_top = y_top;
    for (size_t k = 54; k + 2 < f.size(); k += 3)
        p.px.push_back(
            int32_t((unsigned char)f[k] | (unsigned char)f[k + 1] << 8 | (unsigned char)f[k + 2] << 16));
    return p;
}

// Glyph cells of text from column first, cells' top row top. bg -1 takes the
// pixel behind from under(x, y).
template <class Under>
void text(frame &f, const font_def *font, const std::string &s, int first, int top, int32_t fg, int32_t bg,
          Under under) {
    for (size_t k = 0; k < s.size(); k++) {
        int x0 = first + int(k) * font->width;
        for (int i = 0; i < font->height; i++)
            for (int j = 0; j < font->width; j++) {
                int x = x0 + j, y = top - i;
                if (glyph_bit(font, (unsigned char)s[k], i, j))
                    put(f, x, y, fg);
                else if (bg == -1)
                    put(f, x, y, under(x, y));
                else
                    put(f, x, y, bg);
            }
    }
}
inline void text_over_root(frame &f, const font_def *font, const std::string &s, int first, int top) {
    text(f, font, s, first, top, 0, -1, root_at);
}

// The first differing pixel, as screen coordinates, or success.
inline testing::AssertionResult same_frame(const frame &want) {
    for (int row = 0; row < SCREEN_HEIGHT; row++)
        for (int x = 0; x < SCREEN_WIDTH; x++) {
            size_t at = (size_t(row) * SCREEN_WIDTH + size_t(x)) * 3;
            for (int c = 0; c < 3; c++)
                if (shadow_fb[at + size_t(c)] != want[at + size_t(c)])
                    return testing::AssertionFailure()
                           << "pixel x " << x << " y " << SCREEN_HEIGHT - 1 - row << " channel " << c
                           << ": drawn " << int(shadow_fb[at + size_t(c)]) << ", expected "
                           << int(want[at + size_t(c)]);
        }
    return testing::AssertionSuccess();
}

// The display set up on a fresh simulated handset (the fixed windows, the
// start-up picture), with an empty configuration store.
struct ScreenTest : simtest::HandsetTest {
    ScreenTest() : HandsetTest(simtest::handset_level::display) {}
    void SetUp() override {
        HandsetTest::SetUp();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(title_window, nullptr);
    }
    void set_extension(const std::string &number) { set_config("SIP_LOCAL_PHONE_NUM=\"" + number + "\"\n"); }
    picture title_picture() const {
        return bmp_picture(path("/usr/etc/icon/title.bmp"), 0, SCREEN_HEIGHT - 1, SCREEN_WIDTH);
    }
    void fill_title(frame &f) const {
        picture p = title_picture();
        for (int y = 110; y < SCREEN_HEIGHT; y++)
            for (int x = 0; x < SCREEN_WIDTH; x++)
                put(f, x, y, p.at(x, y));
    }
};

}  // namespace screen_model
