// uisvr-registry on a simulated handset.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device/device.h"
#include "registry/registry.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

struct result {
    int status;
    std::string out, err;
};

struct RegistryToolProcess : testing::Test {
    simtest::temp_dir tmp;
    std::string dir;

    void SetUp() override {
        dir = tmp.path + "/h";
        std::string err;
        ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
    }

    // Runs the tool on the tree with args (already shell-quoted) and input.
    result run(const std::string &args, const std::string &input = "") {
        std::string in = tmp.path + "/in", out = tmp.path + "/out", err = tmp.path + "/err";
        FILE *f = fopen(in.c_str(), "wb");
        fwrite(input.data(), 1, input.size(), f);
        fclose(f);
        std::string cmd = std::string(UISVR_REGISTRY_BIN) + " --root " + dir + " " + args + " <" + in + " >" +
                          out + " 2>" + err;
        int st = system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, simtest::read_file(out), simtest::read_file(err)};
    }
    std::string partition(const char *p) { return simtest::read_file(dir + p); }
    std::string stored() {
        dev_set_root(dir.c_str());
        char buf[1024];
        int n = read_registry("syscfg", buf, sizeof(buf));
        dev_set_root(nullptr);
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
};

TEST_F(RegistryToolProcess, SetGetUnsetOnTheConfigurationText) {
    std::string blank = partition("/dev/syscfg");
    result r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("header damaged or blank"), std::string::npos) << r.out;
    r = run("get UPTIME_COUNTER");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(partition("/dev/syscfg"), blank);  // reading never writes

    EXPECT_EQ(run("set UPTIME_COUNTER 12").status, 0);
    EXPECT_EQ(run("set BOOT_CYCLE_COUNTER 3").status, 0);
    EXPECT_EQ(run("set UPTIME_COUNTER 13").status, 0);  // replaces, keeps the order of the others
    EXPECT_EQ(stored(), "BOOT_CYCLE_COUNTER=\"3\"\nUPTIME_COUNTER=\"13\"\n");
    r = run("get UPTIME_COUNTER");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "13\n");

    r = run("list");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("header valid"), std::string::npos) << r.out;
    size_t line = r.out.find("\nsyscfg ");
    ASSERT_NE(line, std::string::npos) << r.out;
    char name[16];
    long offset = 0;
    int capacity = 0, used = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + line, "%15s %ld %d %d", name, &offset, &capacity, &used), 4);
    EXPECT_EQ(offset, 768);
    EXPECT_EQ(capacity, 32768);
    EXPECT_EQ(size_t(used), stored().size());

    EXPECT_EQ(run("unset UPTIME_COUNTER").status, 0);
    EXPECT_EQ(stored(), "BOOT_CYCLE_COUNTER=\"3\"\n");
    EXPECT_EQ(run("unset UPTIME_COUNTER").status, 1);
}

TEST_F(RegistryToolProcess, RefusesWhatWouldDamageTheText) {
    EXPECT_EQ(run("set A 1").status, 0);
    std::string before = partition("/dev/syscfg");
    struct refused {
        const char *args;
        const char *message;
    };
    const refused cases[] = {
        {"set A '1\"\nB=\"2'", "double quote or a line end"},
        {"set A 'x\ny'", "double quote or a line end"},
        {"set 'A=B' 1", "bad key"},
        {"set '' 1", "bad key"},
        {"read nosuch", "no entry named 'nosuch'"},
        {"write nosuch", "no entry named 'nosuch'"},
    };
    for (const refused &c : cases) {
        result r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
    std::string big(32769, 'v');
    result r = run("set A " + big);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'syscfg' (capacity 32768)"), std::string::npos) << r.err;
    r = run("write hwinfo", std::string(513, 'h'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'hwinfo' (capacity 512)"), std::string::npos) << r.err;
    EXPECT_EQ(partition("/dev/syscfg"), before);
    EXPECT_EQ(stored(), "A=\"1\"\n");
}

TEST_F(RegistryToolProcess, ReadWriteEntriesOfBothPartitions) {
    std::string value("bytes\0and more", 14);
    EXPECT_EQ(run("--hwinfo write hwinfo", value).status, 0);
    result r = run("--hwinfo read hwinfo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, value);
    EXPECT_EQ(partition("/dev/hwinfo").substr(4096 + 256, 14), value);
    EXPECT_EQ(run("read hwinfo").status, 1);  // /dev/syscfg still blank

    std::string file = tmp.path + "/value";
    FILE *f = fopen(file.c_str(), "wb");
    fputs("K=\"v\"\n", f);
    fclose(f);
    EXPECT_EQ(run("write syscfg " + file).status, 0);
    EXPECT_EQ(run("get K").out, "v\n");

    EXPECT_EQ(unlink((dir + "/dev/syscfg").c_str()), 0);
    r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read /dev/syscfg: No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(run("frobnicate").status, 2);
    EXPECT_EQ(run("--help").status, 0);
}

}  // namespace
