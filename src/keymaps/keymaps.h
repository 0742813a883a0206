// Keypad scancode maps.
#pragma once

#include <cstdint>

struct uisvr_record;

// How long the Fcn window stays open after the Fcn key.
constexpr int FCN_WINDOW_MS = 1500;

extern int fcn_pressed;
extern int hld_start;
extern int hld_inprogress;
// Tests: puts the globals of this module back to a fresh process's values
// (no Fcn window, no hold).
void keymaps_reset_for_test();

int keycode_norvale(uisvr_record *server, int code);
void fcn_pressed_timeout(void *server);

int keycode_conver(int code);
int keycode_conver2(int code);
int keycode_conver3(int code);
int keycode_conver_zel(int code);
