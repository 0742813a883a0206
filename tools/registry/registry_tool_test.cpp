// uisvr-registry on a simulated handset.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "registry/registry.h"
#include "registry_tool.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

// What one run of the tool left behind. The status is its exit status, or -1 when it did not exit
// normally, for example when a signal ended it.
struct result {
    int status;
    std::string out, err;
};

// Gives each test its own simulated tree and runs the built tool on it through a shell. The store,
// stored and looked_up helpers reach the same tree through the registry code linked into the test,
// so what the tool wrote is checked without asking the tool. They set the device root for the
// length of one call and clear it again.
struct RegistryToolProcess : testing::Test {
    simtest::temp_dir tmp;
    std::string dir;

    void SetUp() override {
        // The tree is a subdirectory, which leaves room beside it for the in, out and err files of
        // run.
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
        // The arguments go into the shell line as they are, so a caller must quote blanks, line
        // ends and empty words itself. The three files are rewritten by each call.
        std::string cmd = std::string(UISVR_REGISTRY_BIN) + " --root " + dir + " " + args + " <" + in + " >" +
                          out + " 2>" + err;
        int st = system(cmd.c_str());
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, simtest::read_file(out), simtest::read_file(err)};
    }
    std::string partition(const char *p) { return simtest::read_file(dir + p); }
    std::string stored() {
        dev_set_root(dir.c_str());
        // As large as the default capacity of the entry "syscfg", so a full entry fits.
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
        // Connects getsyscfg to the registry under the current root; the reader is taken out again
        // below, before the root is cleared.
        app_set_syscfg_reader(registry_syscfg_reader);
        const char *v = getsyscfg(key);
        app_set_syscfg_reader(nullptr);
        dev_set_root(nullptr);
        return v ? v : "<none>";
    }
};

// A fresh tree holds sealed registries, with the sample configuration.
TEST_F(RegistryToolProcess, FreshTreeHoldsTheSampleConfiguration) {
    // The image is compared after list, get and the look-up have all run.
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
    // An empty text in a valid registry: get must fail here with a message instead of printing an
    // empty line.
    store("");
    result r = run("get UPTIME_COUNTER");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("UPTIME_COUNTER is not set"), std::string::npos) << r.err;

    EXPECT_EQ(run("set UPTIME_COUNTER 12").status, 0);
    EXPECT_EQ(run("set BOOT_CYCLE_COUNTER 3").status, 0);
    EXPECT_EQ(run("set UPTIME_COUNTER 13").status, 0);  // replaces, keeps the order of the others
    // set drops the old line of the key and appends the new one, so UPTIME_COUNTER, written first,
    // now stands last.
    EXPECT_EQ(stored(), "BOOT_CYCLE_COUNTER=\"3\"\nUPTIME_COUNTER=\"13\"\n");
    r = run("get UPTIME_COUNTER");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "13\n");

    r = run("list");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("header valid"), std::string::npos) << r.out;
    // The line end before the name and the blank after it pick the table row and pass over the
    // title line, which holds "/dev/syscfg".
    size_t line = r.out.find("\nsyscfg ");
    ASSERT_NE(line, std::string::npos) << r.out;
    char name[16];
    long offset = 0;
    int capacity = 0, used = 0;
    ASSERT_EQ(sscanf(r.out.c_str() + line, "%15s %ld %d %d", name, &offset, &capacity, &used), 4);
    // The 256 bytes of the header plus the 512 of the entry "hwinfo" before this one: 256 + 512 =
    // 768.
    EXPECT_EQ(offset, 768);
    EXPECT_EQ(capacity, 32768);
    EXPECT_EQ(size_t(used), stored().size());

    EXPECT_EQ(run("unset UPTIME_COUNTER").status, 0);
    EXPECT_EQ(stored(), "BOOT_CYCLE_COUNTER=\"3\"\n");
    // The key is gone by now; unset reports that as a failure and stores nothing.
    EXPECT_EQ(run("unset UPTIME_COUNTER").status, 1);

    // A blank partition: set starts a new text in the default layout.
    std::vector<char> zero(size_t(SIM_REGISTRY_SIZE), 0);
    // Overwrites the whole partition with zeros, header included, so that no valid registry is
    // left.
    FILE *f = fopen((dir + "/dev/syscfg").c_str(), "wb");
    fwrite(zero.data(), 1, zero.size(), f);
    fclose(f);
    r = run("list");
    // For a damaged header list prints its finding on standard output and still exits with 1,
    // which is why the text is looked for in out and not in err.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(dir + "/dev/syscfg (registry at byte 0): header damaged or blank"),
              std::string::npos)
        << r.out;
    // fetch_config hands set an empty text for a blank partition, and the write installs the
    // default layout around the new line.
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
    // The keys are complete before the first process starts, because argv points into these
    // strings and a growing vector could move them.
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
        // A writer that waits longer than the tool's 10 seconds for the lock exits with 1 and
        // fails the test here.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    for (int i = 0; i < writers; i++) {
        result r = run("get " + keys[size_t(i)]);
        EXPECT_EQ(r.status, 0) << keys[size_t(i)] << " lost; stored:\n" << stored();
        // The values differ from key to key, so a mix-up shows as well as a loss: KEY3 must hold
        // 21.
        EXPECT_EQ(r.out, std::to_string(i * 7) + "\n");
    }
}

