// Screen refresh and the title bar.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bmp/bmp.h"
#include "nv_window/nv_window.h"
#include "records/records.h"
#include "window/window_text.h"

namespace {

// The last title bar drawn. The bar spans whole rows of the screen and each
// redraw covers all of it, so its rows of the frame buffer follow from the
// picture's data and the text alone: a redraw that reads the same data for
// the same text puts those rows back instead of converting the picture and
// drawing the text again (the title window's pixels still hold the picture
// then, as nothing else writes them). Made anew with the title window.
constexpr size_t BAR_BYTES = size_t(SCREEN_WIDTH) * TITLE_HEIGHT * 3;

struct title_memo {
    bool valid;
    const window *w;
    char text[LINE_TEXT_SIZE];
    size_t data_len;
    unsigned char data[BAR_BYTES];  // the picture's data as read
    unsigned char rows[BAR_BYTES];  // the bar's rows of the frame buffer
};
title_memo memo;

// The frame-buffer rows of a window that spans whole rows of the screen and
// fits the memo, or null.
unsigned char *whole_rows(const window *w) {
    if (w->x != 0 || w->width != SCREEN_WIDTH || w->height <= 0 || w->height > TITLE_HEIGHT || w->y < 0 ||
        w->y_end >= SCREEN_HEIGHT)
        return nullptr;
    return shadow_fb + size_t(SCREEN_HEIGHT - 1 - w->y_end) * SCREEN_WIDTH * 3;
}

bool memo_holds(const window *w, const text_line &title, const bmp_info &info) {
    return memo.valid && memo.w == w && strcmp(memo.text, title.text) == 0 &&
           memo.data_len == size_t(info.data_len) && memcmp(memo.data, info.data, memo.data_len) == 0;
}

}  // namespace

void oled_title_forget() { memo.valid = false; }

void oled_title_reset_for_test() { memo = {}; }

// The title bar: its picture, with the handset's extension number over it.
void uisvr_load_title() {
    window *w = title_window;
    if (!w)
        return;
    const char *number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    text_line title[2] = {};
    if (number && *number) {
        int n = snprintf(title[0].text, sizeof(title[0].text), "Extension %s", number);
        title[0].len = n < int(sizeof(title[0].text)) ? n : int(sizeof(title[0].text)) - 1;
        title[0].font = middle_font;
    }

    bmp_info info;
    if (read_window_picture("/usr/etc/icon/title.bmp", w, &info) < 0) {
        // The bar keeps what it showed; the text goes over it.
        memo.valid = false;
        if (title[0].len)
            draw_lines_in_window(title, w);
        return;
    }
    unsigned char *rows = whole_rows(w);
    size_t row_bytes = size_t(w->height) * SCREEN_WIDTH * 3;
    // Data that cover the window whole: its pixels follow from them alone.
    bool whole = rows && size_t(info.data_len) == size_t(w->width) * size_t(w->height) * 3;
    if (whole && memo_holds(w, title[0], info)) {
        free(info.data);
        memcpy(rows, memo.rows, row_bytes);
        return;
    }
    memo.valid = false;
    if (whole) {
        memo.data_len = size_t(info.data_len);
        memcpy(memo.data, info.data, memo.data_len);
    }
    show_window_picture(w, &info);
    if (title[0].len)
        draw_lines_in_window(title, w);
    if (whole) {
        memo.valid = true;
        memo.w = w;
        memcpy(memo.text, title[0].text, sizeof(memo.text));
        memcpy(memo.rows, rows, row_bytes);
    }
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
