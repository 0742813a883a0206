// Menu handling and paging on the screen: the menu's start, the auto-scroll
// timer, the menu keys and the paging command, which step the character
// model (lcdctl_grid.cpp) and then draw.
#include <cstdint>
#include <cstdlib>

#include "bl/bl.h"
#include "framework/framework.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "records/records.h"
#include "window/window_text.h"

namespace {

// The hexadecimal count of the paging command, as the target's 32-bit strtol
// gives it (saturating at the 32-bit limits).
int32_t page_count(const char *payload) {
    if (!payload)
        return 0;
    long v = strtol(payload, nullptr, 16);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return int32_t(v);
}

}  // namespace

void menu_scrolling(void *ctx) {
    auto *server = static_cast<uisvr_record *>(ctx);
    if (!server || !server->active_conn)
        return;
    stop_timer(server->scroll_timer);
    uiconn_record *conn = server->active_conn;
    if (!screen_mode_is_menu(conn->mode))
        return;
    turn_on_backlight(server);
    start_timer(server->scroll_timer, 1);
    if (scroll_up == 1)
        menu_step_up(conn);
    else
        menu_step_down(conn);
    uisvr_update_screen(server);
}

// ---- Commands and keys ----

void lcd_menu_start(uiconn_record *conn) {
    const char *text = conn->screen_text;
    conn->line_total = line_count(text);
    menu_line_no = 1;

    uisvr_record *server = conn->server;
    bool active = server && server->active_conn == conn;
    if (detect_if_have_menu_choice(text)) {
        line_down(conn);  // the current line starts on line 1
        if (active)
            show_menu(conn->screen_text, nullptr);
    } else if (active) {
        uisvr_update_screen(server);
    }
}

void lcd_page_command(uiconn_record *conn, char *payload) {
    int32_t n = page_count(payload);
    if (n > 0)
        page_repeat(conn, true, n);
    uisvr_update_screen(conn->server);
    set_cursor(conn->server, conn->cursor_cell);
    free(payload);
}

void lcd_menu_key(uisvr_record *server, int key) {
    uiconn_record *conn = server ? server->active_conn : nullptr;
    if (!conn || !screen_mode_is_menu(conn->mode))
        return;
    if (key == 'd')
        menu_step_down(conn);
    else if (key == 'u')
        menu_step_up(conn);
    else
        return;
    uisvr_update_screen(server);
    set_cursor(server, conn->cursor_cell);
    scroll_up = key == 'u' ? 1 : 0;
    start_timer(server->scroll_timer, 1);
}
