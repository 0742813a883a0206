// Placeholder glyph tables until the generator lands: every glyph blank.
#include "fonts/fonts.h"

namespace {
const unsigned char blank_6x11[256 * 11] = {};
const unsigned char blank_8x16[256 * 16] = {};
const unsigned char blank_12x22[256 * 44] = {};
}  // namespace

const font_def font_vga_6x11 = {"ProFont6x11", 6, 11, blank_6x11};
const font_def font_sun_8x16 = {"SUN8x16", 8, 16, blank_8x16};
const font_def font_sun_12x22 = {"SUN12x22", 12, 22, blank_12x22};

const font_def *const small_font = &font_vga_6x11;
const font_def *const middle_font = &font_sun_8x16;
const font_def *const large_font = &font_sun_12x22;
