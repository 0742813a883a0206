// The server and connection records, start-up, client connections, the
// command protocol, key dispatch and text entry.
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
    int32_t view_start;
    int32_t cursor_offset;
    int32_t cursor_cell;
    uint8_t input_len;
    char *input;
    uint8_t pending_char;
    int32_t input_method;
    int32_t line_total;
    uiconn_record *next;
    // Connection I/O state (frame being gathered, rest of a packet being
    // written) follows; it belongs to the connection code alone.
    uint8_t frame_head[5];    // command byte and length digits gathered so far
    int32_t frame_have;       // bytes of the frame received so far
    int32_t frame_len;        // payload length once the header is complete, else -1
    char *frame_payload;      // payload buffer being filled
    int32_t out_written;      // bytes of the oldest queued packet already written
    int32_t entry_view_size;  // bytes allocated for entry_view (set by the entry commands)
    int32_t closing;          // set by the frame reader when the stream cannot go on; the callback closes
    int32_t out_bytes;        // packet bytes held in out_queue
    int32_t out_items;        // items held in out_queue
};

// Bound on what a client that does not read can make the service hold: beyond
// either figure uiconn_write_to_user drops the packet.
constexpr int UICONN_QUEUE_MAX_BYTES = 64 * 1024;
constexpr int UICONN_QUEUE_MAX_ITEMS = 256;

// The one server record, set by uisvr_init.
extern uisvr_record *uisvr_server;

// Start-up and event sources.
int uisvr_init();
void get_venid(uisvr_record *server);
void uisvr_listen_callback(void *ctx, int events);
// Watches the listening socket again after accept ran out of descriptors
// (a connection has closed); nothing when it is watched already.
void uisvr_listen_resume(uisvr_record *server);
void uisvr_keypad_callback(void *ctx, int events);

// Client connections and packets.
void uisvr_new_connection(uisvr_record *server, int fd);
void uiconn_callback(void *ctx, int events);
int fill_packet(char kind, const char *text, char **out);
int uiconn_write_to_user(uiconn_record *conn, char *packet, int len);
void free_dataqueue(uiconn_record *conn);
void uiconn_close(uiconn_record *conn);

// Command protocol.
void uiconn_process_cmd(uiconn_record *conn, uint8_t cmd);
// Replaces the screen of a text or menu command: the mode, the payload as the
// screen text (owned from now on), no entry view, the view at the start. The
// typed input is kept. Draws nothing.
void uiconn_set_screen(uiconn_record *conn, char *payload, int mode);

// Key dispatch: a keypad code, translated by the keypad map, then its
// logical key (also the entry point for layouts whose map gives keys that
// the active map does not, such as the arrow keys d, u, D and U).
void uisvr_process_input(uisvr_record *server, uint8_t code);
void uisvr_dispatch_key(uisvr_record *server, uint8_t key);

// Text entry.
extern const char *const multitap_table[12];
int process_input_key(uiconn_record *conn, uint8_t key);
void char_input(void *server);  // callback of char_timer: the uisvr_record
int same_key(uint8_t key, uint8_t pending);
uint8_t get_next_char(uint8_t key, uint8_t pending);
// Command G: fetch the typed text. Releases the payload.
void uiconn_fetch_input(uiconn_record *conn, char *payload);
