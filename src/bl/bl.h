// The backlight line.
#pragma once

int back_light(int state);
void turn_on_backlight(void *ctx);
void turn_off_backlight(void *ctx);
