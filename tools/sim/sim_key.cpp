// uisvr-sim key (not built yet).
#include <cstdio>

#include "sim.h"

int sim_cmd_key(int, char **) {
    fprintf(stderr, "uisvr-sim key: not available yet\n");
    return 1;
}
