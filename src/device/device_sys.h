// The device layer's system calls (private to src/device).
//
// Every system call the layer makes, on the target and in the emulation,
// goes through one of these wrappers and nowhere else, so that the test hook
// (dev_fail_nth, dev_cut_nth) sees them all: each call is counted under its
// kind and under dev_call::any, and an armed hook may fail it or end the
// process before it is made. Unarmed, the hook costs one predictable branch;
// the wrappers are inline, so the only indirect call of an operation stays
// the one through the table of operations.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

#include "device/device.h"

constexpr int DEV_CALL_KINDS = int(dev_call::any) + 1;

// Calls of each kind since the hook was last set or reset.
extern long dev_sys_calls[DEV_CALL_KINDS];
extern bool dev_sys_armed;

// The armed hook's decision for a call of kind, already counted: true (errno
// set) when the call must fail; does not return when it is the cut.
bool dev_sys_fire(dev_call kind);

// Counts a call of kind; true when the call must not be made.
inline bool dev_sys_enter(dev_call kind) {
    dev_sys_calls[int(kind)]++;
    dev_sys_calls[int(dev_call::any)]++;
    return __builtin_expect(dev_sys_armed, 0) && dev_sys_fire(kind);
}

inline int dev_sys_open(const char *path, int flags, mode_t mode) {
    return dev_sys_enter(dev_call::open) ? -1 : open(path, flags, mode);
}
inline int dev_sys_openat(int dir, const char *path, int flags, mode_t mode = 0) {
    return dev_sys_enter(dev_call::open) ? -1 : openat(dir, path, flags, mode);
}
// openat2 (how is a struct open_how of how_size bytes).
inline int dev_sys_openat2(int dir, const char *path, void *how, size_t how_size) {
#ifdef SYS_openat2
    return dev_sys_enter(dev_call::open) ? -1 : int(syscall(SYS_openat2, dir, path, how, how_size));
#else
    (void)dir, (void)path, (void)how, (void)how_size;
    errno = ENOSYS;
    return -1;
#endif
}
// A failed close still releases the descriptor, as Linux's close does even
// when it reports an error, so that a failed close leaks no lock or file.
inline int dev_sys_close(int fd) {
    if (dev_sys_enter(dev_call::close)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return close(fd);
}
inline ssize_t dev_sys_read(int fd, void *buf, size_t n) {
    return dev_sys_enter(dev_call::read) ? -1 : read(fd, buf, n);
}
inline ssize_t dev_sys_pread(int fd, void *buf, size_t n, off_t off) {
    return dev_sys_enter(dev_call::read) ? -1 : pread(fd, buf, n, off);
}
inline ssize_t dev_sys_write(int fd, const void *buf, size_t n) {
    return dev_sys_enter(dev_call::write) ? -1 : write(fd, buf, n);
}
inline ssize_t dev_sys_pwrite(int fd, const void *buf, size_t n, off_t off) {
    return dev_sys_enter(dev_call::write) ? -1 : pwrite(fd, buf, n, off);
}
inline off_t dev_sys_lseek(int fd, off_t off, int whence) {
    return dev_sys_enter(dev_call::lseek) ? -1 : lseek(fd, off, whence);
}
inline int dev_sys_ioctl(int fd, unsigned long req, void *arg) {
    return dev_sys_enter(dev_call::ioctl) ? -1 : ioctl(fd, req, arg);
}
inline int dev_sys_ioctl_value(int fd, unsigned long req, long value) {
    return dev_sys_enter(dev_call::ioctl) ? -1 : ioctl(fd, req, value);
}
// fcntl(F_SETFL), a control request on a descriptor: counted as an ioctl.
inline int dev_sys_setfl(int fd, int flags) {
    return dev_sys_enter(dev_call::ioctl) ? -1 : fcntl(fd, F_SETFL, flags);
}
inline int dev_sys_fstat(int fd, struct stat *st) {
    return dev_sys_enter(dev_call::stat) ? -1 : fstat(fd, st);
}
inline int dev_sys_stat(const char *path, struct stat *st) {
    return dev_sys_enter(dev_call::stat) ? -1 : stat(path, st);
}
inline int dev_sys_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    return dev_sys_enter(dev_call::rename) ? -1 : renameat(from_dir, from, to_dir, to);
}
// renameat2 with flags (RENAME_EXCHANGE); ENOSYS where the kernel or the C
// library lacks it.
inline int dev_sys_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
#ifdef SYS_renameat2
    return dev_sys_enter(dev_call::rename) ? -1
                                           : int(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
    (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}
inline int dev_sys_ftruncate(int fd, off_t size) {
    return dev_sys_enter(dev_call::truncate) ? -1 : ftruncate(fd, size);
}
inline int dev_sys_unlinkat(int dir, const char *path, int flags) {
    return dev_sys_enter(dev_call::unlink) ? -1 : unlinkat(dir, path, flags);
}
inline void dev_sys_sync() {
    if (!dev_sys_enter(dev_call::sync))
        sync();
}
