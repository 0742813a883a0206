// Cost of refreshing three typical screens, and a lower bound measured in the
// same run: converting all 160 x 128 pixels into the frame buffer once plus
// one full frame write. Everything runs on a simulated handset created in a
// temporary directory; the screens' traces go to /dev/null.
//
//   display_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// The first nine lines of the menu: show_menu keeps eight.
const char menu_text[] =
    "<RVoice mail\nCall log\nContacts\n<ZSettings\nRingtones\nDisplay\nNetwork\n<FAbout\nExtra";

void refresh_screen(benchmark::State &state, const char *text, int mode, const char *view) {
    static std::string text_store, view_store;
    text_store = text;
    view_store = view ? view : "";
    conn.mode = mode;
    conn.screen_text = text_store.data();
    conn.entry_view = view ? view_store.data() : nullptr;
    server.active_conn = &conn;
    for (auto _ : state) {
        oled_refresh(&server);
        benchmark::ClobberMemory();
    }
}

void BM_ResetFailedScreen(benchmark::State &state) {
    refresh_screen(state, "disp\n<MReset Failed\n\nnotify\n<M \n", MODE_TEXT, nullptr);
}

void BM_MenuOf8Lines(benchmark::State &state) {
    for (auto _ : state) {
        show_menu(menu_text, nullptr);
        benchmark::ClobberMemory();
    }
}

// A prompt, and 19 typed digits on the entry line (the 8 x 16 font).
void BM_EntryScreen19(benchmark::State &state) {
    refresh_screen(state, "disp\n<MDial\n<i1\n", MODE_ENTRY, "1234567890123456789");
}

// Every pixel of the root picture converted into the frame buffer, then one
// 61440-byte write to fd.
void lower_bound(benchmark::State &state, int fd) {
    for (auto _ : state) {
        const int32_t *src = root->pixels;
        unsigned char *dst = shadow_fb;
        for (int k = 0; k < SCREEN_WIDTH * SCREEN_HEIGHT; k++, dst += 3) {
            uint32_t c = uint32_t(src[k]);
            dst[0] = (unsigned char)((c >> 18) & 0x3f);
            dst[1] = (unsigned char)((c >> 10) & 0x3f);
            dst[2] = (unsigned char)((c >> 2) & 0x3f);
        }
        benchmark::ClobberMemory();
        if (dev_write(fd, shadow_fb, FB_SIZE) != FB_SIZE)
            state.SkipWithError("frame write failed");
    }
}

void BM_LowerBoundSimPanel(benchmark::State &state) { lower_bound(state, oled_fd); }

void BM_LowerBoundDevNull(benchmark::State &state) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    lower_bound(state, fd);
    close(fd);
}

BENCHMARK(BM_LowerBoundSimPanel);
BENCHMARK(BM_LowerBoundDevNull);
BENCHMARK(BM_ResetFailedScreen);
BENCHMARK(BM_MenuOf8Lines);
BENCHMARK(BM_EntryScreen19);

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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The traces of every refresh would swamp the report.
    int saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 2);
    benchmark::RunSpecifiedBenchmarks();
    dup2(saved_err, 2);
    benchmark::Shutdown();

    dev_set_root("");
    std::error_code ec;
    std::filesystem::remove_all(tree, ec);
    return 0;
}
