// uiphone as a process, where its scenarios (scenarios/*.scn) cannot reach:
// the real service stopped and started again under it, and a stand-in service
// that sends what no service should. The app's log shows what it did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/uiclient.h"
#include "sim_harness.h"

namespace {

bool wait_until(int timeout_ms, const std::function<bool()> &ok) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ok())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
}

size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// uiphone --root DIR --verbose (or --socket PATH), its standard error in a file.
struct app {
    std::string log_path;
    pid_t pid = -1;
    explicit app(const simtest::handset &h) : app(h.tmp.path, "--root", h.dir) {}
    app(const std::string &tmp, const char *where, const std::string &path) : log_path(tmp + "/uiphone.err") {
        std::string contacts = tmp + "/contacts";
        pid = fork();
        if (pid == 0) {
            int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::vector<std::string> args;
            std::istringstream prefix(UISVR_RUN_PREFIX);
            for (std::string word; prefix >> word;)
                args.push_back(word);
            for (const char *a :
                 {UIPHONE_BIN, where, path.c_str(), "--verbose", "--contacts", contacts.c_str()})
                args.push_back(a);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~app() { stop(); }
    std::string log() const { return simtest::read_file(log_path); }
    bool wait_log(const std::string &what, size_t n = 1, int timeout_ms = 5000) const {
        return wait_until(timeout_ms, [&] { return count(log(), what) >= n; });
    }
    // The exit status after sig, or -1 when it has not ended 3 s after it
    // (then it is killed).
    int stop(int sig = SIGTERM) {
        if (pid <= 0)
            return -1;
        kill(pid, sig);
        int st = 0;
        bool ended = wait_until(3000, [&] { return waitpid(pid, &st, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
        return !ended ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

TEST(UiphoneProcess, WaitsForTheServiceAndReconnectsAfterARestart) {
    simtest::handset h;
    app a(h);  // before the service: it waits
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(a.log(), "uiphone: connected\n"), 0u);
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(a.wait_log("uiphone: connected\n")) << a.log();
    ASSERT_TRUE(a.wait_log("<MReady")) << a.log();
    h.keys({0x01});  // into the menu, which must come back after the restart
    ASSERT_TRUE(a.wait_log("send M Menu\\n<RCall history")) << a.log();

    h.stop();
    ASSERT_TRUE(a.wait_log("uiphone: disconnected\n")) << a.log();
    int frames_before = h.frame_count();
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(a.wait_log("uiphone: connected\n", 2)) << a.log();
    ASSERT_TRUE(a.wait_log("send M Menu\\n<RCall history", 2)) << a.log();
    // The menu is on the panel again, and answers the keypad.
    EXPECT_TRUE(wait_until(5000, [&] { return h.frame_count() > frames_before + 1; }));
    h.keys({0x62});
    EXPECT_TRUE(a.wait_log("send M Menu\\nCall history\\n<RContacts")) << a.log();
    EXPECT_EQ(a.stop(), 0);
}

int listen_on(const std::string &path, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(fd, backlog) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Nothing uiphone opens or connects to can hold it: a FIFO as its contacts
// file is refused at once, a service that accepts nobody is tried again later,
// and SIGTERM ends it wherever it is.
TEST(UiphoneProcess, NothingItOpensHoldsItAndSigtermEndsIt) {
    {
        simtest::temp_dir tmp;
        ASSERT_EQ(mkfifo((tmp.path + "/contacts").c_str(), 0600), 0);
        app a(tmp.path, "--socket", tmp.path + "/none");
        EXPECT_TRUE(a.wait_log("uiphone: cannot read " + tmp.path + "/contacts: not a regular file\n"))
            << a.log();
        EXPECT_EQ(a.stop(), 0);
    }
    simtest::temp_dir tmp;
    std::string path = tmp.path + "/sock";
    int lfd = listen_on(path, 0);
    ASSERT_GE(lfd, 0);
    int first = uiclient_connect_nonblock(path.c_str());  // the one connection the queue holds
    ASSERT_GE(first, 0);
    ASSERT_EQ(uiclient_connect_nonblock(path.c_str()), -1);
    ASSERT_EQ(errno, EAGAIN) << "the queue is full";
    {
        app a(tmp.path, "--socket", path);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(a.stop(), 0) << a.log();
    }
    app a(tmp.path, "--socket", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Room in the queue again: the next attempt gets through.
    int c = accept(lfd, nullptr, nullptr);
    close(c);
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    c = accept(lfd, nullptr, nullptr);
    EXPECT_TRUE(a.wait_log("uiphone: connected\n")) << a.log();
    EXPECT_EQ(a.stop(), 0);
    close(c);
    close(first);
    close(lfd);
}

// A stand-in service that sends what no service should: the app skips what it
// cannot use, reconnects when the stream cannot be followed, and lives on.
TEST(UiphoneProcess, SurvivesWhatAServiceSends) {
    simtest::temp_dir tmp;
    std::string path = tmp.path + "/sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    app a(tmp.path, "--socket", path);
    auto accept_one = [&] {
        pollfd p{lfd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1 ? accept(lfd, nullptr, nullptr) : -1;
    };
    int c = accept_one();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(a.wait_log("<MReady")) << a.log();
    std::string junk = simtest::frame_bytes('K', "") + simtest::frame_bytes('K', "long") +
                       simtest::frame_bytes('C', "7") + simtest::frame_bytes('I', std::string(9999, '9')) +
                       simtest::frame_bytes('Q', std::string(1, '\0')) + simtest::frame_bytes('K', "B");
    ASSERT_EQ(write(c, junk.data(), junk.size()), ssize_t(junk.size()));
    // The last, good key still opens the menu.
    ASSERT_TRUE(a.wait_log("send M Menu\\n<RCall history")) << a.log();
    EXPECT_EQ(count(a.log(), "skipped\n"), 5u) << a.log();
    std::string bad = "K00x1B";
    ASSERT_EQ(write(c, bad.data(), bad.size()), ssize_t(bad.size()));
    ASSERT_TRUE(a.wait_log("uiphone: disconnected\n")) << a.log();
    close(c);
    c = accept_one();
    ASSERT_GE(c, 0);
    // Reconnected: the menu it was on is sent again.
    ASSERT_TRUE(a.wait_log("send M Menu\\n<RCall history", 2)) << a.log();
    EXPECT_EQ(a.stop(SIGINT), 0);
    close(c);
    close(lfd);
}

}  // namespace
