// Character grid, paging and menu navigation.
#pragma once

struct uisvr_record;
struct uiconn_record;

void SCR_writebuf(const char *text, int start, char *grid);
void SCR_printscr(uisvr_record *server, const char *grid);
int line_count(const char *text);
int can_line_down(const char *text, int start);
int line_down(uiconn_record *conn);
int line_up(uiconn_record *conn);
void SCR_clean(char *grid);
void SCR_refresh(uisvr_record *server, const char *text, int start, char *grid);
int SCR_printcur(int cell, char c, char *grid, int advance);

extern int menu_line_no;
extern int scroll_up;
// Tests: puts the globals of this module back to a fresh process's values
// (the first menu line, no scroll).
void lcdctl_reset_for_test();
int menu_choice(const char *text, int offset);
int detect_if_have_menu_choice(const char *text);
void menu_step_down(uiconn_record *conn);
void menu_step_up(uiconn_record *conn);
void menu_scrolling(void *server);
void set_cursor(uisvr_record *server, int cell);
void lcd_set_cursor(uisvr_record *server, int cell);

// Up to n paging steps down (or up), fewer once a step changes nothing.
void page_repeat(uiconn_record *conn, bool down, long n);

// A menu that has just become conn's screen text: its line count, the
// current line 1, and, when conn is active, the menu drawn (or the screen
// refreshed when the text has a single line).
void lcd_menu_start(uiconn_record *conn);
// Command t (releases the payload).
void lcd_page_command(uiconn_record *conn, char *payload);
// Keys d and u in a menu: step, refresh, place the cursor, start auto-scroll.
void lcd_menu_key(uisvr_record *server, int key);
