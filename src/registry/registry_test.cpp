// Registry partitions on partition images of a simulated handset.
#include "registry/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <md5.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "sim_harness.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr size_t PART_SIZE = 64 * 1024;

bytes load(const std::string &path) {
    std::string s = simtest::read_file(path);
    return bytes(s.begin(), s.end());
}

void save(const std::string &path, const bytes &b) {
    simtest::write_file(path, std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
}

// A partition full of a recognisable pattern, so that kept bytes show.
bytes pattern(size_t n, unsigned seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)((i * 7 + seed) ^ (i >> 8));
    return b;
}

int32_t le32(const bytes &b, size_t at) {
    return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                   uint32_t(b[at + 3]) << 24);
}

void put_le32(bytes &b, size_t at, int32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = (unsigned char)(uint32_t(v) >> (8 * i));
}

// The digest of the entry records as the md5sum tool computes it.
std::string md5sum_of(const std::string &dir, const bytes &img, size_t base) {
    std::string f = dir + "/entries.bin";
    save(f, bytes(img.begin() + long(base) + 20, img.begin() + long(base) + 212));
    FILE *p = popen(("md5sum " + f).c_str(), "r");
    if (!p)
        return "";
    char hex[64] = {};
    if (fscanf(p, "%32s", hex) != 1)
        hex[0] = '\0';
    pclose(p);
    return hex;
}

std::string digest_hex(const bytes &img, size_t base) {
    std::string s;
    char h[3];
    for (size_t i = 0; i < 16; i++) {
        snprintf(h, sizeof(h), "%02x", img[base + 4 + i]);
        s += h;
    }
    return s;
}

// Reseals a header in an image after a test has changed its records.
void reseal(bytes &img, size_t base) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, img.data() + base + 20, 192);
    MD5Final(img.data() + base + 4, &ctx);
}

// Two registry partitions of patterned bytes in a bare tree.
struct RegistryTest : simtest::HandsetAt<simtest::handset_level::globals> {
    simtest::temp_dir tmp;
    std::string syscfg, hwinfo;

    void SetUp() override {
        HandsetAt::SetUp();
        ASSERT_EQ(mkdir((tmp.path + "/dev").c_str(), 0755), 0);
        syscfg = tmp.path + "/dev/syscfg";
        hwinfo = tmp.path + "/dev/hwinfo";
        save(syscfg, pattern(PART_SIZE, 1));
        save(hwinfo, pattern(PART_SIZE, 2));
        dev_set_root(tmp.path.c_str());
    }

    std::string err_of(const std::function<void()> &f) {
        fflush(stderr);
        testing::internal::CaptureStderr();
        f();
        fflush(stderr);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(RegistryTest, FirstWriteInstallsSealedDefaultLayoutKeepingBlockZero) {
    bytes before = load(syscfg);
    bytes value = pattern(100, 9);
    ASSERT_EQ(write_registry("syscfg", value.data(), int(value.size())), 100);
    bytes after = load(syscfg);
    ASSERT_EQ(after.size(), PART_SIZE);

    EXPECT_EQ(memcmp(after.data(), "REG", 4), 0);
    EXPECT_EQ(digest_hex(after, 0), md5sum_of(tmp.path, after, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&after[20])), "hwinfo");
    EXPECT_EQ(le32(after, 36), 512);
    EXPECT_EQ(le32(after, 40), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&after[44])), "syscfg");
    EXPECT_EQ(le32(after, 60), 32768);
    EXPECT_EQ(le32(after, 64), 100);
    for (size_t r = 2; r < 8; r++)
        for (size_t k = 0; k < 24; k++)
            ASSERT_EQ(after[20 + 24 * r + k], 0) << "record " << r;

    // Everything but the header and the written value is as before.
    EXPECT_EQ(memcmp(&after[768], value.data(), value.size()), 0);
    for (size_t i = 212; i < PART_SIZE; i++)
        if (i < 768 || i >= 868) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }

    char out[200];
    EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), 100);
    EXPECT_EQ(memcmp(out, value.data(), 100), 0);
    EXPECT_EQ(read_registry("hwinfo", out, sizeof(out)), 0);
}

