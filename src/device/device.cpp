// The device layer. On the target each call is the system call itself; on a
// simulated handset the known device paths are emulated inside the root.
// dev_set_root chooses the table of operations once (target_ops or sim_ops);
// below both, every system call goes through device_sys.h.
#include "device/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug_log/debug_log.h"
#include "device/device_sys.h"

namespace {

enum class dev_kind { plain, display, gpio, flash, fifo };

// A request log, kept open while a descriptor of its device is open and
// shared by all of them, so that a request costs one write.
struct sim_log {
    const char *path;  // system path of the log
    int fd;
    off_t size;  // bytes in the log, as this process has seen it grow
    int users;
    bool failed;  // could not be opened: not tried again until the next dev_open
    bool torn;    // the last line could not be finished nor cut off
    bool quiet;   // a failed write was reported, and none has succeeded since
};

// An emulated descriptor. The records are looked up by descriptor, so any
// descriptor number works; there are only a handful at a time.
struct sim_fd {
    int fd;
    dev_kind kind;
    const char *path;  // the device's system path
    sim_log *log;
    off_t size;  // flash partitions: the fixed size
};

struct known_device {
    const char *path;
    dev_kind kind;
};
constexpr known_device known_devices[] = {
    {"/dev/glcd", dev_kind::display}, {"/dev/gpio", dev_kind::gpio},  {"/dev/fla5", dev_kind::flash},
    {"/dev/fla6", dev_kind::flash},   {"/dev/fla7", dev_kind::flash}, {"/dev/syscfg", dev_kind::flash},
    {"/dev/hwinfo", dev_kind::flash}, {"/dev/kbd", dev_kind::fifo},   {"/tmp/svcctl", dev_kind::fifo},
};

constexpr const char *PANEL_FRAME = "/dev/glcd";
constexpr const char *PANEL_FRAME_NEW = "/dev/glcd.new";
constexpr const char *PANEL_STATE = "/dev/glcd.state";

std::string root_dir;
std::vector<sim_fd> sim_fds;
constexpr sim_log DISPLAY_LOG = {"/dev/glcd.log", -1, 0, 0, false, false, false};
constexpr sim_log GPIO_LOG = {"/dev/gpio.log", -1, 0, 0, false, false, false};
sim_log display_log = DISPLAY_LOG;
sim_log gpio_log = GPIO_LOG;
dev_panel panel;
std::string panel_current;  // the last drive-current line, "" before any
std::string panel_saved;    // what the state file holds
bool panel_loaded;          // from this tree's state file
bool openat2_missing;
int root_fd = -1;  // the root directory, opened once: every open resolves from it

// The emulated device at path, or null for a plain file.
const known_device *device_at(const char *path) {
    for (const known_device &d : known_devices)
        if (strcmp(d.path, path) == 0)
            return &d;
    return nullptr;
}

sim_fd *sim_lookup(int fd) {
    if (root_dir.empty() || fd < 0)
        return nullptr;
    for (sim_fd &s : sim_fds)
        if (s.fd == fd)
            return &s;
    return nullptr;
}

void sim_forget(int fd);

// Number of 32-bit words in the argument record of a display request.
int display_words(unsigned long req) {
    switch (req) {
    case GLCD_AREA: return 4;
    case GLCD_DOT_CURRENT: return 3;
    case GLCD_POWER:
    case GLCD_REQ_8: return 1;
    default: return 0;
    }
}

// A failed system call of the emulation that the caller does not see (the
// device answers all the same): level 1, naming the call and the file.
void log_sys_error(const char *func, int line, const char *call, const char *path) {
    __debug_log(1, func, "device", line, "SYS ERROR: %m (%s %s)", call, path);
}

// Closes a descriptor of the emulation's own, reporting a failure; errno is
// kept for the caller's report.
void close_own(int fd, const char *func, int line, const char *path) {
    int e = errno;
    if (dev_sys_close(fd) != 0)
        log_sys_error(func, line, "close", path);
    errno = e;
}

// ---- resolving paths beneath the root ----

// Walks rel one component at a time from dir, refusing every link and "..":
// for kernels without openat2. Stricter than RESOLVE_BENEATH, which allows
// links that stay inside the tree.
int open_nofollow(int dir, const char *rel, int flags, mode_t mode) {
    std::string_view rest(rel);
    int at = dir;
    for (;;) {
        size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            int fd =
                dev_sys_openat(at, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            int e = errno;
            if (at != dir)
                close_own(at, "open_nofollow", 137, rel);
            errno = e;
            return fd;
        }
        rest.remove_prefix(slash + 1);
        if (part.empty() || part == ".")
            continue;
        int next = -1;
        if (part == "..")
            errno = EXDEV;
        else
            next = dev_sys_openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        if (at != dir)
            close_own(at, "open_nofollow", 151, rel);
        if (next < 0) {
            errno = e == ENOTDIR ? ELOOP : e;  // a link where a directory should be
            return -1;
        }
        at = next;
    }
}

#ifdef SYS_openat2
// The request openat2 gets for what openat(flags, mode) would open. openat2
// refuses what openat quietly drops: flags besides those O_PATH allows, a
// mode without O_CREAT or O_TMPFILE. And openat2 adds O_LARGEFILE only on
// 64-bit kernels (where the C library's value is 0): a 32-bit one needs it
// from the caller, but refuses it with O_PATH.
open_how beneath_how(int flags, mode_t mode) {
    constexpr int path_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    flags |= O_CLOEXEC;
    if (flags & O_PATH)
        flags &= path_flags;
    else
        flags |= O_LARGEFILE;
    open_how how = {};
    how.flags = uint32_t(flags);  // the flags word, never sign-extended
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode & 07777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return how;
}

// After an open through openat2 failed with ENOSYS or EPERM: true when
// openat2 itself is refused (kernels before 5.6, qemu-user, sandboxes that
// filter it), found by opening the root itself; false when that works, and
// the failure was the file's own answer.
bool openat2_refused(int dir) {
    int e = errno;
    open_how how = beneath_how(O_PATH | O_DIRECTORY, 0);
    int fd = dev_sys_openat2(dir, ".", &how, sizeof how);
    bool refused = fd < 0 && (errno == ENOSYS || errno == EPERM);
    if (fd >= 0)
        close_own(fd, "openat2_refused", 192, "/");
    errno = e;
    return refused;
}
#endif

// Opens the system path inside the root so that nothing on the way leads out
// of the tree: links out fail with EXDEV (or ELOOP). Through openat2 where
// the kernel has it, else one component at a time.
int open_beneath(const char *path, int flags, mode_t mode) {
    if (root_fd < 0)
        root_fd = dev_sys_open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    int dir = root_fd;
    if (dir < 0)
        return -1;
    const char *rel = path;
    while (*rel == '/')
        rel++;
    if (!*rel)
        rel = ".";
#ifdef SYS_openat2
    if (!openat2_missing) {
        open_how how = beneath_how(flags, mode);
        int fd = dev_sys_openat2(dir, rel, &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM) || !openat2_refused(dir))
            return fd;
        openat2_missing = true;
    }
#endif
    return open_nofollow(dir, rel, flags, mode);
}

