// Factory reset (not built yet: entry points only).
#include "reset/reset.h"

struct timeval tv1;
struct timeval tv2;
void reset_gesture_press() {}
void reset_gesture_release() {}
int reset_syscfg() { return -1; }
int reset() { return -1; }
int reboot_device() { return -1; }
