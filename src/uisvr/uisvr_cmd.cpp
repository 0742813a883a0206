// Command protocol: gathering a client's frame (command byte, four length
// digits, payload) and dispatching it on the command letter.
//
// A frame may arrive in pieces; what has come so far is kept in the
// connection's I/O state (uisvr_conn_io.h) and the command runs once the
// whole frame is there, so a slow client neither blocks the service nor
// splits its own commands.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"
#include "uisvr/uisvr.h"
#include "uisvr/uisvr_commands.h"
#include "uisvr/uisvr_conn_io.h"
#include "window/window.h"

namespace {

constexpr int FRAME_HEAD = int(UIFRAME_HEAD);  // command byte and four length digits
constexpr int L_MAX = 59;                      // L takes at most this many characters

bool is_active(const uiconn_record *conn) { return conn->server->active_conn == conn; }

void frame_reset(uiconn_io *io) {
    io->in_have = 0;
    io->in_len = -1;
    io->in_payload = nullptr;
}

// A text screen: the payload becomes the screen text.
void text_screen(uiconn_record *conn, char *payload, int mode) {
    uiconn_set_screen(conn, payload, mode);
    if (is_active(conn))
        uisvr_update_screen(conn->server);
}

// An entry screen: the payload becomes the screen text, with a fresh empty
// entry in DTMF input.
void entry_screen(uiconn_record *conn, char *payload, int len, int mode) {
    auto *view = static_cast<char *>(calloc(size_t(len) + PAYLOAD_EXTRA, 1));
    auto *input = static_cast<char *>(calloc(INPUT_SIZE, 1));
    if (!view || !input) {
        // The connection keeps its previous screen and entry.
        __debug_log(2, "uiconn_process_cmd", "uisvr", 990, "FAILED");
        free(view);
        free(input);
        free(payload);
        return;
    }
    uiconn_set_screen(conn, payload, mode);
    conn->entry_view = view;
    conn->entry_view_size = len + PAYLOAD_EXTRA;
    free(conn->input);
    conn->input = input;
    conn->input_len = 0;
    conn->input_method = INPUT_DTMF;
    conn->pending_char = 0;
    if (is_active(conn))
        uisvr_update_screen(conn->server);
}

// A screen command (T, w, i, p, I, P in the table below) puts up a screen of
// mode M; the entry modes start an entry. M (the menu) has a command of its own.
template <int32_t M> void cmd_screen(uiconn_record *conn, char *payload, int len) {
    static_assert(!screen_mode_is_menu(M));
    if constexpr (screen_mode_is_entry(M))
        entry_screen(conn, payload, len, M);
    else
        text_screen(conn, payload, M);
}

// S: the input method, by the exact word.
void cmd_S(uiconn_record *conn, char *payload, int) {
    if (strcmp(payload, "ALPHABET") == 0)
        conn->input_method = INPUT_ALPHABET;
    else if (strcmp(payload, "DTMF") == 0)
        conn->input_method = INPUT_DTMF;
    free(payload);
}

// L: the last N characters of the screen text become the typed text. A
// connection without an entry has nowhere to put them; a screen text shorter
// than N gives all of it.
void cmd_L(uiconn_record *conn, char *payload, int) {
    long n = strtol(payload, nullptr, 0);
    free(payload);
    if (n < 1 || n > L_MAX || !conn->input || !conn->screen_text)
        return;
    size_t text_len = strlen(conn->screen_text);
    size_t take = size_t(n) < text_len ? size_t(n) : text_len;
    memcpy(conn->input, conn->screen_text + text_len - take, take);
    if (is_active(conn))
        conn->input_len = static_cast<uint8_t>(take);
}

// m: preset the entry. The typed text is cut to what input holds, the shown
// entry to its own buffer; a connection that never had an entry ignores it.
void cmd_m(uiconn_record *conn, char *payload, int) {
    if (!conn->input) {
        free(payload);
        return;
    }
    size_t len = strlen(payload);
    size_t in_len = len < size_t(INPUT_SIZE - 1) ? len : size_t(INPUT_SIZE - 1);
    memcpy(conn->input, payload, in_len);
    conn->input[in_len] = 0;
    conn->input_len = static_cast<uint8_t>(in_len);
    if (conn->entry_view && conn->entry_view_size > 0) {
        size_t room = size_t(conn->entry_view_size) - 1;
        size_t view_len = len < room ? len : room;
        memcpy(conn->entry_view, payload, view_len);
        conn->entry_view[view_len] = 0;
    }
    free(payload);
    if (conn->server->active_conn)
        uisvr_update_screen(conn->server);
}

// B: status icons, for the whole display, whoever sends it.
void cmd_B(uiconn_record *, char *payload, int) {
    auto item = static_cast<unsigned char>(payload[0]);
    auto state = static_cast<unsigned char>(payload[1]);
    switch (item) {
    case 2: show_mute_icon(state == 1); break;
    case 3:
        // A state of 128..255 is a negative level, which hides the icon.
        show_vol_state = static_cast<int8_t>(state);  // NOLINT(bugprone-signed-char-misuse)
        fprintf(stderr, "vol state=%d\n", show_vol_state);
        if (show_vol_state >= 0)
            show_vol_icon(state);
        break;
    case 4: show_call_icon(state == 1); break;
    default: break;
    }
    fprintf(stderr, "%s:%s:%d: sync fb\n", "uisvr", "uiconn_process_cmd", 1052);
    sync_fb();
    free(payload);
}

// W: wallpaper and title bar into the frame buffer; the display gets them
// with its next write.
void cmd_W(uiconn_record *, char *payload, int) {
    load_wallpaper();
    free(payload);
}

void cmd_G(uiconn_record *conn, char *payload, int) { uiconn_fetch_input(conn, payload); }
void cmd_M(uiconn_record *conn, char *payload, int) { lcd_menu_command(conn, payload); }
void cmd_o(uiconn_record *conn, char *payload, int) { oled_power_command(conn, payload); }
void cmd_t(uiconn_record *conn, char *payload, int) { lcd_page_command(conn, payload); }

// Each handler owns the payload: it keeps it as the screen text or frees it.
using cmd_handler = void (*)(uiconn_record *conn, char *payload, int len);

struct cmd_entry {
    uint8_t letter;
    cmd_handler handler;
};

constexpr cmd_entry commands[] = {
    {'B', cmd_B},
    {'G', cmd_G},
    {'I', cmd_screen<MODE_FULL_ENTRY>},
    {'L', cmd_L},
    {'M', cmd_M},
    {'P', cmd_screen<MODE_FULL_MASKED_ENTRY>},
    {'S', cmd_S},
    {'T', cmd_screen<MODE_TEXT>},
    {'W', cmd_W},
    {'i', cmd_screen<MODE_ENTRY>},
    {'m', cmd_m},
    {'o', cmd_o},
    {'p', cmd_screen<MODE_MASKED_ENTRY>},
    {'t', cmd_t},
    {'w', cmd_screen<MODE_FULL_TEXT>},
};

// The table and the letter list the tools check against are one list.
constexpr bool commands_match_letters() {
    if (std::size(commands) != UISVR_COMMAND_LETTERS.size())
        return false;
    for (size_t i = 0; i < std::size(commands); i++)
        if (commands[i].letter != uint8_t(UISVR_COMMAND_LETTERS[i]))
            return false;
    return true;
}
static_assert(commands_match_letters(), "dispatch table and UISVR_COMMAND_LETTERS differ");

void dispatch(uiconn_record *conn, uint8_t cmd, char *payload, int len) {
    for (const cmd_entry &c : commands) {
        if (c.letter == cmd) {
            c.handler(conn, payload, len);
            return;
        }
    }
    free(payload);  // any other letter: read and ignored
}

// One read into buf; returns the bytes read, 0 when none are there yet, or
// -1 when the frame is given up (a failed read is logged with line; end of
// file marks the connection for closing).
ssize_t read_part(uiconn_record *conn, void *buf, size_t n, int line) {
    uiconn_io *io = uiconn_io_of(conn);
    ssize_t got = read(conn->fd, buf, n);
    if (got > 0)
        return got;
    if (got < 0 && uiconn_would_block())
        return 0;
    if (got < 0)
        __debug_log(1, "uiconn_process_cmd", "uisvr", line, "SYS ERROR: %m");
    else
        io->closing = 1;  // the client went away inside a frame
    free(io->in_payload);
    frame_reset(io);
    return -1;
}

}  // namespace