// Opens the directory holding path (beneath the root); base gets the last
// component.
int open_parent(const char *path, std::string *base) {
    std::string p(path);
    size_t slash = p.rfind('/');
    *base = p.substr(slash + 1);
    return open_beneath(slash == std::string::npos ? "" : p.substr(0, slash).c_str(), O_PATH | O_DIRECTORY,
                        0);
}

bool refused(int err) { return err == EXDEV || err == ELOOP; }

void log_refused(const char *func, int line, const char *path) {
    __debug_log(2, func, "device", line,
                "%s refused: reached through a link out of the simulated handset (%m)", path);
}

// Writes all n bytes, going on after a short write, which a regular file
// gives only when it cannot take more: the call that then fails says why.
// The bytes written are in *done.
bool write_all(int fd, const char *buf, size_t n, size_t *done) {
    *done = 0;
    while (*done < n) {
        ssize_t w = dev_sys_write(fd, buf + *done, n - *done);
        if (w < 0)
            return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        *done += size_t(w);
    }
    return true;
}

// ---- request logs ----

bool log_open(sim_log *l) {
    l->fd = open_beneath(l->path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, 0644);
    l->failed = l->fd < 0;
    if (l->fd < 0) {
        if (refused(errno))
            log_refused("log_open", 195, l->path);
        else
            log_sys_error("log_open", 229, "open", l->path);
        return false;
    }
    struct stat st;
    if (dev_sys_fstat(l->fd, &st) != 0) {
        log_sys_error("log_open", 234, "fstat", l->path);
        st.st_mode = 0;
    } else if (!S_ISREG(st.st_mode)) {
        __debug_log(2, "log_open", "device", 200, "%s refused: not a regular file", l->path);
    }
    if (!S_ISREG(st.st_mode)) {
        close_own(l->fd, "log_open", 249, l->path);
        l->fd = -1;
        l->failed = true;
        return false;
    }
    l->size = st.st_size;
    // A line left unfinished (by a power cut, say) is not continued.
    char last = '\n';
    if (l->size > 0 && dev_sys_pread(l->fd, &last, 1, l->size - 1) != 1) {
        log_sys_error("log_open", 256, "read", l->path);
        last = '\n';
    }
    l->torn = last != '\n';
    return true;
}

void log_close(sim_log *l) {
    if (l->fd >= 0)
        close_own(l->fd, "log_close", 261, l->path);
    l->fd = -1;
}

