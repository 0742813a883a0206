// The frame of the service's socket protocol, shared by the service, the
// client library and the tests: a kind letter, the payload length as four
// zero-padded ASCII decimal digits, the payload. Commands and packets alike.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

constexpr size_t UIFRAME_HEAD = 5;            // kind and four digits
constexpr size_t UIFRAME_DIGITS = 4;          // the length field
constexpr size_t UIFRAME_MAX_PAYLOAD = 9999;  // what four digits can say

// Writes the head of a frame of kind with a payload of len bytes
// (len <= UIFRAME_MAX_PAYLOAD) into out[0..4].
inline void uiframe_put_head(char kind, size_t len, char *out) {
    out[0] = kind;
    for (size_t i = UIFRAME_DIGITS; i >= 1; i--, len /= 10)
        out[i] = char('0' + len % 10);
}

// The length field of four digits at p, or -1 when it is not four ASCII
// decimal digits.
inline long uiframe_length(const void *p) {
    const auto *d = static_cast<const unsigned char *>(p);
    long n = 0;
    for (size_t i = 0; i < UIFRAME_DIGITS; i++) {
        if (d[i] < '0' || d[i] > '9')
            return -1;
        n = n * 10 + (d[i] - '0');
    }
    return n;
}

// The frame of kind and payload into buf (size bytes, no terminator written).
// Returns its length, or -1 when the payload is longer than
// UIFRAME_MAX_PAYLOAD or buf is too small.
inline int uiframe_encode(char kind, const void *payload, size_t len, char *buf, size_t size) {
    if (len > UIFRAME_MAX_PAYLOAD || size < UIFRAME_HEAD + len)
        return -1;
    uiframe_put_head(kind, len, buf);
    if (len)
        memcpy(buf + UIFRAME_HEAD, payload, len);
    return int(UIFRAME_HEAD + len);
}

// The first frame of bytes: returns its whole length with *kind and *payload
// set, 0 when bytes hold no complete frame yet, -1 when the length field is
// not four digits.
inline long uiframe_parse(std::string_view bytes, char *kind, std::string_view *payload) {
    if (bytes.size() < UIFRAME_HEAD)
        return 0;
    long len = uiframe_length(bytes.data() + 1);
    if (len < 0)
        return -1;
    if (bytes.size() < UIFRAME_HEAD + size_t(len))
        return 0;
    *kind = bytes[0];
    *payload = bytes.substr(UIFRAME_HEAD, size_t(len));
    return long(UIFRAME_HEAD) + len;
}
