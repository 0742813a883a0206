// uisvr-sim snap and expect-frame: golden pictures of the panel.
//
// A golden picture is the panel as uisvr-sim png renders it at scale 1 (160 x
// 128 RGB, dimmed or dark as the panel is), stored as PNG, which is lossless.
// Masks and the diff picture use PNG pixel space: x from the left, y downward
// from the top row, so a mask of 0,0,160,18 covers the title bar.
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "sim.h"
#include "sim_testkit.h"

namespace {

constexpr int PANEL_W = GLCD_WIDTH;
constexpr int PANEL_H = GLCD_HEIGHT;
constexpr int POLL_MS = 50;
constexpr double DEFAULT_TIMEOUT_S = 5;
constexpr double MAX_TIMEOUT_S = 3600;
// A golden picture is a few kilobytes; a larger file or picture is no golden
// picture and is refused before it is decoded.
constexpr size_t MAX_PNG_BYTES = 4 << 20;
// With the 160 x 128 panel this is 2560 x 2048, or 5242880 pixels.
constexpr unsigned long MAX_PNG_PIXELS = 16ul * PANEL_W * 16 * PANEL_H;  // the largest scale

// The right and bottom edges are exclusive: 0,0,160,18 covers rows 0 to 17. Masks may overlap or
// reach past the panel, since they are only tested against pixels that exist.
bool masked(const std::vector<sim_rect> &masks, int x, int y) {
    for (const sim_rect &m : masks)
        if (x >= m.x && x < m.x + m.w && y >= m.y && y < m.y + m.h)
            return true;
    return false;
}

}  // namespace

// Takes exactly four decimal numbers split by commas, and leaves *out untouched on failure. The
// limit of 100000 on each keeps x + w and y + h well inside an int where masked adds them.
bool sim_parse_rect(const std::string &s, sim_rect *out) {
    int v[4];
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        size_t end = s.find(',', pos);
        std::string part = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        char *e = nullptr;
        long n = strtol(part.c_str(), &e, 10);
        // The first three numbers must be followed by a comma and the fourth must not: "1,2,3"
        // fails at the third and "1,2,3,4,5" at the fourth. Testing *e refuses trailing characters
        // such as "12px".
        if (part.empty() || *e || n < 0 || n > 100000 || (i < 3 && end == std::string::npos) ||
            (i == 3 && end != std::string::npos))
            return false;
        v[i] = int(n);
        pos = end + 1;
    }
    if (v[2] == 0 || v[3] == 0)
        return false;
    *out = {v[0], v[1], v[2], v[3]};
    return true;
}

// max is in the unit of the text, not in milliseconds: "2.5" with ms_per_unit 1000 gives 2500. The
// caller must choose max so that max * ms_per_unit fits an int. *ms changes only on success, so a
// default put there beforehand survives a bad value.
bool sim_parse_time(const std::string &s, double max, double ms_per_unit, int *ms) {
    char *end = nullptr;
    // An empty text never reaches strtod, so end stays null; the test below looks at s.empty()
    // first and so doesn't dereference it.
    double v = s.empty() ? -1 : strtod(s.c_str(), &end);
    if (s.empty() || *end || !std::isfinite(v) || v < 0 || v > max)
        return false;
    // v is not negative, so this rounds as lround does (kept as the times
    // were always rounded).
    *ms = int(v * ms_per_unit + 0.5);  // NOLINT(bugprone-incorrect-roundings)
    return true;
}

