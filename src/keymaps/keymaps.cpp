// Keypad scancode maps (not built yet: entry points only).
#include "keymaps/keymaps.h"

int fcn_pressed;
int hld_start;
int hld_inprogress;
int keycode_norvale(uisvr_record *, int) { return 0; }
void fcn_pressed_timeout(void *) {}
int keycode_conver(int) { return 0; }
int keycode_conver2(int) { return 0; }
int keycode_conver3(int) { return 0; }
int keycode_conver_zel(int) { return 0; }
