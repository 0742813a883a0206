// Registry partitions: a sealed header of 8 named entries at a base offset of
// the partition, then the entries' data areas, one after the other.
//
// The header is kept in memory as a registry_header; on the device its
// integers are little-endian, so it is encoded and decoded byte by byte. The
// seal is the MD5 digest of the encoded entry records (bytes 20 to 211).
#include "registry/registry.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "device/device.h"
#include "framework/framework.h"

#define REG_FILE "registry"
#define REG_BLOCK 4096
#define REG_HEADER_SIZE 212
#define REG_ENTRIES_AT 20
#define REG_ENTRIES_SIZE 192
#define REG_DATA_AT 256

const registry_header default_reg = {
    {'R', 'E', 'G', '\0'},
    {},
    {
        {"hwinfo", 512, 0},
        {"syscfg", 32768, 0},
    },
};

static int registry_header_valid(const registry_header *hdr);
static void registry_header_seal(registry_header *hdr);

namespace {

// Writers serialise on an exclusive flock of the partition. The lock a
// process holds through registry_lock (for a read-modify-write spanning
// several calls) stands for the lock of each write to the same device.
constexpr int LOCK_WAIT_DEFAULT_MS = 2000;
int lock_wait_ms = LOCK_WAIT_DEFAULT_MS;
int held_fd = -1;
std::string held_dev;

int32_t get32(const unsigned char *p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

void put32(unsigned char *p, int32_t v) {
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(u >> (8 * i));
}

void encode_entries(const registry_header *hdr, unsigned char *out) {
    for (int i = 0; i < 8; i++) {
        unsigned char *r = out + 24 * i;
        memcpy(r, hdr->entries[i].name, 16);
        put32(r + 16, hdr->entries[i].capacity);
        put32(r + 20, hdr->entries[i].used);
    }
}

void encode_header(const registry_header *hdr, unsigned char *out) {
    memcpy(out, hdr->magic, 4);
    memcpy(out + 4, hdr->digest, 16);
    encode_entries(hdr, out + REG_ENTRIES_AT);
}

void decode_header(const unsigned char *in, registry_header *hdr) {
    memcpy(hdr->magic, in, 4);
    memcpy(hdr->digest, in + 4, 16);
    for (int i = 0; i < 8; i++) {
        const unsigned char *r = in + REG_ENTRIES_AT + 24 * i;
        memcpy(hdr->entries[i].name, r, 16);
        hdr->entries[i].capacity = get32(r + 16);
        hdr->entries[i].used = get32(r + 20);
    }
}

// Size of the registry's room on the device (from the base to the end of the
// partition), or LLONG_MAX when the device cannot tell. A device that does
// not seek to its end (ESPIPE, EINVAL) is taken as large enough; another
// error is reported (on dev, unless null) and taken the same way, as the
// reads and writes that follow meet the device's trouble themselves.
long long registry_room(int fd, const char *dev, int base) {
    off_t end = dev_lseek(fd, 0, SEEK_END);
    if (end < 0) {
        if (dev && errno != ESPIPE && errno != EINVAL)
            fprintf(stderr, "%s:%d: size of %s unknown: %s\n", REG_FILE, 99, dev, strerror(errno));
        return LLONG_MAX;
    }
    return (long long)end - base;
}

// A sealed header can still describe areas that do not exist: negative
// lengths, used beyond the capacity, or areas past the end of the partition
// (or past what a 32-bit offset can reach). Such a header counts as damaged,
// so that nothing is ever read or written outside an entry's own area.
bool layout_fits(const registry_header *hdr, long long room) {
    long long end = REG_DATA_AT;
    for (const registry_entry &e : hdr->entries) {
        if (e.capacity < 0 || e.used < 0 || e.used > e.capacity)
            return false;
        end += e.capacity;
        if (end > INT32_MAX || end > room)
            return false;
    }
    return true;
}

// The entry called name and the offset of its data from the base; -1 (with
// the message) when no record holds that name. Names compare as strings, so
// the empty name is the first free record. A name field without a zero byte
// is compared within its 16 bytes only.
int find_entry(registry_header *hdr, const char *name, int *offset) {
    size_t len = strlen(name);
    int d = REG_DATA_AT;
    for (int i = 0; i < 8; i++) {
        const char *n = hdr->entries[i].name;
        if (strnlen(n, 16) == len && memcmp(n, name, len) == 0) {
            *offset = d;
            return i;
        }
        d += hdr->entries[i].capacity;
    }
    fprintf(stderr, "no data named %s in registry\n", name);
    return -1;
}

// The total size the layout's data areas need from the base.
int layout_size(const registry_header *hdr) {
    long long end = REG_DATA_AT;
    for (const registry_entry &e : hdr->entries)
        end += e.capacity;
    return end > INT32_MAX ? INT32_MAX : int(end);
}

bool lock_held_for(const char *dev) { return held_fd >= 0 && held_dev == dev; }

// Takes the exclusive lock of fd, waiting for another holder at most wait_ms
// (in steps of 10 ms). Returns 0, or -1 with errno set (EWOULDBLOCK when the
// wait ran out).
int lock_fd(int fd, int wait_ms) {
    const timespec step = {0, 10 * 1000 * 1000};
    for (int waited = 0;; waited += 10) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK || waited >= wait_ms)
            return -1;
        nanosleep(&step, nullptr);
    }
}

