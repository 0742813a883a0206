// The device layer. On the target each call is the system call itself; on a
// simulated handset the known device paths are emulated inside the root.
#include "device/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string root_dir;

enum class dev_kind { plain, display, gpio, flash };

struct sim_fd {
    dev_kind kind;
    std::string log;  // request log of the display and the backlight line
    off_t size;       // flash partitions: the fixed size
};

constexpr int MAX_FDS = 1024;
sim_fd sim_fds[MAX_FDS];

struct known_device {
    const char *path;
    dev_kind kind;
};
constexpr known_device known_devices[] = {
    {"/dev/glcd", dev_kind::display}, {"/dev/gpio", dev_kind::gpio},  {"/dev/fla5", dev_kind::flash},
    {"/dev/fla6", dev_kind::flash},   {"/dev/fla7", dev_kind::flash}, {"/dev/syscfg", dev_kind::flash},
    {"/dev/hwinfo", dev_kind::flash},
};

dev_kind kind_of(const char *path) {
    for (const known_device &d : known_devices)
        if (strcmp(d.path, path) == 0)
            return d.kind;
    return dev_kind::plain;
}

sim_fd *sim_lookup(int fd) {
    if (root_dir.empty() || fd < 0 || fd >= MAX_FDS || sim_fds[fd].kind == dev_kind::plain)
        return nullptr;
    return &sim_fds[fd];
}

// Number of 32-bit words in the argument record of a display request.
int display_words(unsigned long req) {
    switch (req) {
    case 161: return 4;
    case 14: return 3;
    case 2:
    case 8: return 1;
    default: return 0;
    }
}

void append_log(const std::string &path, const std::string &line) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    ssize_t w = write(fd, l.data(), l.size());
    (void)w;
    close(fd);
}

}  // namespace

void dev_set_root(const char *dir) {
    root_dir = dir ? dir : "";
    while (root_dir.size() > 1 && root_dir.back() == '/')
        root_dir.pop_back();
}

const char *dev_root() { return root_dir.c_str(); }

bool dev_simulated() { return !root_dir.empty(); }

std::string dev_path(const char *path) {
    if (root_dir.empty() || !path || path[0] != '/')
        return path ? path : "";
    return root_dir + path;
}

int dev_open(const char *path, int flags, mode_t mode) {
    std::string real = dev_path(path);
    if (root_dir.empty())
        return open(real.c_str(), flags | O_CLOEXEC, mode);

    dev_kind kind = kind_of(path);
    if (strcmp(path, "/dev/kbd") == 0) {
        // Held open for writing as well, so that opening does not wait for a
        // writer and a writer that goes away leaves no end-of-file behind.
        flags = (flags & ~O_ACCMODE) | O_RDWR | O_NONBLOCK;
    }
    int fd = open(real.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0 || fd >= MAX_FDS)
        return fd;
    sim_fd &s = sim_fds[fd];
    s = {kind, "", 0};
    if (kind == dev_kind::display || kind == dev_kind::gpio)
        s.log = real + ".log";
    if (kind == dev_kind::flash) {
        struct stat st;
        s.size = fstat(fd, &st) == 0 ? st.st_size : 0;
    }
    return fd;
}

int dev_close(int fd) {
    if (fd >= 0 && fd < MAX_FDS)
        sim_fds[fd] = {dev_kind::plain, "", 0};
    return close(fd);
}

ssize_t dev_read(int fd, void *buf, size_t n) { return read(fd, buf, n); }

ssize_t dev_write(int fd, const void *buf, size_t n) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return write(fd, buf, n);
    if (s->kind == dev_kind::display) {
        // The panel: the file always holds the last frame received.
        ssize_t w = pwrite(fd, buf, n, 0);
        append_log(s->log, "write " + std::to_string(n));
        return w;
    }
    if (s->kind == dev_kind::flash) {
        off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos < 0)
            return -1;
        if (pos >= s->size)
            return 0;  // end of the partition
        size_t room = size_t(s->size - pos);
        return write(fd, buf, n < room ? n : room);
    }
    return write(fd, buf, n);
}

off_t dev_lseek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }

int dev_ioctl(int fd, unsigned long req, void *arg, size_t arg_size) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return ioctl(fd, req, arg);
    std::string line = "ioctl " + std::to_string(req);
    if (s->kind == dev_kind::display) {
        int words = display_words(req);
        if (size_t(words) * 4 > arg_size)
            words = int(arg_size / 4);
        for (int i = 0; i < words; i++) {
            int32_t v;
            memcpy(&v, static_cast<const char *>(arg) + 4 * i, 4);
            line += " " + std::to_string(v);
        }
    } else if (s->kind == dev_kind::gpio && arg_size >= 5) {
        // The backlight record: a 32-bit line id, then the 8-bit state.
        int32_t id;
        uint8_t state;
        memcpy(&id, arg, 4);
        memcpy(&state, static_cast<const char *>(arg) + 4, 1);
        line += " " + std::to_string(id) + " " + std::to_string(state);
    } else {
        errno = ENOTTY;
        return -1;
    }
    append_log(s->log, line);
    return 0;
}

int dev_ioctl_value(int fd, unsigned long req, long value) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return ioctl(fd, req, value);
    if (s->kind != dev_kind::display) {
        errno = ENOTTY;
        return -1;
    }
    append_log(s->log, "ioctl " + std::to_string(req) + " " + std::to_string(value));
    return 0;
}

void dev_sync() {
    if (root_dir.empty())
        sync();
}
