// Test support for screen composition: a simulated handset set up in-process
// and a plain pixel-by-pixel model of what a screen should look like, written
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
    int b = (font->width + 7) / 8;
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

inline std::string cfg_text;
inline long cfg_reader(char *buf, size_t size) {
    size_t n = cfg_text.size() < size ? cfg_text.size() : size;
    cfg_text.copy(buf, n);
    return long(n);
}

// A fresh simulated handset with the fixed windows and the start-up picture.
struct screen_test : testing::Test {
    simtest::temp_dir tmp;
    void SetUp() override {
        app_reset();
        unsetenv("SIP_LOCAL_PHONE_NUM");
        cfg_text.clear();
        app_set_syscfg_reader(cfg_reader);
        std::string err;
        ASSERT_EQ(sim_init_tree(tmp.path, true, &err), 0) << err;
        dev_set_root(tmp.path.c_str());
        notify_height = 0;
        show_vol_state = -1;
        nv_windows_init();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(title_window, nullptr);
    }
    void TearDown() override {
        for (window **w : {&root, &title_window, &mute_window, &vol_window, &pending_window}) {
            if (*w)
                destroy_window(*w);
            *w = nullptr;
        }
        if (oled_fd >= 0)
            dev_close(oled_fd);
        oled_fd = -1;
        dev_set_root("");
        app_set_syscfg_reader(nullptr);
    }
    void set_extension(const std::string &number) { cfg_text = "SIP_LOCAL_PHONE_NUM=\"" + number + "\"\n"; }
    std::string path(const char *rel) const { return tmp.path + rel; }
    picture title_picture() const {
        return bmp_picture(path("/usr/etc/icon/title.bmp"), 0, SCREEN_HEIGHT - 1, SCREEN_WIDTH);
    }
    void fill_title(frame &f) const {
        picture p = title_picture();
        for (int y = 110; y < SCREEN_HEIGHT; y++)
            for (int x = 0; x < SCREEN_WIDTH; x++)
                put(f, x, y, p.at(x, y));
    }
    std::string glcd_log() const { return simtest::read_file(path("/dev/glcd.log")); }
};

}  // namespace screen_model
