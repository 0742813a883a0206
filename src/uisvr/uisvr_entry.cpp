// Text entry (not built yet: entry points only).
#include <cstdlib>

#include "uisvr/uisvr.h"

const char *const multitap_table[12] = {};
int process_input_key(uiconn_record *, uint8_t) { return 1; }
void char_input(void *) {}
int same_key(uint8_t, uint8_t) { return 0; }
uint8_t get_next_char(uint8_t, uint8_t) { return 0; }
void uiconn_fetch_input(uiconn_record *, char *payload) { free(payload); }
