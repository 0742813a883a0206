// Screen refresh and the title bar.
#include <cstdio>
#include <cstring>

#include "nv_window/nv_window.h"
#include "uisvr/uisvr_records.h"
#include "window/window_text.h"

// The title bar: its picture, with the handset's extension number over it.
void uisvr_load_title() {
    if (!title_window)
        return;
    const char *number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    load_image_to_window("/usr/etc/icon/title.bmp", title_window);
    if (!number || !*number)
        return;

    text_line title[2] = {};
    int n = snprintf(title[0].text, sizeof(title[0].text), "Extension %s", number);
    title[0].len = n < int(sizeof(title[0].text)) ? n : int(sizeof(title[0].text)) - 1;
    title[0].font = middle_font;
    draw_lines_in_window(title, title_window);
}

void oled_refresh(uisvr_record *server) {
    uiconn_record *conn = server ? server->active_conn : nullptr;
    if (conn) {
        show_string(conn->screen_text, conn->entry_view, screen_mode_is_whole_screen(conn->mode));
    }
    if (show_vol_state >= 0) {
        fprintf(stderr, "oled_refresh(): show vol icon\n");
        show_vol_icon((unsigned char)(show_vol_state & 0xff));
    }
    fprintf(stderr, "%s:%s:%d: sync fb\n", "nv_window", "oled_refresh", 54);
    sync_fb();
}

void uisvr_update_screen(uisvr_record *server) { oled_refresh(server); }
