// The generated glyph tables.
#include "fonts/fonts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Fonts, DescriptorsAndPointers) {
    struct {
        const font_def *font;
        const font_def *want;
        const char *name;
        int width, height;
    } cases[] = {
        {small_font, &font_vga_6x11, "ProFont6x11", 6, 11},
        {middle_font, &font_sun_8x16, "SUN8x16", 8, 16},
        {large_font, &font_sun_12x22, "SUN12x22", 12, 22},
    };
    for (const auto &t : cases) {
        EXPECT_EQ(t.font, t.want);
        EXPECT_STREQ(t.font->name, t.name);
        EXPECT_EQ(t.font->width, t.width);
        EXPECT_EQ(t.font->height, t.height);
    }
}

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
