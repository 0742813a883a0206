// Reading uncompressed 24-bit BMP pictures.
//
// The pixel data are the bytes the header announces, read from the file and
// zero past what the file holds, but never more than the caller's window can
// use (at most the whole screen): a huge file costs no more than a small one.
// Only regular files are read, opened without blocking, so that a FIFO or a
// device in place of a picture cannot hold up the service.
#include "bmp/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device.h"
#include "framework/framework.h"

int getImageInfo(int fd, int offset, int count) {
    unsigned char buf[4] = {0, 0, 0, 0};
    ssize_t n = -1;
    if (count > 0 && count <= 4 && dev_lseek(fd, offset, SEEK_SET) == off_t(offset))
        n = dev_read(fd, buf, size_t(count));
    if (n < count) {
        __debug_log(1, "getImageInfo", "bmp", 18, "SYS ERROR: %m");  // defined line
        return -1;
    }
    uint32_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | buf[i];
    return int32_t(v);
}

namespace {

constexpr ssize_t HEADER_SIZE = 54;

// A header field taken from the header bytes read at once (have of them),
// failing and logging as getImageInfo does when the file ends before it.
int header_field(const unsigned char *hdr, ssize_t have, int offset, int count) {
    if (have < 0 || offset + count > have) {
        __debug_log(1, "getImageInfo", "bmp", 18, "SYS ERROR: %m");  // defined line
        return -1;
    }
    uint32_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | hdr[offset + i];
    return int32_t(v);
}

// The picture of the open file fd into info. Returns 0 with info->data set,
// or -1 after logging why; *held is the buffer taken meanwhile, which the
// caller releases on failure (its one clean-up path, with the file's close).
int read_bmp(int fd, const char *path, bmp_info *info, int max_len, unsigned char **held) {
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        __debug_log(4, "getBMPdata", "bmp", 36, "open %s failed! %s", path,
                    "not a regular file");  // defined line
        return -1;
    }
    if (max_len < 1 || max_len > BMP_MAX_DATA)
        max_len = BMP_MAX_DATA;
    // The header and the data after it in one read (the usual layout: the
    // data follow the 54-byte header at once), never more than the file
    // holds or the caller can use.
    size_t want = size_t(HEADER_SIZE) + size_t(max_len);
    if (st.st_size < off_t(want))
        want = st.st_size > HEADER_SIZE ? size_t(st.st_size) : size_t(HEADER_SIZE);
    unsigned char *buf = static_cast<unsigned char *>(malloc(want));
    if (!buf) {
        __debug_log(1, "getBMPdata", "bmp", 77, "SYS ERROR: %m");  // defined line
        return -1;
    }
    *held = buf;
    ssize_t all = dev_read(fd, buf, want);
    const unsigned char *hdr = buf;
    ssize_t have = all < HEADER_SIZE ? all : HEADER_SIZE;
    int offset = header_field(hdr, have, 10, 4);
    if (offset < 0) {
        printf("get image info failed!");
        return -1;
    }
    struct field {
        int at;
        int32_t *into;
        int line;
    };
    const field fields[] = {
        {18, &info->width, 47},        // defined line
        {22, &info->height, 51},       // defined line
        {2, &info->file_size, 56},     // defined line
        {46, &info->colors_used, 60},  // defined line
    };
    for (const field &f : fields) {
        *f.into = header_field(hdr, have, f.at, 4);
        if (*f.into < 0) {
            __debug_log(4, "getBMPdata", "bmp", f.line, "get image info failed!");
            return -1;
        }
    }
    // Wraps like the 32-bit arithmetic it stands for, without overflowing.
    info->data_size = int32_t(uint32_t(info->file_size) - 4u * uint32_t(info->colors_used) - 54u);

    int n = info->file_size - offset;
    if (n <= 0) {
        __debug_log(4, "getBMPdata", "bmp", 69, "bitmap size out of range");  // defined line
        return -1;
    }
    if (n > max_len)
        n = max_len;

    info->data = nullptr;
    info->data_len = 0;
    // A failed allocation or a read that yields no data: the message, and
    // nothing is kept.
    auto fail = [](int line) {
        __debug_log(1, "getBMPdata", "bmp", line, "SYS ERROR: %m");
        return -1;
    };
    unsigned char *data;
    if (offset == have) {
        // Already read: the data move to the front of the buffer, zero past
        // what the file held.
        ssize_t got = all - have < n ? all - have : n;
        if (got <= 0)
            return fail(88);  // defined line
        memmove(buf, buf + have, size_t(got));
        data = size_t(n) <= want ? buf : static_cast<unsigned char *>(realloc(buf, size_t(n)));
        if (!data)
            return fail(77);  // defined line
        *held = data;
        memset(data + got, 0, size_t(n - got));
    } else {
        free(buf);
        *held = nullptr;
        data = static_cast<unsigned char *>(calloc(size_t(n), 1));
        if (!data)
            return fail(77);  // defined line
        *held = data;
        ssize_t got = dev_lseek(fd, offset, SEEK_SET) == off_t(offset) ? dev_read(fd, data, size_t(n)) : 0;
        if (got <= 0)
            return fail(88);  // defined line
    }
    info->data = data;
    info->data_len = n;
    return 0;
}

}  // namespace

int getBMPdata(bmp_info *info, const char *path, int max_len) {
    int fd = dev_open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        __debug_log(4, "getBMPdata", "bmp", 36, "open %s failed! %m", path);  // defined line
        return -1;
    }
    unsigned char *held = nullptr;
    int r = read_bmp(fd, path, info, max_len, &held);
    if (r < 0)
        free(held);
    dev_close(fd);
    return r;
}