// NAME.log becomes NAME.log.1, and a fresh NAME.log is started. When the
// rename fails (something in the way of NAME.log.1), the log starts again
// empty, so that it never grows past its size; when even that fails it is
// given up until the device is opened again. False when the log is closed.
bool log_rotate(sim_log *l) {
    std::string base;
    int dir = open_parent(l->path, &base);
    bool moved = dir >= 0 && dev_sys_renameat(dir, base.c_str(), dir, (base + ".1").c_str()) == 0;
    int e = errno;
    if (dir >= 0)
        close_own(dir, "log_rotate", 275, l->path);
    if (moved) {
        log_close(l);
        return log_open(l);
    }
    errno = e;
    log_sys_error("log_rotate", 272, "rename", l->path);
    if (dev_sys_ftruncate(l->fd, 0) == 0) {
        l->size = 0;
        l->torn = false;
        return true;
    }
    log_sys_error("log_rotate", 278, "ftruncate", l->path);
    log_close(l);
    l->failed = true;
    return false;
}

// Appends one line. A line that cannot be written whole is cut off again, so
// that the log holds whole lines only; if even the cut fails, the next line
// starts on a line of its own. A failure is reported once, until a line gets
// through again.
void log_append(sim_log *l, std::string line) {
    line += '\n';
    if (l->fd < 0 && (l->failed || !log_open(l)))
        return;
    if (l->size + off_t(line.size() + l->torn) > DEV_LOG_MAX) {
        // Another process may have rotated or grown it meanwhile.
        struct stat st = {};
        st.st_nlink = 1;
        if (dev_sys_fstat(l->fd, &st) == 0)
            l->size = st.st_size;
        else
            log_sys_error("log_append", 301, "fstat", l->path);
        if (l->size + off_t(line.size() + l->torn) > DEV_LOG_MAX || st.st_nlink == 0) {
            if (!log_rotate(l))
                return;
        }
    }
    if (l->torn)
        line.insert(line.begin(), '\n');
    size_t done;
    bool whole = write_all(l->fd, line.data(), line.size(), &done);
    l->size += off_t(done);
    if (whole) {
        l->torn = false;
        l->quiet = false;
        return;
    }
    if (!l->quiet)
        log_sys_error("log_append", 316, "write", l->path);
    l->quiet = true;
    if (done == 0)
        return;
    // Appending leaves the position just after the bytes written.
    off_t end = dev_sys_lseek(l->fd, 0, SEEK_CUR);
    if (end >= off_t(done) && dev_sys_ftruncate(l->fd, end - off_t(done)) == 0) {
        l->size = end - off_t(done);
        return;
    }
    log_sys_error("log_append", 326, "ftruncate", l->path);
    l->torn = true;
}

void log_use(sim_log *l) {
    l->users++;
    l->failed = false;
    if (l->fd < 0)
        log_open(l);
}

void log_release(sim_log *l) {
    if (--l->users <= 0) {
        l->users = 0;
        log_close(l);
    }
}

// ---- the panel's frame ----

// A frame replaces the panel file whole: it is written into glcd.new and
// renamed over glcd, so that whoever opens glcd reads one whole frame. False
// (reported, errno set, no glcd.new left) when the replacement cannot be made.
bool frame_replace(const void *buf, size_t n) {
    std::string base;
    int dir = open_parent(PANEL_FRAME, &base);
    if (dir < 0) {
        if (refused(errno))
            log_refused("frame_replace", 354, PANEL_FRAME);
        else
            log_sys_error("frame_replace", 356, "open", PANEL_FRAME);
        return false;
    }
    std::string tmp = base + ".new";
    const char *call = "open";
    bool made = false, done = false;
    int fd = dev_sys_openat(dir, tmp.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
        made = true;
        struct stat st;
        bool regular = false;
        call = "fstat";
        if (dev_sys_fstat(fd, &st) == 0) {
            regular = S_ISREG(st.st_mode);
            call = regular ? "write" : "open";
            if (!regular)
                errno = ENODEV;
        }
        size_t written;
        done = regular && write_all(fd, static_cast<const char *>(buf), n, &written);
        int e = errno;
        if (dev_sys_close(fd) != 0 && done) {
            call = "close";
            done = false;
        } else {
            errno = e;
        }
    }
    if (done) {
        // Exchanged rather than renamed over: ext4 writes a file renamed over
        // another out to the disk at once (its guard for programs that skip
        // fsync), a disk write at every frame; the old frame, now under the
        // temporary name, goes at once. A plain rename where the file system
        // cannot exchange, or there is no panel file yet.
        call = "rename";
        if (dev_sys_renameat2(dir, tmp.c_str(), dir, base.c_str(), RENAME_EXCHANGE) == 0) {
            if (dev_sys_unlinkat(dir, tmp.c_str(), 0) != 0)
                log_sys_error("frame_replace", 394, "unlink", PANEL_FRAME_NEW);
        } else {
            done = (errno == EINVAL || errno == ENOSYS || errno == ENOENT) &&
                   dev_sys_renameat(dir, tmp.c_str(), dir, base.c_str()) == 0;
        }
    }
    if (!done) {
        log_sys_error("frame_replace", 390, call, PANEL_FRAME_NEW);
        int e = errno;
        if (made && dev_sys_unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT)
            log_sys_error("frame_replace", 393, "unlink", PANEL_FRAME_NEW);
        errno = e;
    }
    close_own(dir, "frame_replace", 416, PANEL_FRAME);
    return done;
}

