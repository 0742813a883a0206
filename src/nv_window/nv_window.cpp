// Fixed windows, pictures and icons (not built yet: entry points only).
#include "nv_window/nv_window.h"

int show_vol_state = -1;
void nv_windows_init() {}
void bm2sync(window *) {}
void load_image_to_window(const char *, window *) {}
void show_vol_icon(unsigned char) {}
void show_mute_icon(int) {}
void show_call_icon(int) {}
void load_wallpaper() {}
