// Process entry of the user-interface server.
#include <csignal>
#include <cstdio>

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
    app_set_syscfg_reader(registry_syscfg_reader);  // the configuration lives in the registry
    int failed = uisvr_init() < 0;
    if (failed)
        __debug_log(4, "main", "main", 16, "UI sever initialize failed!\n");
    app_run();
    // The loop returns only when nothing is left to watch: start-up could not go on.
    return failed ? 1 : 0;
}
