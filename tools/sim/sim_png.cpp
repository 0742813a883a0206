// uisvr-sim png (not built yet).
#include <cstdio>

#include "sim.h"

int sim_cmd_png(int, char **) {
    fprintf(stderr, "uisvr-sim png: not available yet\n");
    return 1;
}
