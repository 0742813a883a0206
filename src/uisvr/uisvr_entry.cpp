// Text entry: DTMF digits and multi-tap letters typed into the active
// connection's entry, delete, the commit timer and the command G.
//
// The entry is kept twice: input holds the committed characters (what the
// client receives), entry_view what the screen shows (committed characters
// or X for each in the masked modes, then the pending character).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "framework/framework.h"
#include "keymaps/keycodes.h"
#include "nv_window/nv_window.h"
#include "uisvr/uisvr.h"

const char *const multitap_table[12] = {
    "1",       "0+-",       "2abcABC", "3defDEF",   "4ghiGHI", "5jklJKL",
    "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ", "#@%&",    "*.,!?: ",
};

namespace {

constexpr int INPUT_MAX_COUNT = 59;    // a count above this refuses a key
constexpr size_t DTMF_MAX_TEXT = 31;   // string length above this refuses a digit
constexpr size_t ALPHA_MAX_TEXT = 47;  // string length above this refuses a letter

bool is_masked(const uiconn_record *conn) { return screen_mode_is_masked(conn->mode); }

bool is_typing_key(uint8_t key) {
    return (key >= '0' && key <= '9') || key == '*' || key == '#' || key == 'B' || key == 't';
}

// B and t become pending without being shown.
bool is_shown(uint8_t pending) { return pending != 0 && pending != 'B' && pending != 't'; }

// input read as a string; never past its INPUT_SIZE bytes.
size_t input_strlen(const uiconn_record *conn) { return strnlen(conn->input, INPUT_SIZE); }

size_t view_size(const uiconn_record *conn) {
    return conn->entry_view_size > 0 ? static_cast<size_t>(conn->entry_view_size) : 0;
}

size_t view_strlen(const uiconn_record *conn) {
    return conn->entry_view ? strnlen(conn->entry_view, view_size(conn)) : 0;
}

// Appends c to the shown entry. The view keeps growing over repeated sends
// in one entry, so once it is full further characters are not shown.
void view_append(uiconn_record *conn, char c) {
    size_t n = view_strlen(conn);
    if (n + 1 >= view_size(conn))
        return;
    conn->entry_view[n] = c;
    conn->entry_view[n + 1] = '\0';
}

void view_replace_last(uiconn_record *conn, char c) {
    size_t n = view_strlen(conn);
    if (n > 0)
        conn->entry_view[n - 1] = c;
}

void view_cut(uiconn_record *conn, size_t len) {
    if (view_strlen(conn) > len)
        conn->entry_view[len] = '\0';
}

// Ends the typed text at input_len and restarts the count; the characters
// before it stay in the buffer.
void input_terminate(uiconn_record *conn) {
    size_t end = conn->input_len < INPUT_SIZE ? conn->input_len : INPUT_SIZE - 1;
    conn->input[end] = '\0';
    conn->pending_char = 0;
    conn->input_len = 0;
}

// Queues an I packet with the typed text and redraws; false when none was built.
bool send_input(uiconn_record *conn) {
    if (uiconn_send(conn, 'I', conn->input) <= 0)
        return false;
    uisvr_update_screen(conn->server);
    return true;
}

void trace_view(const uiconn_record *conn, int line) {
    __debug_log(3, "process_input_key", "uisvr", line, "CHECK POINT");
    fprintf(stderr, "%s():%d: stext=%s\n", "process_input_key", line,
            conn->entry_view ? conn->entry_view : "");
}

const char *multitap_owner(uint8_t key) {
    for (const char *s : multitap_table)
        if (static_cast<unsigned char>(s[0]) == key)
            return s;
    return nullptr;
}

void dtmf_typing(uiconn_record *conn, uint8_t key) {
    uisvr_record *server = conn->server;
    stop_timer(server->char_timer);
    if (key == '#' || key == 't') {
        input_terminate(conn);
        if (input_strlen(conn) > 0)
            send_input(conn);
        return;
    }
    if (key == 'B')
        return;
    if (conn->input_len > INPUT_MAX_COUNT || input_strlen(conn) > DTMF_MAX_TEXT)
        return;
    conn->input[conn->input_len] = static_cast<char>(key);
    view_append(conn, is_masked(conn) ? 'X' : static_cast<char>(key));
    conn->input_len++;
}

int alphabet_typing(uiconn_record *conn, uint8_t key) {
    uisvr_record *server = conn->server;
    int same = same_key(key, conn->pending_char);
    fprintf(stderr, "key='%c' lastchar='%c' same_key=%d\n", key, conn->pending_char, same);
    if (input_strlen(conn) > ALPHA_MAX_TEXT)
        return 1;

    if (same == 1) {
        conn->pending_char = get_next_char(key, conn->pending_char);
        view_replace_last(conn, static_cast<char>(conn->pending_char));
        trace_view(conn, 133);
        uisvr_update_screen(server);
        stop_timer(server->char_timer);
        start_timer(server->char_timer, 1);
        return 0;
    }

    if (conn->input_len > INPUT_MAX_COUNT)
        return 1;
    if (conn->pending_char != 0) {
        stop_timer(server->char_timer);
        char_input(server);
    }
    conn->pending_char = key;
    if (is_shown(key))
        view_append(conn, static_cast<char>(key));
    trace_view(conn, 149);
    uisvr_update_screen(server);
    start_timer(server->char_timer, 1);
    return 1;
}

void delete_char(uiconn_record *conn) {
    uisvr_record *server = conn->server;
    if (conn->input_len == 0)
        return;
    stop_timer(server->char_timer);
    size_t n = view_strlen(conn);
    if (n > 0)
        conn->entry_view[n - 1] = '\0';
    view_cut(conn, conn->input_len);
    if (!is_shown(conn->pending_char))
        conn->input_len--;
    conn->pending_char = 0;
    conn->cursor_cell--;
    start_timer(server->char_timer, 1);
}

}  // namespace

