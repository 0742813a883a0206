// Reading uncompressed 24-bit BMP pictures.
#pragma once

#include <cstdint>

#include "device/device.h"

struct bmp_info {
    int32_t width;
    int32_t height;
    int32_t file_size;
    int32_t colors_used;
    int32_t data_size;
    unsigned char *data;  // owned by the caller
    int32_t data_len;     // bytes of data: those read, then zeros
};

// One pixel of the picture data (blue, green, red bytes) as a colour
// 0xRRGGBB, and a colour written as such a pixel.
constexpr int32_t bmp_pixel_colour(const unsigned char *bgr) {
    return int32_t(uint32_t(bgr[0]) | uint32_t(bgr[1]) << 8 | uint32_t(bgr[2]) << 16);
}
constexpr void bmp_put_pixel(unsigned char *bgr, uint32_t colour) {
    bgr[0] = (unsigned char)(colour & 0xff);
    bgr[1] = (unsigned char)((colour >> 8) & 0xff);
    bgr[2] = (unsigned char)((colour >> 16) & 0xff);
}

// The most pixel data any window takes: the whole screen.
constexpr int BMP_MAX_DATA = GLCD_FRAME_BYTES;

int getImageInfo(int fd, int offset, int count);
// Reads at most max_len bytes of pixel data (what the window being loaded
// can use; never more than BMP_MAX_DATA). Only a regular file is read.
int getBMPdata(bmp_info *info, const char *path, int max_len = BMP_MAX_DATA);
