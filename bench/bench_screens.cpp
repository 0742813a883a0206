#include "bench_screens.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "device/device.h"
#include "nv_window/nv_window.h"
#include "sim.h"
#include "uisvr/uisvr.h"
#include "window/window_text.h"

namespace {

uisvr_record server;
uiconn_record conn;
std::string text_store, view_store;

// Nine lines of menu text: show_menu keeps eight.
const char menu_text[] =
    "<RVoice mail\nCall log\nContacts\n<ZSettings\nRingtones\nDisplay\nNetwork\n<FAbout\nExtra";

void set_screen(const char *text, int mode, const char *view) {
    text_store = text;
    view_store = view ? view : "";
    conn.mode = mode;
    conn.screen_text = text_store.data();
    conn.entry_view = view ? view_store.data() : nullptr;
    server.active_conn = &conn;
}

}  // namespace

// Each screen is a function of its own: callgrind is told to count by name.
__attribute__((noinline)) void bench_screen_reset_failed() {
    set_screen("disp\n<MReset Failed\n\nnotify\n<M \n", MODE_TEXT, nullptr);
    oled_refresh(&server);
}

__attribute__((noinline)) void bench_screen_menu() { show_menu(menu_text, nullptr); }

// A prompt, and 19 typed digits on the entry line (the 8 x 16 font).
__attribute__((noinline)) void bench_screen_entry() {
    set_screen("disp\n<MDial\n<i1\n", MODE_ENTRY, "1234567890123456789");
    oled_refresh(&server);
}

// A short menu whose current line is reversed, one line left-aligned.
__attribute__((noinline)) void bench_screen_menu_reversed() {
    show_menu("Call log\nContacts\n<RSettings\n<ZDisplay\nAbout", nullptr);
}

// An entry over the whole screen (no title bar), with typed text.
__attribute__((noinline)) void bench_screen_full_entry() {
    set_screen("disp\n<MName\n<i1\n", MODE_FULL_ENTRY, "Alice");
    oled_refresh(&server);
}

// The phone application's idle screen: the time, "Ready", and the soft keys
// in the notification strip.
__attribute__((noinline)) void bench_screen_idle() {
    set_screen("disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n", MODE_TEXT, nullptr);
    oled_refresh(&server);
}

const bench_screen bench_screens[6] = {
    {"reset_failed", bench_screen_reset_failed},
    {"menu", bench_screen_menu},
    {"entry", bench_screen_entry},
    {"menu_reversed", bench_screen_menu_reversed},
    {"full_entry", bench_screen_full_entry},
    {"idle", bench_screen_idle},
};

std::string bench_handset_create(const char *program) {
    std::string tree = (std::filesystem::temp_directory_path() / "uisvr_bench.XXXXXX").string();
    if (!mkdtemp(tree.data())) {
        perror(program);
        return "";
    }
    std::string err;
    if (sim_init_tree(tree, true, &err) != 0) {
        fprintf(stderr, "%s: %s\n", program, err.c_str());
        return "";
    }
    dev_set_root(tree.c_str());
    setenv("SIP_LOCAL_PHONE_NUM", "1234", 1);
    return tree;
}

void bench_handset_remove(const std::string &tree) {
    dev_set_root("");
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
}
