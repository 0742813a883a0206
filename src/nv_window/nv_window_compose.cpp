// Screen composition: a screen's markup drawn as the notification strip, the
// title bar and the display area.
#include <cstring>
#include <string_view>

#include "nv_window/nv_window.h"
#include "window/window_text.h"

// Both line tables are cleared first, so null or unrecognised text leaves them empty and draws
// nothing. Otherwise parse_markup fills them, and each part is drawn only if its entry 0 has a
// length.
void show_string(const char *text, const char *entry, int full_screen) {
    memset(line_disp, 0, sizeof(line_disp));
    memset(line_notify, 0, sizeof(line_notify));
    if (!text)
        return;
    std::string_view s(text);
    if (!s.starts_with("disp") && !s.starts_with("notify") && !s.starts_with("<i"))
        return;

    int entry_line = parse_markup(s);

    if (line_notify[0].len != 0)
        draw_notify_window();
    // Markup with only a notification stops here, leaving the title bar and display window
    // untouched.
    if (line_disp[0].len == 0)
        return;

    // The entry text goes to display entry N, within the entry's MAX_LINE_CHARS.
    if (entry && entry_line > 0 && entry_line < LINE_TABLE_SIZE) {
        text_line &line = line_disp[entry_line];
        size_t have = strlen(line.text);
        size_t add = strlen(entry);
        // Typed text is cut to the room left: with three characters free, a five-character entry
        // adds its first three.
        if (add > size_t(MAX_LINE_CHARS) - have)
            add = size_t(MAX_LINE_CHARS) - have;
        memcpy(line.text + have, entry, add);
        line.text[have + add] = 0;
        // draw_disp_window picks the font from len, so typing can move the line to a smaller font.
        line.len = int32_t(have + add);
    }
    draw_disp_window(full_screen);
}

void draw_disp_window(int full_screen) {
    if (!full_screen)
        uisvr_load_title();

    const int large_max = SCREEN_WIDTH / large_font->width;
    const int middle_max = SCREEN_WIDTH / middle_font->width;
    int n = table_lines(line_disp);
    for (int i = 0; i < n; i++) {
        int len = line_disp[i].len;
        // The comparison is strict: a line of exactly large_max characters already gets
        // middle_font.
        line_disp[i].font = len < large_max ? large_font : len < middle_max ? middle_font : small_font;
    }

    int top = full_screen ? SCREEN_HEIGHT : SCREEN_HEIGHT - TITLE_HEIGHT;
    draw_lines_in_new_window(line_disp, &disp_window, "disp", notify_height, top - notify_height, -1, 0);
}