// Reads (at the file position or at an offset) or writes n bytes, going on
// after partial transfers; returns the number of bytes transferred, fewer on
// end of device or error.
ssize_t read_full(int fd, void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = dev_read(fd, static_cast<char *>(buf) + done, n - done);
        if (r <= 0)
            break;
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t pread_full(int fd, void *buf, size_t n, off_t at) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = dev_pread(fd, static_cast<char *>(buf) + done, n - done, at + off_t(done));
        if (r <= 0)
            break;
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t write_full(int fd, const void *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = dev_write(fd, static_cast<const char *>(buf) + done, n - done);
        if (w <= 0)
            break;
        done += size_t(w);
    }
    return ssize_t(done);
}

const char *sys_error() { return strerror(errno); }

// Closes a partition, unlocking it first when this descriptor holds the
// lock: a close that reports an error must not keep other writers out.
void release(int fd, bool locked) {
    if (locked)
        flock(fd, LOCK_UN);
    dev_close(fd);
}

}  // namespace

// The seal of hdr: the MD5 digest of its encoded entry records.
static void registry_header_digest(const registry_header *hdr, unsigned char digest[16]) {
    unsigned char entries[REG_ENTRIES_SIZE];
    encode_entries(hdr, entries);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, entries, sizeof(entries));
    MD5Final(digest, &ctx);
}

static int registry_header_valid(const registry_header *hdr) {
    if (memcmp(hdr->magic, "REG", 4) != 0)
        return 0;
    unsigned char digest[16];
    registry_header_digest(hdr, digest);
    return memcmp(digest, hdr->digest, 16) == 0;
}

static void registry_header_seal(registry_header *hdr) { registry_header_digest(hdr, hdr->digest); }

// The bytes of block j (counted from the base) as the write leaves them:
// the value's bytes that fall in it over what the block held, and the filler
// (line ends) over the bytes from fill_from to fill_to (offsets from the
// entry's data).
static void registry_overlay(unsigned char *block, int j, int offset, const unsigned char *src, int len,
                             int fill_from, int fill_to) {
    long long lo = (long long)REG_BLOCK * j - offset;  // entry byte at the block's start
    long long hi = lo + REG_BLOCK;
    long long a = lo > 0 ? lo : 0, b = hi < len ? hi : len;
    if (a < b)
        memcpy(block + (a - lo), src + a, size_t(b - a));
    a = lo > fill_from ? lo : fill_from;
    b = hi < fill_to ? hi : fill_to;
    if (a < b)
        memset(block + (a - lo), '\n', size_t(b - a));
}

// 1 when the n bytes at at on the device are those of want, 0 when they
// differ, -1 when they cannot be read.
static int registry_reads_back(int fd, off_t at, const unsigned char *want, int n) {
    unsigned char chunk[REG_BLOCK];
    for (int done = 0; done < n;) {
        int piece = n - done < REG_BLOCK ? n - done : REG_BLOCK;
        if (pread_full(fd, chunk, size_t(piece), at + done) != piece)
            return -1;
        if (memcmp(chunk, want + done, size_t(piece)) != 0)
            return 0;
        done += piece;
    }
    return 1;
}

