// The fixed windows, pictures and status icons; screen refresh and the title
// bar; display power.
#pragma once

#include "framework/framework.h"
#include "window/window.h"

struct bmp_info;
struct uisvr_record;
struct uiconn_record;

// Fixed windows, pictures, icons.
extern int show_vol_state;
void nv_windows_init();
void bm2sync(window *w);
void load_image_to_window(const char *path, window *w);
// The two halves of load_image_to_window: the picture at path read for w (at
// most what w can use; 0, or -1 when it cannot be read or w has no pixels),
// then its data converted into w's pixels and w shown (the data released).
int read_window_picture(const char *path, const window *w, bmp_info *info);
void show_window_picture(window *w, bmp_info *info);
void show_vol_icon(unsigned char level);
void show_mute_icon(int on);
void show_call_icon(int on);
void load_wallpaper();  // wallpaper into root, then the title bar

// Screen composition: the markup of a screen with the typed entry text (on
// its entry line) drawn as the notification strip, the title bar (unless
// full_screen) and the display area. Draws into the frame buffer only.
void show_string(const char *text, const char *entry, int full_screen);
void draw_disp_window(int full_screen);

// Screen refresh and title bar.
void uisvr_load_title();
// Forgets the last title bar drawn (see uisvr_load_title), as when the title
// window is made anew.
void oled_title_forget();
// Tests: the memo of the title bar as in a fresh process (part of
// nv_window_reset_for_test).
void oled_title_reset_for_test();
// Tests: puts the globals of this module back to a fresh process's values
// (no volume state, no title bar drawn, the power state of a fresh start).
void nv_window_reset_for_test();
void oled_refresh(uisvr_record *server);
void uisvr_update_screen(uisvr_record *server);

// Display power.
extern timer_handle oled_timer;
extern int oled_step;
extern int oled_lock;
// Tests: the power state of a fresh start (part of nv_window_reset_for_test).
void oled_power_reset_for_test();
void oled_timer_init();
void turn_on_oled();
int oled_onoff(int on);
int oled_dot_current(int full);
void oled_display_off(void *ctx);
void lock_oled_onoff(int lock);
// Command o: releases the payload.
void oled_power_command(uiconn_record *conn, char *payload);
