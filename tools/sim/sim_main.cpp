// uisvr-sim: creates and drives simulated handsets.
#include <cstdio>
#include <cstring>

#include "sim.h"
#include "sim_testkit.h"
#include "uisvr_version.h"

namespace {

// Picks a command by its first argument and hands the rest to that command's function, whose
// result becomes the exit status. One table serves both the dispatch in main and the usage text,
// so an entry added there is found and listed at once, in table order.
struct subcommand {
    const char *name;
    int (*run)(int, char **);
    const char *help;
};

constexpr subcommand subcommands[] = {
    {"init", sim_cmd_init, "init DIR [--force]          create a simulated handset tree"},
    {"png", sim_cmd_png, "png DIR OUT.png [--scale N] render the panel to a PNG file"},
    {"key", sim_cmd_key, "key DIR CODE...             press keypad codes (see key --help)"},
    {"serve", sim_cmd_serve,
     "serve DIR [DIR...] [--port N] [--bind ADDR] [--uisvr PATH] [--app PROGRAM] [--app-arg ARG]...  the "
     "handsets in the browser"},
    {"text", sim_cmd_text, "text DIR [--json]           the lines of text the panel shows"},
    {"snap", sim_cmd_snap, "snap DIR OUT.png            save the panel as a golden picture"},
    {"expect-frame", sim_cmd_expect_frame,
     "expect-frame DIR GOLDEN.png [--timeout S] [--mask X,Y,W,H]... [--diff OUT.png]  wait for a golden "
     "picture"},
    {"run", sim_cmd_run,
     "run SCRIPT [DIR] [--start] [--app PROGRAM] [--uisvr PATH]  run a test scenario (see run --help)"},
};

void usage(FILE *f) {
    fprintf(f, "usage: uisvr-sim COMMAND ARGS...\n");
    for (const subcommand &s : subcommands)
        fprintf(f, "  uisvr-sim %s\n", s.help);
    fprintf(f, "  uisvr-sim --version\n"
               "Each command answers --help. Example:\n"
               "  uisvr-sim init /tmp/handset && uisvr-sim serve /tmp/handset\n");
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering makes each line appear at once even when stdout is a pipe or a file. It has
    // to be set before anything is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The count is tested first, so argv[1] is not compared when absent. Help that was asked for
    // goes to stdout with status 0; a missing command is an error, on stderr with 2.
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        puts("uisvr-sim " UISVR_VERSION_STRING);
        return 0;
    }
    // The tool and command names are dropped: for "uisvr-sim key DIR 0x53" the function gets argc
    // 2 and DIR as argv[0].
    for (const subcommand &s : subcommands)
        if (strcmp(argv[1], s.name) == 0)
            return s.run(argc - 2, argv + 2);
    fprintf(stderr, "uisvr-sim: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
