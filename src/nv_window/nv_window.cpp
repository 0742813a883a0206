// The fixed windows, pictures, the volume indicator and the status icons.
#include "nv_window/nv_window.h"

#include <fcntl.h>
#include <malloc.h>

#include <cstdlib>

#include "bmp/bmp.h"
#include "device/device.h"

int show_vol_state = -1;

void nv_window_reset_for_test() {
    show_vol_state = -1;
    oled_title_reset_for_test();
    oled_power_reset_for_test();
}

namespace {

constexpr const char *STARTUP_BMP = "/usr/etc/icon/startup.bmp";
constexpr const char *WALLPAPER_BMP = "/usr/etc/icon/wallpaper.bmp";
constexpr const char *MUTE_BMP = "/usr/etc/icon/mute.bmp";
constexpr const char *CALL_BMP = "/usr/etc/icon/call.bmp";

constexpr int32_t VOL_FRAME = 0x654321;
constexpr int32_t VOL_ON = 0xff0000;
constexpr int32_t VOL_OFF = 0x00ff00;

struct fixed_window {
    window **handle;
    const char *name;
    int x, y, width, height, bg, fg;
    window **parent;
    int inherit, own_content;
};

// In creation order: a parent is created before the windows that name it.
constexpr fixed_window fixed_layout[] = {
    {&root, "root", 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, -1, -1, nullptr, 0, 0},
    {&title_window, "title", 0, SCREEN_HEIGHT - TITLE_HEIGHT, SCREEN_WIDTH, TITLE_HEIGHT, -1, 0x000000,
     nullptr, 0, 1},
    {&mute_window, "mute", 144, 112, 16, 16, -1, -1, &title_window, 0, 0},
    {&vol_window, "vol", 44, 48, 72, 18, VOL_FRAME, -1, &root, 0, 0},
    {&pending_window, "mute", 128, 112, 16, 16, -1, -1, &title_window, 0, 0},
};

// Converts the first count pixels of w->image (blue, green, red) into
// w->pixels, first stored row on top; the other pixels keep their colours.
void convert_pixels(window *w, size_t count) {
    const unsigned char *p = w->image;
    int32_t *dst = w->pixels;
    for (size_t k = 0; k < count; k++, p += 3)
        dst[k] = bmp_pixel_colour(p);
}

size_t pixel_count(const window *w) {
    return (w->width > 0 && w->height > 0) ? size_t(w->width) * size_t(w->height) : 0;
}

}  // namespace

void nv_windows_init() {
    // Called once by start-up; a second call (a test starting the service
    // again in one process) replaces what the first one opened and created.
    if (oled_fd >= 0)
        dev_close(oled_fd);
    oled_fd = dev_open("/dev/glcd", O_RDWR);
    if (oled_fd < 0) {
        // Without the display the service cannot run: it ends, saying why.
        __debug_log(1, "nv_windows_init", "nv_window", 65, "SYS ERROR: %m");
        exit(1);
    }
    set_oled_default(oled_fd);
    oled_title_forget();
    for (const fixed_window &f : fixed_layout) {
        destroy_window(*f.handle);
        *f.handle = create_window(f.x, f.y, f.width, f.height, f.bg, f.fg, f.parent ? *f.parent : nullptr,
                                  f.name, f.inherit, f.own_content);
        if (!*f.handle) {
            // Nothing can be shown without the fixed windows.
            __debug_log(2, "nv_windows_init", "nv_window", 73, "FAILED");
            exit(1);
        }
    }
    load_image_to_window(STARTUP_BMP, root);
    sync_fb();
}

void bm2sync(window *w) {
    if (!w || !w->image || !w->pixels)
        return;
    convert_pixels(w, pixel_count(w));
    window_picture_changed(w);
}

int read_window_picture(const char *path, const window *w, bmp_info *info) {
    *info = {};
    if (!w || !w->pixels)
        return -1;
    size_t count = pixel_count(w);
    return getBMPdata(info, path, int(count < size_t(BMP_MAX_DATA / 3) ? count * 3 : BMP_MAX_DATA));
}

void show_window_picture(window *w, bmp_info *info) {
    size_t count = pixel_count(w);
    size_t have = size_t(info->data_len) / 3;
    w->image = info->data;
    convert_pixels(w, have < count ? have : count);
    w->image = nullptr;
    window_picture_changed(w);
    show_window(w);
    free(info->data);
    info->data = nullptr;
}

// A picture that cannot be read leaves the window as it was and does not
// show it. Pixel data shorter than the window (as the header gives them; a
// file cut short reads as zeros up to that size) fill only the pixels they
// hold whole; the rest of the window keeps its old content.
void load_image_to_window(const char *path, window *w) {
    bmp_info info;
    if (read_window_picture(path, w, &info) < 0)
        return;
    show_window_picture(w, &info);
    // The data of a whole-screen picture (60 KiB, rarely loaded) would stay
    // behind as touched free memory of the heap: give it back.
    if (w == root)
        malloc_trim(0);
}

void show_vol_icon(unsigned char level) {
    if (!vol_window)
        return;
    show_window(vol_window);
    for (int i = 1; i <= 5; i++) {
        window *bar = create_window(vol_window->x + 2 + 14 * (i - 1), vol_window->y + 1, 12, 16,
                                    i <= level ? VOL_ON : VOL_OFF, -1, vol_window, nullptr, 1, 0);
        if (!bar)
            continue;
        show_window(bar);
        destroy_window(bar);
    }
}

void show_mute_icon(int on) {
    if (on)
        load_image_to_window(MUTE_BMP, mute_window);
    else
        clear_window(mute_window);
}

void show_call_icon(int on) {
    if (on)
        load_image_to_window(CALL_BMP, pending_window);
    else
        clear_window(pending_window);
}

void load_wallpaper() {
    load_image_to_window(WALLPAPER_BMP, root);
    uisvr_load_title();
}
