// Client side of the uisvr socket protocol: frames and packets.
#include "client/uiclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

int uiclient_frame(char kind, const void *payload, size_t len, char *buf, size_t size) {
    return uiframe_encode(kind, payload, len, buf, size);
}

bool uiclient_frame(char kind, std::string_view payload, std::string *out) {
    // Refused before anything is appended, so out stays as it was; the head writer itself would
    // keep just the low four digits and give 10000 as 0000.
    if (payload.size() > UICLIENT_MAX_PAYLOAD)
        return false;
    char head[UICLIENT_HEAD];
    uiframe_put_head(kind, payload.size(), head);
    out->append(head, UICLIENT_HEAD);
    out->append(payload);
    return true;
}

void uiclient_feed(uiclient_parser *p, const void *data, size_t len) {
    // Drop what has been taken before the buffer grows further.
    if (p->pos > 0 && p->pos * 2 >= p->buf.size()) {
        // Erasing shifts the bytes that remain, so it waits until at least half the buffer is
        // taken: with pos 60 of 100, 40 bytes move to the front; with pos 40 of 100 nothing moves
        // yet. pos indexes buf, so it is reset with it.
        p->buf.erase(0, p->pos);
        p->pos = 0;
    }
    p->buf.append(static_cast<const char *>(data), len);
}

int uiclient_next(uiclient_parser *p, uiclient_packet *out) {
    if (p->broken)
        return -1;
    size_t avail = p->buf.size() - p->pos;
    if (avail < UICLIENT_HEAD)
        return 0;
    char kind = 0;
    std::string_view payload;
    // payload is a view into p->buf, so it is copied into out before a later feed can move or
    // erase those bytes.
    long n = uiframe_parse(std::string_view(p->buf).substr(p->pos), &kind, &payload);
    if (n < 0) {
        // pos stays at the bad head: with no way to tell where the next frame starts, the flag
        // makes this state final.
        p->broken = true;
        return -1;
    }
    if (n == 0)
        return 0;
    out->kind = kind;
    out->payload.assign(payload);
    p->pos += size_t(n);
    return 1;
}

size_t uiclient_pending(const uiclient_parser *p) { return p->buf.size() - p->pos; }

namespace {

int64_t mono_ms() {
    // The monotonic clock keeps deadlines right when the wall clock is set.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connect_socket(const char *path, int flags) {
    sockaddr_un addr{};
    size_t n = strlen(path);
    if (n >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, n + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        // close may change errno, and the caller is promised the one from connect.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int uiclient_connect(const char *path) { return connect_socket(path, 0); }

int uiclient_connect_nonblock(const char *path) { return connect_socket(path, SOCK_NONBLOCK); }

ssize_t uiclient_write_timeout(int fd, const void *data, size_t len, int timeout_ms) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    // -1 stands for no deadline. With timeout_ms 0 the deadline is now, so the first send that
    // would block finds no time left and ends with ETIMEDOUT, without a poll.
    int64_t deadline = timeout_ms < 0 ? -1 : mono_ms() + timeout_ms;
    while (done < len) {
        // MSG_DONTWAIT: a blocking descriptor must not block here either.
        ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            if (timeout_ms >= 0)
                deadline = mono_ms() + timeout_ms;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        int wait = -1;
        if (deadline >= 0) {
            int64_t left = deadline - mono_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                break;
            }
            wait = int(left);
        }
        pollfd w{fd, POLLOUT, 0};
        // A poll that times out or is interrupted needs no case of its own: the loop tries send
        // once more, and the deadline check above then decides.
        if (poll(&w, 1, wait) < 0 && errno != EINTR)
            break;
    }
    return ssize_t(done);
}

int uiclient_write_all(int fd, const void *data, size_t len) {
    return uiclient_write_timeout(fd, data, len, -1) == ssize_t(len) ? 0 : -1;
}

// Programs linked against the library before its functions had C linkage call
// them by their C++ names: those names stay, as aliases of the same code.
// (size_t and ssize_t are unsigned long and long on 64-bit Linux, unsigned
// int and int on 32-bit.)
#if __SIZEOF_SIZE_T__ == __SIZEOF_LONG__ && __SIZEOF_LONG__ != __SIZEOF_INT__
#define UICLIENT_SIZE "m"
#else
#define UICLIENT_SIZE "j"
#endif
// alias needs its target defined in this same file, and #fn names it by its plain C symbol, which
// extern "C" in the header provides.
#define UICLIENT_CXX_NAME(fn, mangled) __asm__(mangled) __attribute__((alias(#fn)))
extern "C" {
// With "m" for size_t the name becomes _Z14uiclient_framecPKvmPcm: 14 is the length of
// uiclient_frame, then come the parameter types in order.
int uiclient_frame_cxx(char, const void *, size_t, char *, size_t)
    UICLIENT_CXX_NAME(uiclient_frame, "_Z14uiclient_framecPKv" UICLIENT_SIZE "Pc" UICLIENT_SIZE);
int uiclient_connect_cxx(const char *) UICLIENT_CXX_NAME(uiclient_connect, "_Z16uiclient_connectPKc");
int uiclient_connect_nonblock_cxx(const char *)
    UICLIENT_CXX_NAME(uiclient_connect_nonblock, "_Z25uiclient_connect_nonblockPKc");
ssize_t uiclient_write_timeout_cxx(int, const void *, size_t, int)
    UICLIENT_CXX_NAME(uiclient_write_timeout, "_Z22uiclient_write_timeoutiPKv" UICLIENT_SIZE "i");
int uiclient_write_all_cxx(int, const void *, size_t)
    UICLIENT_CXX_NAME(uiclient_write_all, "_Z18uiclient_write_alliPKv" UICLIENT_SIZE);
}
