/* The frame of the service's socket protocol, shared by the service, the
 * client library and the tests: a kind letter, the payload length as four
 * zero-padded ASCII decimal digits, the payload. Commands and packets alike.
 * Valid C (C99) and C++; the std::string_view form of uiframe_parse is C++
 * only. */
#pragma once

#include <stddef.h>
#include <string.h>

/* The service's socket. A literal in C and C++ alike, so that texts can
 * embed it. */
#define UIFRAME_SOCKET "/tmp/uisvr.0"

#ifdef __cplusplus
#include <string_view>

constexpr size_t UIFRAME_HEAD = 5;            // kind and four digits
constexpr size_t UIFRAME_DIGITS = 4;          // the length field
constexpr size_t UIFRAME_MAX_PAYLOAD = 9999;  // what four digits can say
#define UIFRAME_INLINE inline
#else
#define UIFRAME_HEAD ((size_t)5)
#define UIFRAME_DIGITS ((size_t)4)
#define UIFRAME_MAX_PAYLOAD ((size_t)9999)
#define UIFRAME_INLINE static inline
#endif

/* Writes the head of a frame of kind with a payload of len bytes
 * (len <= UIFRAME_MAX_PAYLOAD) into out[0..4]. */
UIFRAME_INLINE void uiframe_put_head(char kind, size_t len, char *out) {
    out[0] = kind;
    for (size_t i = UIFRAME_DIGITS; i >= 1; i--, len /= 10)
        out[i] = (char)('0' + len % 10);
}

/* The length field of four digits at p, or -1 when it is not four ASCII
 * decimal digits. */
UIFRAME_INLINE long uiframe_length(const void *p) {
    const unsigned char *d = (const unsigned char *)p;
    long n = 0;
    for (size_t i = 0; i < UIFRAME_DIGITS; i++) {
        if (d[i] < '0' || d[i] > '9')
            return -1;
        n = n * 10 + (d[i] - '0');
    }
    return n;
}

/* The frame of kind and payload into buf (size bytes, no terminator
 * written). Returns its length, or -1 when the payload is longer than
 * UIFRAME_MAX_PAYLOAD or buf is too small. */
UIFRAME_INLINE int uiframe_encode(char kind, const void *payload, size_t len, char *buf, size_t size) {
    if (len > UIFRAME_MAX_PAYLOAD || size < UIFRAME_HEAD + len)
        return -1;
    uiframe_put_head(kind, len, buf);
    if (len)
        memcpy(buf + UIFRAME_HEAD, payload, len);
    return (int)(UIFRAME_HEAD + len);
}

/* The first frame of the size bytes at bytes: returns its whole length with
 * *kind, *payload (pointing into bytes) and *payload_len set, 0 when the
 * bytes hold no complete frame yet, -1 when the length field is not four
 * digits. */
UIFRAME_INLINE long uiframe_decode(const void *bytes, size_t size, char *kind, const char **payload,
                                   size_t *payload_len) {
    const char *b = (const char *)bytes;
    if (size < UIFRAME_HEAD)
        return 0;
    long len = uiframe_length(b + 1);
    if (len < 0)
        return -1;
    if (size < UIFRAME_HEAD + (size_t)len)
        return 0;
    *kind = b[0];
    *payload = b + UIFRAME_HEAD;
    *payload_len = (size_t)len;
    return (long)UIFRAME_HEAD + len;
}

#ifdef __cplusplus
// The same, over a string_view, the payload a view into bytes.
inline long uiframe_parse(std::string_view bytes, char *kind, std::string_view *payload) {
    const char *p = nullptr;
    size_t len = 0;
    long n = uiframe_decode(bytes.data(), bytes.size(), kind, &p, &len);
    if (n > 0)
        *payload = std::string_view(p, len);
    return n;
}
#endif
