// uisvr-registry: lists, reads and writes the entries of the registry
// partitions, and gets, sets and unsets keys of the configuration text in
// the entry "syscfg", on the handset or on a simulated handset (--root).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/options.h"
#include "device/device.h"
#include "framework/framework.h"
#include "registry/registry.h"
#include "registry_tool.h"
#include "uisvr_version.h"

namespace {

const char usage_text[] = "usage: uisvr-registry [--root DIR] [--hwinfo] COMMAND [ARGS]\n"
                          "\n"
                          "The registry of /dev/syscfg (at byte 0), or with --hwinfo that of\n"
                          "/dev/hwinfo (at byte 4096). --root DIR works on a simulated handset.\n"
                          "\n"
                          "commands:\n"
                          "  list               entries with capacity and used length, header state\n"
                          "  read NAME          the entry's bytes to standard output\n"
                          "  write NAME [FILE]  the entry's new bytes from FILE or standard input\n"
                          "  get KEY            a key's value in the configuration text (\"syscfg\")\n"
                          "  set KEY VALUE      sets a key in the configuration text\n"
                          "  unset KEY          removes a key from the configuration text\n"
                          "\n"
                          "A write to a partition whose header is damaged or blank installs the\n"
                          "default layout (hwinfo 512 bytes, syscfg 32768 bytes). Only write, set\n"
                          "and unset change a partition.\n"
                          "\n"
                          "examples:\n"
                          "  uisvr-registry --root sim list\n"
                          "  uisvr-registry set UPTIME_COUNTER 12\n"
                          "  uisvr-registry get BOOT_CYCLE_COUNTER\n"
                          "  uisvr-registry read syscfg > syscfg.txt\n"
                          "  uisvr-registry write syscfg syscfg.txt\n"
                          "  printf 'SN 42' | uisvr-registry --hwinfo write hwinfo\n"
                          "\n"
                          "  --version          the version, and the commit it was built from\n"
                          "\n"
                          "exit status: 0 done, 1 failed (message on standard error), 2 bad usage\n";

struct target {
    const char *dev;
    int base;
};

// The longest value a look-up of the configuration returns whole (getsyscfg
// hands values out of a 1024-byte buffer).
constexpr size_t max_value = 1023;

// How long write, set and unset wait for another writer of the partition.
constexpr int lock_wait_ms = 10000;

int fail(const char *fmt, const char *a = "", const char *b = "") {
    fprintf(stderr, "uisvr-registry: ");
    fprintf(stderr, fmt, a, b);
    fputc('\n', stderr);
    return 1;
}

int usage_error(const char *msg) {
    fprintf(stderr, "uisvr-registry: %s (see --help)\n", msg);
    return 2;
}

// The device's path as the tool uses it: under the root on a simulated
// handset.
std::string shown(const target &t) { return dev_path(t.dev); }

// The header, with the errors a user can act on. Returns 1 valid, 0 damaged,
// -1 after reporting that the device cannot be read.
int load_header(const target &t, registry_header *hdr) {
    errno = 0;
    int r = registry_load_header(t.dev, t.base, hdr);
    if (r < 0)
        fail("cannot read %s: %s", shown(t).c_str(), errno ? strerror(errno) : "partition too short");
    return r;
}

// The record called name, or -1.
int entry_index(const registry_header *hdr, const char *name) {
    for (int i = 0; i < 8; i++)
        if (name[0] && strncmp(hdr->entries[i].name, name, 16) == 0 && strlen(name) < 16)
            return i;
    return -1;
}

// The layout a write will use: the header on the device, or the default one.
int layout_for_write(const target &t, registry_header *hdr) {
    int r = load_header(t, hdr);
    if (r < 0)
        return -1;
    if (r == 0) {
        fprintf(stderr, "uisvr-registry: %s: header damaged or blank, installing the default layout\n",
                shown(t).c_str());
        *hdr = default_reg;
    }
    return 0;
}

// Holds the partition's write lock until the tool exits, so that the read
// and the write of one change see no other writer in between.
int lock(const target &t) {
    if (registry_lock(t.dev, lock_wait_ms) == 0)
        return 0;
    if (errno == EWOULDBLOCK)
        return fail("%s is locked by another writer (waited %s s)", shown(t).c_str(),
                    std::to_string(lock_wait_ms / 1000).c_str());
    return fail("cannot open %s: %s", shown(t).c_str(), strerror(errno));
}

int store(const target &t, const char *name, const std::string &value) {
    registry_header hdr;
    if (layout_for_write(t, &hdr) < 0)
        return 1;
    int i = entry_index(&hdr, name);
    if (i < 0)
        return fail("no entry named '%s' in %s", name, shown(t).c_str());
    if (value.size() > size_t(hdr.entries[i].capacity)) {
        fprintf(stderr, "uisvr-registry: %zu bytes too long for entry '%s' (capacity %d)\n", value.size(),
                name, int(hdr.entries[i].capacity));
        return 1;
    }
    if (writeregistry(t.dev, name, value.data(), int(value.size()), t.base) != int(value.size()))
        return fail("writing entry '%s' of %s failed", name, shown(t).c_str());
    return 0;
}

// The entry's bytes; an error when the header is damaged or the name unknown.
int fetch(const target &t, const char *name, std::string *out) {
    registry_header hdr;
    int r = load_header(t, &hdr);
    if (r < 0)
        return 1;
    if (r == 0)
        return fail("%s: header damaged or blank (no registry)", shown(t).c_str());
    int i = entry_index(&hdr, name);
    if (i < 0)
        return fail("no entry named '%s' in %s", name, shown(t).c_str());
    std::vector<char> buf(size_t(hdr.entries[i].used) + 1);
    int n = readregistry(t.dev, name, buf.data(), int(buf.size()), t.base);
    if (n < 0)
        return fail("reading entry '%s' of %s failed", name, shown(t).c_str());
    out->assign(buf.data(), size_t(n));
    return 0;
}

// The configuration text; empty while the partition holds no registry, so
// that set can start it.
int fetch_config(const target &t, std::string *text, bool for_write) {
    registry_header hdr;
    int r = load_header(t, &hdr);
    if (r < 0)
        return 1;
    if (r == 0 && for_write) {
        text->clear();
        return 0;
    }
    int rc = fetch(t, "syscfg", text);
    if (rc == 0)
        text->resize(strnlen(text->data(), text->size()));  // the text ends at a zero byte
    return rc;
}

bool is_key_line(std::string_view line, std::string_view key) {
    return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

// The text without the lines of key; *removed tells whether there were any.
std::string without_key(const std::string &text, std::string_view key, bool *removed) {
    std::string out;
    *removed = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
        if (is_key_line(line, key))
            *removed = true;
        else
            out.append(text, pos, next - pos);
        pos = next;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

bool valid_key(const char *key) {
    if (!key[0])
        return false;
    for (const char *p = key; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

int cmd_list(const target &t) {
    registry_header hdr;
    int r = load_header(t, &hdr);
    if (r < 0)
        return 1;
    if (r == 0) {
        printf("%s (registry at byte %d): header damaged or blank\n", shown(t).c_str(), t.base);
        return 1;
    }
    printf("%s (registry at byte %d): header valid\n", shown(t).c_str(), t.base);
    printf("%-16s %10s %10s %10s\n", "name", "offset", "capacity", "used");
    long offset = 256;
    for (const registry_entry &e : hdr.entries) {
        if (e.name[0])
            printf("%-16.16s %10ld %10d %10d\n", e.name, offset, int(e.capacity), int(e.used));
        offset += e.capacity;
    }
    return 0;
}

int cmd_read(const target &t, const char *name) {
    std::string value;
    if (int rc = fetch(t, name, &value))
        return rc;
    if (fwrite(value.data(), 1, value.size(), stdout) != value.size() || fflush(stdout) != 0)
        return fail("writing standard output: %s", strerror(errno));
    return 0;
}

int cmd_write(const target &t, const char *name, const char *file) {
    FILE *in = file ? fopen(file, "rb") : stdin;
    if (!in)
        return fail("cannot open %s: %s", file, strerror(errno));
    std::string value;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0 && value.size() <= 1u << 20)
        value.append(chunk, n);
    bool bad = ferror(in);
    if (file)
        fclose(in);
    if (bad)
        return fail("reading %s failed", file ? file : "standard input");
    if (int rc = lock(t))
        return rc;
    return store(t, name, value);
}

int cmd_get(const target &t, const char *key) {
    std::string text;
    if (int rc = fetch_config(t, &text, false))
        return rc;
    char value[1024];
    if (!syscfg_lookup(text.data(), text.size(), key, value, sizeof(value)))
        return fail("%s is not set", key);
    printf("%s\n", value);
    return 0;
}

int cmd_set(const target &t, const char *key, const char *value) {
    if (!valid_key(key))
        return fail("bad key '%s': letters, digits and '_' only", key);
    if (strpbrk(value, "\"\n\r"))
        return fail("the value for %s may not hold a double quote or a line end", key);
    if (strlen(value) > max_value) {
        fprintf(stderr, "uisvr-registry: the value for %s is %zu bytes long; a look-up returns at most %zu\n",
                key, strlen(value), max_value);
        return 1;
    }
    if (int rc = lock(t))
        return rc;
    std::string text;
    if (int rc = fetch_config(t, &text, true))
        return rc;
    bool removed;
    std::string next = without_key(text, key, &removed) + key + "=\"" + value + "\"\n";
    return store(t, "syscfg", next);
}

int cmd_unset(const target &t, const char *key) {
    if (!valid_key(key))
        return fail("bad key '%s': letters, digits and '_' only", key);
    if (int rc = lock(t))
        return rc;
    std::string text;
    if (int rc = fetch_config(t, &text, false))
        return rc;
    bool removed;
    std::string next = without_key(text, key, &removed);
    if (!removed)
        return fail("%s is not set", key);
    return store(t, "syscfg", next);
}

// The options; they may come before the command or after it.
const option options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"root", required_argument, nullptr, 'r'},
    {"hwinfo", no_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int registry_tool_main(int argc, char **argv) {
    target t = {"/dev/syscfg", 0};
    std::vector<char *> args;
    // Only option words go to getopt_long, so that a word after the command
    // that starts with '-' (a value) stays an argument. The tests run the
    // tool more than once in a process: each run scans from the start.
    opterr = 0;
    optind = 1;
    while (optind < argc) {
        const char *a = argv[optind];
        if (!option_word(options, a)) {
            if (args.empty() && a[0] == '-' && a[1] != '\0') {
                fprintf(stderr, "uisvr-registry: unknown option '%s' (see --help)\n", a);
                return 2;
            }
            args.push_back(argv[optind++]);
            continue;
        }
        switch (getopt_long(argc, argv, "+:h", options, nullptr)) {
        case 'h': fputs(usage_text, stdout); return 0;
        case 'V': puts("uisvr-registry " UISVR_VERSION_STRING); return 0;
        case 'r': dev_set_root(optarg); break;
        case 'w': t = {"/dev/hwinfo", 4096}; break;
        default: return usage_error("--root needs a directory");  // the one option with a value
        }
    }
    if (args.empty())
        return usage_error("no command given");
    struct stat st;
    if (dev_simulated() && stat(dev_root(), &st) != 0)
        return fail("%s: no simulated handset there (%s)", dev_root(),
                    errno == ENOENT ? "the directory does not exist" : strerror(errno));
    if (dev_simulated() && !S_ISDIR(st.st_mode))
        return fail("%s: no simulated handset there (not a directory)", dev_root());
    std::string_view cmd = args[0];
    size_t n = args.size() - 1;
    bool config = cmd == "get" || cmd == "set" || cmd == "unset";
    if (config && t.base != 0)
        return usage_error("get, set and unset work on /dev/syscfg only");

    if (cmd == "list" && n == 0)
        return cmd_list(t);
    if (cmd == "read" && n == 1)
        return cmd_read(t, args[1]);
    if (cmd == "write" && (n == 1 || n == 2))
        return cmd_write(t, args[1], n == 2 ? args[2] : nullptr);
    if (cmd == "get" && n == 1)
        return cmd_get(t, args[1]);
    if (cmd == "set" && n == 2)
        return cmd_set(t, args[1], args[2]);
    if (cmd == "unset" && n == 1)
        return cmd_unset(t, args[1]);
    if (cmd == "list" || cmd == "read" || cmd == "write" || config)
        return usage_error("wrong number of arguments");
    fprintf(stderr, "uisvr-registry: unknown command '%s' (see --help)\n", args[0]);
    return 2;
}
