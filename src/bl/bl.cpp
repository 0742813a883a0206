// The backlight line. The handset's OLED needs no backlight, so the service
// never switches it; back_light is kept for the configurations that have one.
#include "bl/bl.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>

#include "device/device.h"
#include "framework/framework.h"

namespace {

constexpr unsigned long GPIO_REQ_SET = 1;
constexpr int32_t BACKLIGHT_LINE = 23;

// Argument record of the gpio request: the line id, then its state.
struct bl_request {
    int32_t id;
    uint8_t state;
};

}  // namespace

int back_light(int state) {
    int fd = dev_open("/dev/gpio", O_RDWR);
    if (fd < 0) {
        __debug_log(1, "back_light", "bl", 41, "SYS ERROR: %m");  // defined line
        return -1;
    }
    bl_request req;
    memset(&req, 0, sizeof(req));  // no stray bytes in the padding
    req.id = BACKLIGHT_LINE;
    req.state = uint8_t(state & 0xFF);
    __debug_log(4, "back_light", "bl", 47, "id=%d state=%d", req.id, req.state);  // defined line
    if (dev_ioctl(fd, GPIO_REQ_SET, &req, sizeof(req)) < 0) {
        __debug_log(1, "back_light", "bl", 49, "SYS ERROR: %m");  // defined line
        dev_close(fd);
        return -1;
    }
    dev_close(fd);
    return 0;
}

void turn_on_backlight(void *) {}
void turn_off_backlight(void *) {}
