// Key dispatch (not built yet: entry points only).
#include "uisvr/uisvr.h"

void uisvr_process_input(uisvr_record *, uint8_t) {}
