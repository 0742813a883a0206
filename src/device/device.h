// The device layer: the only code that knows whether the service runs on the
// handset or on a simulated handset (a directory tree, see --root).
//
// On the target every call is the plain system call on the real path. With a
// root set, absolute paths are taken inside the root and the devices are
// emulated there:
//   /dev/glcd        regular file holding the last frame, replaced whole at
//                    each frame (written into /dev/glcd.new and moved over
//                    it; in place when that cannot be done); requests and
//                    frame writes are logged to /dev/glcd.log, and the panel's
//                    power settings are kept in /dev/glcd.state
//   /dev/gpio        likewise, logged to /dev/gpio.log
//   /dev/kbd         FIFO; opened so that neither opening nor a writer going
//                    away blocks or spins the loop
//   /dev/fla5..7, /dev/syscfg, /dev/hwinfo
//                    regular files of fixed size behaving as flash
//                    partitions: writes never grow them
//   /tmp/svcctl      FIFO, the service controller's channel
// Every other file (pictures, the configuration store) must be a regular
// file. Paths are resolved beneath the root: a file reached through a link
// that leads out of the tree, or of the wrong type, is refused (debug log,
// errno EXDEV, ELOOP or ENODEV).
//
// The request logs rotate: before a line would take a log past DEV_LOG_MAX
// bytes, NAME.log is renamed to NAME.log.1 (replacing the older one) and a
// fresh NAME.log is started, so the newest lines are always in NAME.log; when
// the rename fails, NAME.log starts again empty. The logs hold whole lines
// only: a line that cannot be written whole is cut off again.
//
// The device answers even when its files cannot be written (a full disk, a
// read-only file, the file-size limit): each such failed system call, which
// the caller does not see, goes to the debug log at level 1 ("SYS ERROR: %m
// (CALL FILE)"); a log's failed writes once until one succeeds again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The display: a 160 x 128 panel of three 6-bit channel bytes per pixel.
constexpr int GLCD_WIDTH = 160;
constexpr int GLCD_HEIGHT = 128;
constexpr int GLCD_FRAME_BYTES = GLCD_WIDTH * GLCD_HEIGHT * 3;

// Display device requests.
enum : unsigned long {
    GLCD_POWER = 2,
    GLCD_REQ_8 = 8,
    GLCD_REQ_12 = 12,
    GLCD_DOT_CURRENT = 14,
    GLCD_AREA = 161,
};
// The dimmed drive current, the same on all three channels.
constexpr int32_t GLCD_DIM_CURRENT = 17;

// Root of a simulated handset; null or "" selects the target.
void dev_set_root(const char *dir);
const char *dev_root();  // "" on the target
bool dev_simulated();

// The path the service really uses for an absolute system path.
std::string dev_path(const char *path);
// 0 when the directory that holds path is reached without leaving the tree
// (always on the target); -1 with a debug-log line otherwise. For files that
// are created by name, such as the listening socket.
int dev_check_dir(const char *path);

int dev_open(const char *path, int flags, mode_t mode = 0);
int dev_close(int fd);
ssize_t dev_read(int fd, void *buf, size_t n);
// read at an offset, leaving the file position alone.
ssize_t dev_pread(int fd, void *buf, size_t n, off_t off);
ssize_t dev_write(int fd, const void *buf, size_t n);
off_t dev_lseek(int fd, off_t off, int whence);
// ioctl with a pointer to an argument record of arg_size bytes.
int dev_ioctl(int fd, unsigned long req, void *arg, size_t arg_size);
// ioctl whose argument is a plain integer, not a pointer.
int dev_ioctl_value(int fd, unsigned long req, long value);
void dev_sync();