// The frame written into the panel file as it stands, when it cannot be
// replaced; a reader racing it may see parts of two frames.
ssize_t frame_in_place(const void *buf, size_t n) {
    int fd = open_beneath(PANEL_FRAME, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        if (refused(errno))
            log_refused("frame_in_place", 406, PANEL_FRAME);
        else
            log_sys_error("frame_in_place", 408, "open", PANEL_FRAME);
        return -1;
    }
    struct stat st;
    ssize_t w = -1;
    if (dev_sys_fstat(fd, &st) != 0)
        log_sys_error("frame_in_place", 414, "fstat", PANEL_FRAME);
    else if (!S_ISREG(st.st_mode))
        errno = ENODEV;
    else if ((w = dev_sys_pwrite(fd, buf, n, 0)) < 0)
        log_sys_error("frame_in_place", 418, "write", PANEL_FRAME);
    close_own(fd, "frame_in_place", 439, PANEL_FRAME);
    return w;
}

// ---- the panel's power state ----

std::string panel_text(const dev_panel &p, const std::string &current) {
    std::string t = current.empty() ? "" : current + "\n";
    return t + std::string(DEV_LOG_IOCTL) + std::to_string(GLCD_POWER) + (p.powered ? " 1\n" : " 0\n");
}

// The state rewritten in place, when it cannot be replaced (no room for a
// new file): the old file's room is enough for the few bytes.
bool panel_rewrite(const std::string &text) {
    int fd = open_beneath(PANEL_STATE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (refused(errno))
            log_refused("panel_rewrite", 438, PANEL_STATE);
        else
            log_sys_error("panel_rewrite", 440, "open", PANEL_STATE);
        return false;
    }
    struct stat st;
    bool ok = false;
    if (dev_sys_fstat(fd, &st) != 0)
        log_sys_error("panel_rewrite", 446, "fstat", PANEL_STATE);
    else if (!S_ISREG(st.st_mode))
        __debug_log(2, "panel_rewrite", "device", 448, "%s refused: not a regular file", PANEL_STATE);
    else if (dev_sys_pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
        log_sys_error("panel_rewrite", 450, "write", PANEL_STATE);
    else if (dev_sys_ftruncate(fd, off_t(text.size())) != 0)
        log_sys_error("panel_rewrite", 452, "ftruncate", PANEL_STATE);
    else
        ok = true;
    close_own(fd, "panel_rewrite", 473, PANEL_STATE);
    return ok;
}

// The state file holds the last drive current and then the power, as log
// lines, which read back to the same state; it is replaced whole, so a
// reader never sees half of it. When the replacement fails, the temporary
// goes and the state is rewritten in place, so that the file never stays
// behind the panel.
void panel_save() {
    std::string text = panel_text(panel, panel_current);
    if (text == panel_saved)
        return;
    std::string tmp = std::string(PANEL_STATE) + ".new";
    int fd = open_beneath(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0 && refused(errno)) {
        log_refused("panel_save", 281, tmp.c_str());
        return;
    }
    bool made = false, ok = false;
    if (fd < 0) {
        log_sys_error("panel_save", 476, "open", tmp.c_str());
    } else {
        made = true;
        struct stat st;
        size_t written;
        if (dev_sys_fstat(fd, &st) != 0)
            log_sys_error("panel_save", 482, "fstat", tmp.c_str());
        else if (!S_ISREG(st.st_mode))
            __debug_log(2, "panel_save", "device", 484, "%s refused: not a regular file", tmp.c_str());
        else if (!(ok = write_all(fd, text.data(), text.size(), &written)))
            log_sys_error("panel_save", 486, "write", tmp.c_str());
        if (dev_sys_close(fd) != 0 && ok) {
            log_sys_error("panel_save", 488, "close", tmp.c_str());
            ok = false;
        }
    }
    std::string base;
    int dir = open_parent(PANEL_STATE, &base);
    if (dir < 0) {
        log_sys_error("panel_save", 495, "open", PANEL_STATE);
    } else if (ok && dev_sys_renameat(dir, (base + ".new").c_str(), dir, base.c_str()) != 0) {
        log_sys_error("panel_save", 497, "rename", tmp.c_str());
        ok = false;
    }
    if (!ok && made && dir >= 0 && dev_sys_unlinkat(dir, (base + ".new").c_str(), 0) != 0 && errno != ENOENT)
        log_sys_error("panel_save", 501, "unlink", tmp.c_str());
    if (dir >= 0)
        close_own(dir, "panel_save", 521, PANEL_STATE);
    if (ok || panel_rewrite(text))
        panel_saved = text;
}

// The state left by an earlier run, when the first display descriptor opens;
// an empty log is a fresh tree, whose panel starts lit.
void panel_load() {
    panel_loaded = true;
    panel = dev_panel{};
    panel_current.clear();
    panel_saved.clear();
    if (display_log.fd >= 0 && display_log.size == 0)
        return;
    int fd = open_beneath(PANEL_STATE, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno != ENOENT)
            log_sys_error("panel_load", 520, "open", PANEL_STATE);
        return;
    }
    char buf[256];
    struct stat st;
    ssize_t n = -1;
    if (dev_sys_fstat(fd, &st) != 0)
        log_sys_error("panel_load", 527, "fstat", PANEL_STATE);
    else if (S_ISREG(st.st_mode) && (n = dev_sys_read(fd, buf, sizeof buf)) < 0)
        log_sys_error("panel_load", 529, "read", PANEL_STATE);
    close_own(fd, "panel_load", 548, PANEL_STATE);
    if (n <= 0)
        return;
    std::string_view text(buf, size_t(n));
    dev_panel_text(&panel, text);
    size_t at = text.find(std::string(DEV_LOG_IOCTL) + std::to_string(GLCD_DOT_CURRENT) + " ");
    if (at != std::string_view::npos && text.find('\n', at) != std::string_view::npos)
        panel_current = std::string(text.substr(at, text.find('\n', at) - at));
    panel_saved = std::string(text);
}