// A value being written: where it lies, the blocks after the header's that
// it spans (first..last), and what the blocks held before (saved: the
// header block, then first..last).
struct value_write {
    int fd;
    int base;
    int offset;
    const unsigned char *src;
    int len;
    int fill_to;  // the new value, then line ends up to here
    int first, last;
    unsigned char *buf;    // one block being composed
    unsigned char *saved;  // 1 + last - first + 1 blocks
    int tried;             // the last block after the header's written or tried; -1: none
    bool header_tried;
};

static off_t block_at(const value_write &w, int j) { return off_t(w.base) + off_t(REG_BLOCK) * j; }
static unsigned char *saved_block(const value_write &w, int j) {
    return w.saved + size_t(REG_BLOCK) * size_t(j - w.first + 1);
}

// Writes the blocks first..last that the value changes, ascending, each one
// kept in saved before. Returns false, after the message, when one cannot
// be read or written.
static bool registry_write_blocks(value_write *w, const char *name) {
    for (int j = w->first; j <= w->last; j++) {
        off_t at = block_at(*w, j);
        unsigned char *was = saved_block(*w, j);
        if (dev_lseek(w->fd, at, SEEK_SET) != at) {
            fprintf(stderr, "%s:%d: seek to %d error: %s\n", REG_FILE, 269, REG_BLOCK * j, sys_error());
            return false;
        }
        if (read_full(w->fd, was, REG_BLOCK) != REG_BLOCK) {
            fprintf(stderr, "%s:%d: read error: %s\n", REG_FILE, 273, sys_error());
            return false;
        }
        memcpy(w->buf, was, REG_BLOCK);
        registry_overlay(w->buf, j, w->offset, w->src, w->len, w->len, w->fill_to);
        if (memcmp(w->buf, was, REG_BLOCK) == 0)
            continue;  // a block the write leaves as it is is not written again
        w->tried = j;
        if (dev_lseek(w->fd, at, SEEK_SET) != at || write_full(w->fd, w->buf, REG_BLOCK) != REG_BLOCK) {
            fprintf(stderr, "%s:%d: write regitry %s error: %s\n", REG_FILE, 278, name, sys_error());
            return false;
        }
    }
    return true;
}

// Every block the write changed gets back what it held, the header block
// first: its old header makes the old used length valid again.
static void registry_restore_blocks(const value_write &w, const char *name) {
    bool kept = true;
    if (w.header_tried &&
        (dev_lseek(w.fd, w.base, SEEK_SET) != w.base || write_full(w.fd, w.saved, REG_BLOCK) != REG_BLOCK))
        kept = false;
    for (int j = w.tried; kept && j >= w.first; j--) {
        off_t at = block_at(w, j);
        if (dev_lseek(w.fd, at, SEEK_SET) != at ||
            write_full(w.fd, saved_block(w, j), REG_BLOCK) != REG_BLOCK)
            kept = false;
    }
    if (!kept)
        fprintf(stderr, "%s:%d: restoring registry %s error: %s\n", REG_FILE, 406, name, sys_error());
    if (w.tried >= 0 || w.header_tried)
        dev_sync();
}