// Decodes in two steps: the header is read first, so that the size can be judged before memory is
// taken for the pixels. *w and *h are set only on success, while *rgb may already have been
// resized when decoding fails.
int sim_read_png_rgb(const std::string &path, int *w, int *h, std::vector<unsigned char> *rgb,
                     std::string *err) {
    std::string file;
    if (sim_read_file(path, MAX_PNG_BYTES, &file, err) < 0)
        return -1;
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, file.data(), file.size())) {
        *err = path + ": " + img.message;
        return -1;
    }
    // Dividing the limit by the height avoids a width * height product that could overflow, and
    // the zero tests before it keep the division valid.
    if (img.width == 0 || img.height == 0 || img.width > MAX_PNG_PIXELS / img.height) {
        *err = path + ": " + std::to_string(img.width) + " x " + std::to_string(img.height) +
               " pixels, too large for a picture of the panel";
        png_image_free(&img);
        return -1;
    }
    // Asking for RGB makes libpng convert palette, grey or alpha pictures to 3 bytes a pixel, so a
    // golden picture saved again by another program can still be compared.
    img.format = PNG_FORMAT_RGB;
    // The zero fill matters for a picture with transparency: no background colour is passed below,
    // so libpng blends onto what the buffer holds, which is black.
    rgb->assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr)) {
        *err = path + ": " + img.message;
        png_image_free(&img);
        return -1;
    }
    *w = int(img.width);
    *h = int(img.height);
    return 0;
}

// rgb must hold w * h * 3 bytes, rows packed from the top; the size is not checked here. The row
// stride of 0 passed to libpng means rows without padding.
int sim_write_png_rgb(const std::string &path, int w, int h, const std::vector<unsigned char> &rgb,
                      std::string *err) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(w);
    img.height = png_uint_32(h);
    img.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr)) {
        *err = path + ": cannot write the PNG file (" + img.message + ")";
        return -1;
    }
    return 0;
}

int sim_panel_rgb(const std::string &dir, std::vector<unsigned char> *rgb, std::string *err) {
    return sim_panel_pixels(dir, 1, rgb, err);
}

// The one place that asks for the panel's power state.
std::string sim_panel_note(const std::string &dir) {
    // This form of the call reports 2 when the state can't be read, so an unreadable state gives
    // no note instead of an error.
    switch (sim_panel_power(dir)) {
    case 0: return "the panel is switched off (no key for 60 s): it renders black";
    case 1: return "the panel is dimmed (no key for 30 s): it renders darker";
    default: return "";
    }
}

// Counts pixels, not channels: one that differs in red and blue counts once. Both buffers must be
// full panel pictures of PANEL_W * PANEL_H * 3 bytes, which sim_expect_frame makes sure of for the
// golden one by checking its size.
int sim_frame_diff(const std::vector<unsigned char> &panel, const std::vector<unsigned char> &golden,
                   const std::vector<sim_rect> &masks) {
    int n = 0;
    for (int y = 0; y < PANEL_H; y++)
        for (int x = 0; x < PANEL_W; x++) {
            // Offset of the pixel's red byte: at 160 pixels a row, x 2 and y 1 give (160 + 2) * 3
            // = 486.
            size_t at = (size_t(y) * PANEL_W + size_t(x)) * 3;
            if (!masked(masks, x, y) && memcmp(&panel[at], &golden[at], 3) != 0)
                n++;
        }
    return n;
}

std::vector<unsigned char> sim_diff_picture(const std::vector<unsigned char> &panel,
                                            const std::vector<unsigned char> &golden,
                                            const std::vector<sim_rect> &masks) {
    std::vector<unsigned char> out(panel.size());
    for (int y = 0; y < PANEL_H; y++)
        for (int x = 0; x < PANEL_W; x++) {
            size_t at = (size_t(y) * PANEL_W + size_t(x)) * 3;
            const unsigned char *p = &panel[at];
            unsigned char *o = &out[at];
            // The mask is tested before the comparison, so a difference under a mask is tinted and
            // not red, and the red pixels are exactly those sim_frame_diff counts. Blue becomes
            // 128 to 191 and the other channels at most 63, so a white pixel turns into 63,63,191.
            if (masked(masks, x, y)) {
                o[0] = (unsigned char)(p[0] / 4);
                o[1] = (unsigned char)(p[1] / 4);
                o[2] = (unsigned char)(128 + p[2] / 4);
            } else if (memcmp(p, &golden[at], 3) != 0) {
                o[0] = 255;
                o[1] = 0;
                o[2] = 0;
            } else {
                // Each channel lands between 96 (from 0) and 181 (from 255), so a matching pixel
                // can't be mistaken for the pure red of a differing one, even where the panel
                // itself is red.
                for (int c = 0; c < 3; c++)  // faded toward grey
                    o[c] = (unsigned char)(96 + p[c] / 3);
            }
        }
    return out;
}