// set takes only what a look-up returns whole.
TEST_F(RegistryToolProcess, ValuesLongerThanALookUpAreRefused) {
    struct value_case {
        size_t len;
        bool taken;
    };
    // A look-up copies into 1024 bytes, the closing zero included, so 1023 is the longest value
    // that comes back whole.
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
            // The length is checked before the lock is taken and anything is read, so a refused
            // value leaves the partition byte for byte as it was.
            EXPECT_EQ(partition("/dev/syscfg"), before);
        }
    }
}

// A partition too small for the default layout gets no header that no read
// could accept.
TEST_F(RegistryToolProcess, PartitionTooSmallForTheLayoutIsRefused) {
    // The default layout needs 256 + 512 + 32768 = 33536 bytes; 8192 hold the header but not the
    // entries.
    std::string small(8192, '\0');
    FILE *f = fopen((dir + "/dev/syscfg").c_str(), "wb");
    fwrite(small.data(), 1, small.size(), f);
    fclose(f);
    result r = run("set A 1");
    // The tool itself accepts the blank header and goes on to write; the refusal comes from the
    // registry code below it. Hence two messages: the reason, then the tool's own line about the
    // failed entry.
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
    // Each would change the meaning of the text or name no entry. The first value, if stored,
    // would end its own line and add a second one, B="2"; the key A=B would read back as the key
    // A.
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
    // This text is 6 + 3 + 32000 + 2 = 32011 bytes long. The line for C adds 3 + 1000 + 2 = 1005,
    // which makes 33016, more than the capacity of 32768.
    std::string full = "A=\"1\"\nB=\"" + std::string(32000, 'b') + "\"\n";
    store(full);
    before = partition("/dev/syscfg");
    result r = run("set C " + std::string(1000, 'c'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'syscfg' (capacity 32768)"), std::string::npos) << r.err;
    // Without --hwinfo this is the entry "hwinfo" inside /dev/syscfg, so the one comparison below
    // covers both refusals.
    r = run("write hwinfo", std::string(513, 'h'));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too long for entry 'hwinfo' (capacity 512)"), std::string::npos) << r.err;
    EXPECT_EQ(partition("/dev/syscfg"), before);
    EXPECT_EQ(stored(), full);
}

TEST_F(RegistryToolProcess, ReadWriteEntriesOfBothPartitions) {
    // The length is given because the value holds a zero byte, at which a plain string constructor
    // would stop: 5 + 1 + 8 = 14 bytes.
    std::string value("bytes\0and more", 14);
    EXPECT_EQ(run("--hwinfo write hwinfo", value).status, 0);
    result r = run("--hwinfo read hwinfo");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, value);
    // The registry of /dev/hwinfo starts at byte 4096, and its first entry follows the 256 bytes
    // of the header.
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
    // An unknown command is bad usage, status 2, even with the partition gone: only the root
    // directory is checked before the command is looked at.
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
    // The second root is the input file that run has just written, so it exists but is no
    // directory. The third is a directory without a dev/syscfg, as the tree lies one level deeper.
    // Its message starts at the path because set fails on the lock ("cannot open") and the others
    // on the header ("cannot read").
    const root_case cases[] = {
        {tmp.path + "/nowhere",
         tmp.path + "/nowhere: no simulated handset there (the directory does not exist)"},
        {tmp.path + "/in", tmp.path + "/in: no simulated handset there (not a directory)"},
        {tmp.path, tmp.path + "/dev/syscfg: No such file or directory"},
    };
    for (const root_case &c : cases) {
        // run and its --root follow dir, so the fixture's own path is put back after the loop.
        dir = c.root;
        for (const char *cmd : {"list", "get A", "set A 1"}) {
            result r = run(cmd);
            EXPECT_EQ(r.status, 1) << cmd;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << cmd << ": " << r.err;
        }
    }
    dir = saved;
}

// The tool run in this process on the tree, with the device layer's test
// hook set by the caller; the tool's lock is released as its exit would.
int run_in_process(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"uisvr-registry"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into words, which must not change from here on.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int st = registry_tool_main(int(words.size()), argv.data());
    registry_unlock();
    // A forked caller leaves with _exit, which does not flush the standard streams.
    fflush(stdout);
    return st;
}

// "old", "new", "new+blank" (the new text followed by line ends only: the
// new configuration) or "mix": what the configuration text is after a change.
std::string outcome(const std::string &now, const std::string &old_text, const std::string &new_text) {
    if (now == old_text)
        return "old";
    if (now == new_text)
        return "new";
    // With a new text of one line A="1", that line followed by two more line ends counts as
    // "new+blank"; one other character after it makes it "mix".
    if (now.size() > new_text.size() && now.compare(0, new_text.size(), new_text) == 0 &&
        now.find_first_not_of('\n', new_text.size()) == std::string::npos)
        return "new+blank";
    return "mix";
}

// Changes of SIP_LOCAL_PHONE_NUM on configuration texts: the sample one, and
// texts of 7000 bytes (blocks 0 and 1) with the key's line in the header
// block (so the whole text after it moves) or after it (only block 1
// changes), and the outcomes of a power cut before each block write.
struct set_case {
    // cut_outcomes has one element for a cut before each block write, in order, and a last one for
    // the run that finished. A change of two block writes thus has three.
    const char *what;
    std::string text;
    std::vector<std::string> args;
    std::vector<std::string> cut_outcomes;
};

std::vector<set_case> set_cases() {
    // Exactly n bytes of 40-byte lines. For 100 bytes the third line is cut after 20, and its last
    // byte becomes a line end so that whatever follows starts a line of its own.
    auto filler = [](size_t n) {
        std::string t;
        for (int i = 0; t.size() < n; i++)
            t += "FILL_" + std::to_string(i) + "=\"" + std::string(30, 'f') + "\"\n";
        t.resize(n);
        t.back() = '\n';
        return t;
    };
    // This line is 27 bytes long, so both long texts come to 7000: 100 + 27 + 6873 and 5000 + 27 +
    // 1973. The value 2002 is as long as 1001, so set keeps the length, while unset leaves 6973
    // bytes.
    const std::string key = "SIP_LOCAL_PHONE_NUM=\"1001\"\n";
    const std::vector<std::string> set = {"set", "SIP_LOCAL_PHONE_NUM", "2002"};
    const std::vector<std::string> unset = {"unset", "SIP_LOCAL_PHONE_NUM"};
    const std::string sample = "KP_TYPE=\"0\"\n" + key + "UPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"0\"\n";
    return {
        {"set, sample text", sample, set, {"old", "new"}},
        {"unset, sample text", sample, unset, {"old", "new"}},
        {"set, long text, key in the header block",
         filler(100) + key + filler(6873),
         set,
         {"old", "mix", "new"}},
        {"set, long text, key after the header block",
         filler(5000) + key + filler(1973),
         set,
         {"old", "new", "new"}},
        {"unset, long text, key after the header block",
         filler(5000) + key + filler(1973),
         unset,
         {"old", "new+blank", "new"}},
    };
}

struct RegistryToolHook : RegistryToolProcess {
    // Makes the change undisturbed and returns the resulting text, the "new" that the interrupted
    // runs are measured against.
    std::string change_once(const set_case &c) {
        store(c.text);
        dev_set_root(dir.c_str());
        EXPECT_EQ(run_in_process(c.args), 0);
        dev_set_root(nullptr);
        std::string next = stored();
        // If the change altered nothing, the old and the new text could not be told apart.
        EXPECT_NE(next, c.text);
        return next;
    }
};

// Every system call of the tool's change failed in turn: the tool fails with
// the system error named and the text as it was, or succeeds with the new
// text, never in between.
TEST_F(RegistryToolHook, ChangeWithAFailedCallLeavesTheOldTextOrTheNew) {
    for (const set_case &c : set_cases()) {
        std::string next = change_once(c);
        // Has no end of its own: it stops at the first run that makes fewer than nth calls, in
        // which nothing failed. A change of 30 calls ends with nth = 31.
        for (long nth = 1;; nth++) {
            SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(nth) + " fails");
            // Comes before the hook is set, so that the failure hits a call of the tool and not
            // the preparation.
            store(c.text);
            dev_set_root(dir.c_str());
            dev_fail_nth(dev_call::any, nth, EIO);
            int st = -1;
            testing::internal::CaptureStderr();
            st = run_in_process(c.args);
            std::string err = testing::internal::GetCapturedStderr();
            // Read before the reset of the hook; stored below makes device calls of its own, which
            // must neither fail nor be counted.
            long made = dev_calls(dev_call::any);
            dev_hook_reset();
            dev_set_root(nullptr);
            std::string now = stored();
            // A run may succeed although one of its calls failed, but then the new text must be
            // there in full.
            if (st == 0) {
                EXPECT_EQ(now, next);
            } else {
                EXPECT_EQ(st, 1);
                EXPECT_EQ(now, c.text);
                EXPECT_NE(err.find(strerror(EIO)), std::string::npos) << err;
            }
            if (made < nth)
                break;
            ASSERT_LT(nth, 200);
        }
    }
}

