// Display markup: the line tables, the markup parser, the notification strip
// and the line layout shared with the display area, the title bar and the
// menu drawing.
#include "window/window_text.h"

#include <cstring>
#include <string_view>

text_line line_disp[LINE_TABLE_SIZE];
text_line line_notify[LINE_TABLE_SIZE];
text_line menu_line[LINE_TABLE_SIZE];
int notify_height;

void window_text_reset_for_test() {
    memset(line_disp, 0, sizeof line_disp);
    memset(line_notify, 0, sizeof line_notify);
    memset(menu_line, 0, sizeof menu_line);
    notify_height = 0;
}

namespace {

// Largest glyph cell a stack window can hold (the 12 x 22 font needs 264).
constexpr int MAX_GLYPH_PIXELS = 32 * 32;

// Characters of a line that lie inside its text buffer.
int drawable_len(const text_line &line) {
    if (line.len < 0)
        return 0;
    return line.len > MAX_LINE_CHARS ? MAX_LINE_CHARS : line.len;
}

// One glyph cell, as a glyph window of the font's size at (x, y) with the given
// colours (already inherited) would show it. A cell that lies wholly on the
// screen and, when transparent, wholly over the window underneath is written
// straight into the frame buffer; any other cell goes through a glyph window
// on the stack, font2window and show_window, which clip at the edges.
void draw_glyph(unsigned char code, int x, int y, const font_def *font, int32_t bg, int32_t fg,
                window *parent, window *under) {
    const int fw = font->width, fh = font->height;
    const int bpr = font_row_bytes(fw);
    const int y_end = y + fh - 1;
    const bool transparent = bg == -1;
    bool inside = x >= 0 && x + fw <= SCREEN_WIDTH && y >= 0 && y_end < SCREEN_HEIGHT && bpr <= 4;
    if (inside && transparent)
        inside = under->pixels && x >= under->x && x + fw - 1 <= under->x_end && y >= under->y &&
                 y_end <= under->y_end;

    if (!inside) {
        if (fw <= 0 || fh <= 0 || fw * fh > MAX_GLYPH_PIXELS)
            return;
        int32_t pixels[MAX_GLYPH_PIXELS];
        window cell = {fw, fh, x, x + fw - 1, y, y_end, nullptr, pixels, parent, "font", bg, fg, 0};
        font2window(code, &cell, under, font);
        show_window(&cell);
        return;
    }

    const unsigned char *glyph = font->data + size_t(code) * size_t(fh * bpr);
    const int top_bit = bpr * 8 - 1;
    const size_t offset = (size_t(SCREEN_HEIGHT - 1 - y_end) * SCREEN_WIDTH + size_t(x)) * 3;
    unsigned char *row = shadow_fb + offset;
    unsigned char fg_px[3], bg_px[3];
    fb_put_pixel(fg_px, fg);
    fb_put_pixel(bg_px, bg);

    // Over the root picture the background pixels are copied from its
    // converted frame, at the same place.
    const unsigned char *pic_row = transparent && under == root ? root_picture_fb() : nullptr;
    if (pic_row)
        pic_row += offset;
    const int32_t *under_row = nullptr;
    const size_t under_width = transparent ? size_t(under->width) : 0;
    if (transparent && !pic_row)
        under_row = under->pixels + size_t(under->y_end - y_end) * under_width + size_t(x - under->x);

    for (int i = 0; i < fh; i++, glyph += bpr, row += SCREEN_WIDTH * 3) {
        uint32_t bits = 0;
        for (int b = 0; b < bpr; b++)
            bits = bits << 8 | glyph[b];
        bits <<= 31 - top_bit;  // the first column in the top bit
        unsigned char *p = row;
        if (pic_row) {
            memcpy(p, pic_row, size_t(fw) * 3);
            for (int j = 0; j < fw; j++, p += 3, bits <<= 1)
                if (bits & 0x80000000u)
                    memcpy(p, fg_px, 3);
            pic_row += SCREEN_WIDTH * 3;
        } else if (transparent) {
            for (int j = 0; j < fw; j++, p += 3, bits <<= 1)
                if (bits & 0x80000000u)
                    memcpy(p, fg_px, 3);
                else
                    fb_put_pixel(p, under_row[j]);
            under_row += under_width;
        } else {
            for (int j = 0; j < fw; j++, p += 3, bits <<= 1)
                memcpy(p, (bits & 0x80000000u) ? fg_px : bg_px, 3);
        }
    }
}

// The line layout of draw_lines; plain_only draws every line centred and plain.
void layout_lines(text_line *table, window *w, bool plain_only) {
    if (!w || !root)
        return;
    clear_window(w);
    int n = table_lines(table);
    if (n == 0)
        return;
    window *under = w->own_content ? w : root;

    int sum = 0;
    for (int i = 0; i < n; i++)
        sum += table[i].font ? table[i].font->height : small_font->height;
    int top = w->y_end - (w->height - sum) / 3;

    for (int i = 0; i < n; i++) {
        const text_line &line = table[i];
        const font_def *font = line.font ? line.font : small_font;
        const int bottom = top - font->height + 1;
        const int len = drawable_len(line);
        const int first =
            (!plain_only && line.left_align == 1) ? 0 : w->x + (w->width - len * font->width) / 2;
        const bool reverse = !plain_only && line.style == 1;
        // Glyph windows ask to inherit -1 colours, which gives the window's own.
        const int32_t bg = reverse ? 0 : w->bg;
        const int32_t fg = reverse ? 0xffffff : w->fg;
        for (int k = 0; k < len; k++)
            draw_glyph((unsigned char)line.text[k], first + k * font->width, bottom, font, bg, fg, w, under);
        top = bottom - 1;
    }
}

// Stores one parsed line in table entry *next (dropped once all 8 are used),
// cut to the MAX_LINE_CHARS characters an entry holds.
void store_line(text_line *table, int *next, std::string_view s) {
    if (!table || *next >= LINE_TABLE_SIZE)
        return;
    text_line &line = table[(*next)++];
    size_t n = s.size() > size_t(MAX_LINE_CHARS) ? size_t(MAX_LINE_CHARS) : s.size();
    memcpy(line.text, s.data(), n);
    line.text[n] = 0;
    line.len = int32_t(n);
}

}  // namespace

