// Client connections and packets (not built yet: entry points only).
#include <cstdlib>
#include <unistd.h>

#include "uisvr/uisvr.h"

void uisvr_new_connection(uisvr_record *, int fd) { close(fd); }
void uiconn_callback(void *, int) {}
int fill_packet(char, const char *, char **) { return -1; }
int uiconn_write_to_user(uiconn_record *, char *packet, int) { free(packet); return -1; }
void free_dataqueue(uiconn_record *) {}
void uiconn_close(uiconn_record *) {}
