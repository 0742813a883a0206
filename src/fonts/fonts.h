// The three built-in bitmap fonts, generated at build time from the kernel's
// console font sources.
#pragma once

#include <cstdint>

struct font_def {
    const char *name;
    int32_t width;
    int32_t height;
    const unsigned char *data;  // 256 glyphs, rows top first
};

// Bytes of one glyph row: a bit per pixel, the row padded to whole bytes.
// A glyph is height such rows, glyph c the c-th in data.
constexpr int font_row_bytes(int width) { return width / 8 + (width % 8 ? 1 : 0); }

extern const font_def font_vga_6x11;
extern const font_def font_sun_8x16;
extern const font_def font_sun_12x22;

extern const font_def *const small_font;
extern const font_def *const middle_font;
extern const font_def *const large_font;
