// Windows, the shadow frame buffer and glyph rendering.
//
// Screen rows count upward from the bottom (y 0) while the frame buffer and
// every window buffer store rows top first, so window row r lies at screen
// row y_end - r, frame-buffer row 127 - y_end + r.
//
// Windows may reach past any edge of the screen (centred lines wider than the
// screen, tables taller than their area): every loop below works on the part
// of the window that lies on the screen (and, for pictures read from another
// window, inside that window), computed once per call, never per pixel.
#include "window/window.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/device.h"
#include "window/window_text.h"

unsigned char shadow_fb[FB_SIZE];
window *root;
window *title_window;
window *mute_window;
window *vol_window;
window *pending_window;
window *notify_window;
window *disp_window;
int oled_fd = -1;

namespace {

// The visible part of a window: rows [r0, r1) and columns [c0, c1) of its
// buffer; empty when r0 >= r1 or c0 >= c1.
struct span {
    int r0, r1, c0, c1;
};

int clamp_lo(long long v, long long lo) { return int(v < lo ? lo : v); }
int clamp_hi(long long v, long long hi) { return int(v > hi ? hi : v); }

span screen_span(const window *w) {
    span s;
    // Frame-buffer row 127 - y_end + r must lie in 0..127.
    s.r0 = clamp_lo((long long)w->y_end - (SCREEN_HEIGHT - 1), 0);
    s.r1 = clamp_hi((long long)w->y_end + 1, w->height);
    s.c0 = clamp_lo(-(long long)w->x, 0);
    s.c1 = clamp_hi((long long)SCREEN_WIDTH - w->x, w->width);
    return s;
}

bool span_empty(const span &s) { return s.r0 >= s.r1 || s.c0 >= s.c1; }

unsigned char *fb_at(const window *w, int r, int c) {
    return shadow_fb + ((SCREEN_HEIGHT - 1 - w->y_end + r) * SCREEN_WIDTH + w->x + c) * 3;
}

// The root picture in device bytes, rebuilt on first use after the picture
// changed: a transparent window is cleared by copying rows of it instead of
// converting every pixel again.
unsigned char root_fb[FB_SIZE];
const window *root_fb_window;  // the root window root_fb holds, null: none
const int32_t *root_fb_pixels;

// Copies the visible part of w's own pixels into the frame buffer.
void copy_pixels(const window *w) {
    if (!w || !w->pixels)
        return;
    span s = screen_span(w);
    if (span_empty(s))
        return;
    for (int r = s.r0; r < s.r1; r++)
        fb_convert_row(fb_at(w, r, s.c0), w->pixels + (size_t)r * (size_t)w->width + s.c0, s.c1 - s.c0);
}

// Redraws w's place from the root picture at the same screen position. Places
// that the root window does not cover keep what the frame buffer holds.
void copy_root(const window *w) {
    const window *pic = root;
    if (!pic || !pic->pixels)
        return;
    span s = screen_span(w);
    // Root row = root y_end - (w y_end - r), root column = w x + c - root x.
    long long dr = (long long)pic->y_end - w->y_end;
    long long dc = (long long)w->x - pic->x;
    s.r0 = clamp_lo(-dr, s.r0);
    s.r1 = clamp_hi(pic->height - dr, s.r1);
    s.c0 = clamp_lo(-dc, s.c0);
    s.c1 = clamp_hi(pic->width - dc, s.c1);
    if (span_empty(s))
        return;
    const size_t n = size_t(s.c1 - s.c0);
    if (const unsigned char *pic_fb = root_picture_fb()) {
        // The same frame-buffer place in the converted picture.
        for (int r = s.r0; r < s.r1; r++) {
            unsigned char *dst = fb_at(w, r, s.c0);
            memcpy(dst, pic_fb + (dst - shadow_fb), n * 3);
        }
        return;
    }
    for (int r = s.r0; r < s.r1; r++)
        fb_convert_row(fb_at(w, r, s.c0),
                       pic->pixels + (size_t)(r + dr) * (size_t)pic->width + (size_t)(s.c0 + dc), int(n));
}

void fill_colour(const window *w, int32_t colour) {
    span s = screen_span(w);
    if (span_empty(s))
        return;
    // One row converted, the others copied from it.
    const size_t n = size_t(s.c1 - s.c0) * 3;
    unsigned char *first = fb_at(w, s.r0, s.c0);
    unsigned char px[3];
    fb_put_pixel(px, colour);
    for (size_t k = 0; k < n; k += 3)
        memcpy(first + k, px, 3);
    for (int r = s.r0 + 1; r < s.r1; r++)
        memcpy(fb_at(w, r, s.c0), first, n);
}

}  // namespace

window *create_window(int x, int y, int width, int height, int bg, int fg, window *parent, const char *name,
                      int inherit, int own_content) {
    window *w = static_cast<window *>(malloc(sizeof(window)));
    if (!w)
        return nullptr;
    memset(w, 0, sizeof *w);
    w->width = width;
    w->height = height;
    w->x = x;
    w->y = y;
    w->x_end = int32_t((long long)x + width - 1);
    w->y_end = int32_t((long long)y + height - 1);
    w->parent = parent;
    w->name = name;
    w->bg = (inherit && bg < 0 && parent) ? parent->bg : bg;
    w->fg = (inherit && fg < 0 && parent) ? parent->fg : fg;

    // A negative size holds no pixels; at least one word is taken so that an
    // empty window is not mistaken for exhausted memory.
    size_t n = (width > 0 && height > 0) ? (size_t)width * (size_t)height : 0;
    if (n && (size_t)height > SIZE_MAX / sizeof(int32_t) / (size_t)width) {
        free(w);  // more than memory can address (32-bit size_t)
        return nullptr;
    }
    w->pixels = static_cast<int32_t *>(malloc((n ? n : 1) * sizeof(int32_t)));
    if (!w->pixels) {
        free(w);
        return nullptr;
    }
    if (w->bg == -1 || w->bg == 0)
        memset(w->pixels, w->bg == -1 ? 0xff : 0, n * sizeof(int32_t));
    else
        for (size_t k = 0; k < n; k++)
            w->pixels[k] = w->bg;
    w->own_content = own_content;
    return w;
}

