// Windows and the shadow frame buffer (not built yet: entry points only).
#include "window/window.h"

unsigned char shadow_fb[FB_SIZE];
window *root;
window *title_window;
window *mute_window;
window *vol_window;
window *pending_window;
window *notify_window;
window *disp_window;
int oled_fd = -1;

window *create_window(int, int, int, int, int, int, window *, const char *, int, int) { return nullptr; }
void destroy_window(window *) {}
void show_window(window *) {}
void clear_window(window *) {}
void sync_fb() {}
int set_oled_default(int) { return 0; }
void font2window(unsigned char, window *, window *, const font_def *) {}
