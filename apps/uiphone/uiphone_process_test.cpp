// uiphone as a process, where its scenarios (scenarios/*.scn) cannot reach:
// the real service stopped and started again under it, a stand-in service
// that sends what no service should, and its SIP user agent started, killed,
// kept from its port and stopped. The app's log shows what it did.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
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

// uiphone --root DIR --verbose (or --socket PATH), its standard error in a
// file, with more arguments (--demo unless told otherwise) and environment
// entries ("KEY=value").
struct app {
    std::string log_path;
    pid_t pid = -1;
    explicit app(const simtest::handset &h, const std::vector<std::string> &more = {"--demo"},
                 const std::vector<std::string> &env = {})
        : app(h.tmp.path, "--root", h.dir, more, env) {}
    app(const std::string &tmp, const char *where, const std::string &path,
        const std::vector<std::string> &more = {"--demo"}, const std::vector<std::string> &env = {})
        : log_path(tmp + "/uiphone.err") {
        std::string contacts = tmp + "/contacts";
        pid = fork();
        if (pid == 0) {
            for (const std::string &e : env)
                putenv(strdup(e.c_str()));
            int err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            std::vector<std::string> args;
            std::istringstream prefix(UISVR_RUN_PREFIX);
            for (std::string word; prefix >> word;)
                args.push_back(word);
            for (const char *a :
                 {UIPHONE_BIN, where, path.c_str(), "--verbose", "--contacts", contacts.c_str()})
                args.push_back(a);
            args.insert(args.end(), more.begin(), more.end());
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

// ---- the SIP user agent ----

bool have_agent() {
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/baresip").c_str(), X_OK) == 0)
            return true;
    return false;
}

// A socket bound to 127.0.0.1:port (0: any), or -1.
int bound(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether UDP and TCP can take each of n ports from first on.
bool ports_free(uint16_t first, int n) {
    if (first == 0 || int(first) + n > 65535)
        return false;
    for (int i = 0; i < n; i++)
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = bound(type, uint16_t(first + i));
            if (fd < 0)
                return false;
            close(fd);
        }
    return true;
}

// Free loopback ports for one agent, chosen now: SIP (and the one after it,
// the agent's TLS listener), control, four of media.
struct agent_ports {
    uint16_t sip = 0, ctrl = 0, rtp = 0;
    agent_ports() {
        for (int tries = 0; tries < 50; tries++) {
            int a = bound(SOCK_DGRAM, 0), b = bound(SOCK_STREAM, 0), c = bound(SOCK_DGRAM, 0);
            sip = port_of(a), ctrl = port_of(b), rtp = port_of(c);
            close(a), close(b), close(c);
            bool apart = ctrl != sip && ctrl != sip + 1 && (rtp > sip + 1 || rtp + 3 < sip) &&
                         (ctrl < rtp || ctrl > rtp + 3);
            if (apart && ports_free(sip, 2) && ports_free(ctrl, 1) && ports_free(rtp, 4))
                return;
        }
        sip = 0;
    }
    std::string settings(const std::string &more = "") const {
        return "sip_listen = 127.0.0.1:" + std::to_string(sip) + "\nctrl_port = " + std::to_string(ctrl) +
               "\nrtp_ports = " + std::to_string(rtp) + "-" + std::to_string(rtp + 3) + "\n" + more;
    }
};

// The pid of the n-th agent uiphone logged as started (from 1), or -1.
pid_t agent_pid(const std::string &log, int n = 1) {
    const std::string tag = "uiphone: agent started (pid ";
    size_t at = std::string::npos;
    for (int i = 0; i < n; i++) {
        at = log.find(tag, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos)
            return -1;
    }
    return pid_t(atoi(log.c_str() + at + tag.size()));
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

#define SKIP_WITHOUT_AGENT()                                                                                 \
    if (!have_agent())                                                                                       \
    GTEST_SKIP() << "baresip is not installed"

// The agent starts with the handset's extension (from its configuration
// store) and the settings' account; the password stays in the account file,
// never on the agent's command line or in uiphone's log; SIGTERM ends both.
TEST(UiphoneAgentProcess, StartsReadyAndStopsWithUiphone) {
    SKIP_WITHOUT_AGENT();
    simtest::handset h;
    ASSERT_TRUE(h.start());
    agent_ports ports;
    ASSERT_NE(ports.sip, 0);
    int registrar = bound(SOCK_DGRAM, 0);  // a registrar that never answers
    std::string reg = "127.0.0.1:" + std::to_string(port_of(registrar));
    std::string settings = h.tmp.path + "/settings";
    std::ofstream(settings) << ports.settings("registrar = sip:" + reg + "\npassword = Pw-Secret-42\n");
    app a(h, {"--settings", settings});
    ASSERT_TRUE(a.wait_log("uiphone: agent ready: baresip 1.0.0\n", 1, 10000)) << a.log();
    pid_t pid = agent_pid(a.log());
    ASSERT_GT(pid, 0);
    std::string cmdline = simtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("-f\0", 3) + h.tmp.path + "/agent"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("Pw-Secret-42"), std::string::npos);
    std::string accounts = h.tmp.path + "/agent/accounts";
    EXPECT_EQ(simtest::read_file(accounts).rfind(
                  "<sip:1001@" + reg + ">;auth_user=1001;auth_pass=Pw-Secret-42;", 0),
              0u)
        << simtest::read_file(accounts);
    struct stat st;
    ASSERT_EQ(stat(accounts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((h.tmp.path + "/agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_TRUE(process_gone(pid)) << "the agent outlived uiphone";
    EXPECT_EQ(a.log().find("Pw-Secret-42"), std::string::npos) << a.log();
    close(registrar);
}

// The agent killed: uiphone says it is gone, starts another after the first
// backoff, and that one is ready too.
TEST(UiphoneAgentProcess, KilledAgentIsRestarted) {
    SKIP_WITHOUT_AGENT();
    simtest::handset h;
    ASSERT_TRUE(h.start());
    agent_ports ports;
    ASSERT_NE(ports.sip, 0);
    std::string settings = h.tmp.path + "/settings";
    std::ofstream(settings) << ports.settings();
    app a(h, {"--settings", settings}, {"SIP_LOCAL_PHONE_NUM=2002"});
    ASSERT_TRUE(a.wait_log("uiphone: agent ready: baresip 1.0.0\n", 1, 10000)) << a.log();
    EXPECT_EQ(simtest::read_file(h.tmp.path + "/agent/accounts")
                  .rfind("<sip:2002@127.0.0.1:" + std::to_string(ports.sip) + ">", 0),
              0u);
    pid_t first = agent_pid(a.log());
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(a.wait_log("uiphone: agent gone: the agent was killed (signal 9)\n")) << a.log();
    EXPECT_TRUE(a.wait_log("uiphone: agent restart in 200 ms\n")) << a.log();
    ASSERT_TRUE(a.wait_log("uiphone: agent ready: baresip 1.0.0\n", 2, 10000)) << a.log();
    pid_t second = agent_pid(a.log(), 2);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(process_gone(first)) << "the killed agent was not collected";
    EXPECT_EQ(a.stop(), 0);
    EXPECT_TRUE(process_gone(second));
}

// Its SIP port taken by another program at the start: no agent is started,
// uiphone says which port, and once the port is free the agent starts.
TEST(UiphoneAgentProcess, SipPortTakenAtStart) {
    SKIP_WITHOUT_AGENT();
    simtest::handset h;
    ASSERT_TRUE(h.start());
    agent_ports ports;
    ASSERT_NE(ports.sip, 0);
    int taken = bound(SOCK_DGRAM, ports.sip);
    ASSERT_GE(taken, 0);
    std::string settings = h.tmp.path + "/settings";
    std::ofstream(settings) << ports.settings();
    app a(h, {"--settings", settings});
    std::string port = "127.0.0.1:" + std::to_string(ports.sip);
    ASSERT_TRUE(a.wait_log("uiphone: SIP port " + port + " is taken\n")) << a.log();
    EXPECT_TRUE(a.wait_log("uiphone: agent gone: SIP port " + port + " is taken\n")) << a.log();
    EXPECT_TRUE(a.wait_log("uiphone: SIP port " + port + " is taken\n", 2)) << "tried again: " << a.log();
    EXPECT_EQ(a.log().find("agent started"), std::string::npos) << a.log();
    // The idle screen says so, as the panel shows it.
    std::string shown;
    EXPECT_TRUE(wait_until(5000, [&] {
        shown = simtest::run_sim_tool({"text", h.dir}, h.tmp.path).out;
        return shown.find("display  - No service\ndisplay  - SIP port " + port + "\ndisplay  - is taken\n") !=
               std::string::npos;
    })) << shown;
    close(taken);
    EXPECT_TRUE(a.wait_log("uiphone: agent ready: baresip 1.0.0\n", 1, 15000)) << a.log();
    EXPECT_EQ(a.stop(), 0);
}

// How uiphone starts without an agent to run: the settings refused (exit 2,
// the file and line named), the agent's program missing (demo mode), no
// extension (no agent started).
TEST(UiphoneAgentProcess, StartsWithoutAnAgent) {
    struct start_case {
        const char *settings;
        const char *env;
        const char *log;  // "FILE" stands for the settings file's path
        int status;       // after SIGTERM, or the exit status
    };
    const start_case cases[] = {
        {"ctrl_port = 5070\ncolour = red\n", "", "uiphone: FILE:2: unknown key \"colour\"\n", 2},
        {"agent = no-such-agent-program\n", "",
         "uiphone: the agent no-such-agent-program is not found: demo mode\n", 0},
        {"agent = /bin/true\n", "SIP_LOCAL_PHONE_NUM=",
         "uiphone: no extension (SIP_LOCAL_PHONE_NUM): the agent is not started\n", 0},
    };
    for (const start_case &c : cases) {
        simtest::temp_dir tmp;
        std::string settings = tmp.path + "/settings";
        std::ofstream(settings) << c.settings;
        std::vector<std::string> env;
        if (*c.env)
            env.push_back(c.env);
        app a(tmp.path, "--socket", tmp.path + "/none", {"--settings", settings}, env);
        std::string want = c.log;
        if (size_t at = want.find("FILE"); at != std::string::npos)
            want.replace(at, 4, settings);
        EXPECT_TRUE(a.wait_log(want)) << a.log();
        if (c.status == 2) {
            int st = 0;
            EXPECT_TRUE(wait_until(3000, [&] { return waitpid(a.pid, &st, WNOHANG) == a.pid; }));
            a.pid = -1;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
        } else {
            EXPECT_EQ(a.stop(), 0);
        }
        EXPECT_EQ(a.log().find("agent started"), std::string::npos) << a.log();
    }
}

}  // namespace
