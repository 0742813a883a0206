// Display power: dimming after OLED_TIMEOUT_MS without a key, switching off
// as long again later, waking on a key, and the client's lock against
// switching off.
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "device/device.h"
#include "nv_window/nv_window.h"
#include "window/window.h"

namespace {

constexpr int OLED_TIMEOUT_MS = 30000;

constexpr int32_t DOT_CURRENT_FULL[3] = {0xAB, 0x4A, 0xCB};
constexpr int32_t DOT_CURRENT_DIM[3] = {GLCD_DIM_CURRENT, GLCD_DIM_CURRENT, GLCD_DIM_CURRENT};

int oled_power(int32_t on) { return dev_ioctl(oled_fd, GLCD_POWER, &on, sizeof(on)); }

void power_lock() { lock_oled_onoff(1); }
void power_unlock() { lock_oled_onoff(0); }
void power_on() { turn_on_oled(); }
void power_off() { oled_onoff(0); }

struct power_word {
    const char *word;
    void (*action)();
};

constexpr power_word power_words[] = {
    {"lock", power_lock},
    {"unlock", power_unlock},
    {"dison", power_on},
    {"disoff", power_off},
};

}  // namespace

timer_handle oled_timer;
int oled_step;
int oled_lock;

void oled_power_reset_for_test() {
    oled_timer = nullptr;
    oled_step = 0;
    oled_lock = 0;
}

void oled_timer_init() {
    oled_step = 2;
    oled_timer = create_timer(OLED_TIMEOUT_MS, nullptr, oled_display_off);
    oled_power(1);
    turn_on_oled();
}

void turn_on_oled() {
    oled_step = 2;
    oled_onoff(1);
    oled_dot_current(1);
    start_timer(oled_timer, 1);  // the countdown starts again from now
}

int oled_onoff(int on) {
    oled_dot_current(on);
    if (on) {
        sync_fb();
        return 0;
    }
    return oled_power(0);
}

int oled_dot_current(int full) {
    int32_t vals[3];
    const int32_t *src = full ? DOT_CURRENT_FULL : DOT_CURRENT_DIM;
    for (int i = 0; i < 3; i++)
        vals[i] = src[i];
    return dev_ioctl(oled_fd, GLCD_DOT_CURRENT, vals, sizeof(vals));
}

void oled_display_off(void *) {
    stop_timer(oled_timer);
    switch (oled_step) {
    case 2:
        start_timer(oled_timer, 1);
        oled_dot_current(0);
        break;
    case 1: oled_onoff(0); break;
    default: break;
    }
    // The lock decides only the next step: a locked display returns to 2 and
    // so is dimmed again but never switched off.
    if (oled_lock == 0) {
        if (oled_step > INT_MIN)
            oled_step--;
    } else {
        oled_step = 2;
    }
    __debug_log(4, "oled_display_off", "nv_window", 265, " !!!!!!!!!! lock=%d  oled_step=%d !!!!!!!!!!!!!",
                oled_lock, oled_step);  // defined line
}

void lock_oled_onoff(int lock) {
    oled_lock = lock;
    stop_timer(oled_timer);
    start_timer(oled_timer, 1);
    __debug_log(4, "lock_oled_onoff", "nv_window", 221, " !!!!!!!!!! lock=%d !!!!!!!!!!!!!",
                lock);  // defined line
}

void oled_power_command(uiconn_record *, char *payload) {
    if (payload) {
        for (const power_word &w : power_words) {
            if (strcasecmp(payload, w.word) == 0) {
                w.action();
                break;
            }
        }
    }
    free(payload);
}
