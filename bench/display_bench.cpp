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

#include "bench_screens.h"
#include "device/device.h"
#include "framework/framework.h"
#include "nv_window/nv_window.h"
#include "window/window.h"

namespace {

std::string tree;
int null_fd = -1;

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
// 61440-byte write to fd.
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
        bench_screen_reset_failed();
        benchmark::ClobberMemory();
    }
}

void BM_MenuOf8Lines(benchmark::State &state) {
    for (auto _ : state) {
        bench_screen_menu();
        benchmark::ClobberMemory();
    }
}

void BM_EntryScreen19(benchmark::State &state) {
    for (auto _ : state) {
        bench_screen_entry();
        benchmark::ClobberMemory();
    }
}

void BM_MenuReversed(benchmark::State &state) {
    for (auto _ : state) {
        bench_screen_menu_reversed();
        benchmark::ClobberMemory();
    }
}

void BM_FullScreenEntry(benchmark::State &state) {
    for (auto _ : state) {
        bench_screen_full_entry();
        benchmark::ClobberMemory();
    }
}

void BM_IdleScreen(benchmark::State &state) {
    for (auto _ : state) {
        bench_screen_idle();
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
    tree = bench_handset_create("display_bench");
    if (tree.empty())
        return 1;
    nv_windows_init();

    // The traces of every refresh would swamp the report.
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved_err = dup(2);
    dup2(null_fd, 2);
    if (argc == 3 && strcmp(argv[1], "--repeat") == 0) {
        for (int i = atoi(argv[2]); i > 0; i--) {
            bench_screen_reset_failed();
            bench_screen_menu();
            bench_screen_entry();
            bench_screen_menu_reversed();
            bench_screen_full_entry();
            bench_screen_idle();
            lower_bound(oled_fd);
            lower_bound(null_fd);
        }
    } else if (argc == 2 && strcmp(argv[1], "--hashes") == 0) {
        // Twice round, so that each screen is also drawn over the others.
        for (int round = 0; round < 2; round++)
            for (const bench_screen &sc : bench_screens) {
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

    bench_handset_remove(tree);
    return 0;
}
