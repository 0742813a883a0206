// The generated glyph tables.
#include "fonts/fonts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Fonts, SmallCapitalAAtOffset715) {
    const unsigned char rows[11] = {0x00, 0x38, 0x44, 0x44, 0x7c, 0x44, 0x44, 0x44, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(small_font->data + 715, rows, sizeof rows));
    EXPECT_EQ(small_font->data + 65 * 11, small_font->data + 715);
}

// Glyphs 0 and 32 are blank in all three fonts; the glyphs around them are not,
// which a table shifted by a header or a missing glyph would break.
TEST(Fonts, BlankAndInkedGlyphsSitWhereTheyBelong) {
    for (const font_def *f : {small_font, middle_font, large_font}) {
        SCOPED_TRACE(f->name);
        size_t glyph = size_t(f->height) * size_t((f->width + 7) / 8);
        auto inked = [&](int code) {
            for (size_t k = 0; k < glyph; k++)
                if (f->data[size_t(code) * glyph + k])
                    return true;
            return false;
        };
        EXPECT_FALSE(inked(0));
        EXPECT_FALSE(inked(32));
        for (int code : {33, 48, 65, 90, 97, 122, 126, 176})
            EXPECT_TRUE(inked(code)) << code;
    }
}

}  // namespace
