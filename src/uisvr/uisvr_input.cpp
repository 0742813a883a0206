// Key dispatch: each keypad byte is translated into a logical key and,
// by the active connection's screen mode, consumed (menu keys, confirm),
// typed into the entry, forwarded as a K packet, or several of these.
#include <cstdio>
#include <cstring>

#include "framework/framework.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "uisvr/uisvr.h"

namespace {

void send_key(uiconn_record *conn, uint8_t key) {
    const char text[2] = {static_cast<char>(key), '\0'};
    uiconn_send(conn, 'K', text);
}

// S or Y in an entry mode: the typed text as I, or the key itself as K
// when nothing was typed.
void confirm(uisvr_record *server, uiconn_record *conn, uint8_t key) {
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->char_timer);
        char_input(server);
    }
    const char key_text[2] = {static_cast<char>(key), '\0'};
    const char *text = key_text;
    char kind = 'K';
    if (conn->input) {
        conn->input[conn->input_len < INPUT_SIZE ? conn->input_len : INPUT_SIZE - 1] = '\0';
        if (strnlen(conn->input, INPUT_SIZE) > 0) {
            text = conn->input;
            kind = 'I';
        }
    }
    conn->pending_char = 0;
    conn->input_len = 0;

    if (uiconn_send(conn, kind, text) <= 0)
        return;
    uisvr_update_screen(server);
}

void text_entry(uisvr_record *server, uiconn_record *conn, uint8_t key) {
    if (process_input_key(conn, key))
        uisvr_update_screen(server);
    if (key == 'M' || key == 'B')
        stop_timer(server->char_timer);
    // In DTMF entry # has just sent the typed text; the key itself is not
    // forwarded. On an empty entry it is.
    if (key == '#' && conn->input_method == INPUT_DTMF && conn->input &&
        strnlen(conn->input, INPUT_SIZE) > 0) {
        printf(" Filter the # in dial \n ");
        return;
    }
    send_key(conn, key);
}

}  // namespace

void lcd_menu_select(uisvr_record *server) {
    uiconn_record *conn = server ? server->active_conn : nullptr;
    if (!conn)
        return;
    char choice[12];
    snprintf(choice, sizeof(choice), "%d", menu_choice(conn->screen_text, conn->cursor_offset));
    uiconn_send(conn, 'C', choice);
}

void uisvr_process_input(uisvr_record *server, uint8_t code) {
    if (!server->active_conn)
        return;
    uint8_t key = static_cast<uint8_t>(keycode_norvale(server, code));
    if (key == 0)
        return;
    uisvr_dispatch_key(server, key);
}

void uisvr_dispatch_key(uisvr_record *server, uint8_t key) {
    uiconn_record *conn = server->active_conn;
    if (!conn || key == 0)
        return;
    bool menu = screen_mode_is_menu(conn->mode);
    bool entry = screen_mode_is_entry(conn->mode);
    switch (key) {
    case 'R':
        stop_timer(server->char_timer);
        send_key(server->primary_conn, key);
        return;
    case 'D':
    case 'U': stop_timer(server->scroll_timer); return;
    case 'd':
    case 'u':
        if (menu)
            lcd_menu_key(server, key);
        send_key(conn, key);
        return;
    case 'S':
        if (menu)
            lcd_menu_select(server);
        else if (entry)
            confirm(server, conn, key);
        else
            send_key(conn, key);
        return;
    case 'Y':
        if (entry)
            confirm(server, conn, key);
        else
            send_key(conn, key);
        return;
    case 'z': send_key(conn, key); return;
    default:
        if (entry)
            text_entry(server, conn, key);
        else
            send_key(conn, key);
        return;
    }
}