void uiconn_set_screen(uiconn_record *conn, char *payload, int mode) {
    conn->mode = mode;
    free(conn->screen_text);
    free(conn->entry_view);
    conn->entry_view = nullptr;
    conn->entry_view_size = 0;
    conn->view_start = 0;
    conn->cursor_offset = 0;
    conn->cursor_cell = 0;
    conn->screen_text = payload;
}

void lcd_menu_command(uiconn_record *conn, char *payload) {
    uiconn_set_screen(conn, payload, MODE_MENU);
    lcd_menu_start(conn);
}

void uiconn_process_cmd(uiconn_record *conn, uint8_t cmd) {
    uiconn_io *io = uiconn_io_of(conn);
    if (io->in_have == 0) {
        io->in_head[0] = cmd;
        io->in_have = 1;
        io->in_len = -1;
        io->in_payload = nullptr;
    }

    if (io->in_have < FRAME_HEAD) {
        ssize_t n = read_part(conn, io->in_head + io->in_have, size_t(FRAME_HEAD - io->in_have),
                              925);  // defined line
        if (n <= 0)
            return;
        io->in_have += int(n);
        if (io->in_have < FRAME_HEAD)
            return;
        int len = int(uiframe_length(io->in_head + 1));
        if (len < 0) {
            // Where the next frame starts is unknown: end the connection
            // rather than run the following bytes as commands.
            __debug_log(4, "uiconn_process_cmd", "uisvr", 928, "bad length field, connection closed");
            io->closing = 1;
            frame_reset(io);
            return;
        }
        io->in_len = len;
        io->in_payload = static_cast<char *>(calloc(size_t(len) + PAYLOAD_EXTRA, 1));
        // Without a buffer the payload is still read (and dropped) so that
        // the next frame is found.
        if (!io->in_payload)
            __debug_log(2, "uiconn_process_cmd", "uisvr", 931, "FAILED");
    }

    int have = io->in_have - FRAME_HEAD;
    if (have < io->in_len) {
        char scratch[512];
        char *dst = io->in_payload ? io->in_payload + have : scratch;
        size_t want = size_t(io->in_len - have);
        if (!io->in_payload && want > sizeof(scratch))
            want = sizeof(scratch);
        ssize_t n = read_part(conn, dst, want, 934);  // defined line
        if (n <= 0)
            return;
        io->in_have += int(n);
        if (io->in_have - FRAME_HEAD < io->in_len)
            return;
    }

    char *payload = io->in_payload;
    int len = io->in_len;
    uint8_t letter = io->in_head[0];
    frame_reset(io);
    if (payload)
        dispatch(conn, letter, payload, len);
}