// The order of the block writes decides what an interrupted write leaves
// (docs/registry.md has the cases). The blocks after the header's go first,
// ascending, and only those whose bytes change; the header block (the header
// and the start of an entry's data that begins in it) goes last, so the old
// header and its used length stay in force until then. A new value that lies
// wholly in the header block is one block write: old or new whole. A shorter
// new value that reaches past the header block turns the rest of the old one
// into line ends, so that a configuration text read with the old length is
// the new one followed by blank lines. The value is read back before the
// write counts as done; a write that fails, or does not read back, puts back
// every block it wrote, so a failure leaves the old value.
int writeregistry(const char *dev, const char *name, const void *data, int len, int base) {
    if (!dev || !name || len < 0 || (len > 0 && !data) || base < 0)
        return -1;
    int fd = dev_open(dev, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "%s:%d: cannot open device %s: %s\n", REG_FILE, 213, dev, sys_error());
        return -1;
    }
    long long room = registry_room(fd, dev, base);
    unsigned char *buf = static_cast<unsigned char *>(malloc(REG_BLOCK));
    if (!buf) {
        dev_close(fd);
        return -1;
    }
    const unsigned char *src = static_cast<const unsigned char *>(data);
    unsigned char *saved = nullptr;  // block 0, then blocks first..last, as they were
    registry_header hdr;
    int i, offset, old_len, fill_to, first, last;
    value_write w{fd, base, 0, src, len, 0, 0, 0, buf, nullptr, -1, false};
    int rb;
    bool own_lock = !lock_held_for(dev);

    if (own_lock && lock_fd(fd, lock_wait_ms) < 0) {
        fprintf(stderr, "%s:%d: registry %s is locked by another writer: %s\n", REG_FILE, 227, dev,
                sys_error());
        goto fail;
    }
    if (dev_lseek(fd, base, SEEK_SET) != base || read_full(fd, buf, REG_BLOCK) != REG_BLOCK) {
        fprintf(stderr, "cannot read registry header: %s\n", sys_error());
        goto fail;
    }
    decode_header(buf, &hdr);
    if (!registry_header_valid(&hdr) || !layout_fits(&hdr, room)) {
        hdr = default_reg;  // every used length 0: no old value to keep
        if (!layout_fits(&hdr, room)) {
            fprintf(stderr,
                    "%s:%d: %s too small for the registry layout (%lld bytes from byte %d, %d needed)\n",
                    REG_FILE, 241, dev, room, base, layout_size(&hdr));
            goto fail;
        }
    }

    i = find_entry(&hdr, name, &offset);
    if (i < 0)
        goto fail;
    if (len > hdr.entries[i].capacity) {
        fprintf(stderr, "%s:%d: registry %s overflow!\n", REG_FILE, 250, name);
        goto fail;
    }
    old_len = hdr.entries[i].used;
    hdr.entries[i].used = len;
    registry_header_seal(&hdr);

    fill_to = offset + len > REG_BLOCK && old_len > len ? old_len : len;
    first = offset / REG_BLOCK > 0 ? offset / REG_BLOCK : 1;
    last = fill_to > 0 ? (offset + fill_to - 1) / REG_BLOCK : 0;
    saved = static_cast<unsigned char *>(
        malloc(size_t(REG_BLOCK) * size_t(last >= first ? last - first + 2 : 1)));
    if (!saved)
        goto fail;
    memcpy(saved, buf, REG_BLOCK);
    w.offset = offset;
    w.fill_to = fill_to;
    w.first = first;
    w.last = last;
    w.saved = saved;

    if (!registry_write_blocks(&w, name))
        goto restore;
    if (w.tried >= 0)
        dev_sync();  // the data reaches the flash before the header that makes it valid

    // The header block as read at the start (this writer holds the lock).
    memcpy(buf, saved, REG_BLOCK);
    encode_header(&hdr, buf);
    registry_overlay(buf, 0, offset, src, len, len, len);
    w.header_tried = true;
    if (dev_lseek(fd, base, SEEK_SET) != base || write_full(fd, buf, REG_BLOCK) != REG_BLOCK) {
        fprintf(stderr, "%s:%d: write registry header error: %s\n", REG_FILE, 293, sys_error());
        goto restore;
    }

    // Done only when the header and the value read back as written.
    rb = registry_reads_back(fd, base, buf, REG_HEADER_SIZE);
    if (rb > 0)
        rb = registry_reads_back(fd, off_t(base) + offset, src, len);
    if (rb <= 0) {
        if (rb < 0)
            fprintf(stderr, "%s:%d: read back registry %s error: %s\n", REG_FILE, 377, name, sys_error());
        else
            fprintf(stderr, "%s:%d: registry %s does not read back as written\n", REG_FILE, 379, name);
        goto restore;
    }

    free(saved);
    free(buf);
    release(fd, own_lock);
    dev_sync();
    dev_sync();
    dev_sync();
    return len;

restore:
    registry_restore_blocks(w, name);
fail:
    free(saved);
    free(buf);
    release(fd, own_lock);
    return -1;
}

int registry_lock(const char *dev, int wait_ms) {
    if (lock_held_for(dev))
        return 0;
    registry_unlock();
    int fd = dev_open(dev, O_RDONLY);
    if (fd < 0)
        return -1;
    if (lock_fd(fd, wait_ms) < 0) {
        int saved = errno;
        dev_close(fd);
        errno = saved;
        return -1;
    }
    held_fd = fd;
    held_dev = dev;
    return 0;
}

void registry_unlock() {
    if (held_fd >= 0)
        release(held_fd, true);
    held_fd = -1;
    held_dev.clear();
}