// Enlarges by whole pixels without blending, so single differing pixels stay sharp. scale must be
// at least 1, and rgb must hold w * h * 3 bytes.
std::vector<unsigned char> sim_scale_rgb(const std::vector<unsigned char> &rgb, int w, int h, int scale) {
    std::vector<unsigned char> out(rgb.size() * size_t(scale) * size_t(scale));
    const size_t row = size_t(w) * size_t(scale) * 3;
    for (int y = 0; y < h; y++) {
        // Start of the first output row for source row y. At w 160 and scale 2 an output row is
        // 960 bytes, so source row 3 starts at 3 * 2 * 960 = 5760.
        unsigned char *o = &out[size_t(y) * size_t(scale) * row];
        for (int x = 0; x < w; x++)
            for (int k = 0; k < scale; k++)
                memcpy(o + (size_t(x) * size_t(scale) + size_t(k)) * 3,
                       &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3], 3);
        // The first output row is complete by now; the other scale - 1 rows are copies of it,
        // hence the start at 1.
        for (int k = 1; k < scale; k++)
            memcpy(o + size_t(k) * row, o, row);
    }
    return out;
}

// Returns 0 on a match, 1 when the time ran out and -1 with *err set on a failure. *differing
// holds the count of the last comparison, so it means nothing if the golden picture or the first
// panel could not be read.
int sim_expect_frame(const std::string &dir, const std::string &golden, const std::vector<sim_rect> &masks,
                     int timeout_ms, const std::string &diff_out, std::string *err, int *differing,
                     int diff_scale) {
    int w = 0, h = 0;
    std::vector<unsigned char> want;
    if (sim_read_png_rgb(golden, &w, &h, &want, err) < 0)
        return -1;
    // Needed before any comparison: sim_frame_diff indexes both buffers by the panel's size and
    // would read past the end of a smaller picture.
    if (w != PANEL_W || h != PANEL_H) {
        *err = golden + ": " + std::to_string(w) + " x " + std::to_string(h) +
               ", a golden picture is 160 x 128 (uisvr-sim snap)";
        return -1;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<unsigned char> panel;
    for (;;) {
        // A panel that can't be read ends the wait at once; only a difference is tried again.
        if (sim_panel_rgb(dir, &panel, err) < 0)
            return -1;
        *differing = sim_frame_diff(panel, want, masks);
        if (*differing == 0)
            return 0;
        // Checked after the comparison, so a timeout of 0 still compares once, and a match found
        // late in the wait still counts.
        if (std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
    // Drawn from the same panel bytes as the last comparison, so the picture agrees with
    // *differing. If it can't be written the result is -1, not 1.
    if (!diff_out.empty() &&
        sim_write_png_rgb(diff_out, PANEL_W * diff_scale, PANEL_H * diff_scale,
                          sim_scale_rgb(sim_diff_picture(panel, want, masks), PANEL_W, PANEL_H, diff_scale),
                          err) < 0)
        return -1;
    return 1;
}

// Exits with 2 for bad arguments and 1 when the panel can't be read or the picture can't be
// written. The subcommand's name is not in argv, so the scan starts at 0.
int sim_cmd_snap(int argc, char **argv) {
    const char *usage = "usage: uisvr-sim snap DIR OUT.png\n"
                        "  Saves the panel of the simulated handset in DIR as a golden picture for\n"
                        "  expect-frame: 160 x 128 pixels (scale 1), PNG (lossless), dimmed or dark\n"
                        "  as the panel is, exactly as 'uisvr-sim png DIR OUT.png --scale 1'.\n"
                        "  Example: uisvr-sim snap /tmp/handset tests/golden/idle.png\n";
    std::vector<std::string> pos;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        }
        if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim snap: unknown option '%s'\n%s", a.c_str(), usage);
            return 2;
        }
        pos.push_back(a);
    }
    if (pos.size() != 2) {
        fputs(usage, stderr);
        return 2;
    }
    std::string err;
    if (sim_render_png(pos[0], pos[1], 1, &err) < 0) {
        fprintf(stderr, "uisvr-sim snap: %s\n", err.c_str());
        return 1;
    }
    return 0;
}