TEST_F(RegistryTest, FullCapacityValueSpansBlocksZeroToEight) {
    bytes before = load(syscfg);
    bytes value = pattern(32768, 5);
    ASSERT_EQ(write_registry("syscfg", value.data(), 32768), 32768);
    bytes after = load(syscfg);
    EXPECT_EQ(memcmp(&after[768], value.data(), value.size()), 0);
    EXPECT_EQ(le32(after, 64), 32768);
    // Block 8 ends at 36863; the value ends at 33535.
    for (size_t i = 33536; i < PART_SIZE; i++)
        ASSERT_EQ(after[i], before[i]) << "byte " << i;

    bytes back(40000);
    EXPECT_EQ(read_registry("syscfg", back.data(), int(back.size())), 32768);
    EXPECT_EQ(memcmp(back.data(), value.data(), 32768), 0);

    // One byte more than the capacity: refused, the partition untouched.
    bytes big = pattern(32769, 6);
    std::string err = err_of([&] { EXPECT_EQ(write_registry("syscfg", big.data(), 32769), -1); });
    EXPECT_NE(err.find("registry:"), std::string::npos) << err;
    EXPECT_NE(err.find(": registry syscfg overflow!\n"), std::string::npos) << err;
    EXPECT_EQ(load(syscfg), after);
}

TEST_F(RegistryTest, EmptyWriteClearsUsedAndReseals) {
    const char text[] = "some text";
    ASSERT_EQ(write_registry("syscfg", text, 9), 9);
    bytes mid = load(syscfg);
    ASSERT_EQ(write_registry("syscfg", text, 0), 0);
    bytes after = load(syscfg);
    EXPECT_EQ(le32(after, 64), 0);
    EXPECT_NE(digest_hex(after, 0), digest_hex(mid, 0));
    EXPECT_EQ(digest_hex(after, 0), md5sum_of(tmp.path, after, 0));
    EXPECT_EQ(memcmp(&after[768], text, 9), 0);  // data bytes are not cleared
    char out[16];
    EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), 0);
}

TEST_F(RegistryTest, SmallAndLargeReadBuffers) {
    const char text[] = "UPTIME_COUNTER=\"7\"\n";
    int n = int(strlen(text));
    ASSERT_EQ(write_registry("syscfg", text, n), n);
    char small[6];
    memset(small, '#', sizeof(small));
    EXPECT_EQ(read_registry("syscfg", small, 5), 5);
    EXPECT_EQ(std::string(small, 6), std::string(text, 5) + "#");
    char large[256];
    EXPECT_EQ(read_registry("syscfg", large, sizeof(large)), n);
    EXPECT_EQ(std::string(large, size_t(n)), text);
    EXPECT_EQ(read_registry("syscfg", large, 0), 0);
}

TEST_F(RegistryTest, UnknownNameFailsBothWays) {
    ASSERT_EQ(write_registry("syscfg", "x", 1), 1);
    bytes before = load(syscfg);
    char out[8];
    for (const char *name : {"nosuch", "syscfg-long-name"}) {
        std::string want = std::string("no data named ") + name + " in registry\n";
        EXPECT_EQ(err_of([&] { EXPECT_EQ(write_registry(name, "abc", 3), -1); }), want);
        EXPECT_EQ(err_of([&] { EXPECT_EQ(read_registry(name, out, sizeof(out)), -1); }), want);
    }
    EXPECT_EQ(load(syscfg), before);
}

TEST_F(RegistryTest, EmptyNameIsTheFirstFreeRecord) {
    ASSERT_EQ(write_registry("syscfg", "x", 1), 1);
    bytes before = load(syscfg);
    std::string err = err_of([&] { EXPECT_EQ(write_registry("", "abc", 3), -1); });
    EXPECT_NE(err.find(": registry  overflow!\n"), std::string::npos) << err;
    EXPECT_EQ(load(syscfg), before);

    EXPECT_EQ(write_registry("", "", 0), 0);  // record 2, capacity 0
    bytes after = load(syscfg);
    EXPECT_EQ(le32(after, 20 + 2 * 24 + 20), 0);
    EXPECT_EQ(digest_hex(after, 0), md5sum_of(tmp.path, after, 0));
    char out[8];
    EXPECT_EQ(err_of([&] { EXPECT_EQ(read_registry("", out, sizeof(out)), 0); }), "");
    EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), 1);
}

TEST_F(RegistryTest, DamagedHeaderReadsAsFailureWithoutMessage) {
    ASSERT_EQ(write_registry("syscfg", "abc", 3), 3);
    bytes img = load(syscfg);
    const size_t spots[] = {0, 3, 4, 19, 20, 64, 211};  // magic, digest, records
    for (size_t at : spots) {
        bytes bad = img;
        bad[at] ^= 0x20;
        save(syscfg, bad);
        char out[8];
        EXPECT_EQ(err_of([&] { EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), -1) << at; }), "");
        EXPECT_EQ(load(syscfg), bad);
    }
}