void panel_request(unsigned long req, const int32_t *args, int count, const std::string &line) {
    if (req != GLCD_POWER && req != GLCD_DOT_CURRENT)
        return;
    dev_panel_request(&panel, req, args, count);
    if (req == GLCD_DOT_CURRENT && count == 3)
        panel_current = line;
    panel_save();
}

void sim_forget(int fd) {
    for (size_t i = 0; i < sim_fds.size(); i++) {
        if (sim_fds[i].fd != fd)
            continue;
        if (sim_fds[i].log)
            log_release(sim_fds[i].log);
        sim_fds[i] = sim_fds.back();
        sim_fds.pop_back();
        return;
    }
}

// ---- the simulated handset's operations ----

int sim_check_dir(const char *path) {
    if (!path || path[0] != '/')
        return 0;
    std::string base;
    int dir = open_parent(path, &base);
    if (dir < 0) {
        if (refused(errno))
            log_refused("dev_check_dir", 374, path);
        else
            log_sys_error("dev_check_dir", 596, "open", path);
        return -1;
    }
    // The directory found beneath the root must be the one the plain path
    // names, which is what bind() and connect() use.
    std::string real = dev_path(path);
    real.resize(real.size() - base.size());
    struct stat in, named;
    bool failed = true, same = false;
    if (dev_sys_fstat(dir, &in) != 0)
        log_sys_error("dev_check_dir", 599, "fstat", path);
    else if (dev_sys_stat(real.c_str(), &named) != 0)
        log_sys_error("dev_check_dir", 601, "stat", real.c_str());
    else
        failed = false, same = in.st_dev == named.st_dev && in.st_ino == named.st_ino;
    close_own(dir, "dev_check_dir", 604, path);
    if (failed)
        return -1;
    if (!same) {
        errno = EXDEV;
        log_refused("dev_check_dir", 387, path);
        return -1;
    }
    return 0;
}

int target_open(const char *path, int flags, mode_t mode);

int sim_open(const char *path, int flags, mode_t mode) {
    if (!path || path[0] != '/')
        return target_open(path, flags, mode);

    const known_device *device = device_at(path);
    dev_kind kind = device ? device->kind : dev_kind::plain;
    int open_flags = flags;
    if (strcmp(path, "/dev/kbd") == 0) {
        // Held open for writing as well, so that opening does not wait for a
        // writer and a writer that goes away leaves no end-of-file behind.
        flags = (flags & ~O_ACCMODE) | O_RDWR | O_NONBLOCK;
        open_flags = flags;
    }
    // Opened without waiting, so that a FIFO where a file belongs cannot block.
    int fd = open_beneath(path, open_flags | O_NONBLOCK, mode);
    if (fd < 0) {
        if (refused(errno))
            log_refused("dev_open", 409, path);
        return -1;
    }
    struct stat st;
    if (dev_sys_fstat(fd, &st) != 0) {
        log_sys_error("dev_open", 638, "fstat", path);
        close_own(fd, "dev_open", 639, path);
        return -1;
    }
    bool fifo = kind == dev_kind::fifo;
    if (fifo ? !S_ISFIFO(st.st_mode) : !S_ISREG(st.st_mode)) {
        close_own(fd, "dev_open", 644, path);
        __debug_log(2, "dev_open", "device", 422, "%s refused: not a %s", path,
                    fifo ? "FIFO" : "regular file");
        errno = ENODEV;
        return -1;
    }
    // O_NONBLOCK means nothing to a regular file; a FIFO gets the caller's mode.
    if (fifo && !(flags & O_NONBLOCK) && dev_sys_setfl(fd, flags) != 0)
        log_sys_error("dev_open", 652, "fcntl", path);

    sim_forget(fd);  // a record left by a descriptor closed without dev_close
    if (kind == dev_kind::plain || kind == dev_kind::fifo)
        return fd;
    sim_fd s = {fd, kind, device->path, nullptr, 0};
    if (kind == dev_kind::display) {
        bool first = display_log.users == 0;
        s.log = &display_log;
        log_use(s.log);
        if (first || !panel_loaded)
            panel_load();
    } else if (kind == dev_kind::gpio) {
        s.log = &gpio_log;
        log_use(s.log);
    } else {
        s.size = st.st_size;
    }
    sim_fds.push_back(s);
    return fd;
}

