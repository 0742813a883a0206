// The server and connection records, the screen modes, the input methods and
// the sizes they use. A module of its own below the display, grid, keypad and
// service modules: they include this header, and the display, grid and keypad
// modules never the service interface (uisvr/uisvr.h), so that dependencies
// run one way.
#pragma once

#include <cstdint>

#include "framework/framework.h"

enum : int32_t {
    MODE_MENU = 1,
    MODE_TEXT = 2,
    MODE_ENTRY = 4,
    MODE_MASKED_ENTRY = 5,
    MODE_FULL_ENTRY = 6,
    MODE_FULL_MASKED_ENTRY = 7,
    MODE_FULL_TEXT = 8,
};

// What each screen mode is: whether keys type into an entry, whether the entry
// shows an X for each typed character, whether the screen covers the title
// bar, whether it is a menu. A mode not listed (0 before the first screen) is
// none of these.
struct screen_mode {
    int32_t mode;
    bool entry;
    bool masked;
    bool whole_screen;
    bool menu;
};

// clang-format off
inline constexpr screen_mode SCREEN_MODES[] = {
    // mode                  entry  masked whole  menu
    {MODE_MENU,              false, false, false, true},
    {MODE_TEXT,              false, false, false, false},
    {MODE_ENTRY,             true,  false, false, false},
    {MODE_MASKED_ENTRY,      true,  true,  false, false},
    {MODE_FULL_ENTRY,        true,  false, true,  false},
    {MODE_FULL_MASKED_ENTRY, true,  true,  true,  false},
    {MODE_FULL_TEXT,         false, false, true,  false},
};
// clang-format on

constexpr screen_mode screen_mode_of(int32_t mode) {
    for (const screen_mode &m : SCREEN_MODES)
        if (m.mode == mode)
            return m;
    return {mode, false, false, false, false};
}
constexpr bool screen_mode_is_entry(int32_t mode) { return screen_mode_of(mode).entry; }
constexpr bool screen_mode_is_masked(int32_t mode) { return screen_mode_of(mode).masked; }
constexpr bool screen_mode_is_whole_screen(int32_t mode) { return screen_mode_of(mode).whole_screen; }
constexpr bool screen_mode_is_menu(int32_t mode) { return screen_mode_of(mode).menu; }

enum : int32_t {
    INPUT_DTMF = 1,
    INPUT_ALPHABET = 2,
};

constexpr int GRID_COLS = 26;
constexpr int GRID_ROWS = 7;
constexpr int GRID_CELLS = GRID_COLS * GRID_ROWS;  // 182
constexpr int INPUT_SIZE = 188;
constexpr int PACKET_SIZE = 4096;
constexpr int PAYLOAD_EXTRA = 128;  // zero bytes behind every payload

struct uiconn_record;

struct uisvr_record {
    int32_t listen_fd;
    char lcd_text[GRID_CELLS];
    int32_t kbd_fd;
    timer_handle char_timer;
    timer_handle backlight_timer;
    timer_handle scroll_timer;
    timer_handle fcn_timer;
    int32_t kp_type;
    int32_t lcd_flag;
    int32_t vendor_flag;
    uiconn_record *active_conn;
    uiconn_record *primary_conn;
};

struct uiconn_record {
    uisvr_record *server;
    int32_t fd;
    char grid[GRID_CELLS];
    dataqueue out_queue;
    int32_t mode;
    char *screen_text;
    char *entry_view;
    int32_t entry_view_size;  // bytes allocated for entry_view (set by the entry commands)
    int32_t view_start;
    int32_t cursor_offset;
    int32_t cursor_cell;
    uint8_t input_len;
    char *input;
    uint8_t pending_char;
    int32_t input_method;
    int32_t line_total;
    uiconn_record *next;
    // The I/O state (frame being gathered, rest of a packet being written)
    // follows the record in what uisvr_new_connection allocates; it belongs
    // to the connection code alone (uisvr/uisvr_conn_io.h).

    // Field by field (tests compare a record before and after).
    friend bool operator==(const uiconn_record &, const uiconn_record &) = default;
};

// Bound on what a client that does not read can make the service hold: beyond
// either figure uiconn_write_to_user drops the packet.
constexpr int UICONN_QUEUE_MAX_BYTES = 64 * 1024;
constexpr int UICONN_QUEUE_MAX_ITEMS = 256;
