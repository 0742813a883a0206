// Command protocol (not built yet: entry points only).
#include "uisvr/uisvr.h"

void uiconn_process_cmd(uiconn_record *, uint8_t) {}
