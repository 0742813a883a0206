// Factory reset and reboot.
#pragma once

#include <sys/time.h>

extern struct timeval tv1;
extern struct timeval tv2;

void reset_gesture_press();
void reset_gesture_release();
// Drops a press not yet released (tests start from no press).
void reset_gesture_forget();
int reset_syscfg();
int reset();
int reboot_device();
