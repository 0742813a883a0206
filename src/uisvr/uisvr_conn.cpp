// Client connections: accepting a client, the connection list whose head owns
// the screen, reading command bytes, building and queuing outgoing packets,
// writing them when the socket is writable, and closing.
//
// Client sockets are non-blocking: a read or write that would block ends the
// handling of the event and is tried again at the next one, so no client can
// hold up the service.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nv_window/nv_window.h"
#include "uisvr/uisvr.h"
#include "uisvr/uisvr_conn_io.h"

namespace {

constexpr int MAX_PACKET_TEXT = PACKET_SIZE - 7;  // kind, 4 digits, text, zero byte

int item_length(const unsigned char *item) { return item[0] | (item[1] << 8); }

// Drops the oldest queued item and its accounting.
void drop_oldest(uiconn_record *conn) {
    auto *item = static_cast<unsigned char *>(dataqueue_getnext(&conn->out_queue));
    if (!item)
        return;
    uiconn_io *io = uiconn_io_of(conn);
    io->out_bytes -= item_length(item);
    io->out_items--;
    io->out_written = 0;
    free(item);
}

// Readable: one command byte, or more of a frame already begun.
enum read_result { READ_GO_ON, READ_FAILED, READ_CLOSED };

read_result uiconn_read_event(uiconn_record *conn) {
    uiconn_io *io = uiconn_io_of(conn);
    if (io->in_have > 0) {
        uiconn_process_cmd(conn, io->in_head[0]);
    } else {
        unsigned char cmd;
        ssize_t n = read(conn->fd, &cmd, 1);
        if (n < 0) {
            if (uiconn_would_block())
                return READ_GO_ON;
            __debug_log(1, "uiconn_callback", "uisvr", 873, "SYS ERROR: %m");  // defined line
            return READ_FAILED;
        }
        if (n == 0) {
            uiconn_close(conn);
            return READ_CLOSED;
        }
        uiconn_process_cmd(conn, cmd);
    }
    if (io->closing) {
        uiconn_close(conn);
        return READ_CLOSED;
    }
    return READ_GO_ON;
}

// Writable: one write of the oldest packet, or of its unwritten rest. The
// item is released once the socket has taken all of it or the write failed.
void uiconn_write_event(uiconn_record *conn) {
    auto *item = static_cast<unsigned char *>(dataqueue_peek(&conn->out_queue));
    if (!item) {
        register_sock(conn->fd, EV_READ, conn, uiconn_callback);
        return;
    }
    int len = item_length(item);
    uiconn_io *io = uiconn_io_of(conn);
    ssize_t n = send(conn->fd, item + 2 + io->out_written, size_t(len - io->out_written), MSG_NOSIGNAL);
    if (n < 0) {
        if (uiconn_would_block())
            return;
        __debug_log(1, "uiconn_callback", "uisvr", 901, "SYS ERROR: %m");  // defined line
        drop_oldest(conn);
        return;
    }
    io->out_written += int(n);
    if (io->out_written >= len)
        drop_oldest(conn);
}

}  // namespace

void uisvr_new_connection(uisvr_record *server, int fd) {
    auto *block = static_cast<uiconn_block *>(malloc(sizeof(uiconn_block)));
    if (!block) {
        __debug_log(2, "uisvr_new_connection", "uisvr", 838, "FAILED");  // defined line
        close(fd);
        return;
    }
    memset(block, 0, sizeof(*block));
    uiconn_record *conn = &block->conn;
    conn->next = nullptr;
    if (!server->primary_conn)
        server->primary_conn = conn;
    if (server->active_conn)
        conn->next = server->active_conn;
    // A multi-tap letter pending on the previous owner stays uncommitted.
    if (server->char_timer)
        stop_timer(server->char_timer);
    server->active_conn = conn;
    conn->server = server;
    conn->fd = fd;
    block->io.in_len = -1;
    register_sock(fd, EV_READ, conn, uiconn_callback);
}

void uiconn_callback(void *ctx, int events) {
    auto *conn = static_cast<uiconn_record *>(ctx);
    if (events & EV_READ) {
        read_result r = uiconn_read_event(conn);
        if (r == READ_CLOSED)
            return;
        if (r == READ_FAILED) {
            // A failed read ends the event; with the error bit set as well
            // the socket would report the same at once, so close it instead
            // of spinning on it.
            if (events & EV_ERROR)
                uiconn_close(conn);
            return;
        }
    }
    if (events & EV_WRITE)
        uiconn_write_event(conn);
    if (events & EV_ERROR)
        uiconn_close(conn);
}

bool uiconn_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

int fill_packet(char kind, const char *text, char **out) {
    auto *buf = static_cast<char *>(malloc(PACKET_SIZE));
    if (!buf)
        return -1;
    size_t len = text ? strlen(text) : 0;
    if (!text || len > size_t(MAX_PACKET_TEXT)) {
        free(buf);
        return -1;
    }
    uiframe_put_head(kind, len, buf);
    memcpy(buf + UIFRAME_HEAD, text, len);
    buf[UIFRAME_HEAD + len] = 0;
    *out = buf;
    return int(len + UIFRAME_HEAD);
}

