// The launcher: a service counts as up once it reads its keypad, not when its
// socket alone is there; a child that cannot run or that ends says so.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/uiframe.h"
#include "sim.h"
#include "sim_harness.h"

namespace {

// What a stand-in for the service does on the tree before it waits.
struct stand_in {
    bool socket;  // listens on the tree's socket
    bool keypad;  // reads the keypad FIFO
    bool ends;    // exits at once instead
};

// Returns in the parent only, with the child's pid or -1 when fork fails. The child must never
// return into the test runner, so it leaves through _exit or a signal, with a different status for
// each cause: 3 for the wanted early end, 4 for the socket, 5 for the keypad.
pid_t start_stand_in(const std::string &dir, stand_in s) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    alarm(10);  // bounded, whatever the test does
    if (s.ends)
        _exit(3);
    // The socket comes before the keypad because sim_service_ready takes an open keypad reader as
    // the sign that the socket is there too. Listening is enough for a connection to succeed;
    // nothing has to accept it.
    if (s.socket) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir + UIFRAME_SOCKET).c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
            _exit(4);
    }
    // Without O_NONBLOCK this open would wait for a writer. The descriptor stays open until the
    // process dies, and that keeps the FIFO readable for the probe.
    int kbd = s.keypad ? open((dir + "/dev/kbd").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (s.keypad && kbd < 0)
        _exit(5);
    for (;;)
        pause();
}

TEST(LaunchProcess, TheServiceIsUpOnceItReadsItsKeypad) {
    struct tcase {
        const char *what;
        stand_in s;
        bool by_connection;
        sim_wait want;
    } cases[] = {
        {"the socket and the keypad", {true, true, false}, false, sim_wait::ready},
        {"the socket and the keypad, looked at by a connection", {true, true, false}, true, sim_wait::ready},
        {"the socket only: a key sent now would be lost", {true, false, false}, false, sim_wait::timeout},
        {"the socket only, by a connection", {true, false, false}, true, sim_wait::timeout},
        {"nothing yet", {false, false, false}, false, sim_wait::timeout},
        {"a service that ends at start-up", {false, false, true}, false, sim_wait::ended},
    };
    for (const tcase &c : cases) {
        simtest::temp_dir tmp;
        std::string dir = tmp.path + "/h", err;
        ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
        pid_t pid = start_stand_in(dir, c.s);
        ASSERT_GT(pid, 0);
        sim_wait_how how;
        how.timeout_ms = 300;
        how.by_connection = c.by_connection;
        int st = -1;
        // The callback reaps the child when it has ended and leaves its status in st. That is why
        // the ended branch below only looks at st, while the other one still has to kill and wait.
        sim_wait got = sim_wait_service(dir, how, [&] { return sim_child_ended(pid, &st); });
        EXPECT_EQ(int(got), int(c.want)) << c.what;
        if (got == sim_wait::ended) {
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << c.what;
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

TEST(LaunchProcess, AChildRunsWithItsOutputAndEnvironmentOrSaysWhyNot) {
    simtest::temp_dir tmp;
    // The parent's own value differs from the one given to the child, so the first row fails if
    // the inherited entry is what the shell sees.
    setenv("UISVR_LAUNCH_TEST", "this process's", 1);
    struct tcase {
        const char *what;
        std::vector<std::string> args;
        bool search_path;
        int want_errno;
        const char *want_out;
    } cases[] = {
        {"an entry given is the one seen",
         {"/bin/sh", "-c", "printf %s \"$UISVR_LAUNCH_TEST\""},
         false,
         0,
         "given"},
        {"a name found in PATH", {"sh", "-c", "printf ok"}, true, 0, "ok"},
        {"a name not looked for in PATH", {"sh", "-c", "printf ok"}, false, ENOENT, ""},
        {"a program that is not there", {"/nonexistent/uisvr"}, true, ENOENT, ""},
    };
    for (const tcase &c : cases) {
        std::string out = tmp.path + "/out";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        sim_spawn_io io;
        io.out = fd;
        io.env = {"UISVR_LAUNCH_TEST=given"};
        io.search_path = c.search_path;
        // Starting from -1 shows that sim_spawn itself sets the value to 0 on success.
        int exec_errno = -1;
        pid_t pid = sim_spawn(c.args, io, &exec_errno);
        close(fd);
        // A failed exec still yields a pid, as the fork worked; the cause arrives in exec_errno
        // and the child exits with 127. It has to be waited for like any other.
        ASSERT_GT(pid, 0) << c.what;
        int st;
        // The output file is read only after the child has ended, so it is complete by then.
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_EQ(exec_errno, c.want_errno) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), c.want_errno ? 127 : 0) << c.what;
        EXPECT_EQ(simtest::read_file(out), c.want_out) << c.what;
    }
    unsetenv("UISVR_LAUNCH_TEST");
}

// The child's environment holds one entry of a key given, not the inherited
// one beside it.
TEST(LaunchProcess, AnEntryGivenIsTheOnlyOneOfItsKey) {
    simtest::temp_dir tmp;
    setenv("UISVR_LAUNCH_TEST", "this process's", 1);
    std::string out = tmp.path + "/env";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    sim_spawn_io io;
    io.out = fd;
    io.env = {"UISVR_LAUNCH_TEST=given"};
    int exec_errno;
    pid_t pid = sim_spawn({"/usr/bin/env"}, io, &exec_errno);
    close(fd);
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    unsetenv("UISVR_LAUNCH_TEST");
    // The newline put in front lets an entry on the first line match like the others, and keeps
    // the key from matching inside another value. Each line found is copied with its closing
    // newline, so a second entry of the key would make lines longer than the one expected. In
    // "\nA=1\nUISVR_LAUNCH_TEST=given\n" the match is at 4, the closing newline at 28, and 24
    // characters from 5 on are taken.
    std::string env = "\n" + simtest::read_file(out), lines;
    for (size_t at = 0; (at = env.find("\nUISVR_LAUNCH_TEST=", at)) != std::string::npos; at++)
        lines += env.substr(at + 1, env.find('\n', at + 1) - at);
    EXPECT_EQ(lines, "UISVR_LAUNCH_TEST=given\n");
}

}  // namespace