TEST_F(RegistryTest, HwinfoCountsFromBlockAt4096) {
    bytes sys_before = load(syscfg);
    bytes before = load(hwinfo);
    const char serial[] = "SN 0042";
    ASSERT_EQ(write_hwinfo("hwinfo", serial, 7), 7);
    bytes after = load(hwinfo);
    for (size_t i = 0; i < 4096; i++)
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    EXPECT_EQ(memcmp(&after[4096], "REG", 4), 0);
    EXPECT_EQ(digest_hex(after, 4096), md5sum_of(tmp.path, after, 4096));
    EXPECT_EQ(le32(after, 4096 + 40), 7);
    EXPECT_EQ(memcmp(&after[4096 + 256], serial, 7), 0);
    for (size_t i = 4096 + 263; i < PART_SIZE; i++)
        ASSERT_EQ(after[i], before[i]) << "byte " << i;

    // A long value in "syscfg": header block at 4096, data from block 0 on.
    bytes value = pattern(5000, 3);
    ASSERT_EQ(write_hwinfo("syscfg", value.data(), 5000), 5000);
    after = load(hwinfo);
    EXPECT_EQ(memcmp(&after[4096 + 768], value.data(), 5000), 0);
    char out[16];
    EXPECT_EQ(read_hwinfo("hwinfo", out, sizeof(out)), 7);
    EXPECT_EQ(std::string(out, 7), serial);
    EXPECT_EQ(load(syscfg), sys_before);
    EXPECT_EQ(read_registry("hwinfo", out, sizeof(out)), -1);  // no registry there
}

TEST_F(RegistryTest, LaterEntryWritesItsOwnBlocksAndTheHeaderBlock) {
    // A sealed layout whose second entry starts in block 2: the header block
    // and blocks 2..3 are written, block 1 keeps its bytes.
    ASSERT_EQ(write_registry("hwinfo", "", 0), 0);
    bytes img = load(syscfg);
    put_le32(img, 36, 8192);  // "hwinfo" 256..8447, "syscfg" from 8448
    put_le32(img, 60, 5000);
    reseal(img, 0);
    save(syscfg, img);
    bytes value = pattern(5000, 8);
    ASSERT_EQ(write_registry("syscfg", value.data(), 5000), 5000);
    bytes after = load(syscfg);
    EXPECT_EQ(le32(after, 64), 5000);
    EXPECT_EQ(digest_hex(after, 0), md5sum_of(tmp.path, after, 0));
    EXPECT_EQ(memcmp(&after[8448], value.data(), 5000), 0);
    for (size_t i = 212; i < PART_SIZE; i++)
        if (i < 8448 || i >= 13448) {
            ASSERT_EQ(after[i], img[i]) << "byte " << i;
        }
}

// Sealed headers whose numbers describe areas that do not exist.
TEST_F(RegistryTest, SealedButImpossibleLayoutCountsAsDamaged) {
    struct bad_layout {
        const char *what;
        size_t field;  // offset of the number in the header
        int32_t value;
        size_t field2;
        int32_t value2;
    };
    const bad_layout cases[] = {
        {"negative capacity", 36, -512, 0, 0},
        {"negative used", 64, -1, 0, 0},
        {"used above capacity", 40, 513, 0, 0},
        {"capacity past the partition", 60, 70000, 0, 0},
        {"capacities overflowing", 36, INT32_MAX, 60, INT32_MAX},
    };
    ASSERT_EQ(write_registry("syscfg", "keep", 4), 4);
    bytes good = load(syscfg);
    for (const bad_layout &c : cases) {
        SCOPED_TRACE(c.what);
        bytes img = good;
        put_le32(img, c.field, c.value);
        if (c.field2)
            put_le32(img, c.field2, c.value2);
        reseal(img, 0);
        save(syscfg, img);
        char out[64];
        EXPECT_EQ(err_of([&] { EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), -1); }), "");
        EXPECT_EQ(load(syscfg), img);

        // Writing replaces it by the default layout.
        ASSERT_EQ(write_registry("syscfg", "new", 3), 3);
        bytes after = load(syscfg);
        EXPECT_EQ(le32(after, 36), 512);
        EXPECT_EQ(le32(after, 40), 0);
        EXPECT_EQ(le32(after, 60), 32768);
        EXPECT_EQ(le32(after, 64), 3);
        EXPECT_EQ(digest_hex(after, 0), md5sum_of(tmp.path, after, 0));
        EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), 3);
        for (size_t i = 212; i < PART_SIZE; i++)
            if (i < 768 || i >= 771) {
                ASSERT_EQ(after[i], img[i]) << "byte " << i;
            }
    }
}

