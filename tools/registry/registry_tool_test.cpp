// uisvr-registry on a simulated handset.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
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
        char buf[32768];
        int n = read_registry("syscfg", buf, sizeof(buf));
        dev_set_root(nullptr);
        return n < 0 ? "<none>" : std::string(buf, size_t(n));
    }
    void store(const std::string &text) {
        dev_set_root(dir.c_str());
        EXPECT_EQ(write_registry("syscfg", text.data(), int(text.size())), int(text.size()));
        dev_set_root(nullptr);
    }
    // The value the service's look-up gives for key on this tree.
    std::string looked_up(const char *key) {
        dev_set_root(dir.c_str());
        app_set_syscfg_reader(registry_syscfg_reader);
        const char *v = getsyscfg(key);
        app_set_syscfg_reader(nullptr);
        dev_set_root(nullptr);
        return v ? v : "<none>";
    }
};

// A fresh tree holds sealed registries, with the sample configuration.
TEST_F(RegistryToolProcess, FreshTreeHoldsTheSampleConfiguration) {
    std::string image = partition("/dev/syscfg");
    result r = run("list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("header valid"), std::string::npos) << r.out;
    r = run("get SIP_LOCAL_PHONE_NUM");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1001\n");
    EXPECT_EQ(looked_up("SIP_LOCAL_PHONE_NUM"), "1001");
    EXPECT_EQ(partition("/dev/syscfg"), image);  // reading never writes
    r = run("--hwinfo list");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("header valid"), std::string::npos) << r.out;
    EXPECT_EQ(run("--hwinfo read hwinfo").out, "");
}

TEST_F(RegistryToolProcess, SetGetUnsetOnTheConfigurationText) {
    store("");
    result r = run("get UPTIME_COUNTER");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("UPTIME_COUNTER is not set"), std::string::npos) << r.err;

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

    // A blank partition: set starts a new text in the default layout.
    std::vector<char> zero(size_t(SIM_REGISTRY_SIZE), 0);
    FILE *f = fopen((dir + "/dev/syscfg").c_str(), "wb");
    fwrite(zero.data(), 1, zero.size(), f);
    fclose(f);
    r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(dir + "/dev/syscfg (registry at byte 0): header damaged or blank"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run("set A 1").status, 0);
    EXPECT_EQ(stored(), "A=\"1\"\n");
}

// Writers started at the same time each change their own key; none of the
// changes may be lost.
TEST_F(RegistryToolProcess, ConcurrentSetsKeepEveryKey) {
    store("");
    const int writers = 20;
    std::vector<pid_t> pids;
    std::vector<std::string> keys;
    for (int i = 0; i < writers; i++)
        keys.push_back("KEY" + std::to_string(i));
    for (int i = 0; i < writers; i++) {
        std::string value = std::to_string(i * 7);
        std::vector<char *> argv = {const_cast<char *>(UISVR_REGISTRY_BIN),
                                    const_cast<char *>("--root"),
                                    dir.data(),
                                    const_cast<char *>("set"),
                                    keys[size_t(i)].data(),
                                    value.data(),
                                    nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, UISVR_REGISTRY_BIN, nullptr, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    for (int i = 0; i < writers; i++) {
        result r = run("get " + keys[size_t(i)]);
        EXPECT_EQ(r.status, 0) << keys[size_t(i)] << " lost; stored:\n" << stored();
        EXPECT_EQ(r.out, std::to_string(i * 7) + "\n");
    }
}

// set takes only what a look-up returns whole.
TEST_F(RegistryToolProcess, ValuesLongerThanALookUpAreRefused) {
    struct value_case {
        size_t len;
        bool taken;
    };
    const value_case cases[] = {{1023, true}, {1024, false}, {2000, false}};
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string value(c.len, 'v'), before = partition("/dev/syscfg");
        result r = run("set K " + value);
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(run("get K").out, value + "\n");
            EXPECT_EQ(looked_up("K"), value);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("the value for K is " + std::to_string(c.len) +
                                 " bytes long; a look-up returns at most 1023"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(partition("/dev/syscfg"), before);
        }
    }
}

// A partition too small for the default layout gets no header that no read
// could accept.
TEST_F(RegistryToolProcess, PartitionTooSmallForTheLayoutIsRefused) {
    std::string small(8192, '\0');
    FILE *f = fopen((dir + "/dev/syscfg").c_str(), "wb");
    fwrite(small.data(), 1, small.size(), f);
    fclose(f);
    result r = run("set A 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("/dev/syscfg too small for the registry layout (8192 bytes from byte 0, 33536 needed)"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("writing entry 'syscfg' of " + dir + "/dev/syscfg failed"), std::string::npos)
        << r.err;
    EXPECT_EQ(partition("/dev/syscfg"), small);
}

TEST_F(RegistryToolProcess, RefusesWhatWouldDamageTheText) {
    store("");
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
    std::string full = "A=\"1\"\nB=\"" + std::string(32000, 'b') + "\"\n";
    store(full);
    before = partition("/dev/syscfg");
    result r = run("set C " + std::string(1000, 'c'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'syscfg' (capacity 32768)"), std::string::npos) << r.err;
    r = run("write hwinfo", std::string(513, 'h'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'hwinfo' (capacity 512)"), std::string::npos) << r.err;
    EXPECT_EQ(partition("/dev/syscfg"), before);
    EXPECT_EQ(stored(), full);
}

TEST_F(RegistryToolProcess, ReadWriteEntriesOfBothPartitions) {
    std::string value("bytes\0and more", 14);
    EXPECT_EQ(run("--hwinfo write hwinfo", value).status, 0);
    result r = run("--hwinfo read hwinfo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, value);
    EXPECT_EQ(partition("/dev/hwinfo").substr(4096 + 256, 14), value);
    EXPECT_EQ(run("read hwinfo").out, "");  // the entry of /dev/syscfg

    std::string file = tmp.path + "/value";
    FILE *f = fopen(file.c_str(), "wb");
    fputs("K=\"v\"\n", f);
    fclose(f);
    EXPECT_EQ(run("write syscfg " + file).status, 0);
    EXPECT_EQ(run("get K").out, "v\n");

    EXPECT_EQ(unlink((dir + "/dev/syscfg").c_str()), 0);
    r = run("list");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + dir + "/dev/syscfg: No such file or directory"), std::string::npos)
        << r.err;
    EXPECT_EQ(run("frobnicate").status, 2);
    EXPECT_EQ(run("--help").status, 0);
}

// The path as the tool uses it, and a root that is no tree at all.
TEST_F(RegistryToolProcess, MessagesNameThePathUnderTheRoot) {
    std::string saved = dir;
    struct root_case {
        std::string root;
        std::string message;
    };
    const root_case cases[] = {
        {tmp.path + "/nowhere",
         tmp.path + "/nowhere: no simulated handset there (the directory does not exist)"},
        {tmp.path + "/in", tmp.path + "/in: no simulated handset there (not a directory)"},
        {tmp.path, tmp.path + "/dev/syscfg: No such file or directory"},
    };
    for (const root_case &c : cases) {
        dir = c.root;
        for (const char *cmd : {"list", "get A", "set A 1"}) {
            result r = run(cmd);
            EXPECT_EQ(r.status, 1) << cmd;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << cmd << ": " << r.err;
        }
    }
    dir = saved;
}

}  // namespace
