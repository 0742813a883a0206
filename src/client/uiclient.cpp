// Client side of the uisvr socket protocol: frames and packets.
#include "client/uiclient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int uiclient_frame(char kind, const void *payload, size_t len, char *buf, size_t size) {
    return uiframe_encode(kind, payload, len, buf, size);
}

bool uiclient_frame(char kind, std::string_view payload, std::string *out) {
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
    long n = uiframe_parse(std::string_view(p->buf).substr(p->pos), &kind, &payload);
    if (n < 0) {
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

int uiclient_connect(const char *path) {
    sockaddr_un addr{};
    size_t n = strlen(path);
    if (n >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, n + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int uiclient_write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd w{fd, POLLOUT, 0};
                poll(&w, 1, -1);
                continue;
            }
            return -1;
        }
        p += n;
        len -= size_t(n);
    }
    return 0;
}
