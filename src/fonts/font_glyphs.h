// Glyph bytes of the three fonts, generated at build time (gen_fonts.py).
#pragma once

extern const unsigned char font_glyphs_6x11[256 * 11];
extern const unsigned char font_glyphs_8x16[256 * 16];
extern const unsigned char font_glyphs_12x22[256 * 44];
