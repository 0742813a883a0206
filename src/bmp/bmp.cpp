// BMP reading (not built yet: entry points only).
#include "bmp/bmp.h"

int getImageInfo(int, int, int) { return -1; }
int getBMPdata(bmp_info *, const char *) { return -1; }
