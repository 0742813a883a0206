// Cost of refreshing typical screens, and a lower bound measured in the same
// run: converting all 160 x 128 pixels into the frame buffer once plus one
// full frame write. Everything runs on a simulated handset created in a
// temporary directory; the screens' traces go to /dev/null.
//
//   display_bench [--benchmark_filter=...]
//   display_bench --repeat N    each screen and the lower bound N times, without
//                               timing (for instruction counts under callgrind)
//   display_bench --hashes      each screen once, in order, with a hash of the
//                               frame that reached the panel (to show that a
//                               change of the drawing code leaves frames alone)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "device/device.h"
#include "framework/framework.h"
#include "nv_window/nv_window.h"
#include "sim.h"
#include "uisvr/uisvr.h"
#include "window/window.h"
#include "window/window_text.h"

namespace {

std::string tree;
uisvr_record server;
uiconn_record conn;
std::string text_store, view_store;
int null_fd = -1;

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

// One refresh of each screen; the names are what callgrind is told to count.
__attribute__((noinline)) void screen_reset_failed() {
    set_screen("disp\n<MReset Failed\n\nnotify\n<M \n", MODE_TEXT, nullptr);
    oled_refresh(&server);
}

__attribute__((noinline)) void screen_menu() { show_menu(menu_text, nullptr); }

// A prompt, and 19 typed digits on the entry line (the 8 x 16 font).
__attribute__((noinline)) void screen_entry() {
    set_screen("disp\n<MDial\n<i1\n", MODE_ENTRY, "1234567890123456789");
    oled_refresh(&server);
}

// A short menu whose current line is reversed, one line left-aligned.
__attribute__((noinline)) void screen_menu_reversed() {
    show_menu("Call log\nContacts\n<RSettings\n<ZDisplay\nAbout", nullptr);
}

// An entry over the whole screen (no title bar), with typed text.
__attribute__((noinline)) void screen_full_entry() {
    set_screen("disp\n<MName\n<i1\n", MODE_FULL_ENTRY, "Alice");
    oled_refresh(&server);
}

// The phone application's idle screen: the time, "Ready", and the soft keys
// in the notification strip.
__attribute__((noinline)) void screen_idle() {
    set_screen("disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n", MODE_TEXT, nullptr);
    oled_refresh(&server);
}

struct screen {
    const char *name;
    void (*draw)();
};

const screen screens[] = {
    {"reset_failed", screen_reset_failed},
    {"menu", screen_menu},
    {"entry", screen_entry},
    {"menu_reversed", screen_menu_reversed},
    {"full_entry", screen_full_entry},
    {"idle", screen_idle},
};

// FNV-1a over the panel file: the frame the device layer was given last.
uint64_t panel_hash() {
    std::string path = tree + "/dev/glcd";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    uint64_t h = 1469598103934665603ull;
    int c;
    size_t n = 0;
    while ((c = getc(f)) != EOF) {
        h = (h ^ (unsigned char)c) * 1099511628211ull;
        n++;
    }
    fclose(f);
    return n == FB_SIZE ? h : 0;
}

// Every pixel of the root picture converted into the frame buffer, then one
// write of the whole frame to fd.
__attribute__((noinline)) bool lower_bound(int fd) {
    const int32_t *src = root->pixels;
    unsigned char *dst = shadow_fb;
    for (int k = 0; k < SCREEN_WIDTH * SCREEN_HEIGHT; k++, dst += 3)
        fb_put_pixel(dst, src[k]);
    benchmark::ClobberMemory();
    return dev_write(fd, shadow_fb, FB_SIZE) == FB_SIZE;
}

void BM_ResetFailedScreen(benchmark::State &state) {
    for (auto _ : state) {
        screen_reset_failed();
        benchmark::ClobberMemory();
    }
}

void BM_MenuOf8Lines(benchmark::State &state) {
    for (auto _ : state) {
        screen_menu();
        benchmark::ClobberMemory();
    }
}

void BM_EntryScreen19(benchmark::State &state) {
    for (auto _ : state) {
        screen_entry();
        benchmark::ClobberMemory();
    }
}

void BM_MenuReversed(benchmark::State &state) {
    for (auto _ : state) {
        screen_menu_reversed();
        benchmark::ClobberMemory();
    }
}

void BM_FullScreenEntry(benchmark::State &state) {
    for (auto _ : state) {
        screen_full_entry();
        benchmark::ClobberMemory();
    }
}

void BM_IdleScreen(benchmark::State &state) {
    for (auto _ : state) {
        screen_idle();
        benchmark::ClobberMemory();
    }
}

void BM_LowerBoundSimPanel(benchmark::State &state) {
    for (auto _ : state)
        if (!lower_bound(oled_fd))
            state.SkipWithError("frame write failed");
}

void BM_LowerBoundDevNull(benchmark::State &state) {
    for (auto _ : state)
        if (!lower_bound(null_fd))
            state.SkipWithError("frame write failed");
}

BENCHMARK(BM_LowerBoundSimPanel);
BENCHMARK(BM_LowerBoundDevNull);
BENCHMARK(BM_ResetFailedScreen);
BENCHMARK(BM_MenuOf8Lines);
BENCHMARK(BM_EntryScreen19);
BENCHMARK(BM_MenuReversed);
BENCHMARK(BM_FullScreenEntry);
BENCHMARK(BM_IdleScreen);

}  // namespace

int main(int argc, char **argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "display_bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    tree = tmpl;
    std::string err;
    if (sim_init_tree(tree, true, &err) != 0) {
        fprintf(stderr, "display_bench: %s\n", err.c_str());
        return 1;
    }
    dev_set_root(tree.c_str());
    setenv("SIP_LOCAL_PHONE_NUM", "1234", 1);
    nv_windows_init();

    // The traces of every refresh would swamp the report.
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved_err = dup(2);
    dup2(null_fd, 2);
    if (argc == 3 && strcmp(argv[1], "--repeat") == 0) {
        for (int i = atoi(argv[2]); i > 0; i--) {
            screen_reset_failed();
            screen_menu();
            screen_entry();
            screen_menu_reversed();
            screen_full_entry();
            screen_idle();
            lower_bound(oled_fd);
            lower_bound(null_fd);
        }
    } else if (argc == 2 && strcmp(argv[1], "--hashes") == 0) {
        // Twice round, so that each screen is also drawn over the others.
        for (int round = 0; round < 2; round++)
            for (const screen &sc : screens) {
                sc.draw();
                printf("%d %-14s %016llx\n", round, sc.name, (unsigned long long)panel_hash());
            }
    } else {
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    dup2(saved_err, 2);

    dev_set_root("");
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    return 0;
}
