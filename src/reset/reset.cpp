// Factory reset: the hold-key gesture, the erase of the flash partitions with
// the two counters kept in the registry, the progress screens and the reboot
// request to the service controller.
#include "reset/reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/device.h"
#include "framework/framework.h"
#include "nv_window/nv_window.h"
#include "registry/registry.h"
#include "window/window.h"

#define RESET_FILE "reset"
#define RESET_HOLD_SECONDS 10

struct timeval tv1;
struct timeval tv2;

namespace {

// The press that the next release pairs with. The hold is measured on the
// monotonic clock (tv1 and tv2 only feed the traces), so setting the date
// while the key is down neither makes nor breaks a hold; a release without a
// press seen by this process (a lost press byte, a service started with the
// key down) finds no press and does nothing.
bool hold_pressed;
int64_t hold_press_ms;

constexpr unsigned char zero_block[4096] = {};

// Writes zero blocks until the partition takes no more (its end, or an
// error); a partition that takes nothing at all counts as erased too. An
// error other than the end of the partition (ENOSPC on a flash device) is
// reported.
void erase_partition(int fd) {
    ssize_t w;
    while ((w = dev_write(fd, zero_block, sizeof(zero_block))) > 0) {
    }
    if (w < 0 && errno != ENOSPC)
        __debug_log(1, "erase_partition", RESET_FILE, 48, "SYS ERROR: %m");
    dev_sync();
    dev_close(fd);
}

int open_partition(const char *path) {
    int fd = dev_open(path, O_WRONLY);
    if (fd < 0)
        fprintf(stderr, "cannot open %s: %s\n", path, strerror(errno));
    return fd;
}

// One KEY="value" line for a counter that is set, the value as it is; an
// absent counter gives no line, so that it stays absent after the reset.
std::string counter_line(const char *key, const std::string &value, bool present) {
    if (!present)
        return "";
    return std::string(key) + "=\"" + value + "\"\n";
}

void show_screen(const char *text) {
    show_string(text, nullptr, 0);
    sync_fb();
}

}  // namespace

void reset_gesture_press() {
    hold_pressed = true;
    hold_press_ms = app_now_ms();
    app_gettimeofday(&tv1);
    printf("tv1.tv_sec %d\n", int(int32_t(tv1.tv_sec)));
}

void reset_gesture_release() {
    if (!hold_pressed) {
        __debug_log(4, "reset_gesture_release", RESET_FILE, 79, "hold key released without a press");
        return;
    }
    hold_pressed = false;  // every release uses up its press
    // Whole seconds of the monotonic clock: the microseconds take no part.
    int64_t held = app_now_ms() / 1000 - hold_press_ms / 1000;
    app_gettimeofday(&tv2);
    int32_t s2 = int32_t(tv2.tv_sec), s1 = int32_t(tv1.tv_sec);
    printf("tv2.tv_sec %d, tv1.tv_sec %d\n", int(s2), int(s1));
    if (held <= RESET_HOLD_SECONDS) {
        printf("time is not enough\n");
        tv1 = tv2;
        return;
    }
    printf("factory reset\n");
    reset_syscfg();
}

void reset_gesture_forget() { hold_pressed = false; }

void reset_reset_for_test() {
    reset_gesture_forget();
    hold_press_ms = 0;
    tv1 = {};
    tv2 = {};
}

int reset_syscfg() {
    printf("!!!!!!  reset system config !!!!!!!!!!!\n");
    show_screen("disp\n<MFactory Reset\n");
    if (reset() < 0) {
        printf(" RESET syscfg fail !!!! \n ");
        show_screen("disp\n<MReset Failed\n\nnotify\n<M \n");
    } else {
        printf("Reset success\n");
        show_screen("disp\n<MReset Success !\n\nnotify\n<M \n");
    }
    fflush(stdout);
    app_sleep(4);
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}

int reset() {
    // The counters are read before anything is erased. A store that cannot
    // be read (not one without the key) keeps the entry as it is: the text
    // saved would lose the counter.
    errno = 0;
    const char *uptime = getsyscfg("UPTIME_COUNTER");
    bool unread = !uptime && errno != 0 && errno != ENOENT;
    errno = 0;
    const char *boots = getsyscfg("BOOT_CYCLE_COUNTER");
    unread = unread || (!boots && errno != 0 && errno != ENOENT);
    bool have_uptime = uptime != nullptr, have_boots = boots != nullptr;
    std::string uptime_copy = have_uptime ? uptime : "";
    std::string boots_copy = have_boots ? boots : "";

    int fd = open_partition("/dev/fla5");
    if (fd < 0)
        return -1;
    erase_partition(fd);

    char text[1024];
    int len =
        snprintf(text, sizeof(text), "%s%s", counter_line("UPTIME_COUNTER", uptime_copy, have_uptime).c_str(),
                 counter_line("BOOT_CYCLE_COUNTER", boots_copy, have_boots).c_str());
    if (len > int(sizeof(text)) - 1)
        len = int(sizeof(text)) - 1;
    if (unread || write_registry("syscfg", text, len) < 0)
        fprintf(stderr, "%s:%d:Save counter error.\n", RESET_FILE, 135);

    fd = open_partition("/dev/fla6");
    if (fd < 0)
        return -1;
    erase_partition(fd);
    fd = open_partition("/dev/fla7");
    if (fd < 0)
        return -1;
    erase_partition(fd);
    return 0;
}

int reboot_device() {
    static const char request[] = "start reboot";
    const size_t n = sizeof(request) - 1;  // no line end, no terminating zero
    // A request that does not reach the controller is also reported in the
    // debug log with the system error (no controller listening: ENXIO).
    int fd = dev_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        __debug_log(1, "reboot_device", "reset", 163, "SYS ERROR: %m");
        return -1;
    }
    ssize_t w = dev_write(fd, request, n);
    int e = w < 0 ? errno : EAGAIN;  // a short write to a full channel
    dev_close(fd);
    if (w != ssize_t(n)) {
        errno = e;
        __debug_log(1, "reboot_device", "reset", 168, "SYS ERROR: %m");
        fprintf(stderr, "write occured error\n");
        return -1;
    }
    return 0;
}