// Test hook. Every system call the device layer makes, on the target and on a
// simulated handset, is counted under its kind (write counts write and pwrite,
// read counts read and pread, open every kind of open, ioctl also fcntl) and
// under any. The hook is process state, off by default; nothing outside tests
// sets it.
enum class dev_call { open, close, read, write, lseek, ioctl, sync, rename, truncate, unlink, stat, any };
// The nth call (1-based, counted from this call on) of kind fails with errno
// err, without being made; then the hook is off again. nth 0 turns it off.
void dev_fail_nth(dev_call kind, long nth, int err);
// A power cut: the process ends at once (_exit(DEV_CUT_STATUS)) just before
// the nth call of kind would be made.
void dev_cut_nth(dev_call kind, long nth);
constexpr int DEV_CUT_STATUS = 86;
// Calls of kind made since the last dev_fail_nth/dev_cut_nth/dev_hook_reset;
// a call the hook failed counts too.
long dev_calls(dev_call kind);
// Hook off, counters zero.
void dev_hook_reset();
// Tests: puts the globals of this module back to a fresh process's values
// (the target's paths, the hook off).
void dev_reset_for_test();
// Tests: a global made again as the process made it at start-up: destroyed
// (its memory given back), its bytes zero, then default-constructed. An
// emptied string or vector would keep its buffer.
template <class T> void dev_remake_for_test(T &global) {
    std::destroy_at(&global);
    memset(static_cast<void *>(&global), 0, sizeof global);
    // The zero bytes are kept although a constructor follows (the compiler
    // would drop stores to an object not yet constructed).
    asm volatile("" : : "r"(&global) : "memory");
    std::construct_at(&global);
}

// On a simulated handset, what the tree lacks for the service to run (one
// line each, path relative to the root: "dev/kbd is missing"); empty on the
// target and on a complete tree.
std::vector<std::string> dev_tree_problems();

// The simulated handset's clock. A tree may hold a FIFO /dev/clock through
// which a test moves the service's clock on instead of waiting: each line
// written to it is a number of milliseconds. When the service has run what
// came due on the way, it writes the milliseconds taken so far in total to
// /dev/clock.state ("advanced MS", one line of fixed width, rewritten in
// place), which the writer waits for. On the target there is no such clock.
//
// Opens the FIFO held for writing as well (no end of file when a writer
// goes); -1 on the target (nothing is looked at) and when the tree has none.
int dev_clock_open();
void dev_clock_close(int fd);
// Reads what waits in the FIFO; returns the milliseconds its complete lines
// ask for in total (0 for none; a malformed line goes to the debug log).
int64_t dev_clock_take(int fd);
// Writes the total taken so far to /dev/clock.state.
void dev_clock_done(int64_t total_ms);
constexpr const char *DEV_CLOCK = "/dev/clock";
constexpr const char *DEV_CLOCK_STATE = "/dev/clock.state";

// Sizes of the emulated flash partitions (bytes), used by the simulator.
constexpr long SIM_FLASH_SIZE = 64 * 1024;
constexpr long SIM_REGISTRY_SIZE = 64 * 1024;
// A request log is rotated before it would grow past this size (bytes).
constexpr long DEV_LOG_MAX = 1024 * 1024;

// The request logs' lines: "ioctl REQ ARG..." for a request with its argument
// words in decimal, "write N" for a write of N bytes (on the display, a frame).
constexpr std::string_view DEV_LOG_IOCTL = "ioctl ";
constexpr std::string_view DEV_LOG_WRITE = "write ";

// The panel's power as the display requests set it, read from their log
// lines in order:
//   ioctl 2 0            power off
//   ioctl 2 1            power on
//   ioctl 14 17 17 17    dimmed drive current (the panel stays as powered)
//   ioctl 14 A B C       any other drive current: full brightness, and lit.
// The service wakes a panel that it switched off by setting the full drive
// current and writing a frame, without a new power request, so full drive
// current counts as lit again. A frame write alone changes nothing. Before
// any request the panel counts as lit at full brightness.
struct dev_panel {
    bool powered = true;
    bool full = true;
};
// Applies one request with its argument words.
void dev_panel_request(dev_panel *p, unsigned long req, const int32_t *args, int count);
// Applies one log line (without its line end); other lines change nothing.
void dev_panel_line(dev_panel *p, std::string_view line);
// Applies the complete lines of a log text; an unfinished last line is left.
void dev_panel_text(dev_panel *p, std::string_view text);
// 0 off, 1 dimmed, 2 on at full brightness.
int dev_panel_step(const dev_panel &p);