void destroy_window(window *w) {
    if (!w)
        return;
    window_picture_changed(w);
    free(w->pixels);
    free(w);
}

void show_window(window *w) { copy_pixels(w); }

void fb_convert_row(unsigned char *__restrict dst, const int32_t *__restrict src, int n) {
    for (int c = 0; c < n; c++, dst += 3)
        fb_put_pixel(dst, src[c]);
}

void window_picture_changed(const window *w) {
    if (w && w == root_fb_window)
        root_fb_window = nullptr;
}

const unsigned char *root_picture_fb() {
    const window *pic = root;
    if (!pic || !pic->pixels || pic->x != 0 || pic->y != 0 || pic->width != SCREEN_WIDTH ||
        pic->height != SCREEN_HEIGHT)
        return nullptr;
    if (root_fb_window != pic || root_fb_pixels != pic->pixels) {
        fb_convert_row(root_fb, pic->pixels, SCREEN_WIDTH * SCREEN_HEIGHT);
        root_fb_window = pic;
        root_fb_pixels = pic->pixels;
    }
    return root_fb;
}

void clear_window(window *w) {
    if (!w)
        return;
    if (w->own_content == 1)
        copy_pixels(w);
    else if (w->bg == -1)
        copy_root(w);
    else
        fill_colour(w, w->bg);
}

void sync_fb() {
    int32_t area[4] = {0, SCREEN_WIDTH - 1, 0, SCREEN_HEIGHT - 1};
    dev_ioctl(oled_fd, GLCD_AREA, area, sizeof area);
    int32_t zero = 0;
    if (dev_ioctl(oled_fd, GLCD_REQ_8, &zero, sizeof zero) < 0)
        fprintf(stderr, "ioctl %m\n");
    if (dev_ioctl_value(oled_fd, GLCD_REQ_12, 1) < 0)
        fprintf(stderr, "ioctl %m\n");
    if (dev_write(oled_fd, shadow_fb, FB_SIZE) < 0)
        fprintf(stderr, "write oled failed: %m\n");
}

int set_oled_default(int fd) {
    int32_t area[4] = {0, SCREEN_HEIGHT - 1, 0, SCREEN_WIDTH - 1};
    dev_ioctl(fd, GLCD_AREA, area, sizeof area);
    int32_t zero = 0;
    if (dev_ioctl(fd, GLCD_REQ_8, &zero, sizeof zero) < 0)
        fprintf(stderr, "ioctl %m\n");
    return 0;
}

// Fills the glyph window from the glyph bitmap. Transparent pixels (bg -1)
// come from the window underneath at the same screen position; where the
// cell lies outside that window they take the glyph's bg, as a fresh cell
// holds. A glyph window of another size than the font is filled only where
// the two overlap.
void font2window(unsigned char code, window *glyph, window *under, const font_def *font) {
    if (!glyph || !glyph->pixels || !font || !font->data)
        return;
    const int b = font_row_bytes(font->width);
    const int rows = glyph->height < font->height ? glyph->height : font->height;
    const int cols = glyph->width < font->width ? glyph->width : font->width;
    if (rows <= 0 || cols <= 0)
        return;
    const unsigned char *bits = font->data + (size_t)code * (size_t)font->height * (size_t)b;
    const int32_t fg = glyph->fg;
    const int32_t bg = glyph->bg;
    const bool see_through = bg == -1 && under && under->pixels;

    // Columns [j0, j1) of the cell lie inside the window underneath.
    int j0 = 0, j1 = 0;
    long long dc = 0;
    if (see_through) {
        dc = (long long)glyph->x - under->x;
        j0 = clamp_lo(-dc, 0);
        j1 = clamp_hi(under->width - dc, cols);
    }

    for (int i = 0; i < rows; i++, bits += b) {
        int32_t *dst = glyph->pixels + (size_t)i * (size_t)glyph->width;
        long long ur = see_through ? (long long)under->y_end - glyph->y_end + i : -1;
        bool row_inside = see_through && ur >= 0 && ur < under->height;
        int j = 0;
        if (row_inside && j0 < j1) {
            for (; j < j0; j++)
                dst[j] = (bits[j >> 3] & (0x80 >> (j & 7))) ? fg : bg;
            const int32_t *src = under->pixels + (size_t)ur * (size_t)under->width + (size_t)(j0 + dc);
            for (; j < j1; j++, src++)
                dst[j] = (bits[j >> 3] & (0x80 >> (j & 7))) ? fg : *src;
        }
        for (; j < cols; j++)
            dst[j] = (bits[j >> 3] & (0x80 >> (j & 7))) ? fg : bg;
    }
}

void window_reset_for_test() {
    for (window **w :
         {&root, &title_window, &mute_window, &vol_window, &pending_window, &notify_window, &disp_window}) {
        destroy_window(*w);
        *w = nullptr;
    }
    if (oled_fd >= 0)
        dev_close(oled_fd);  // before the root goes: the device layer forgets it
    oled_fd = -1;
    memset(shadow_fb, 0, sizeof shadow_fb);
    memset(root_fb, 0, sizeof root_fb);
    root_fb_window = nullptr;
    root_fb_pixels = nullptr;
    window_text_reset_for_test();
}
