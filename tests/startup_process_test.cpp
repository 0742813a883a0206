// The real service binary on a simulated handset.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sim_harness.h"
#include "uisvr_version.h"

namespace {

TEST(ServiceProcess, AcceptsAClientAndTracesKeypadBytes) {
    simtest::handset h;
    ASSERT_TRUE(h.start());
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    h.keys({0x53});
    EXPECT_TRUE(h.wait_out("key event 0x53\n")) << h.out();
    // The two lines must follow each other directly, so the zero byte has to be traced as a key of
    // its own rather than taken for the end of the input.
    h.keys({0xf1, 0x00});
    EXPECT_TRUE(h.wait_out("key event 0xf1\nkey event 0x00\n")) << h.out();
}

TEST(ServiceProcess, BadStartsEndWithAOneLineMessageAndNonZeroStatus) {
    simtest::handset h;
    // A second service on the same tree finds the socket in use.
    ASSERT_TRUE(h.start());
    simtest::handset other;
    // Only the tree is shared: the output files stay in the second handset's own temporary
    // directory, so err() below holds the second process's messages alone.
    other.dir = h.dir;
    other.start();  // the socket that answers is the first service's
    // start may have returned before or after that process ended. wait_exit covers both, and since
    // it gives -1 on a timeout, a status above 0 also rules out a process still running.
    EXPECT_GT(other.wait_exit(5000), 0);
    EXPECT_NE(other.err().find("in use"), std::string::npos) << other.err();
    other.dir.clear();

    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--root", "/nonexistent-root-dir"}, "not a directory"},
    };
    for (auto &c : cases) {
        simtest::handset bad;
        EXPECT_FALSE(bad.start({}, c.args));
        EXPECT_GT(bad.wait_exit(5000), 0);
        EXPECT_NE(bad.err().find(c.message), std::string::npos) << bad.err();
    }
}

TEST(ServiceProcess, AnIncompleteTreeIsNamedWholeAndGetsNoSocket) {
    simtest::handset h;
    ASSERT_EQ(unlink(h.path("/dev/kbd").c_str()), 0);
    ASSERT_EQ(unlink(h.path("/dev/fla6").c_str()), 0);
    ASSERT_EQ(unlink(h.path("/dev/glcd").c_str()), 0);
    // The display is replaced by a FIFO rather than removed, so its path exists and only a check
    // of the file type can report it. One start has to name all three defects.
    ASSERT_EQ(mkfifo(h.path("/dev/glcd").c_str(), 0600), 0);
    EXPECT_FALSE(h.start());
    EXPECT_EQ(h.wait_exit(5000), 2);
    for (const char *line :
         {"dev/kbd is missing", "dev/fla6 is missing", "dev/glcd is not a regular file", "uisvr-sim init"})
        EXPECT_NE(h.err().find(line), std::string::npos) << line << "\n" << h.err();
    struct stat st;
    EXPECT_NE(lstat(h.socket_path().c_str(), &st), 0) << "a failed start left its socket";
}

