// Menu rendering: menu markup into menu_line, drawn in the small font over
// the background picture above the notification strip.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "window/window_text.h"

namespace {

// One menu line: its prefixes set the entry's alignment and style, the rest
// (cut to MAX_LINE_CHARS characters) is its text. A "<" that ends the line is no prefix
// and stays as a character.
void store_menu_line(text_line &line, std::string_view s) {
    line.font = small_font;
    while (s.size() >= 2 && s[0] == '<') {
        switch (s[1]) {
        case 'Z': line.left_align = 1; break;
        case 'R': line.style = 1; break;
        case 'F': line.style = 2; break;
        default: break;
        }
        s.remove_prefix(2);
    }
    size_t n = s.size() > size_t(MAX_LINE_CHARS) ? size_t(MAX_LINE_CHARS) : s.size();
    memcpy(line.text, s.data(), n);
    line.text[n] = 0;
    line.len = int32_t(n);
}

}  // namespace

void show_menu(const char *text, const char *entry) {
    memset(menu_line, 0, sizeof(menu_line));
    if (!text)
        text = "";

    // The working copy: the entry text, when there is one, becomes the last line.
    bool with_entry = entry && *entry;
    size_t size = strlen(text) + 1 + (with_entry ? strlen(entry) + 1 : 0);
    char *copy = static_cast<char *>(malloc(size));
    if (!copy)
        return;
    if (with_entry)
        snprintf(copy, size, "%s\n%s", text, entry);
    else
        memcpy(copy, text, size);

    // Every line, an empty one too, takes the next entry; lines past the
    // eighth are dropped.
    std::string_view s(copy);
    for (int i = 0; i < LINE_TABLE_SIZE; i++) {
        size_t nl = s.find('\n');
        store_menu_line(menu_line[i], s.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        s.remove_prefix(nl + 1);
    }

    draw_menu_window();
    free(copy);
    fprintf(stderr, "%s:%s:%d: sync fb\n", "window", "show_menu", 1015);
    sync_fb();
}

void draw_menu_window() {
    for (int i = 0; i < LINE_TABLE_SIZE && menu_line[i].len != 0; i++)
        menu_line[i].font = small_font;
    draw_lines_in_new_window(menu_line, &disp_window, "disp", notify_height, SCREEN_HEIGHT - notify_height,
                             -1, 0);
}
