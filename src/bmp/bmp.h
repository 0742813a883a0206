// Reading uncompressed 24-bit BMP pictures.
#pragma once

#include <cstdint>

struct bmp_info {
    int32_t width;
    int32_t height;
    int32_t file_size;
    int32_t colors_used;
    int32_t data_size;
    unsigned char *data;  // owned by the caller
    int32_t data_len;     // bytes of data: those read, then zeros
};

int getImageInfo(int fd, int offset, int count);
int getBMPdata(bmp_info *info, const char *path);
