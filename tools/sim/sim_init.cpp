// uisvr-sim init: creates a simulated handset tree, with sample pictures that
// the tool draws itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp/bmp.h"
#include "device/device.h"
#include "framework/framework.h"
#include "registry/registry.h"
#include "sim.h"

namespace {

using image = std::vector<unsigned int>;  // 0xRRGGBB, row 0 on top

unsigned int mix(unsigned int a, unsigned int b, double t) {
    auto ch = [&](int s) {
        double v = ((a >> s) & 0xff) * (1 - t) + ((b >> s) & 0xff) * t;
        // v is not negative: rounds as lround does, the pictures' bytes as before.
        return (unsigned int)(v + 0.5) << s;  // NOLINT(bugprone-incorrect-roundings)
    };
    return ch(16) | ch(8) | ch(0);
}

void fill_rect(image &img, int w, int x0, int y0, int x1, int y1, unsigned int c) {
    int h = int(img.size()) / w;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (x >= 0 && x < w && y >= 0 && y < h)
                img[size_t(y * w + x)] = c;
}

// The calm background behind every screen: a soft light vertical gradient,
// so that black text is readable anywhere over it.
unsigned int background_at(int y, int h) { return mix(0xf0f5fa, 0xcfdeeb, y / double(h - 1)); }

// Start-up picture: the root window keeps it behind every screen until a
// client loads the wallpaper, so it is the same gradient with a small handset
// in the top band only, where the title bar covers it once a screen is drawn.
image startup_picture() {
    const int w = 160, h = 128;
    image img(w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            img[size_t(y * w + x)] = background_at(y, h);
    fill_rect(img, w, 74, 1, 86, 17, 0x203040);  // body
    fill_rect(img, w, 76, 3, 84, 8, 0x60d080);   // screen
    for (int r = 0; r < 3; r++)                  // keypad
        for (int c = 0; c < 3; c++)
            fill_rect(img, w, 76 + c * 3, 10 + r * 2, 78 + c * 3, 11 + r * 2, 0xd0d8e0);
    return img;
}

// Wallpaper: the same calm gradient, with nothing drawn on it.
image wallpaper_picture() {
    const int w = 160, h = 128;
    image img(w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            img[size_t(y * w + x)] = background_at(y, h);
    return img;
}

// Background of the title bar and of the status icons that sit in it.
constexpr unsigned int title_colour = 0xe8ecf0;

// Title bar: the icons' background, with a thin darker line at its foot
// (below the icons' 16 rows).
image title_picture() {
    const int w = 160, h = 18;
    image img(w * h, title_colour);
    fill_rect(img, w, 0, h - 1, w, h, 0x8090a0);
    return img;
}

// Mute: a speaker with a red cross.
image mute_picture() {
    image img(16 * 16, title_colour);
    fill_rect(img, 16, 2, 6, 5, 10, 0x202020);
    for (int i = 0; i < 4; i++)
        fill_rect(img, 16, 5 + i, 5 - i, 6 + i, 11 + i, 0x202020);
    for (int i = 0; i < 6; i++) {
        fill_rect(img, 16, 9 + i, 5 + i, 10 + i, 6 + i, 0xd02020);
        fill_rect(img, 16, 14 - i, 5 + i, 15 - i, 6 + i, 0xd02020);
    }
    return img;
}

// Call: a green handset receiver.
image call_picture() {
    image img(16 * 16, title_colour);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            double d = std::hypot(x - 12.0, y - 12.0);
            if (d >= 7.5 && d <= 10.5 && x <= 12 && y <= 12)
                img[size_t(y * 16 + x)] = 0x20a040;
        }
    fill_rect(img, 16, 1, 1, 5, 5, 0x20a040);
    fill_rect(img, 16, 11, 11, 15, 15, 0x20a040);
    return img;
}

bool write_file(const std::string &path, const void *data, size_t n, std::string *err) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = path + ": " + strerror(errno);
        return false;
    }
    bool ok = write(fd, data, n) == ssize_t(n);
    if (!ok)
        *err = path + ": short write";
    close(fd);
    return ok;
}

// A directory of the tree; an existing one must be a real directory, so that
// nothing is written through a link to somewhere outside the tree.
bool make_dir(const std::string &path, std::string *err) {
    if (mkdir(path.c_str(), 0755) == 0)
        return true;
    struct stat st;
    if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    *err = path + (errno == EEXIST ? ": exists and is not a directory" : std::string(": ") + strerror(errno));
    return false;
}

bool make_fifo(const std::string &path, std::string *err) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0644) == 0)
        return true;
    *err = path + ": " + strerror(errno);
    return false;
}

bool make_sized(const std::string &path, long size, std::string *err) {
    std::vector<char> zero(size_t(size), 0);
    return write_file(path, zero.data(), zero.size(), err);
}

