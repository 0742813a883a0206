// uisvr-sim png: the panel of a simulated handset as a person would see it.
//
// DIR/dev/glcd holds the last frame written (128 rows of 160 pixels, three
// 6-bit channel bytes each); DIR/dev/glcd.state (or, without it, the
// request log DIR/dev/glcd.log) tells whether the panel is lit.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The pause between two reads of a frame that must agree, and how many
// reads are tried before giving up on a frame that never holds still.
constexpr int SETTLE_PAUSE_US = 1000;
constexpr int SETTLE_TRIES = 500;

// Opens a regular file for reading without blocking: a FIFO, a device or a
// directory is refused (ENODEV, EISDIR) instead of being waited on or read.
int open_regular(const std::string &path, struct stat *st, std::string *err) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        *err = path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        int e = S_ISDIR(st->st_mode) ? EISDIR : ENODEV;
        *err = path + (e == EISDIR ? ": a directory, not a file" : ": not a regular file");
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Reads n bytes at off, fewer only at the end of the file.
ssize_t read_at(int fd, char *buf, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, buf + got, n - got, off + off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// The last complete lines of a regular text file within its last limit
// bytes: "" when it is missing or empty. -1 with a message when it is there
// but cannot be read (not a regular file, say).
int read_tail(const std::string &path, size_t limit, std::string *text, std::string *err) {
    text->clear();
    struct stat st;
    int fd = open_regular(path, &st, err);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    off_t start = st.st_size > off_t(limit) ? st.st_size - off_t(limit) : 0;
    text->resize(size_t(st.st_size - start));
    ssize_t n = read_at(fd, text->data(), text->size(), start);
    int e = errno;
    close(fd);
    if (n < 0) {
        *err = path + ": " + strerror(e);
        return -1;
    }
    text->resize(size_t(n));
    if (start > 0) {  // begins inside a line
        size_t nl = text->find('\n');
        text->erase(0, nl == std::string::npos ? text->size() : nl + 1);
    }
    return 0;
}

// One read of the frame file from one descriptor.
int read_frame_once(const std::string &path, std::string *frame, std::string *err) {
    struct stat st;
    int fd = open_regular(path, &st, err);
    if (fd < 0) {
        if (errno == ENOENT)
            *err = path + ": cannot read the frame (not a simulated handset tree?)";
        return -1;
    }
    frame->resize(FRAME_BYTES);
    ssize_t n = st.st_size == off_t(FRAME_BYTES) ? read_at(fd, frame->data(), FRAME_BYTES, 0) : 0;
    int e = errno;
    close(fd);
    if (n < 0) {
        *err = path + ": " + strerror(e);
        return -1;
    }
    if (size_t(n) != FRAME_BYTES) {
        *err = path + ": not a frame (" +
               std::to_string(st.st_size == off_t(FRAME_BYTES) ? off_t(n) : st.st_size) +
               " bytes, a frame is " + std::to_string(FRAME_BYTES) + ")";
        return -1;
    }
    return 0;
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

int sim_read_file(const std::string &path, size_t limit, std::string *out, std::string *err) {
    struct stat st;
    int fd = open_regular(path, &st, err);
    if (fd < 0)
        return -1;
    if (st.st_size > off_t(limit)) {
        *err = path + ": larger than " + std::to_string(limit) + " bytes";
        close(fd);
        errno = EFBIG;
        return -1;
    }
    out->resize(size_t(st.st_size));
    ssize_t n = read_at(fd, out->data(), out->size(), 0);
    int e = errno;
    close(fd);
    if (n < 0) {
        *err = path + ": " + strerror(e);
        errno = e;
        return -1;
    }
    out->resize(size_t(n));
    return 0;
}

// Each read is one whole frame while the service replaces the file at every
// frame. When it cannot (a full disk) it writes the frame in place, and a
// read during that write would mix two frames: so the frame is read again
// after a pause until two reads in a row agree. (Back to back, both reads
// could fall into one write stalled halfway.)
int sim_read_frame(const std::string &dir, std::string *frame, std::string *err) {
    const std::string path = dir + "/dev/glcd";
    std::string again;
    if (read_frame_once(path, frame, err) < 0)
        return -1;
    for (int i = 0; i < SETTLE_TRIES; i++) {
        usleep(SETTLE_PAUSE_US);
        if (read_frame_once(path, &again, err) < 0)
            return -1;
        if (again == *frame)
            return 0;
        frame->swap(again);
    }
    *err = path + ": the frame changed at every read for " +
           std::to_string(SETTLE_TRIES * SETTLE_PAUSE_US / 1000) + " ms";
    return -1;
}

int sim_panel_state(const std::string &glcd_log) {
    dev_panel p;
    dev_panel_text(&p, glcd_log);
    return dev_panel_step(p);
}

int sim_panel_power(const std::string &dir, std::string *err) {
    // The service keeps the power settings in glcd.state; a log without it
    // comes from an older service or was written by hand: its newest lines
    // (it is at most DEV_LOG_MAX bytes) tell instead.
    const std::string log = dir + "/dev/glcd.log";
    struct stat st;
    int fd = open_regular(log, &st, err);
    if (fd < 0)
        return errno == ENOENT ? 2 : -1;
    close(fd);
    if (st.st_size == 0)
        return 2;  // no requests yet: the panel as it starts
    std::string text;
    if (read_tail(dir + "/dev/glcd.state", 4096, &text, err) < 0 ||
        (text.empty() && read_tail(log, DEV_LOG_MAX, &text, err) < 0))
        return -1;
    return sim_panel_state(text);
}

int sim_panel_power(const std::string &dir) {
    std::string err;
    int state = sim_panel_power(dir, &err);
    return state < 0 ? 2 : state;
}

int sim_panel_pixels(const std::string &dir, int scale, std::vector<unsigned char> *rgb, std::string *err) {
    if (scale < 1 || scale > MAX_SCALE) {
        *err = "scale must be 1 to " + std::to_string(MAX_SCALE);
        return -1;
    }
    std::string frame;
    if (sim_read_frame(dir, &frame, err) < 0)
        return -1;
    int state = sim_panel_power(dir, err);
    if (state < 0)
        return -1;
    int percent = state == 0 ? 0 : state == 1 ? DIM_PERCENT : 100;
    unsigned char level[64];  // 6-bit channel value -> 8-bit brightness
    for (int v = 0; v < 64; v++)
        level[v] = (unsigned char)(v * 255 / 63 * percent / 100);

    const int w = PANEL_W * scale, h = PANEL_H * scale;
    rgb->assign(size_t(w) * size_t(h) * 3, 0);
    for (int y = 0; y < PANEL_H; y++) {
        unsigned char *row = rgb->data() + size_t(y) * size_t(scale) * size_t(w) * 3;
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
    return 0;
}

int sim_render_png(const std::string &dir, const std::string &out, int scale, std::string *err) {
    std::vector<unsigned char> rgb;
    if (sim_panel_pixels(dir, scale, &rgb, err) < 0)
        return -1;
    if (!write_png(out, PANEL_W * scale, PANEL_H * scale, rgb)) {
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
