// uictl: payload escapes, packet lines, and the tool against the running
// service on a simulated handset.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_harness.h"
#include "uictl_text.h"
#include "uisvr/uisvr_commands.h"

namespace {

TEST(UictlUnescape, CStyleEscapes) {
    struct esc_case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"disp\\n<MHi\\n", "disp\n<MHi\n"},
        {"\\t\\r\\\\\\'\\\"", "\t\r\\'\""},
        {"\\x41\\x4a", "AJ"},
        {"\\x4", "\x04"},
        {"\\x414", "A4"},
        {"\\x03\\xff", "\x03\xff"},
        {"\\101\\0", std::string("A\0", 2)},
        {"\\0012", std::string("\0012", 2)},
        {"\\e[", "\x1b["},
    };
    for (const esc_case &c : cases) {
        std::string out, err;
        ASSERT_TRUE(uictl_unescape(c.in, &out, &err)) << c.in << ": " << err;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(UictlUnescape, BadEscapesAreRefused) {
    for (const char *in : {"\\q", "end\\", "\\xZZ", "\\x", "\\777"}) {
        std::string out, err;
        EXPECT_FALSE(uictl_unescape(in, &out, &err)) << in;
        EXPECT_FALSE(err.empty()) << in;
    }
}

TEST(UictlPacketLine, NonPrintableBytesAreEscaped) {
    struct line_case {
        char kind;
        std::string payload;
        std::string line;
    } cases[] = {
        {'K', "5", "K 5"},        {'I', "123", "I 123"},
        {'C', "2", "C 2"},        {'K', "", "K "},
        {'K', "\xc1", "K \\xc1"}, {'I', std::string("a\0b\n\\", 5), "I a\\x00b\\x0a\\\\"},
        {'\x01', "~", "\\x01 ~"},
    };
    for (const line_case &c : cases)
        EXPECT_EQ(uictl_packet_line(c.kind, c.payload), c.line);
}

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Execs uictl with args, through the emulator in a cross build.
[[noreturn]] void exec_uictl(const std::vector<std::string> &args) {
    std::vector<std::string> words;
    std::istringstream prefix(UISVR_RUN_PREFIX);
    for (std::string w; prefix >> w;)
        words.push_back(w);
    words.push_back(UICTL_BIN);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Runs uictl with args (and input on its standard input); waits for it.
run_result run_uictl(const std::vector<std::string> &args, const std::string &input = "") {
    simtest::temp_dir tmp;
    std::string in = tmp.path + "/in", out = tmp.path + "/out", err = tmp.path + "/err";
    {
        int fd = open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
        close(fd);
    }
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        exec_uictl(args);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    run_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = simtest::read_file(out);
    r.err = simtest::read_file(err);
    return r;
}

TEST(UictlToolProcess, HelpShowsExamples) {
    run_result r = run_uictl({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Examples"), std::string::npos);
    EXPECT_NE(r.out.find("--listen"), std::string::npos);
}

TEST(UictlToolProcess, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {}, {"T"}, {"TT", "x"}, {"--bogus"}, {"--socket"}, {"T", "\\q"}, {"T", "-", "w", "-"}};
    for (const auto &args : bad) {
        run_result r = run_uictl(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("uictl: "), std::string::npos);
    }
}

// A letter the service would ignore is refused before anything is sent (no
// socket is tried), with the letters it takes; those all get as far as the
// socket.
TEST(UictlToolProcess, AnUnknownCommandLetterIsRefused) {
    simtest::temp_dir tmp;
    std::string none = tmp.path + "/none";
    for (const char *letter : {"X", "-", "0", "n"}) {
        run_result r = run_uictl({"--socket", none, letter, "x"});
        EXPECT_EQ(r.status, 2) << letter;
        EXPECT_NE(r.err.find("is not a command letter of the service (those are " +
                             std::string(UISVR_COMMAND_LETTERS) + ")"),
                  std::string::npos)
            << r.err;
    }
    for (char letter : UISVR_COMMAND_LETTERS) {
        run_result r = run_uictl({"--socket", none, std::string(1, letter), "x"});
        EXPECT_EQ(r.status, 1) << letter << ": " << r.err;
    }
}

TEST(UictlToolProcess, ABadSecondsValueIsNamedAsSuch) {
    for (const char *opt : {"--listen", "--wait"}) {
        run_result r = run_uictl({opt, "abc"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string(opt) + " takes an optional number of seconds; 'abc' is not one"),
                  std::string::npos)
            << r.err;
    }
    run_result r = run_uictl({"--wait=x", "T", "y"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--wait takes a number of seconds, not 'x'"), std::string::npos) << r.err;
}

TEST(UictlToolProcess, MissingSocketIsAClearError) {
    simtest::temp_dir tmp;
    run_result r = run_uictl({"--socket", tmp.path + "/none", "T", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect to " + tmp.path + "/none"), std::string::npos) << r.err;
    r = run_uictl({"--root", tmp.path, "T", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(tmp.path + "/tmp/uisvr.0"), std::string::npos) << r.err;
}

// A command sent with --wait right after starting the service (before its
// socket exists) waits for it; without a service it gives up after the time.
TEST(UictlWaitProcess, WaitsForAServiceThatIsStarting) {
    simtest::handset h;
    simtest::temp_dir tmp;
    std::string err = tmp.path + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        exec_uictl({"--root", h.dir, "--wait", "20", "T", "disp\\n<MWaited\\n"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(h.start());
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << simtest::read_file(err);
    EXPECT_TRUE(h.wait_frames(2, 5000)) << "the start-up picture, then the screen sent";

    simtest::temp_dir none;
    auto started = std::chrono::steady_clock::now();
    run_result r = run_uictl({"--root", none.path, "--wait", "0.3", "T", "x"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(took, 0.3);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
}

// Waits up to 30 s for pid to end; kills it when it does not. True when it
// ended by itself.
bool wait_or_kill(pid_t pid, int *st) {
    for (int i = 0; i < 3000; i++) {
        if (waitpid(pid, st, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, st, 0);
    return false;
}

// A stand-in service that, as the service does, reads none of a client's
// commands while packets for the client wait to be written: it writes
// `packets` bytes of key packets first, then reads the commands until it has
// `commands` bytes or the client closes. Exits 0 when it got them all.
pid_t stand_in_service(int lfd, size_t packets, size_t commands) {
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    alarm(60);
    int c = accept(lfd, nullptr, nullptr);
    std::string keys;
    while (keys.size() < packets)
        keys += "K00015";
    for (size_t done = 0; done < keys.size();) {
        ssize_t n = send(c, keys.data() + done, keys.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // a client that has gone
        done += size_t(n);
    }
    size_t got = 0;
    char buf[65536];
    for (ssize_t n; got < commands && (n = read(c, buf, sizeof(buf))) > 0;)
        got += size_t(n);
    _exit(got == commands ? 0 : 1);
}

// Many commands to a service that sends packets meanwhile: uictl reads them
// while it writes (and prints them when listening), so neither waits for the
// other for ever.
TEST(UictlDeadlockProcess, ReadsPacketsWhileItWrites) {
    for (bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "--listen" : "no --listen");
        simtest::temp_dir tmp;
        std::string path = tmp.path + "/sock", out = tmp.path + "/out";
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(lfd, 4), 0);
        // Twice what a socket buffers: the stand-in blocks unless uictl reads.
        const size_t packets = 1 << 19;
        std::vector<std::string> args = {"--socket", path};
        if (listening)
            args.push_back("--listen");
        for (int i = 0; i < 50; i++)
            args.insert(args.end(), {"T", std::string(9999, 'a')});
        pid_t service = stand_in_service(lfd, packets, 50 * (5 + 9999));
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            exec_uictl(args);
        }
        int st = 0;
        bool ended = wait_or_kill(pid, &st);
        EXPECT_TRUE(ended) << "uictl and the service wait for each other";
        EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0);
        kill(service, SIGKILL);  // gone already when it got everything
        int service_st = 0;
        waitpid(service, &service_st, 0);
        EXPECT_TRUE(WIFEXITED(service_st) && WEXITSTATUS(service_st) == 0) << "the service got every command";
        std::string printed = simtest::read_file(out);
        if (listening) {
            EXPECT_EQ(printed.size(), (packets + 5) / 6 * 4) << "K 5 for each packet";
            EXPECT_EQ(printed.substr(0, 8), "K 5\nK 5\n");
        } else {
            EXPECT_EQ(printed, "");
        }
        close(lfd);
    }
}

// A service that takes nothing (it accepts nobody): uictl gives up after 10 s
// without progress instead of waiting for ever, whether its connection waits
// in the service's queue or the queue is full.
TEST(UictlDeadlockProcess, GivesUpOnAServiceThatTakesNothing) {
    for (bool queue_full : {false, true}) {
        SCOPED_TRACE(queue_full ? "queue full" : "connection queued");
        simtest::temp_dir tmp;
        std::string path = tmp.path + "/sock", err = tmp.path + "/err";
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(lfd, 0), 0);  // one connection waits in the queue
        int first = -1;
        if (queue_full) {
            first = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(connect(first, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        }
        std::vector<std::string> args = {"--socket", path};
        for (int i = 0; i < 100; i++)
            args.insert(args.end(), {"T", std::string(9999, 'a')});
        auto started = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(e, 2);
            exec_uictl(args);
        }
        int st = 0;
        bool ended = wait_or_kill(pid, &st);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_TRUE(ended) << "uictl waits for ever";
        EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 1);
        EXPECT_GE(took, 10.0);
        EXPECT_EQ(simtest::read_file(err),
                  queue_full ? "uictl: cannot connect to " + path + ": " + strerror(EAGAIN) + "\n"
                             : "uictl: sending to " + path + ": " + strerror(ETIMEDOUT) + "\n");
        if (first >= 0)
            close(first);
        close(lfd);
    }
}

struct UictlProcess : testing::Test {
    simtest::handset h;
    void SetUp() override {
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.wait_frames(1));  // the start-up picture
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    void settle(int after) {
        h.wait_frames(after + 1, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

TEST_F(UictlProcess, PayloadTooLongIsRefusedBeforeSending) {
    int n = h.frame_count();
    run_result r = run_uictl({"--root", h.dir, "T", std::string(10000, 'a')});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("9999"), std::string::npos) << r.err;
    r = run_uictl({"--root", h.dir, "T", "-"}, std::string(10000, 'b'));
    EXPECT_EQ(r.status, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.frame_count(), n);
}

// A screen put up by uictl (from an argument or from standard input) is the
// one a client sending the same frame draws.
TEST_F(UictlProcess, PutsUpATextScreen) {
    int n = h.frame_count();
    run_result r = run_uictl({"--root", h.dir, "T", "disp\\n<MHello\\n<Sfrom uictl\\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    settle(n);
    auto by_tool = h.frame();

    n = h.frame_count();
    r = run_uictl({"--socket", h.socket_path(), "T", "disp\\n<MOther\\n"});
    ASSERT_EQ(r.status, 0) << r.err;
    settle(n);
    EXPECT_NE(h.frame(), by_tool);

    n = h.frame_count();
    r = run_uictl({"--root", h.dir, "T", "-"}, "disp\n<MHello\n<Sfrom uictl\n");
    ASSERT_EQ(r.status, 0) << r.err;
    settle(n);
    EXPECT_EQ(h.frame(), by_tool);
}

TEST_F(UictlProcess, ListensForPackets) {
    simtest::temp_dir tmp;
    std::string out = tmp.path + "/out";
    int n = h.frame_count();
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        exec_uictl({"--root", h.dir, "--listen", "2", "T", "disp\\n<MKeys\\n"});
    }
    ASSERT_TRUE(h.wait_frames(n + 1, 3000));
    h.keys({0x61, 0x62});  // W and w, forwarded as they are
    auto started = std::chrono::steady_clock::now();
    int st = 0;
    waitpid(pid, &st, 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(simtest::read_file(out), "K W\nK w\n");
}

TEST_F(UictlProcess, ListenEndsWhenTheServiceCloses) {
    simtest::temp_dir tmp;
    std::string out = tmp.path + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        exec_uictl({"--root", h.dir, "--listen"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.stop();
    int st = 0;
    for (int i = 0; i < 300 && waitpid(pid, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        FAIL() << "uictl --listen did not end with the service";
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