// A power cut before each block write of the tool's change, in a child
// process.
struct RegistryToolHookProcess : RegistryToolHook {};

TEST_F(RegistryToolHookProcess, ChangeCutBeforeEachBlockWrite) {
    for (const set_case &c : set_cases()) {
        std::string next = change_once(c);
        std::vector<std::string> got;
        for (long nth = 1; nth <= 20; nth++) {
            store(c.text);
            // Output still buffered here would be copied into the child and printed a second time
            // by its flush.
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The root and the cut are set in the child alone; the parent's device layer stays
                // as it was and can read the result.
                dev_set_root(dir.c_str());
                dev_cut_nth(dev_call::write, nth);
                // Leaves without running destructors, so the child does not remove the temporary
                // tree that the parent still needs.
                _exit(run_in_process(c.args));
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st)) << st;
            got.push_back(outcome(stored(), c.text, next));
            // DEV_CUT_STATUS tells that the cut struck. Any other status means that the change had
            // fewer than nth block writes and ran to its end, so it must be 0, and its outcome is
            // the last one.
            if (WEXITSTATUS(st) != DEV_CUT_STATUS) {
                EXPECT_EQ(WEXITSTATUS(st), 0);
                break;
            }
        }
        EXPECT_EQ(got, c.cut_outcomes) << c.what;
    }
}

}  // namespace