int process_input_key(uiconn_record *conn, uint8_t key) {
    if (!conn || !conn->input)
        return 1;
    // Releases of delete: the commit timer the delete started stops.
    if (key == KEY_DEL_RELEASE || key == KEY_ALT_RELEASE) {
        stop_timer(conn->server->char_timer);
        return 1;
    }
    if (key == 'C') {
        delete_char(conn);
        return 1;
    }
    if (!is_typing_key(key))
        return 1;
    if (conn->input_method == INPUT_DTMF)
        dtmf_typing(conn, key);
    else if (conn->input_method == INPUT_ALPHABET)
        return alphabet_typing(conn, key);
    return 1;
}

void char_input(void *ctx) {
    uisvr_record *server = static_cast<uisvr_record *>(ctx);
    if (!server)
        return;
    uiconn_record *conn = server->active_conn;
    if (!conn)
        return;
    if (conn->input && conn->input_len <= INPUT_MAX_COUNT) {
        if (conn->pending_char != 0) {
            conn->input[conn->input_len] = static_cast<char>(conn->pending_char);
            conn->input_len++;
            if (is_masked(conn))
                view_replace_last(conn, 'X');
        }
        conn->pending_char = 0;
    }
    uisvr_update_screen(server);
}

int same_key(uint8_t key, uint8_t pending) {
    if (key == pending)
        return 1;
    if (pending == 0)
        return 0;
    const char *s = multitap_owner(key);
    return s && std::string_view(s).find(static_cast<char>(pending)) != std::string_view::npos;
}

uint8_t get_next_char(uint8_t key, uint8_t pending) {
    if (pending == 0)
        return key;
    for (const char *s : multitap_table) {
        std::string_view cycle(s);
        size_t at = cycle.find(static_cast<char>(pending));
        if (at == std::string_view::npos)
            continue;
        return static_cast<uint8_t>(at + 1 < cycle.size() ? cycle[at + 1] : cycle[0]);
    }
    return 0;
}

// Command G. A connection without an entry (no input yet) has nothing to
// send, so it is answered with nothing.
void uiconn_fetch_input(uiconn_record *conn, char *payload) {
    free(payload);
    uisvr_record *server = conn->server;
    if (conn != server->active_conn || !conn->input)
        return;
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->char_timer);
        char_input(server);
    }
    input_terminate(conn);
    if (input_strlen(conn) > 0)
        send_input(conn);
}
