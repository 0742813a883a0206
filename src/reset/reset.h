// Factory reset and reboot.
#pragma once

#include <sys/time.h>

extern struct timeval tv1;
extern struct timeval tv2;

void reset_gesture_press();
void reset_gesture_release();
// Drops a press not yet released (tests start from no press).
void reset_gesture_forget();
// Tests: puts the globals of this module back to a fresh process's values
// (no press, the traces' times zero).
void reset_reset_for_test();
int reset_syscfg();
int reset();
int reboot_device();
