// uisvr-sim serve (not built yet).
#include <cstdio>

#include "sim.h"

int sim_cmd_serve(int, char **) {
    fprintf(stderr, "uisvr-sim serve: not available yet\n");
    return 1;
}