TEST_F(RegistryTest, MissingOrShortDevice) {
    ASSERT_EQ(unlink(syscfg.c_str()), 0);
    char out[8];
    std::string err = err_of([&] { EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), -1); });
    EXPECT_NE(err.find(": cannot open device /dev/syscfg: "), std::string::npos) << err;
    err = err_of([&] { EXPECT_EQ(write_registry("syscfg", "x", 1), -1); });
    EXPECT_NE(err.find(": cannot open device /dev/syscfg: "), std::string::npos) << err;

    // A partition shorter than one block has no readable header block.
    save(syscfg, pattern(100, 4));
    err = err_of([&] { EXPECT_EQ(write_registry("syscfg", "x", 1), -1); });
    EXPECT_EQ(err.rfind("cannot read registry header: ", 0), 0u) << err;
    EXPECT_EQ(load(syscfg), pattern(100, 4));
}

// A partition too small for the default layout is left alone: a header
// installed there could never be read back.
TEST_F(RegistryTest, DefaultLayoutIsInstalledOnlyWhereItFits) {
    struct partition_case {
        const char *dev;
        int base;
        size_t size;
        bool fits;
    };
    // The default layout needs 256 + 512 + 32768 bytes from the base.
    const partition_case cases[] = {
        {"/dev/syscfg", 0, 4096, false},    {"/dev/syscfg", 0, 33535, false},
        {"/dev/syscfg", 0, 33536, true},    {"/dev/hwinfo", 4096, 37631, false},
        {"/dev/hwinfo", 4096, 37632, true},
    };
    for (const partition_case &c : cases) {
        SCOPED_TRACE(std::string(c.dev) + " of " + std::to_string(c.size) + " bytes");
        std::string path = tmp.path + c.dev;
        save(path, pattern(c.size, 3));
        char out[8];
        if (!c.fits) {
            std::string err = err_of([&] { EXPECT_EQ(writeregistry(c.dev, "syscfg", "v", 1, c.base), -1); });
            EXPECT_NE(err.find(std::string(c.dev) + " too small for the registry layout (" +
                               std::to_string(c.size - size_t(c.base)) + " bytes from byte " +
                               std::to_string(c.base) + ", 33536 needed)\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(load(path), pattern(c.size, 3));
        } else {
            EXPECT_EQ(writeregistry(c.dev, "syscfg", "v", 1, c.base), 1);
            EXPECT_EQ(readregistry(c.dev, "syscfg", out, sizeof(out), c.base), 1);
        }
    }
}

// Another writer's lock: a write waits for it, boundedly, and then fails
// without touching the partition.
TEST_F(RegistryTest, WritesWaitBoundedlyForAnotherWritersLock) {
    ASSERT_EQ(write_registry("syscfg", "old", 3), 3);
    bytes before = load(syscfg);
    int other = open(syscfg.c_str(), O_RDONLY | O_CLOEXEC);  // a description of its own, as another process
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    registry_set_lock_wait(30);
    std::string err = err_of([&] { EXPECT_EQ(write_registry("syscfg", "new", 3), -1); });
    EXPECT_NE(err.find(": registry /dev/syscfg is locked by another writer"), std::string::npos) << err;
    EXPECT_EQ(load(syscfg), before);
    EXPECT_EQ(registry_lock("/dev/syscfg", 30), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(other);
    EXPECT_EQ(write_registry("syscfg", "new", 3), 3);

    // The lock this process holds serves its own writes, and keeps others out.
    ASSERT_EQ(registry_lock("/dev/syscfg", 30), 0);
    EXPECT_EQ(write_registry("syscfg", "mine", 4), 4);
    other = open(syscfg.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    registry_unlock();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    registry_set_lock_wait(2000);
    char out[8];
    EXPECT_EQ(read_registry("syscfg", out, sizeof(out)), 4);
}

// A writer killed between two block writes. The child process may write
// below a file-size limit only; its first write at or past the limit kills
// it (SIGXFSZ), as a crash or power loss would at that point. (A suite of its
// own: its child processes do not run under an emulator.)
struct RegistryProcess : RegistryTest {};

TEST_F(RegistryProcess, WriteKilledBetweenBlocksLeavesTheOldValueWhole) {
    struct killed_write {
        size_t old_len, new_len;
        long limit;  // the child dies at its first write at or past this byte
        bool completes;
    };
    // "syscfg" data starts at 768: a new value of 8000 bytes covers blocks
    // 0 to 2, 3328 bytes fit in block 0 with the header.
    const killed_write cases[] = {
        {2000, 8000, 4096, false}, {2000, 8000, 8192, false}, {2000, 8000, 12288, true},
        {3328, 5000, 4096, false}, {0, 8000, 8192, false},    {3328, 100, 4096, true},
    };
    for (const killed_write &c : cases) {
        SCOPED_TRACE(std::to_string(c.old_len) + " -> " + std::to_string(c.new_len) + " bytes, limit " +
                     std::to_string(c.limit));
        save(syscfg, pattern(PART_SIZE, 1));
        bytes old_value(c.old_len, 'o'), new_value(c.new_len, 'n');
        ASSERT_EQ(write_registry("syscfg", old_value.data(), int(c.old_len)), int(c.old_len));
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_DFL);
            rlimit lim = {rlim_t(c.limit), rlim_t(c.limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
            _exit(write_registry("syscfg", new_value.data(), int(c.new_len)) == int(c.new_len) ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (c.completes)
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        else
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << st;
        bytes back(40000);
        int n = read_registry("syscfg", back.data(), int(back.size()));
        back.resize(n < 0 ? 0 : size_t(n));
        EXPECT_EQ(back, c.completes ? new_value : old_value);
    }
}

// Old and new values of "syscfg" around the end of the header block (its
// data starts at 768: 3328 bytes lie in block 0 with the header). A value is
// a configuration text of numbered lines, so that a mix of two shows.
std::string config_text(size_t len, char tag, size_t same_prefix = 0, const std::string &prefix_of = "") {
    std::string t = prefix_of.substr(0, same_prefix);
    for (int n = 0; t.size() < len; n++)
        t += "K" + std::to_string(n) + "_" + tag + "=\"" + std::string(40, tag) + "\"\n";
    t.resize(len);
    if (!t.empty())
        t.back() = '\n';
    return t;
}

struct value_change {
    const char *what;
    std::string old_value, new_value;
};

std::vector<value_change> value_changes() {
    std::string long_old = config_text(8000, 'o');
    return {
        {"short -> short", config_text(2000, 'o'), config_text(100, 'n')},
        {"short -> long", config_text(2000, 'o'), config_text(8000, 'n')},
        {"long -> short", long_old, config_text(100, 'n')},
        {"long -> shorter long, same header block", long_old, config_text(5000, 'n', 3328, long_old)},
        {"long -> longer long, appended", long_old, long_old + config_text(1000, 'n')},
        {"long -> long, all changed", long_old, config_text(8000, 'n')},
    };
}

// What the entry holds: "old", "new", "new+blank" (the new text followed by
// line ends only: the new configuration) or "mix".
std::string classify(const std::string &back, const std::string &old_value, const std::string &new_value) {
    if (back == old_value)
        return "old";
    if (back == new_value)
        return "new";
    if (back.size() > new_value.size() && back.compare(0, new_value.size(), new_value) == 0 &&
        back.find_first_not_of('\n', new_value.size()) == std::string::npos)
        return "new+blank";
    return "mix";
}

std::string entry_text() {
    std::string back(40000, '\0');
    int n = read_registry("syscfg", back.data(), int(back.size()));
    back.resize(n < 0 ? 0 : size_t(n));
    return back;
}

// Every system call of a write failed in turn (EIO; ENOSPC for the writes):
// the write reports failure and leaves the old value, or reports success and
// the new value reads back; never anything else, whatever the lengths.
TEST_F(RegistryTest, FailedCallAtAnyPointLeavesTheOldValueOrSucceeds) {
    struct injected {
        dev_call kind;
        int err;
    };
    const injected kinds[] = {{dev_call::any, EIO}, {dev_call::write, ENOSPC}};
    for (const value_change &c : value_changes())
        for (const injected &k : kinds)
            for (long nth = 1;; nth++) {
                SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(nth) + " fails with " +
                             strerror(k.err));
                save(syscfg, pattern(PART_SIZE, 1));
                ASSERT_EQ(write_registry("syscfg", c.old_value.data(), int(c.old_value.size())),
                          int(c.old_value.size()));
                int len = int(c.new_value.size());
                int r = 0;
                dev_fail_nth(k.kind, nth, k.err);
                std::string err = err_of([&] { r = write_registry("syscfg", c.new_value.data(), len); });
                long made = dev_calls(k.kind);
                dev_hook_reset();
                std::string back = entry_text();
                if (made < nth) {  // no call failed: the write is done
                    EXPECT_EQ(r, len);
                    EXPECT_EQ(back, c.new_value);
                    break;
                }
                if (r == len) {
                    EXPECT_EQ(classify(back, c.old_value, c.new_value), "new");
                } else {
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(classify(back, c.old_value, c.new_value), "old");
                    EXPECT_NE(err.find(strerror(k.err)), std::string::npos) << err;
                }
                ASSERT_LT(nth, 100);
            }
}

// A power cut before each block write of a write, in a child process: what
// the entry holds afterwards, for each cut in turn and then for the whole
// write. These are the cases docs/registry.md lists.
TEST_F(RegistryProcess, PowerCutBeforeEachBlockWrite) {
    const std::vector<std::vector<std::string>> expected = {
        {"old", "new"},        {"old", "old", "old", "new"},
        {"old", "new"},        {"old", "mix", "new+blank", "new"},
        {"old", "old", "new"}, {"old", "mix", "mix", "new"},
    };
    std::vector<value_change> changes = value_changes();
    ASSERT_EQ(changes.size(), expected.size());
    for (size_t ci = 0; ci < changes.size(); ci++) {
        const value_change &c = changes[ci];
        std::vector<std::string> got;
        for (long nth = 1; nth <= 20; nth++) {
            save(syscfg, pattern(PART_SIZE, 1));
            ASSERT_EQ(write_registry("syscfg", c.old_value.data(), int(c.old_value.size())),
                      int(c.old_value.size()));
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                dev_cut_nth(dev_call::write, nth);
                int len = int(c.new_value.size());
                _exit(write_registry("syscfg", c.new_value.data(), len) == len ? 0 : 1);
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st)) << st;
            got.push_back(classify(entry_text(), c.old_value, c.new_value));
            if (WEXITSTATUS(st) != DEV_CUT_STATUS) {
                EXPECT_EQ(WEXITSTATUS(st), 0);
                break;
            }
        }
        EXPECT_EQ(got, expected[ci]) << c.what;
    }
}

TEST_F(RegistryTest, ConfigurationReaderSeesStoreChangesAtOnce) {
    std::string file = tmp.path + "/etc/uisvr/syscfg";
    ASSERT_EQ(mkdir((tmp.path + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp.path + "/etc/uisvr").c_str(), 0755), 0);
    save(file, bytes{'R', 'K', '=', '"', 'f', '"', '\n'});
    unsetenv("RK");
    app_set_syscfg_reader(registry_syscfg_reader);

    // A blank registry: the text file still answers.
    ASSERT_NE(getsyscfg("RK"), nullptr);
    EXPECT_STREQ(getsyscfg("RK"), "f");

    const char *texts[] = {"RK=\"one\"\n", "A=\"1\"\nRK=\"two\"\n"};
    for (const char *t : texts) {
        ASSERT_EQ(write_registry("syscfg", t, int(strlen(t))), int(strlen(t)));
        const char *got = getsyscfg("RK");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string("RK=\"") + got + "\"\n", std::string(strstr(t, "RK=")));
    }
    ASSERT_EQ(write_registry("syscfg", "", 0), 0);
    EXPECT_EQ(getsyscfg("RK"), nullptr);  // the registry, not the file, answers now
    EXPECT_EQ(errno, 0);                  // read, and without the key

    // A registry that cannot be read is not a blank one: the file does not
    // answer for it, and the look-up tells the error from an unset key.
    ASSERT_EQ(write_registry("syscfg", "RK=\"three\"\n", 11), 11);
    for (dev_call kind : {dev_call::open, dev_call::read}) {
        char buf[64];
        dev_fail_nth(kind, 1, EIO);
        long n = 0;
        err_of([&] { n = registry_syscfg_reader(buf, sizeof buf); });
        int err = errno;
        dev_hook_reset();
        EXPECT_EQ(n, -1);
        EXPECT_EQ(err, EIO);
        dev_fail_nth(kind, 1, EIO);
        const char *got = nullptr;
        err_of([&] { got = getsyscfg("RK"); });
        err = errno;
        dev_hook_reset();
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(err, EIO);
    }
    EXPECT_STREQ(getsyscfg("RK"), "three");
    app_set_syscfg_reader(nullptr);
}

}  // namespace
