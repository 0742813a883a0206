// Display markup and menu rendering (not built yet: entry points only).
#include "window/window_text.h"

text_line line_disp[LINE_TABLE_SIZE];
text_line line_notify[LINE_TABLE_SIZE];
text_line menu_line[LINE_TABLE_SIZE];
int notify_height;

void show_string(const char *, const char *, int) {}
void draw_notify_window() {}
void draw_disp_window(int) {}
void draw_lines(text_line *, window *) {}
void draw_lines_in_window(text_line *, window *) {}
void show_menu(const char *, const char *) {}
void draw_menu_window() {}
