// Backlight (not built yet: entry points only).
#include "bl/bl.h"

int back_light(int) { return -1; }
void turn_on_backlight(void *) {}
void turn_off_backlight(void *) {}
