// Display markup, screen composition and menu rendering.
#pragma once

#include <cstdint>
#include <string_view>

#include "window/window.h"

constexpr int LINE_TABLE_SIZE = 8;
constexpr int LINE_TEXT_SIZE = 64;
constexpr int MAX_LINE_CHARS = LINE_TEXT_SIZE - 1;  // a line's characters, without the zero byte

struct text_line {
    int32_t len;
    int32_t left_align;
    int32_t style;  // 1 reverse video, 2 flagged, 0 plain
    const font_def *font;
    char text[LINE_TEXT_SIZE];
};

extern text_line line_disp[LINE_TABLE_SIZE];
extern text_line line_notify[LINE_TABLE_SIZE];
extern text_line menu_line[LINE_TABLE_SIZE];
extern int notify_height;
// Tests: the line tables clear (part of window_reset_for_test).
void window_text_reset_for_test();

// Parses display markup into line_disp and line_notify (each cleared when
// its section starts); returns the entry line, -1 when the text has no "<i"
// element.
int parse_markup(std::string_view s);
// Lines in use: those before the first of length 0.
int table_lines(const text_line *table);
void draw_notify_window();
void draw_lines(text_line *table, window *w);
void draw_lines_in_window(text_line *table, window *w);
// Draws table into a window of root made for the call: the screen's width,
// rows y to y + height - 1, the colours bg and fg. *named (disp_window or
// notify_window) names the window while its lines are drawn.
void draw_lines_in_new_window(text_line *table, window **named, const char *name, int y, int height,
                              int32_t bg, int32_t fg);

void show_menu(const char *text, const char *entry);
void draw_menu_window();
