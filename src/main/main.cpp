// Process entry of the user-interface server.
#include <csignal>
#include <cstdio>

#include "device/device.h"
#include "framework/framework.h"
#include "registry/registry.h"
#include "uisvr/uisvr.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the service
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
        __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");
    app_run();
    // The loop returns only when nothing is left to watch: start-up could not go on.
    return failed ? 1 : 0;
}
