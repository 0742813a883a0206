// A connection's I/O state: the frame being gathered and the rest of a packet
// being written. Only the connection code (uisvr_conn.cpp and the frame reader
// in uisvr_cmd.cpp) includes this header; the record (records/records.h)
// holds what the screen, grid and key code read.
#pragma once

#include <cstdint>
#include <type_traits>

#include "records/records.h"

struct uiconn_io {
    uint8_t in_head[5];   // command byte and length digits gathered so far
    int32_t in_have;      // bytes of the frame received so far
    int32_t in_len;       // payload length once the header is complete, else -1
    char *in_payload;     // payload buffer being filled
    int32_t out_written;  // bytes of the oldest queued packet already written
    int32_t closing;      // set by the frame reader when the stream cannot go on; the callback closes
    int32_t out_bytes;    // packet bytes held in out_queue
    int32_t out_items;    // items held in out_queue
};

// What uisvr_new_connection allocates for a connection: the record the rest of
// the service is given, then its I/O state.
struct uiconn_block {
    uiconn_record conn;
    uiconn_io io;
};
static_assert(std::is_standard_layout_v<uiconn_block>, "the record's address is the block's");

// The I/O state of a connection that uisvr_new_connection made.
inline uiconn_io *uiconn_io_of(uiconn_record *conn) { return &reinterpret_cast<uiconn_block *>(conn)->io; }