// Options and the two paths may come in any order. When --timeout or --diff is repeated the last
// one wins, while each --mask adds a rectangle.
int sim_cmd_expect_frame(int argc, char **argv) {
    const char *usage =
        "usage: uisvr-sim expect-frame DIR GOLDEN.png [--timeout S] [--mask X,Y,W,H]... [--diff OUT.png]\n"
        "  Waits until the panel of the simulated handset in DIR equals the golden\n"
        "  picture (made by uisvr-sim snap) outside the masked rectangles. Exits 0 on\n"
        "  a match, 1 when the time runs out (the count of differing pixels on\n"
        "  standard error), 2 on bad arguments or an unreadable picture.\n"
        "  --timeout S      seconds to wait, fractions allowed (default 5; 0 checks once)\n"
        "  --mask X,Y,W,H   ignore a rectangle: W x H pixels from column X, row Y, in\n"
        "                   PNG pixel space (origin top-left, y downward; the panel's\n"
        "                   screen row is 127 - Y); may be given many times\n"
        "  --diff OUT.png   on a mismatch, write the panel faded with the differing\n"
        "                   pixels in red and the masks tinted blue\n"
        "  Example: uisvr-sim expect-frame /tmp/handset idle.png --mask 0,0,160,18 --diff d.png\n";
    std::vector<std::string> pos;
    std::vector<sim_rect> masks;
    std::string diff;
    int timeout_ms = int(DEFAULT_TIMEOUT_S * 1000);
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(usage, stdout);
            return 0;
        }
        if (a == "--timeout" || a == "--mask" || a == "--diff") {
            if (i + 1 >= argc) {
                fprintf(stderr, "uisvr-sim expect-frame: %s needs a value\n", a.c_str());
                return 2;
            }
            // The next argument is taken as the value whatever it looks like, so one that starts
            // with '-' is not read as an option here.
            const char *v = argv[++i];
            sim_rect r;
            if (a == "--timeout" && !sim_parse_time(v, MAX_TIMEOUT_S, 1000, &timeout_ms)) {
                fprintf(stderr, "uisvr-sim expect-frame: --timeout takes seconds (0 to 3600)\n");
                return 2;
            }
            if (a == "--mask") {
                if (!sim_parse_rect(v, &r)) {
                    fprintf(stderr, "uisvr-sim expect-frame: --mask takes X,Y,W,H (W and H above 0)\n");
                    return 2;
                }
                masks.push_back(r);
            }
            if (a == "--diff")
                diff = v;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim expect-frame: unknown option '%s'\n%s", a.c_str(), usage);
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
    int differing = 0;
    int rc = sim_expect_frame(pos[0], pos[1], masks, timeout_ms, diff, &err, &differing);
    // Failures leave with 2, so a script can tell a picture that differs (1) from a comparison
    // that could not be made or whose diff could not be saved.
    if (rc < 0) {
        fprintf(stderr, "uisvr-sim expect-frame: %s\n", err.c_str());
        return 2;
    }
    // Printed on a match too: a golden picture taken from a dark panel matches any other dark
    // panel, and the note shows that this is what was compared.
    std::string note = sim_panel_note(pos[0]);
    if (!note.empty())
        fprintf(stderr, "uisvr-sim expect-frame: note: %s\n", note.c_str());
    if (rc == 1) {
        fprintf(stderr, "uisvr-sim expect-frame: the panel differs from %s in %d pixel(s)%s%s\n",
                pos[1].c_str(), differing, diff.empty() ? "" : "; diff in ", diff.c_str());
        return 1;
    }
    return 0;
}
