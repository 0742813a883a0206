/* Client side of the uisvr socket protocol, for applications: building
 * command frames and taking the server's packets out of the received bytes.
 *
 * A frame is a kind letter, the payload length as four zero-padded decimal
 * digits, and the payload. The library owns no socket: the application reads
 * and writes its own descriptor (blocking or not), feeds whatever bytes it
 * received to a parser and takes complete packets out of it.
 *
 * Valid C (C99) and C++. C has the frame builder, the frame codec of
 * uiframe.h (uiframe_decode takes a frame out of received bytes), connect and
 * write; the parser that keeps received bytes (std::string) and the
 * std::string forms are C++ only. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "uiframe.h" /* beside this header, here and where it is installed */

#ifdef __cplusplus
#include <string>
#include <string_view>

constexpr const char *UICLIENT_SOCKET = UIFRAME_SOCKET;       // the service's socket
constexpr size_t UICLIENT_HEAD = UIFRAME_HEAD;                // kind and four digits
constexpr size_t UICLIENT_MAX_PAYLOAD = UIFRAME_MAX_PAYLOAD;  // what four digits can say

extern "C" {
#else
#define UICLIENT_SOCKET UIFRAME_SOCKET
#define UICLIENT_HEAD UIFRAME_HEAD
#define UICLIENT_MAX_PAYLOAD UIFRAME_MAX_PAYLOAD
#endif

/* Builds the frame of kind and payload into buf (size bytes, no terminator
 * written). Returns the frame's length, or -1 when the payload is longer than
 * UICLIENT_MAX_PAYLOAD or buf is too small. */
int uiclient_frame(char kind, const void *payload, size_t len, char *buf, size_t size);
/* Connects a Unix stream socket to path. Returns the descriptor, or -1 with
 * errno set (ENAMETOOLONG for a path that does not fit the address). */
int uiclient_connect(const char *path);
/* The same, the socket non-blocking from the start, so that the connect does
 * not wait either: it fails with EAGAIN while the service's queue of
 * connections waiting to be accepted is full (try again later). */
int uiclient_connect_nonblock(const char *path);
/* Writes data as far as the peer takes it, waiting at most timeout_ms for the
 * socket to take more each time it takes nothing (every byte taken starts the
 * wait again; 0: take what it takes now, never wait; negative: wait without
 * bound). The descriptor may be blocking or not: no write blocks. Returns the
 * number of bytes written: len, or fewer when the peer took nothing for
 * timeout_ms (errno ETIMEDOUT) or a write failed (errno set, EPIPE when the
 * peer has gone). Never raises SIGPIPE.
 *
 * The service stops reading a client's commands while packets for that client
 * wait to be written, so a client that writes without reading can deadlock
 * with it: the client waits for the service to read, the service waits for
 * the client to take its packets. Read your packets while you write: poll for
 * readable and writable together, write with a timeout of 0 what the socket
 * takes and keep the rest, and never write a large burst without draining
 * what the service sends. A timeout only bounds how long a client that does
 * not read waits before it gives up. */
ssize_t uiclient_write_timeout(int fd, const void *data, size_t len, int timeout_ms);
/* Writes all of data, retrying after interruptions and short writes and
 * waiting without bound for the socket to take more (see
 * uiclient_write_timeout for why a client must read meanwhile). Returns 0, or
 * -1 with errno set. Never raises SIGPIPE. */
int uiclient_write_all(int fd, const void *data, size_t len);

#ifdef __cplusplus
}  // extern "C"

// The frame of kind and payload appended to out. Returns false (out
// unchanged) when the payload is too long.
bool uiclient_frame(char kind, std::string_view payload, std::string *out);

struct uiclient_packet {
    char kind;
    std::string payload;
};

// Received bytes not yet taken as packets.
struct uiclient_parser {
    std::string buf;
    size_t pos = 0;       // start of the first packet not yet taken
    bool broken = false;  // a length field was not four digits
};

// Adds received bytes.
void uiclient_feed(uiclient_parser *p, const void *data, size_t len);
// Takes the next complete packet into *out. Returns 1 when a packet was
// taken, 0 when more bytes are needed, -1 when the stream holds a malformed
// length field (it cannot be followed further; every later call returns -1).
int uiclient_next(uiclient_parser *p, uiclient_packet *out);
// Bytes held that do not yet form a complete packet.
size_t uiclient_pending(const uiclient_parser *p);
#endif
