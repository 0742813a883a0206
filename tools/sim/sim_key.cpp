// uisvr-sim key: presses keypad codes on a simulated handset by writing them
// into its keypad FIFO, DIR/dev/kbd, which the running service holds open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim.h"

namespace {

// Turns codes into a list of steps, each a byte and the wait after it, and writes them one byte at
// a time into the keypad FIFO of a handset tree. Two callers share write_steps: sim_write_keys,
// which takes ready codes and one gap, and the command sim_cmd_key, which parses its arguments
// into steps first. The command checks its whole line before it opens the FIFO, so a bad argument
// sends no key at all.
constexpr int DEFAULT_GAP_MS = 50;
constexpr int MAX_DELAY_MS = 600000;

struct key_step {
    unsigned char code;
    int delay_ms;  // wait after writing the code
};

void usage(FILE *f) {
    fprintf(f,
            "usage: uisvr-sim key DIR [--gap MS] [--hold MS CODE] CODE...\n"
            "  Writes keypad codes into DIR/dev/kbd of a running simulated handset.\n"
            "  CODE      a key code in hexadecimal, with or without 0x: 0x53, 53, 0x11\n"
            "  --gap MS  pause between codes (default %d ms)\n"
            "  --hold MS CODE\n"
            "            press CODE, hold it MS milliseconds, release it (CODE | 0x80)\n"
            "  Example: uisvr-sim key DIR 0x53 0x52 0x51 0x11   types 1 2 3, confirms\n",
            DEFAULT_GAP_MS);
}

// Key codes are hexadecimal everywhere, so a bare "53" is 0x53 too.
bool parse_code(const char *s, unsigned char *out) {
    // At most two digits may follow the optional 0x, so "0x" alone and "053" are refused, while
    // "5" is 0x05. On failure *out keeps its old value.
    const char *p = s;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    if (*p == '\0' || strlen(p) > 2)
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(p, &end, 16);
    if (*end != '\0' || v > 0xFF)
        return false;
    *out = static_cast<unsigned char>(v);
    return true;
}

bool parse_ms(const char *s, int *out) {
    char *end = nullptr;
    // strtol reports an out-of-range number only through errno and never clears it, so a stale
    // value would refuse a good number. The end == s test catches an empty argument.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end != '\0' || v < 0 || v > MAX_DELAY_MS)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int write_steps(const std::string &dir, const std::vector<key_step> &steps, std::string *err) {
    std::string path = dir + "/dev/kbd";
    struct stat st;
    // The FIFO check comes before the open because a regular file at this path would take the
    // bytes without any service seeing them.
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *err = path + ": no keypad FIFO (not a simulated handset tree?)";
        return -1;
    }
    // Non-blocking: with no reader the open fails at once instead of waiting.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENXIO)
            *err = "no service is reading " + path + " (start uisvr --root " + dir + " first)";
        else
            *err = path + ": " + strerror(errno);
        return -1;
    }
    for (size_t i = 0; i < steps.size(); i++) {
        if (write(fd, &steps[i].code, 1) != 1) {
            *err = path + ": write failed: " + strerror(errno);
            close(fd);
            return -1;
        }
        // The wait lies between two codes only; the delay of the last step is never used. A failed
        // write ends the loop, with the earlier codes already sent.
        if (i + 1 < steps.size() && steps[i].delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(steps[i].delay_ms));
    }
    close(fd);
    return 0;
}

}  // namespace

int sim_write_keys(const std::string &dir, const std::vector<unsigned char> &codes, int gap_ms,
                   std::string *err) {
    std::vector<key_step> steps;
    for (unsigned char c : codes)
        steps.push_back({c, gap_ms});
    std::string dummy;
    return write_steps(dir, steps, err ? err : &dummy);
}

int sim_cmd_key(int argc, char **argv) {
    // The search starts at 0 because argv[0] is already DIR here, and it lets --help win over any
    // other argument.
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    std::string dir = argv[0];
    int gap = DEFAULT_GAP_MS;
    // Steps first record whether they are holds (delay set) or plain presses
    // (delay -1, given the gap once all options are read).
    std::vector<key_step> steps;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--gap") == 0) {
            if (i + 1 >= argc || !parse_ms(argv[i + 1], &gap)) {
                fprintf(stderr, "uisvr-sim key: --gap needs milliseconds (0 to %d)\n", MAX_DELAY_MS);
                return 2;
            }
            i++;
        } else if (strcmp(a, "--hold") == 0) {
            int ms = 0;
            unsigned char code = 0;
            // The count is tested first, so both operands exist before they are parsed. Codes with
            // bit 0x80 set are refused since that bit marks the release.
            if (i + 2 >= argc || !parse_ms(argv[i + 1], &ms) || !parse_code(argv[i + 2], &code) ||
                code & 0x80) {
                fprintf(stderr, "uisvr-sim key: --hold needs MS and a press code (below 0x80)\n");
                return 2;
            }
            // A hold becomes two steps: "--hold 800 0x53" gives 0x53 with a wait of 800 ms, then
            // 0xD3, which is followed by the ordinary gap.
            steps.push_back({code, ms});
            steps.push_back({static_cast<unsigned char>(code | 0x80), -1});
            i += 2;
        } else {
            unsigned char code = 0;
            if (!parse_code(a, &code)) {
                fprintf(stderr, "uisvr-sim key: '%s' is not a key code (hexadecimal 00 to ff)\n", a);
                return 2;
            }
            steps.push_back({code, -1});
        }
    }
    if (steps.empty()) {
        fprintf(stderr, "uisvr-sim key: no key codes given\n");
        return 2;
    }
    // Filling in the gap only now makes --gap count for codes before it too; if it is given twice,
    // the last one holds.
    for (key_step &s : steps)
        if (s.delay_ms < 0)
            s.delay_ms = gap;
    std::string err;
    if (write_steps(dir, steps, &err) != 0) {
        fprintf(stderr, "uisvr-sim key: %s\n", err.c_str());
        return 1;
    }
    return 0;
}