void registry_set_lock_wait(int wait_ms) { lock_wait_ms = wait_ms; }

void registry_reset_for_test() {
    registry_unlock();
    dev_remake_for_test(held_dev);
    lock_wait_ms = LOCK_WAIT_DEFAULT_MS;
}

int write_registry(const char *name, const void *data, int len) {
    return writeregistry("/dev/syscfg", name, data, len, 0);
}

int write_hwinfo(const char *name, const void *data, int len) {
    return writeregistry("/dev/hwinfo", name, data, len, 4096);
}

int readregistry(const char *dev, const char *name, void *buf, int size, int base) {
    if (!dev || !name || size < 0 || (size > 0 && !buf) || base < 0)
        return -1;
    int fd = dev_open(dev, O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "%s:%d: cannot open device %s: %s\n", REG_FILE, 350, dev, sys_error());
        return -1;
    }
    long long room = registry_room(fd, dev, base);
    // The header's block in one read: the header and the data that lie in
    // its block (the values written together with it) come from one read.
    unsigned char block[REG_BLOCK];
    registry_header hdr;
    int i, offset, count, in_block;

    ssize_t got = pread_full(fd, block, sizeof(block), base);
    if (got < REG_HEADER_SIZE) {
        fprintf(stderr, "cannot read registry header: %s\n", sys_error());
        goto fail;
    }
    decode_header(block, &hdr);
    if (!registry_header_valid(&hdr) || !layout_fits(&hdr, room))
        goto fail;
    i = find_entry(&hdr, name, &offset);
    if (i < 0)
        goto fail;

    // used never exceeds capacity here (layout_fits), so the count stays
    // inside the entry's area.
    count = size < hdr.entries[i].used ? size : hdr.entries[i].used;
    in_block = offset < got ? int(got) - offset : 0;
    if (in_block > count)
        in_block = count;
    if (in_block > 0)
        memcpy(buf, block + offset, size_t(in_block));
    if (count > in_block &&
        pread_full(fd, static_cast<unsigned char *>(buf) + in_block, size_t(count - in_block),
                   off_t(base) + offset + in_block) != count - in_block) {
        fprintf(stderr, "%s:%d: read regitry %s error: %s\n", REG_FILE, 377, name, sys_error());
        goto fail;
    }
    dev_close(fd);
    return count;

fail:
    dev_close(fd);
    return -1;
}

int read_registry(const char *name, void *buf, int size) {
    return readregistry("/dev/syscfg", name, buf, size, 0);
}

int read_hwinfo(const char *name, void *buf, int size) {
    return readregistry("/dev/hwinfo", name, buf, size, 4096);
}

int registry_load_header(const char *dev, int base, registry_header *hdr) {
    int fd = dev_open(dev, O_RDONLY);
    if (fd < 0)
        return -1;
    long long room = registry_room(fd, dev, base);
    unsigned char raw[REG_HEADER_SIZE];
    int ok = pread_full(fd, raw, sizeof(raw), base) == REG_HEADER_SIZE;
    int saved = errno;
    dev_close(fd);
    if (!ok) {
        errno = saved;
        return -1;
    }
    decode_header(raw, hdr);
    return registry_header_valid(hdr) && layout_fits(hdr, room) ? 1 : 0;
}

long registry_syscfg_reader(char *buf, size_t size) {
    int n = read_registry("syscfg", buf, size > INT_MAX ? INT_MAX : int(size));
    if (n >= 0)
        return n;
    // A registry that holds the entry but could not be read is a device
    // error, not a blank store: the text file must not stand in for it, or a
    // caller would take its keys for unset.
    int err = errno ? errno : EIO;
    registry_header hdr = {};
    int state = registry_load_header("/dev/syscfg", 0, &hdr);
    bool has_entry = false;
    for (const registry_entry &e : hdr.entries)
        has_entry = has_entry || (state > 0 && strncmp(e.name, "syscfg", 16) == 0);
    if ((state < 0 && errno != ENOENT) || has_entry) {
        errno = state < 0 ? errno : err;
        return -1;
    }
    // A blank or damaged registry, or none: the text file of the default store.
    int fd = dev_open(syscfg_default_path(), O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t r = read_full(fd, buf, size);
    dev_close(fd);
    return r;
}
