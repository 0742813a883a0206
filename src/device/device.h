// The device layer: the only code that knows whether the service runs on the
// handset or on a simulated handset (a directory tree, see --root).
//
// On the target every call is the plain system call on the real path. With a
// root set, absolute paths are taken inside the root and the devices are
// emulated there:
//   /dev/glcd        regular file holding the last frame; requests and frame
//                    writes are logged to /dev/glcd.log
//   /dev/gpio        likewise, logged to /dev/gpio.log
//   /dev/kbd         FIFO; opened so that neither opening nor a writer going
//                    away blocks or spins the loop
//   /dev/fla5..7, /dev/syscfg, /dev/hwinfo
//                    regular files of fixed size behaving as flash
//                    partitions: writes never grow them
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Root of a simulated handset; null or "" selects the target.
void dev_set_root(const char *dir);
const char *dev_root();  // "" on the target
bool dev_simulated();

// The path the service really uses for an absolute system path.
std::string dev_path(const char *path);

int dev_open(const char *path, int flags, mode_t mode = 0);
int dev_close(int fd);
ssize_t dev_read(int fd, void *buf, size_t n);
ssize_t dev_write(int fd, const void *buf, size_t n);
off_t dev_lseek(int fd, off_t off, int whence);
// ioctl with a pointer to an argument record of arg_size bytes.
int dev_ioctl(int fd, unsigned long req, void *arg, size_t arg_size);
// ioctl whose argument is a plain integer, not a pointer.
int dev_ioctl_value(int fd, unsigned long req, long value);
void dev_sync();

// On a simulated handset, what the tree lacks for the service to run (one
// line each, path relative to the root: "dev/kbd is missing"); empty on the
// target and on a complete tree.
std::vector<std::string> dev_tree_problems();

// Sizes of the emulated flash partitions (bytes), used by the simulator.
constexpr long SIM_FLASH_SIZE = 64 * 1024;
constexpr long SIM_REGISTRY_SIZE = 64 * 1024;