int sim_close(int fd) {
    sim_forget(fd);
    return dev_sys_close(fd);
}

ssize_t sim_write(int fd, const void *buf, size_t n) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return dev_sys_write(fd, buf, n);
    if (s->kind == dev_kind::display) {
        // The panel: the file always holds the last frame received.
        ssize_t w = frame_replace(buf, n) ? ssize_t(n) : frame_in_place(buf, n);
        int e = errno;
        log_append(s->log, std::string(DEV_LOG_WRITE) + std::to_string(n));
        errno = e;
        return w;
    }
    if (s->kind == dev_kind::flash) {
        off_t pos = dev_sys_lseek(fd, 0, SEEK_CUR);
        if (pos < 0) {
            log_sys_error("dev_write", 694, "lseek", s->path);
            return -1;
        }
        if (pos >= s->size)
            return 0;  // end of the partition
        size_t room = size_t(s->size - pos);
        return dev_sys_write(fd, buf, n < room ? n : room);
    }
    return dev_sys_write(fd, buf, n);
}

int sim_ioctl(int fd, unsigned long req, void *arg, size_t arg_size) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return dev_sys_ioctl(fd, req, arg);
    std::string line = std::string(DEV_LOG_IOCTL) + std::to_string(req);
    if (s->kind == dev_kind::display) {
        int32_t words[4];
        int count = display_words(req);
        if (size_t(count) * 4 > arg_size)
            count = int(arg_size / 4);
        for (int i = 0; i < count; i++) {
            memcpy(&words[i], static_cast<const char *>(arg) + 4 * i, 4);
            line += " " + std::to_string(words[i]);
        }
        log_append(s->log, line);
        panel_request(req, words, count, line);
        return 0;
    }
    if (s->kind == dev_kind::gpio && arg_size >= 5) {
        // The backlight record: a 32-bit line id, then the 8-bit state.
        int32_t id;
        uint8_t state;
        memcpy(&id, arg, 4);
        memcpy(&state, static_cast<const char *>(arg) + 4, 1);
        line += " " + std::to_string(id) + " " + std::to_string(state);
        log_append(s->log, line);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int sim_ioctl_value(int fd, unsigned long req, long value) {
    sim_fd *s = sim_lookup(fd);
    if (!s)
        return dev_sys_ioctl_value(fd, req, value);
    if (s->kind != dev_kind::display) {
        errno = ENOTTY;
        return -1;
    }
    std::string line = std::string(DEV_LOG_IOCTL) + std::to_string(req) + " " + std::to_string(value);
    log_append(s->log, line);
    int32_t word = int32_t(value);
    panel_request(req, &word, 1, line);
    return 0;
}

// The tree's files are the host's own: nothing of the handset to flush.
void sim_sync() {}

// ---- the target's operations: the system calls themselves ----

int target_check_dir(const char *) { return 0; }

int target_open(const char *path, int flags, mode_t mode) {
    return dev_sys_open(path ? path : "", flags | O_CLOEXEC, mode);
}

int target_close(int fd) { return dev_sys_close(fd); }

ssize_t target_read(int fd, void *buf, size_t n) { return dev_sys_read(fd, buf, n); }

ssize_t target_pread(int fd, void *buf, size_t n, off_t off) { return dev_sys_pread(fd, buf, n, off); }

ssize_t target_write(int fd, const void *buf, size_t n) { return dev_sys_write(fd, buf, n); }

off_t target_lseek(int fd, off_t off, int whence) { return dev_sys_lseek(fd, off, whence); }

int target_ioctl(int fd, unsigned long req, void *arg, size_t) { return dev_sys_ioctl(fd, req, arg); }

int target_ioctl_value(int fd, unsigned long req, long value) { return dev_sys_ioctl_value(fd, req, value); }

void target_sync() { dev_sys_sync(); }

// ---- the table of operations, chosen by dev_set_root ----

struct dev_ops {
    int (*check_dir)(const char *path);
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buf, size_t n);
    ssize_t (*pread)(int fd, void *buf, size_t n, off_t off);
    ssize_t (*write)(int fd, const void *buf, size_t n);
    off_t (*lseek)(int fd, off_t off, int whence);
    int (*ioctl)(int fd, unsigned long req, void *arg, size_t arg_size);
    int (*ioctl_value)(int fd, unsigned long req, long value);
    void (*sync)();
};

