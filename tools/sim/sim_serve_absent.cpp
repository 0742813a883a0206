// uisvr-sim serve in builds without the browser simulator (target builds).
#include <cstdio>

#include "sim.h"

int sim_cmd_serve(int, char **) {
    fprintf(stderr, "uisvr-sim serve: not part of this build (configure with -DUISVR_SIM_SERVE=ON)\n");
    return 1;
}