// Every element is bounded by the end of the text: one cut short yields what
// it holds so far.
int parse_markup(std::string_view s) {
    text_line *table = nullptr;  // lines before the first keyword go nowhere
    int next = 0;
    int entry_line = -1;
    size_t pos = 0;
    auto skip = [&](size_t n) { pos = n < s.size() - pos ? pos + n : s.size(); };

    while (pos < s.size()) {
        std::string_view rest = s.substr(pos);
        if (rest.starts_with("disp")) {
            table = line_disp;
            memset(line_disp, 0, sizeof(line_disp));
            next = 0;
            skip(5);
        } else if (rest.starts_with("notify")) {
            table = line_notify;
            memset(line_notify, 0, sizeof(line_notify));
            next = 0;
            skip(7);
        } else if (rest[0] == '\n') {
            skip(1);
        } else if (rest.starts_with("<i")) {
            if (rest.size() > 2)
                entry_line = (unsigned char)rest[2] - '0';
            skip(4);
        } else {
            // Two prefix characters, then the text up to the next "\n"; a last
            // line without its "\n" ends at the end of the text.
            std::string_view body = rest.substr(rest.size() < 2 ? rest.size() : 2);
            size_t nl = body.find('\n');
            std::string_view line_text = body.substr(0, nl);
            store_line(table, &next, line_text);
            skip((rest.size() - body.size()) + line_text.size() + 1);
        }
    }
    return entry_line;
}

void draw_notify_window() {
    int n = table_lines(line_notify);
    for (int i = 0; i < n; i++)
        line_notify[i].font = small_font;
    notify_height = n * (small_font->height + 2) + 2;

    draw_lines_in_new_window(line_notify, &notify_window, "notify", 0, notify_height, 0, 0xffffff);
}

int table_lines(const text_line *table) {
    int n = 0;
    while (n < LINE_TABLE_SIZE && table[n].len != 0)
        n++;
    return n;
}

void draw_lines(text_line *table, window *w) { layout_lines(table, w, false); }

void draw_lines_in_window(text_line *table, window *w) { layout_lines(table, w, true); }

void draw_lines_in_new_window(text_line *table, window **named, const char *name, int y, int height,
                              int32_t bg, int32_t fg) {
    window *w = create_window(0, y, SCREEN_WIDTH, height, bg, fg, root, name, 0, 0);
    if (!w)
        return;
    *named = w;
    draw_lines(table, w);
    *named = nullptr;
    destroy_window(w);
}