// The sample configuration, in the entry "syscfg" that the service reads.
const char sample_config[] = "KP_TYPE=\"0\"\n"
                             "SIP_LOCAL_PHONE_NUM=\"1001\"\n"
                             "UPTIME_COUNTER=\"0\"\n"
                             "BOOT_CYCLE_COUNTER=\"0\"\n";

// Sealed registries with the default layout on both registry partitions,
// written by the registry code itself with the tree as the root.
bool make_registries(const std::string &dir, std::string *err) {
    std::string saved = dev_root();
    dev_set_root(dir.c_str());
    int len = int(strlen(sample_config));
    bool ok = write_registry("syscfg", sample_config, len) == len && write_hwinfo("hwinfo", "", 0) == 0;
    dev_set_root(saved.c_str());
    if (!ok)
        *err = dir + "/dev/syscfg, " + dir + "/dev/hwinfo: writing the registries failed";
    return ok;
}

}  // namespace

std::vector<unsigned char> sim_make_bmp(int width, int height, const std::vector<unsigned int> &rgb) {
    const uint32_t offset = 54, data = uint32_t(width * height * 3);
    std::vector<unsigned char> f(offset + data, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            f[at + size_t(i)] = (unsigned char)(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, offset + data);
    put32(10, offset);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    f[26] = 1;
    f[28] = 24;
    put32(34, data);
    for (size_t k = 0; k < size_t(width * height); k++)
        bmp_put_pixel(&f[offset + 3 * k], rgb[k]);
    return f;
}

int sim_init_tree(const std::string &dir, bool force, std::string *err) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            *err = dir + " exists and is not a directory";
            return -1;
        }
        if (!force && lstat((dir + "/dev").c_str(), &st) == 0) {
            *err = dir + " already holds a simulated handset (use --force to replace it)";
            return -1;
        }
    } else if (!make_dir(dir, err)) {
        return -1;
    }

    for (const char *d : {"/dev", "/tmp", "/usr", "/usr/etc", "/usr/etc/icon", "/etc", "/etc/uisvr"})
        if (!make_dir(dir + d, err))
            return -1;

    std::vector<unsigned char> black(GLCD_FRAME_BYTES, 0);
    if (!write_file(dir + "/dev/glcd", black.data(), black.size(), err) ||
        !write_file(dir + "/dev/glcd.log", "", 0, err) || !write_file(dir + "/dev/gpio", "", 0, err) ||
        !write_file(dir + "/dev/gpio.log", "", 0, err) || !make_fifo(dir + "/dev/kbd", err) ||
        !make_fifo(dir + "/tmp/svcctl", err))
        return -1;
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        if (!make_sized(dir + p, SIM_FLASH_SIZE, err))
            return -1;
    for (const char *p : {"/dev/syscfg", "/dev/hwinfo"})
        if (!make_sized(dir + p, SIM_REGISTRY_SIZE, err))
            return -1;
    if (!make_registries(dir, err) || !write_file(dir + syscfg_default_path(), "", 0, err))
        return -1;

    struct picture {
        const char *name;
        int w, h;
        image img;
    };
    const picture pictures[] = {
        {"startup.bmp", 160, 128, startup_picture()}, {"wallpaper.bmp", 160, 128, wallpaper_picture()},
        {"title.bmp", 160, 18, title_picture()},      {"mute.bmp", 16, 16, mute_picture()},
        {"call.bmp", 16, 16, call_picture()},
    };
    for (const picture &p : pictures) {
        std::vector<unsigned char> bmp = sim_make_bmp(p.w, p.h, p.img);
        if (!write_file(dir + "/usr/etc/icon/" + p.name, bmp.data(), bmp.size(), err))
            return -1;
    }
    unlink((dir + "/tmp/uisvr.0").c_str());
    return 0;
}

int sim_cmd_init(int argc, char **argv) {
    std::string dir;
    bool force = false;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs("usage: uisvr-sim init DIR [--force]\n"
                  "  Creates a simulated handset tree in DIR (device files, FIFOs, sample\n"
                  "  pictures, a configuration store); writes nothing outside DIR.\n"
                  "  --force   replace an existing tree (default: refuse)\n"
                  "  Example: uisvr-sim init /tmp/handset\n",
                  stdout);
            return 0;
        }
        if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (argv[i][0] == '-') {
            fprintf(stderr, "uisvr-sim init: unknown option '%s'\n", argv[i]);
            return 2;
        } else if (dir.empty()) {
            dir = argv[i];
        } else {
            fprintf(stderr, "uisvr-sim init: one directory only\n");
            return 2;
        }
    }
    if (dir.empty()) {
        fprintf(stderr, "usage: uisvr-sim init DIR [--force]\n");
        return 2;
    }
    std::string err;
    if (sim_init_tree(dir, force, &err) < 0) {
        fprintf(stderr, "uisvr-sim init: %s\n", err.c_str());
        return 1;
    }
    printf("simulated handset created in %s\n", dir.c_str());
    return 0;
}