int uiconn_send(uiconn_record *conn, char kind, const char *text) {
    if (!conn)
        return -1;
    char *packet = nullptr;
    int len = fill_packet(kind, text, &packet);
    if (len > 0)
        uiconn_write_to_user(conn, packet, len);
    return len;
}

int uiconn_write_to_user(uiconn_record *conn, char *packet, int len) {
    if (!packet || len <= 0 || len > 0xffff) {
        free(packet);
        return -1;
    }
    uiconn_io *io = uiconn_io_of(conn);
    if (io->out_items >= UICONN_QUEUE_MAX_ITEMS || io->out_bytes + len > UICONN_QUEUE_MAX_BYTES) {
        __debug_log(2, "uiconn_write_to_user", "uisvr", 1230, "queue full, packet dropped");
        free(packet);
        return -1;
    }
    // With nothing queued before it, the packet is written at once: the socket
    // usually takes it whole, and then nothing is queued and the connection
    // stays readable. Only what the socket does not take waits for the
    // writable event, in the same order. A failed write loses the packet, as
    // in the writable handler; the connection is not closed here (the caller
    // may still use it): its hang-up is seen by the next poll.
    int written = 0;
    if (dataqueue_is_empty(&conn->out_queue) && conn->fd >= 0) {
        ssize_t n = send(conn->fd, packet, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == len || (n < 0 && !uiconn_would_block())) {
            if (n < 0)
                __debug_log(1, "uiconn_callback", "uisvr", 901, "SYS ERROR: %m");  // defined line
            free(packet);
            return 0;
        }
        written = n > 0 ? int(n) : 0;
    }
    auto *item = static_cast<unsigned char *>(malloc(size_t(len) + 2));
    if (!item) {
        __debug_log(2, "uiconn_write_to_user", "uisvr", 1236, "FAILED");  // defined line
        free(packet);
        return -1;
    }
    item[0] = static_cast<unsigned char>(len & 0xff);
    item[1] = static_cast<unsigned char>(len >> 8);
    memcpy(item + 2, packet, size_t(len));
    free(packet);
    int was_empty = dataqueue_is_empty(&conn->out_queue);
    if (dataqueue_add(&conn->out_queue, item) < 0) {
        __debug_log(2, "uiconn_write_to_user", "uisvr", 1236, "FAILED");  // defined line
        free(item);
        return -1;
    }
    io->out_bytes += len;
    io->out_items++;
    if (was_empty)
        io->out_written = written;
    // Watching for writability alone: no command is read until the queue drains.
    if (was_empty)
        register_sock(conn->fd, EV_WRITE, conn, uiconn_callback);
    return 0;
}

std::string uiconn_queued_bytes(uiconn_record *conn) {
    std::string bytes;
    const int n = dataqueue_count(&conn->out_queue);
    for (int k = 0; k < n; k++) {
        // Each item taken and put back: the queue ends in its old order.
        auto *item = static_cast<unsigned char *>(dataqueue_getnext(&conn->out_queue));
        size_t skip = k == 0 ? size_t(uiconn_io_of(conn)->out_written) : 0;  // already in the socket
        bytes.append(reinterpret_cast<char *>(item + 2) + skip, size_t(item_length(item)) - skip);
        dataqueue_add(&conn->out_queue, item);
    }
    return bytes;
}

void free_dataqueue(uiconn_record *conn) {
    while (void *item = dataqueue_getnext(&conn->out_queue))
        free(item);
    dataqueue_empty(&conn->out_queue);
    uiconn_io *io = uiconn_io_of(conn);
    io->out_bytes = 0;
    io->out_items = 0;
    io->out_written = 0;
}

void uiconn_close(uiconn_record *conn) {
    uisvr_record *server = conn->server;
    if (server->char_timer)
        stop_timer(server->char_timer);
    if (conn->fd >= 0) {
        unregister_sock(conn->fd, conn, uiconn_callback);
        close(conn->fd);
        conn->fd = -1;
        uisvr_listen_resume(server);  // a descriptor is free again
    }

    if (server->active_conn == conn) {
        server->active_conn = conn->next;
    } else {
        uiconn_record *prev = server->active_conn;
        while (prev && prev->next != conn)
            prev = prev->next;
        if (prev)
            prev->next = conn->next;
    }
    // The next connection accepted becomes primary (a restarted application
    // gets the R key back).
    if (server->primary_conn == conn)
        server->primary_conn = nullptr;

    if (server->active_conn)
        uisvr_update_screen(server);
    else
        server->primary_conn = nullptr;  // the display keeps its last picture

    free(conn->input);
    free(conn->screen_text);
    free(conn->entry_view);
    free(uiconn_io_of(conn)->in_payload);
    free_dataqueue(conn);
    free(conn);
}
