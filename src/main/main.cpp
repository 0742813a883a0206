// Process entry of the user-interface server.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "framework/framework.h"
#include "registry/registry.h"
#include "uisvr/uisvr.h"
#include "uisvr_version.h"

namespace {

constexpr const char *usage_text =
    "usage: uisvr [--root DIR] [--log-level N]\n"
    "\n"
    "The handset's user-interface service: owns the display (/dev/glcd) and the\n"
    "keypad (/dev/kbd) and serves clients on " UIFRAME_SOCKET ". It runs in the\n"
    "foreground until it is stopped; on the handset it takes no arguments.\n"
    "\n"
    "  --root DIR       run on the simulated handset in DIR: every absolute path\n"
    "                   is taken inside DIR (default: the system's paths; also\n"
    "                   the environment variable UISVR_ROOT)\n"
    "  --log-level N    write debug-log levels 1..N only (1 failed system calls,\n"
    "                   2 failed set-up, 3 trace points, 4 information;\n"
    "                   default 4; also UISVR_LOG_LEVEL)\n"
    "  --version        the version, and the commit it was built from\n"
    "  --help           this text\n"
    "\n"
    "Traces go to standard output, the debug log to standard error.\n"
    "exit status: 0 stopped, 1 start-up failed (no display), 2 bad usage\n"
    "\n"
    "example:\n"
    "  uisvr-sim init /tmp/handset && uisvr --root /tmp/handset --log-level 2\n";

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts("uisvr " UISVR_VERSION_STRING);
            return 0;
        }
    }
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the service
    // Nor a file that reaches the size limit: its write fails (EFBIG) like any other.
    signal(SIGXFSZ, SIG_IGN);
    if (app_init(argc, argv, 0, "uisvr") < 0)
        return 2;
    // Check a simulated handset before creating anything in it, and name every
    // missing piece at once rather than the first device that fails to open.
    if (std::vector<std::string> problems = dev_tree_problems(); !problems.empty()) {
        fprintf(stderr, "uisvr: %s is not a complete simulated handset:\n", dev_root());
        for (const std::string &p : problems)
            fprintf(stderr, "  %s\n", p.c_str());
        fprintf(stderr, "(create one with: uisvr-sim init DIR)\n");
        return 2;
    }
    app_set_syscfg_reader(registry_syscfg_reader);  // the configuration lives in the registry
    int failed = uisvr_init() < 0;
    if (failed)
        __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");  // defined line
    __debug_log(4, "main", "main", 68, "uisvr " UISVR_VERSION_STRING);
    app_run();
    // The loop returns only when nothing is left to watch: start-up could not go on.
    return failed ? 1 : 0;
}