constexpr dev_ops target_ops = {
    target_check_dir, target_open,  target_close, target_read,        target_pread,
    target_write,     target_lseek, target_ioctl, target_ioctl_value, target_sync,
};
// Reads and seeks are the same on a simulated handset: its devices differ in
// what writing and requests do.
constexpr dev_ops sim_ops = {
    sim_check_dir, sim_open,     sim_close, target_read,     target_pread,
    sim_write,     target_lseek, sim_ioctl, sim_ioctl_value, sim_sync,
};

const dev_ops *ops = &target_ops;

// ---- the test hook ----

struct dev_hook {
    dev_call kind;
    long nth;
    int err;
    bool cut;  // end the process instead of failing the call
};
dev_hook hook;

void hook_set(dev_call kind, long nth, int err, bool cut) {
    for (long &c : dev_sys_calls)
        c = 0;
    hook = {kind, nth, err, cut};
    dev_sys_armed = nth > 0 && int(kind) >= 0 && int(kind) < DEV_CALL_KINDS;
}

}  // namespace

long dev_sys_calls[DEV_CALL_KINDS];
bool dev_sys_armed;

bool dev_sys_fire(dev_call kind) {
    if (hook.kind != dev_call::any && hook.kind != kind)
        return false;
    if (dev_sys_calls[int(hook.kind)] != hook.nth)
        return false;
    dev_sys_armed = false;
    if (hook.cut)
        _exit(DEV_CUT_STATUS);
    errno = hook.err;
    return true;
}

void dev_fail_nth(dev_call kind, long nth, int err) { hook_set(kind, nth, err, false); }

void dev_cut_nth(dev_call kind, long nth) { hook_set(kind, nth, 0, true); }

long dev_calls(dev_call kind) {
    return int(kind) >= 0 && int(kind) < DEV_CALL_KINDS ? dev_sys_calls[int(kind)] : 0;
}

void dev_hook_reset() { hook_set(dev_call::any, 0, 0, false); }

void dev_set_root(const char *dir) {
    if (root_fd >= 0)
        close_own(root_fd, "dev_set_root", 853, "/");
    root_fd = -1;
    root_dir = dir ? dir : "";
    while (root_dir.size() > 1 && root_dir.back() == '/')
        root_dir.pop_back();
    ops = root_dir.empty() ? &target_ops : &sim_ops;
    // Logs of another tree are reopened in this one at their next line.
    log_close(&display_log);
    log_close(&gpio_log);
    display_log.failed = gpio_log.failed = false;
    display_log.quiet = gpio_log.quiet = false;
    panel_loaded = false;
}

const char *dev_root() { return root_dir.c_str(); }

bool dev_simulated() { return !root_dir.empty(); }

std::string dev_path(const char *path) {
    if (root_dir.empty() || !path || path[0] != '/')
        return path ? path : "";
    return root_dir + path;
}

int dev_check_dir(const char *path) { return ops->check_dir(path); }

int dev_open(const char *path, int flags, mode_t mode) { return ops->open(path, flags, mode); }

int dev_close(int fd) { return ops->close(fd); }

ssize_t dev_read(int fd, void *buf, size_t n) { return ops->read(fd, buf, n); }

ssize_t dev_pread(int fd, void *buf, size_t n, off_t off) { return ops->pread(fd, buf, n, off); }

ssize_t dev_write(int fd, const void *buf, size_t n) { return ops->write(fd, buf, n); }

off_t dev_lseek(int fd, off_t off, int whence) { return ops->lseek(fd, off, whence); }

int dev_ioctl(int fd, unsigned long req, void *arg, size_t arg_size) {
    return ops->ioctl(fd, req, arg, arg_size);
}

int dev_ioctl_value(int fd, unsigned long req, long value) { return ops->ioctl_value(fd, req, value); }

void dev_sync() { ops->sync(); }

// ---- the simulated handset's clock ----

namespace {
std::string clock_pending;  // the start of a line not yet complete
}