TEST(ServiceProcess, ASymbolicLinkAtTheSocketPathIsLeftAlone) {
    simtest::handset h;
    std::string target = h.path("/usr/etc/icon/startup.bmp");
    ASSERT_EQ(symlink(target.c_str(), h.socket_path().c_str()), 0);
    EXPECT_FALSE(h.start());
    EXPECT_GT(h.wait_exit(5000), 0);
    EXPECT_NE(h.err().find("not a socket"), std::string::npos) << h.err();
    struct stat st;
    ASSERT_EQ(lstat(h.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // 54 bytes is the bitmap header by itself; a larger file shows that the picture behind the
    // link still has pixel data.
    EXPECT_GT(simtest::read_file(target).size(), 54u);
}

TEST(ServiceProcess, LogsItsVersionAfterTheStartUpLines) {
    const std::string version = "uisvr " UISVR_VERSION_STRING "\n";
    struct {
        bool keypad;
        const char *before;  // a start-up line that comes first
    } cases[] = {
        {true, nullptr},
        {false, "UI sever initialize failed!"},  // start-up stops at the keypad, the service goes on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keypad ? "with keypad" : "without keypad");
        simtest::handset h;
        simtest::temp_dir outside;
        if (!c.keypad) {
            // A keypad reached through a link out of the tree is refused when
            // opened, after the tree itself has passed its check.
            std::string fifo = outside.path + "/kbd";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            ASSERT_EQ(unlink(h.path("/dev/kbd").c_str()), 0);
            ASSERT_EQ(symlink(fifo.c_str(), h.path("/dev/kbd").c_str()), 0);
        }
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.wait_err(version)) << h.err();
        std::string err = h.err();
        size_t at = err.find(version);
        // Searching backwards from the version finds the bracket that opens its own log line. The
        // 15 characters compared are exactly the prefix up to and including "main:"; what follows
        // it is left open.
        size_t line = err.rfind('[', at);
        EXPECT_EQ(err.compare(line, 15, "[4] main (main:"), 0) << err;
        if (c.before) {
            EXPECT_LT(err.find(c.before), line) << err;
        }
    }
}

TEST(SimInit, RefusesAnExistingTreeUnlessForced) {
    simtest::handset h;  // creates the tree
    std::string cmd = std::string(UISVR_RUN_PREFIX UISVR_SIM_BIN) + " init " + h.dir + " 2>/dev/null";
    EXPECT_NE(system(cmd.c_str()), 0);
    cmd = std::string(UISVR_RUN_PREFIX UISVR_SIM_BIN) + " init " + h.dir + " --force >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(h.path("/dev/kbd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(h.path("/tmp/svcctl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(stat(h.path("/dev/glcd").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 61440);
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7", "/dev/syscfg", "/dev/hwinfo"}) {
        ASSERT_EQ(stat(h.path(p).c_str(), &st), 0) << p;
        // 4096 bytes before the registry plus 9 blocks of 4096 make 40960.
        EXPECT_GE(st.st_size, 40960) << p;  // room for the registry at 4096 with its 9 blocks
    }
    // Pictures: 24-bit, the sizes of their windows, positive height (first row on top).
    struct {
        const char *name;
        int w, h;
    } pics[] = {{"startup", 160, 128},
                {"wallpaper", 160, 128},
                {"title", 160, 18},
                {"mute", 16, 16},
                {"call", 16, 16}};
    for (auto &p : pics) {
        std::string f = simtest::read_file(h.path(std::string("/usr/etc/icon/") + p.name + ".bmp"));
        // Rows of 160 and 16 pixels take 480 and 48 bytes, both multiples of 4, so the format adds
        // no padding: a 16 by 16 picture is 54 + 768 = 822 bytes. Stopping on a wrong size also
        // keeps the reads below inside the string.
        ASSERT_EQ(f.size(), size_t(54 + p.w * p.h * 3)) << p.name;
        // Reads a 32-bit little-endian field. The casts to uint8_t keep bytes from 0x80 up from
        // being sign-extended; a size of 822 is stored as 36 03 00 00 in hex and gives 54 + 3 *
        // 256.
        auto le = [&](int at) {
            return int(uint8_t(f[at])) | int(uint8_t(f[at + 1])) << 8 | int(uint8_t(f[at + 2])) << 16 |
                   int(uint8_t(f[at + 3])) << 24;
        };
        EXPECT_EQ(le(2), int(f.size()));
        EXPECT_EQ(le(10), 54);
        EXPECT_EQ(le(18), p.w);
        EXPECT_EQ(le(22), p.h);
        EXPECT_EQ(f[28], 24);
    }
}

TEST(SimInit, WritesNothingThroughLinksOutOfTheTree) {
    simtest::temp_dir tmp;
    std::string dir = tmp.path + "/h", outside = tmp.path + "/outside";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/usr").c_str()), 0);
    std::string err;
    // Force is on, so that the refusal is due to the link at /usr and not to the directory being
    // there already.
    EXPECT_EQ(sim_init_tree(dir, true, &err), -1);
    EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
    struct stat st;
    // The tree has a /usr/etc, which would have appeared here as outside/etc.
    EXPECT_NE(stat((outside + "/etc").c_str(), &st), 0);
}

}  // namespace
