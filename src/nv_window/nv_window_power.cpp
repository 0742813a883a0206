// Display power (not built yet: entry points only).
#include "nv_window/nv_window.h"

#include <cstdlib>

timer_handle oled_timer;
int oled_step;
int oled_lock;
void oled_timer_init() {}
void turn_on_oled() {}
int oled_onoff(int) { return 0; }
int oled_dot_current(int) { return 0; }
void oled_display_off(void *) {}
void lock_oled_onoff(int) {}
void oled_power_command(uiconn_record *, char *payload) { free(payload); }
