// The three built-in fonts; their glyph tables are generated at build time.
#include "fonts/fonts.h"

#include "fonts/font_glyphs.h"

const font_def font_vga_6x11 = {"ProFont6x11", 6, 11, font_glyphs_6x11};
const font_def font_sun_8x16 = {"SUN8x16", 8, 16, font_glyphs_8x16};
const font_def font_sun_12x22 = {"SUN12x22", 12, 22, font_glyphs_12x22};

const font_def *const small_font = &font_vga_6x11;
const font_def *const middle_font = &font_sun_8x16;
const font_def *const large_font = &font_sun_12x22;
