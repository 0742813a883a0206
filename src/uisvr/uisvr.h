// The server and connection records, start-up, client connections, the
// command protocol, key dispatch and text entry.
#pragma once

#include <cstdint>
#include <string>

#include "client/uiframe.h"
#include "framework/framework.h"
#include "records/records.h"

// The one server record, set by uisvr_init.
extern uisvr_record *uisvr_server;
// Tests: puts the globals of this module back to a fresh process's values:
// the started service's connections closed by the service's code (which
// redraws the display and stops the commit timer, so this comes before the
// other modules' resets), its listening socket and keypad closed, its record
// freed, the listening socket's pause forgotten.
void uisvr_reset_for_test();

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
// After a failed read or write on a client socket: nothing can move now
// (EAGAIN, EWOULDBLOCK) or the call was interrupted; try again later.
bool uiconn_would_block();
int uiconn_write_to_user(uiconn_record *conn, char *packet, int len);
// A packet of kind with text, built and queued on conn. Returns the packet's
// length, or -1 when none was built (no connection, no text, too long).
int uiconn_send(uiconn_record *conn, char kind, const char *text);
// The bytes of the packets queued on conn and not yet written, frames back to
// back in their order (tests and diagnostics read the queue through this).
std::string uiconn_queued_bytes(uiconn_record *conn);
void free_dataqueue(uiconn_record *conn);
void uiconn_close(uiconn_record *conn);

// Command protocol.
void uiconn_process_cmd(uiconn_record *conn, uint8_t cmd);
// Replaces the screen of a text or menu command: the mode, the payload as the
// screen text (owned from now on), no entry view, the view at the start. The
// typed input is kept. Draws nothing.
void uiconn_set_screen(uiconn_record *conn, char *payload, int mode);
// Command M: the payload becomes the menu's screen text (kept), then the menu
// starts (lcd_menu_start).
void lcd_menu_command(uiconn_record *conn, char *payload);

// Key dispatch: a keypad code, translated by the keypad map, then its
// logical key (also the entry point for layouts whose map gives keys that
// the active map does not, such as the arrow keys d, u, D and U).
void uisvr_process_input(uisvr_record *server, uint8_t code);
void uisvr_dispatch_key(uisvr_record *server, uint8_t key);
// Key S in a menu: the current line's number in a C packet.
void lcd_menu_select(uisvr_record *server);

// Text entry.
extern const char *const multitap_table[12];
int process_input_key(uiconn_record *conn, uint8_t key);
void char_input(void *server);  // callback of char_timer: the uisvr_record
int same_key(uint8_t key, uint8_t pending);
uint8_t get_next_char(uint8_t key, uint8_t pending);
// Command G: fetch the typed text. Releases the payload.
void uiconn_fetch_input(uiconn_record *conn, char *payload);
