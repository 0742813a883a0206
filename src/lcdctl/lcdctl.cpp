// Character grid and menu navigation (not built yet: entry points only).
#include "lcdctl/lcdctl.h"

#include <cstdlib>

// Gives the display module's entry points bodies that do no drawing and no navigation, so code
// that calls them links and runs. Queries answer 0 and SCR_printcur hands its cell back unchanged.
// The two commands that take a payload still free it, because the caller gives up ownership with
// the call.
int menu_line_no;
int scroll_up;
void SCR_writebuf(const char *, int, char *) {}
void SCR_printscr(uisvr_record *, const char *) {}
int line_count(const char *) { return 0; }
int can_line_down(const char *, int) { return 0; }
int line_down(uiconn_record *) { return 0; }
int line_up(uiconn_record *) { return 0; }
void SCR_clean(char *) {}
void SCR_refresh(uisvr_record *, const char *, int, char *) {}
int SCR_printcur(int cell, char, char *, int) { return cell; }
int menu_choice(const char *, int) { return 0; }
int detect_if_have_menu_choice(const char *) { return 0; }
void menu_step_down(uiconn_record *) {}
void menu_step_up(uiconn_record *) {}
void menu_scrolling(void *) {}
void set_cursor(uisvr_record *, int) {}
void lcd_set_cursor(uisvr_record *, int) {}
void lcd_menu_command(uiconn_record *, char *payload) { free(payload); }
void lcd_page_command(uiconn_record *, char *payload) { free(payload); }
void lcd_menu_key(uisvr_record *, int) {}
void lcd_menu_select(uisvr_record *) {}