int dev_clock_open() {
    if (root_dir.empty())
        return -1;
    int fd = open_beneath(DEV_CLOCK, O_RDWR | O_NONBLOCK, 0);
    if (fd < 0) {
        if (refused(errno))
            log_refused("dev_clock_open", 911, DEV_CLOCK);
        else if (errno != ENOENT)
            log_sys_error("dev_clock_open", 913, "open", DEV_CLOCK);
        return -1;
    }
    struct stat st;
    bool ok = false;
    if (dev_sys_fstat(fd, &st) != 0)
        log_sys_error("dev_clock_open", 919, "fstat", DEV_CLOCK);
    else if (!S_ISFIFO(st.st_mode))
        __debug_log(2, "dev_clock_open", "device", 921, "%s refused: not a FIFO", DEV_CLOCK);
    else
        ok = true;
    if (!ok) {
        close_own(fd, "dev_clock_open", 922, DEV_CLOCK);
        return -1;
    }
    clock_pending.clear();
    return fd;
}

void dev_clock_close(int fd) {
    if (fd >= 0)
        close_own(fd, "dev_clock_close", 931, DEV_CLOCK);
}

int64_t dev_clock_take(int fd) {
    char buf[256];
    ssize_t n;
    while ((n = dev_sys_read(fd, buf, sizeof buf)) > 0)
        clock_pending.append(buf, size_t(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        log_sys_error("dev_clock_take", 940, "read", DEV_CLOCK);
    int64_t total = 0;
    size_t nl;
    while ((nl = clock_pending.find('\n')) != std::string::npos) {
        std::string_view line(clock_pending.data(), nl);
        int64_t ms = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), ms);
        if (line.empty() || ec != std::errc() || end != line.data() + line.size() || ms < 0 || ms > 86400000)
            __debug_log(2, "dev_clock_take", "device", 949, "%s: not a number of milliseconds: %.*s",
                        DEV_CLOCK, int(line.size() > 40 ? 40 : line.size()), line.data());
        else
            total += ms;
        clock_pending.erase(0, nl + 1);
    }
    if (clock_pending.size() > 64)  // no line is that long
        clock_pending.clear();
    return total;
}

void dev_clock_done(int64_t total_ms) {
    int fd = open_beneath(DEV_CLOCK_STATE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        if (refused(errno))
            log_refused("dev_clock_done", 963, DEV_CLOCK_STATE);
        else
            log_sys_error("dev_clock_done", 965, "open", DEV_CLOCK_STATE);
        return;
    }
    char line[32];
    int len = snprintf(line, sizeof line, "advanced %020lld\n", (long long)total_ms);
    struct stat st;
    if (dev_sys_fstat(fd, &st) != 0)
        log_sys_error("dev_clock_done", 972, "fstat", DEV_CLOCK_STATE);
    else if (!S_ISREG(st.st_mode))
        __debug_log(2, "dev_clock_done", "device", 974, "%s refused: not a regular file", DEV_CLOCK_STATE);
    else if (dev_sys_pwrite(fd, line, size_t(len), 0) != ssize_t(len))
        log_sys_error("dev_clock_done", 976, "write", DEV_CLOCK_STATE);
    close_own(fd, "dev_clock_done", 977, DEV_CLOCK_STATE);
}

// ---- the panel's power from its requests ----

void dev_panel_request(dev_panel *p, unsigned long req, const int32_t *args, int count) {
    if (req == GLCD_POWER && count == 1) {
        p->powered = args[0] != 0;
    } else if (req == GLCD_DOT_CURRENT && count == 3) {
        p->full =
            !(args[0] == GLCD_DIM_CURRENT && args[1] == GLCD_DIM_CURRENT && args[2] == GLCD_DIM_CURRENT);
        if (p->full)
            p->powered = true;
    }
}

void dev_panel_line(dev_panel *p, std::string_view line) {
    if (!line.starts_with(DEV_LOG_IOCTL))
        return;
    line.remove_prefix(DEV_LOG_IOCTL.size());
    long req = -1;
    int32_t args[4];
    int count = -1;  // the request, then its arguments
    while (!line.empty()) {
        size_t sp = line.find(' ');
        std::string_view w = line.substr(0, sp);
        long v;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (w.empty() || ec != std::errc() || end != w.data() + w.size() || count >= 4)
            return;
        if (count < 0)
            req = v;
        else
            args[count] = int32_t(v);
        count++;
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    if (req >= 0)
        dev_panel_request(p, (unsigned long)req, args, count);
}

void dev_panel_text(dev_panel *p, std::string_view text) {
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
        dev_panel_line(p, text.substr(0, nl));
}

int dev_panel_step(const dev_panel &p) { return !p.powered ? 0 : p.full ? 2 : 1; }

void dev_reset_for_test() {
    dev_set_root("");
    dev_hook_reset();
    dev_remake_for_test(hook);  // off as at start-up, its padding zero too
    dev_remake_for_test(sim_fds);
    dev_remake_for_test(root_dir);
    dev_remake_for_test(panel_current);
    dev_remake_for_test(panel_saved);
    dev_remake_for_test(clock_pending);
    display_log = DISPLAY_LOG;
    gpio_log = GPIO_LOG;
    panel = {};
    openat2_missing = false;
}
