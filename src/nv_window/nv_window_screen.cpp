// Screen refresh and the title bar (not built yet: entry points only).
#include "nv_window/nv_window.h"

void uisvr_load_title() {}
void oled_refresh(uisvr_record *) {}
void uisvr_update_screen(uisvr_record *) {}
