// Windows, the shadow frame buffer and glyph rendering.
#pragma once

#include <cstdint>

#include "device/device.h"
#include "fonts/fonts.h"

constexpr int SCREEN_WIDTH = GLCD_WIDTH;
constexpr int SCREEN_HEIGHT = GLCD_HEIGHT;
constexpr int FB_SIZE = GLCD_FRAME_BYTES;
// The title bar: the top rows of the screen, across its width.
constexpr int TITLE_HEIGHT = 18;

struct window {
    int32_t width;
    int32_t height;
    int32_t x;
    int32_t x_end;
    int32_t y;
    int32_t y_end;
    unsigned char *image;  // picture data being copied in; not owned
    int32_t *pixels;       // width x height colours, row 0 = top row; owned
    window *parent;
    const char *name;
    int32_t bg;
    int32_t fg;
    int32_t own_content;
};

extern unsigned char shadow_fb[FB_SIZE];
extern window *root;
extern window *title_window;
extern window *mute_window;
extern window *vol_window;
extern window *pending_window;
extern window *notify_window;
extern window *disp_window;
extern int oled_fd;

window *create_window(int x, int y, int width, int height, int bg, int fg, window *parent, const char *name,
                      int inherit, int own_content);
void destroy_window(window *w);
// Tests: puts the globals of this module back to a fresh process's values
// (no window, the display closed, the frame buffer and line tables clear).
void window_reset_for_test();
void show_window(window *w);
void clear_window(window *w);
void sync_fb();
int set_oled_default(int fd);

// The device bytes of a colour, each the top six bits of its channel.
constexpr void fb_put_pixel(unsigned char *p, int32_t colour) {
    uint32_t c = uint32_t(colour);
    p[0] = (unsigned char)((c >> 18) & 0x3f);
    p[1] = (unsigned char)((c >> 10) & 0x3f);
    p[2] = (unsigned char)((c >> 2) & 0x3f);
}
// Converts n colours into 3 n device bytes.
void fb_convert_row(unsigned char *__restrict dst, const int32_t *__restrict src, int n);
// The root picture converted to frame-buffer layout, or null when the root
// window does not cover the screen exactly. Whatever changes the pixels of a
// window (the picture loader) calls window_picture_changed on it afterwards.
const unsigned char *root_picture_fb();
void window_picture_changed(const window *w);

void font2window(unsigned char code, window *glyph, window *under, const font_def *font);
