// uisvr-sim png: the panel of a simulated handset as a person would see it.
//
// DIR/dev/glcd holds the last frame written (128 rows of 160 pixels, three
// 6-bit channel bytes each); DIR/dev/glcd.state (or, without it, the
// request log DIR/dev/glcd.log) tells whether the panel is lit.
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "sim.h"

namespace {

constexpr int PANEL_W = GLCD_WIDTH;
constexpr int PANEL_H = GLCD_HEIGHT;
constexpr size_t FRAME_BYTES = GLCD_FRAME_BYTES;
constexpr int MAX_SCALE = 16;
// A dimmed panel (drive current 17, 17, 17 instead of 171, 74, 203) looks
// about a third as bright.
constexpr int DIM_PERCENT = 35;

// Reads at most limit bytes from the start of a file.
bool read_whole(const std::string &path, size_t limit, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[65536];
    size_t n;
    out->clear();
    while (out->size() < limit && (n = fread(buf, 1, std::min(sizeof buf, limit - out->size()), f)) > 0)
        out->append(buf, n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// The last complete lines of a text file within its last limit bytes; ""
// when it is missing or empty.
std::string read_tail(const std::string &path, long limit) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    long start = 0;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        start = size > limit ? size - limit : 0;
    }
    if (fseek(f, start, SEEK_SET) == 0) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < size_t(limit))
            text.append(buf, n);
    }
    fclose(f);
    if (start > 0) {  // begins inside a line
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    return text;
}

struct png_out {
    FILE *f = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~png_out() {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (f)
            fclose(f);
    }
};

// Writes rows of RGB bytes; false on any libpng or file error.
bool write_png(const std::string &out, int width, int height, const std::vector<unsigned char> &rgb) {
    png_out p;
    p.f = fopen(out.c_str(), "wb");
    if (!p.f)
        return false;
    p.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!p.png)
        return false;
    p.info = png_create_info_struct(p.png);
    if (!p.info)
        return false;
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        rows[size_t(y)] = const_cast<png_bytep>(rgb.data() + size_t(y) * size_t(width) * 3);
    if (setjmp(png_jmpbuf(p.png)))
        return false;
    png_init_io(p.png, p.f);
    png_set_IHDR(p.png, p.info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(p.png, p.info, rows.data());
    png_write_png(p.png, p.info, PNG_TRANSFORM_IDENTITY, nullptr);
    FILE *f = p.f;
    p.f = nullptr;
    return fclose(f) == 0;
}

}  // namespace

int sim_panel_state(const std::string &glcd_log) {
    dev_panel p;
    dev_panel_text(&p, glcd_log);
    return dev_panel_step(p);
}

int sim_panel_power(const std::string &dir) {
    // The service keeps the power settings in glcd.state; a log without it
    // comes from an older service or was written by hand: its newest lines
    // (it is at most DEV_LOG_MAX bytes) tell instead.
    struct stat st;
    std::string log = dir + "/dev/glcd.log";
    if (stat(log.c_str(), &st) != 0 || st.st_size == 0)
        return 2;  // no requests yet: the panel as it starts
    std::string state = read_tail(dir + "/dev/glcd.state", 4096);
    return sim_panel_state(state.empty() ? read_tail(log, DEV_LOG_MAX) : state);
}

int sim_render_png(const std::string &dir, const std::string &out, int scale, std::string *err) {
    if (scale < 1 || scale > MAX_SCALE) {
        *err = "scale must be 1 to " + std::to_string(MAX_SCALE);
        return -1;
    }
    std::string frame;
    if (!read_whole(dir + "/dev/glcd", FRAME_BYTES, &frame)) {
        *err = dir + "/dev/glcd: " + strerror(errno);
        return -1;
    }
    frame.resize(FRAME_BYTES, '\0');  // a short frame file: the rest is dark

    int state = sim_panel_power(dir);
    int percent = state == 0 ? 0 : state == 1 ? DIM_PERCENT : 100;
    unsigned char level[64];  // 6-bit channel value -> 8-bit brightness
    for (int v = 0; v < 64; v++)
        level[v] = (unsigned char)(v * 255 / 63 * percent / 100);

    const int w = PANEL_W * scale, h = PANEL_H * scale;
    std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < PANEL_H; y++) {
        unsigned char *row = rgb.data() + size_t(y) * size_t(scale) * size_t(w) * 3;
        unsigned char *dst = row;
        for (int x = 0; x < PANEL_W; x++) {
            const unsigned char *px =
                reinterpret_cast<const unsigned char *>(frame.data()) + (size_t(y) * PANEL_W + size_t(x)) * 3;
            unsigned char c[3] = {level[px[0] & 63], level[px[1] & 63], level[px[2] & 63]};
            for (int k = 0; k < scale; k++, dst += 3)
                memcpy(dst, c, 3);
        }
        for (int k = 1; k < scale; k++)
            memcpy(row + size_t(k) * size_t(w) * 3, row, size_t(w) * 3);
    }
    if (!write_png(out, w, h, rgb)) {
        *err = out + ": cannot write the PNG file";
        return -1;
    }
    return 0;
}

int sim_cmd_png(int argc, char **argv) {
    const char *usage = "usage: uisvr-sim png DIR OUT.png [--scale N]\n";
    std::vector<std::string> pos;
    int scale = 3;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("%s  Renders the simulated panel of DIR to OUT.png as a person sees it.\n"
                   "  --scale N   pixels per panel pixel, 1 to %d (default 3)\n"
                   "  Example: uisvr-sim png /tmp/handset screen.png --scale 2\n",
                   usage, MAX_SCALE);
            return 0;
        }
        if (a == "--scale" || a.rfind("--scale=", 0) == 0) {
            std::string v;
            if (a == "--scale") {
                if (i + 1 >= argc) {
                    fputs(usage, stderr);
                    return 2;
                }
                v = argv[++i];
            } else {
                v = a.substr(8);
            }
            char *end = nullptr;
            long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > MAX_SCALE) {
                fprintf(stderr, "uisvr-sim png: --scale takes a number from 1 to %d\n", MAX_SCALE);
                return 2;
            }
            scale = int(n);
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim png: unknown option '%s'\n%s", a.c_str(), usage);
            return 2;
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) {
        fputs(usage, stderr);
        return 2;
    }
    std::string err;
    if (sim_render_png(pos[0], pos[1], scale, &err) < 0) {
        fprintf(stderr, "uisvr-sim png: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
