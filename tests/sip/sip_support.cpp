/*
 * Runs real SIP programs as child processes for the tests and drives them from outside. Ports are
 * probed and reserved first, then written into command lines and configuration files, and process
 * forks each long-lived child into a group of its own with its output in a log file. The waits
 * poll a condition against a steady clock, such as a text in a log, an exit status or an event.
 * agent speaks to a lone baresip over its control socket, while phone puts a handset's service and
 * uiphone together and checks its screens through the simulator tool. Teardown matters as much as
 * the start: the destructors stop what was started.
 */
#include "sip_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace siptest {

namespace {

constexpr uint16_t PORT_LOW = 20000;  // below the kernel's ephemeral range
constexpr uint16_t PORT_HIGH = 32000;

// A port stays here for the life of the test process. The probe closes its sockets, so without
// this record a second pick could return a port whose user has not bound it yet.
std::set<uint16_t> handed_out;

// Binds and closes at once, so nothing is held afterwards. A socket that can't be created counts
// as a port that is not free.
bool bind_free(int type, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // also refused when 127.0.0.1:port is bound
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Asks for both TCP and UDP, so one check suits SIP, the control socket and RTP alike.
bool port_free(uint16_t port) {
    return !handed_out.count(port) && bind_free(SOCK_STREAM, port) && bind_free(SOCK_DGRAM, port);
}

// The chmod after the write gives the exact mode whatever the umask, and also when the file
// already existed.
std::string write_text(const std::string &path, std::string_view text, mode_t mode = 0644) {
    simtest::write_file(path, text);
    chmod(path.c_str(), mode);
    return path;
}

// Connects without blocking, so an attempt waits at most 500 ms in poll. Returns -1 on failure; on
// success the caller owns the descriptor, which stays non-blocking.
int connect_tcp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    // A writable socket only means that the connect has finished. SO_ERROR tells whether it
    // succeeded or was refused.
    if (poll(&p, 1, 500) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string tests_dir() { return SIP_TESTS_DIR; }

}  // namespace

int64_t now_ms() {
    using namespace std::chrono;
    // The steady clock keeps deadlines right when the system time is changed during a run.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string find_program(std::string_view name) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');) {
        // An empty element of PATH stands for the current directory.
        std::string p = (d.empty() ? "." : d) + "/" + std::string(name);
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

std::string missing_tools() {
    std::string missing;
    for (const char *p : {"sipp", "baresip"})
        if (find_program(p).empty())
            missing += std::string(missing.empty() ? "" : ", ") + p;
    return missing.empty() ? "" : missing + " not installed";
}

// Draws a random start and tests the ports from there one by one, starting over at the first one
// taken. Throws after 1000 failed draws, so callers never see a port of 0.
uint16_t free_ports(int count) {
    // The pid in the seed makes test processes that run side by side draw different ports, as
    // handed_out is not shared between them.
    static std::mt19937 rng(uint32_t(getpid()) * 2654435761u ^ uint32_t(now_ms()));
    // The upper bound leaves room for the whole run: with count 4 the first port is at most 31996
    // and the last 31999.
    std::uniform_int_distribution<int> pick(PORT_LOW, PORT_HIGH - count);
    for (int attempt = 0; attempt < 1000; attempt++) {
        uint16_t first = uint16_t(pick(rng));
        bool ok = true;
        for (int i = 0; i < count && ok; i++)
            ok = port_free(uint16_t(first + i));
        if (!ok)
            continue;
        // Recorded only when the whole run is free, so a failed draw uses up no ports.
        for (int i = 0; i < count; i++)
            handed_out.insert(uint16_t(first + i));
        return first;
    }
    throw std::runtime_error("no free loopback ports");
}

agent_ports pick_agent_ports() {
    agent_ports p;
    p.sip = free_ports(2);
    p.ctrl = free_ports(1);
    p.rtp_min = free_ports(4);
    return p;
}

sipp_ports pick_sipp_ports() {
    sipp_ports p;
    p.sip = free_ports(1);
    p.media = free_ports(3);
    p.ctrl = free_ports(1);
    return p;
}

// False only when the fork fails. A program that can't be executed still gives true here and shows
// up later as exit status 127.
bool process::start(const std::vector<std::string> &argv, const std::string &log, int limit_s,
                    const std::vector<std::string> &env) {
    log_path = log;
    status = -1;
    // Taken before the fork, for the child to compare with its own parent.
    pid_t parent = getpid();
    pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever of them runs first and
        // kill_group can rely on it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come. A changed
        // parent pid reveals that, and the child ends itself.
        if (getppid() != parent)
            _exit(126);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // putenv keeps the pointer it is given, hence the copy. It is never freed, as exec
        // replaces this memory.
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        alarm(unsigned(limit_s * simtest::timeout_scale()));  // survives the exec
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(strdup(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit rather than exit: the child must not run the test process's exit handlers or flush
        // its copied stdio buffers.
        _exit(127);
    }
    setpgid(pid, pid);
    return true;
}

// Also reaps a child that has just ended and stores its status. False before start and after
// kill_group.
bool process::running() { return wait_exit(0) < 0 && pid > 0; }

// A child can be reaped only once, so the status is kept and later calls return it without
// waiting. Also -1 when nothing was started.
int process::wait_exit(int timeout_ms) {
    if (pid <= 0 || status >= 0)
        return status;
    wait_until(timeout_ms, [&] {
        int st;
        if (waitpid(pid, &st, WNOHANG) != pid)
            return false;
        // A child ended by its alarm, signal 14, gives 142, which can't be mistaken for a plain
        // exit status of 0.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    });
    return status;
}

int process::stop() {
    if (pid <= 0)
        return status;
    if (status < 0) {
        kill(pid, SIGTERM);
        wait_exit(3000);
    }
    // Saved before kill_group, which stores 137 for a child it had to kill. The caller gets -1
    // instead when SIGTERM did not end the child in time.
    int st = status;
    kill_group();
    return st;
}

// Signals the group even when its first process has already ended, since what that one started may
// live on.
void process::kill_group() {
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);  // the group: the process and whatever it started
    // Waits without a limit, which SIGKILL makes short, and leaves no zombie. Skipped when
    // wait_exit has already reaped the child.
    if (status < 0) {
        int st;
        if (waitpid(pid, &st, 0) == pid)
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Makes further calls do nothing, so the destructor may follow stop, and a pid reused by the
    // system is not signalled.
    pid = -1;
}

// Reads the whole file anew at each poll, so text logged before the call counts too.
bool process::wait_log(std::string_view text, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return log().find(text) != std::string::npos; });
}

bool sipp::start(const std::string &dir, const std::string &scenario, const std::string &target,
                 const std::vector<std::string> &extra) {
    // The port in the name keeps the files of several far ends in one directory apart, even when
    // they run the same scenario.
    std::string name = scenario + "-" + std::to_string(ports.sip);
    std::vector<std::string> argv = {"sipp",
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(ports.sip),
                                     "-mp",
                                     std::to_string(ports.media),
                                     "-cp",
                                     std::to_string(ports.ctrl),
                                     "-m",
                                     "1",
                                     "-nostdin",
                                     "-timeout",
                                     "30s",
                                     "-timeout_error",
                                     "-rtp_echo",
                                     "-trace_msg",
                                     "-message_file",
                                     dir + "/sipp-" + name + ".msg",
                                     "-trace_err",
                                     "-error_file",
                                     dir + "/sipp-" + name + ".err"};
    if (scenario == "uas" || scenario == "uac") {
        argv.insert(argv.end(), {"-sn", scenario});
    } else {
        argv.insert(argv.end(), {"-sf", tests_dir() + "/sipp/" + scenario + ".xml"});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!target.empty())
        argv.push_back(target);
    // The limit of 40 s lies above SIPp's own -timeout of 30 s, so SIPp normally ends by itself
    // and reports the timeout.
    return proc.start(argv, dir + "/sipp-" + name + ".log", 40);
}

std::string sipp::uri(std::string_view user) const {
    return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(ports.sip);
}

agent::~agent() {
    if (fd >= 0)
        close(fd);
    proc.stop();
}

// The files must be written before the process starts, as baresip reads them from the directory
// given with -f.
bool agent::start(const std::string &parent, const std::string &u, int rtp_timeout_s) {
    user = u;
    dir = parent + "/agent-" + user;
    mkdir(dir.c_str(), 0700);
    std::string sip = "127.0.0.1:" + std::to_string(ports.sip);
    std::string config = "poll_method\t\tepoll\n"
                         "sip_listen\t\t" +
                         sip +
                         "\n"
                         "call_local_timeout\t120\n"
                         "call_max_calls\t\t4\n"
                         "audio_player\t\taubridge,null\n"
                         "audio_source\t\tausine,440\n"
                         "audio_alert\t\taubridge,null\n"
                         "audio_level\t\tno\n"
                         "ausrc_srate\t\t48000\n"
                         "ausrc_channels\t\t2\n"
                         "rtp_ports\t\t" +
                         std::to_string(ports.rtp_min) + "-" + std::to_string(ports.rtp_min + 3) +
                         "\n"
                         "rtp_timeout\t\t" +
                         std::to_string(rtp_timeout_s) +
                         "\n"
                         "net_interface\t\t127.0.0.1\n"
                         "module_path\t\t/usr/lib/baresip/modules\n"
                         "module\t\t\tg711.so\n"
                         "module\t\t\tausine.so\n"
                         "module\t\t\taubridge.so\n"
                         "module_tmp\t\taccount.so\n"
                         "module_app\t\tmenu.so\n"
                         "module_app\t\tctrl_tcp.so\n"
                         "ctrl_tcp_listen\t\t127.0.0.1:" +
                         std::to_string(ports.ctrl) +
                         "\n"
                         "ringback_disabled\tyes\n";
    write_text(dir + "/config", config);
    write_text(dir + "/accounts",
               "<sip:" + user + "@" + sip + ">;regint=0;answermode=manual;audio_codecs=pcmu\n", 0600);
    if (!proc.start({"baresip", "-4", "-f", dir}, parent + "/agent-" + user + ".log", 120))
        return false;
    return wait_until(5000,
                      [&] {
                          // A dead agent ends the wait early. fd is still -1 then, so the test
                          // after the wait turns this into a failure.
                          if (!proc.running())
                              return true;
                          // Refused until the agent listens, so each poll tries a new connection
                          // and the first that succeeds is kept.
                          fd = connect_tcp(ports.ctrl);
                          return fd >= 0;
                      }) &&
           fd >= 0;
}

std::string agent::uri() const { return "sip:" + user + "@127.0.0.1:" + std::to_string(ports.sip); }

// Sends one netstring: the length, a colon, the JSON and a comma. For "hangup" without parameters
// the JSON has 44 bytes, so the frame starts with "44:". cmd and params go in as they are, so they
// must need no JSON escaping.
bool agent::command(std::string_view cmd, std::string_view params) {
    std::string json = "{\"command\":\"" + std::string(cmd) + "\",\"params\":\"" + std::string(params) +
                       "\",\"token\":\"t\"}";
    std::string frame = std::to_string(json.size()) + ":" + json + ",";
    // MSG_NOSIGNAL turns a connection closed by the agent into a false result instead of a SIGPIPE
    // that would end the test process.
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

// Does one read of at most 4096 bytes, then takes out the complete frames. The rest stays in the
// buffer for the next call.
void agent::pump(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // The end of the connection goes in as an event of its own, so that dump shows where it came.
    // Later calls return at once because fd is -1.
    if (n <= 0) {
        close(fd);
        fd = -1;
        events.push_back("EOF");
        return;
    }
    int one = 1;
    // Acknowledges at once, so a sender that holds small writes until the last is acknowledged
    // doesn't delay the next event. Linux doesn't keep this option set, hence the call after each
    // read.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
    in.append(buf, size_t(n));
    for (;;) {
        size_t colon = in.find(':');
        if (colon == std::string::npos)
            break;
        size_t len = size_t(strtoul(in.c_str(), nullptr, 10));
        // Waits for the payload and its closing comma. With "5:hello,3:ab" the first frame needs 8
        // bytes and yields "hello"; "3:ab" needs 6, has 4 and stays.
        if (in.size() < colon + 1 + len + 1)
            break;
        events.push_back(in.substr(colon + 1, len));
        in.erase(0, colon + 1 + len + 1);
    }
}

// Searches the raw text, so it relies on JSON without spaces around the colon. The closing quote
// keeps a type from matching a longer one that starts alike.
size_t agent::event_index(std::string_view type, size_t from) const {
    std::string want = "\"type\":\"" + std::string(type) + "\"";
    for (size_t i = from; i < events.size(); i++)
        if (events[i].find(want) != std::string::npos)
            return i;
    return std::string::npos;
}

std::string agent::find_event(std::string_view type, size_t from) const {
    size_t i = event_index(type, from);
    return i == std::string::npos ? "" : events[i];
}

// Events already received count as well. To wait for a new one, pass the size of events taken
// before the action as from.
bool agent::wait_event(std::string_view type, int timeout_ms, size_t from) {
    return wait_until(timeout_ms, [&] {
        pump(10);
        return !find_event(type, from).empty();
    });
}

std::string agent::dump() const {
    std::string s = "events:\n";
    for (const std::string &e : events)
        s += "  " + e + "\n";
    return s + "agent log:\n" + proc.log();
}

// Finds string values only, as the opening quote is part of the search. A missing key and an empty
// value both give an empty string.
std::string json_field(std::string_view json, std::string_view key) {
    std::string want = "\"" + std::string(key) + "\":\"";
    size_t at = json.find(want);
    if (at == std::string_view::npos)
        return "";
    std::string v;
    for (size_t i = at + want.size(); i < json.size() && json[i] != '"'; i++) {
        // Drops the backslash and keeps the next character, so an escaped quote doesn't end the
        // value, but \n becomes a plain n.
        if (json[i] == '\\' && i + 1 < json.size())
            i++;
        v += json[i];
    }
    return v;
}

phone::phone(std::string extension) {
    cfg.extension = std::move(extension);
    settings_path = tmp() + "/settings";
    contacts_path = tmp() + "/contacts";
}

phone::~phone() {
    // Must come before the stops below, since dump reads the panel from the running service.
    if (testing::Test::HasFailure())
        fprintf(stderr, "---- handset %s ----\n%s\n", cfg.extension.c_str(), dump().c_str());
    app.stop();
    // An agent that outlived uiphone (one in a process group of its own) ends
    // here, by its pid, when that pid is still an agent of this handset's
    // (its command line names the handset's directory).
    std::string l = log();
    const std::string mark = "uiphone: agent started (pid ";
    // Goes through each agent start in the log, since uiphone may have logged more than one.
    for (size_t at = l.find(mark); at != std::string::npos; at = l.find(mark, at + 1)) {
        pid_t pid = pid_t(atoi(l.c_str() + at + mark.size()));
        std::string cmd = simtest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (pid > 0 && cmd.find(tmp()) != std::string::npos)
            kill(pid, SIGKILL);
    }
    h.stop();
}

// Stores the extension before the service starts, and starts uiphone last, once its settings and
// service are there. Returns as soon as uiphone is forked; wait_ready tells when its agent is up.
bool phone::start(const std::vector<std::string> &extra_args) {
    pid_t pid = fork();
    if (pid == 0) {
        // Bounds the registry tool, because the waitpid below has no timeout. An alarm ends it by
        // a signal, which counts as a failure.
        alarm(10);
        execl(UISVR_REGISTRY_BIN, "uisvr-registry", "--root", h.dir.c_str(), "set", "SIP_LOCAL_PHONE_NUM",
              cfg.extension.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return false;
    std::string s = "mode = sip\n"
                    "agent = baresip\n"
                    "agent_dir = " +
                    tmp() +
                    "/agent\n"
                    "sip_listen = 127.0.0.1:" +
                    std::to_string(ports.sip) + "\nctrl_port = " + std::to_string(ports.ctrl) +
                    "\nrtp_ports = " + std::to_string(ports.rtp_min) + "-" +
                    std::to_string(ports.rtp_min + 3) +
                    "\nrtp_timeout = " + std::to_string(cfg.rtp_timeout_s) +
                    "\ndial_timeout = " + std::to_string(cfg.dial_timeout_s) +
                    "\nanswer_timeout = " + std::to_string(cfg.answer_timeout_s) + "\n";
    for (const std::string &r : cfg.routes)
        s += "route = " + r + "\n";
    write_text(settings_path, s, 0600);
    write_text(contacts_path, "");
    if (!h.start())
        return false;
    std::vector<std::string> argv = {UIPHONE_BIN,   "--root",     h.dir,         "--settings",
                                     settings_path, "--contacts", contacts_path, "--verbose"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    return app.start(argv, tmp() + "/uiphone.log", 120);
}

bool phone::wait_ready(int timeout_ms) {
    const std::string ready = "uiphone: agent ready: ";
    wait_until(timeout_ms, [&] { return log().find(ready) != std::string::npos || !app.running(); });
    // The wait ends on either condition or on the timeout, so both are checked again. An agent
    // that was ready counts only while uiphone still runs.
    return log().find(ready) != std::string::npos && app.running();
}

std::string phone::uri() const { return "sip:" + cfg.extension + "@127.0.0.1:" + std::to_string(ports.sip); }

std::string phone::run(std::string_view steps, int timeout_s) {
    // Shared by the handsets of the process, so each run has its own scenario and failure picture,
    // and earlier ones are not overwritten.
    static int n = 0;
    std::string name = tmp() + "/step" + std::to_string(++n);
    write_text(name + ".scn", "timeout " + std::to_string(timeout_s) + "\n" + std::string(steps) + "\n");
    // The tool gets more time than the scenario, 50 s for a timeout of 10, so that the scenario's
    // own timeout can be reported first.
    simtest::tool_result r = simtest::run_sim_tool(
        {"run", name + ".scn", h.dir, "--fail-png", name + ".fail.png"}, tmp(), timeout_s * 4 + 10);
    if (r.status == 0)
        return "";
    return "scenario:\n" + std::string(steps) + "\nexit " + std::to_string(r.status) + "\n" + r.out + r.err;
}

std::string phone::text() { return simtest::run_sim_tool({"text", h.dir}, tmp(), 10).out; }

// Searches from the end, so after a restart it gives the newest agent; -1 when none was logged.
pid_t phone::agent_pid() const {
    std::string l = log();
    const std::string mark = "uiphone: agent started (pid ";
    size_t at = l.rfind(mark);
    return at == std::string::npos ? -1 : pid_t(atoi(l.c_str() + at + mark.size()));
}

std::string phone::dump() {
    // Keeps the end of a long log: one of 7500 bytes is printed from byte 1500 on, a shorter one
    // whole.
    return "panel:\n" + text() + "uiphone log (last 6000 bytes):\n" +
           log().substr(log().size() > 6000 ? log().size() - 6000 : 0) + "\nservice err:\n" + h.err();
}

// Joins the codes with single spaces, as the key steps take them: "2#" gives "0x52 0x21". A
// character that is not on the keypad is left out without an error.
std::string key_codes(std::string_view keys) {
    static constexpr struct {
        char key;
        const char *code;
    } map[] = {{'1', "0x53"}, {'2', "0x52"}, {'3', "0x51"}, {'4', "0x43"}, {'5', "0x42"}, {'6', "0x41"},
               {'7', "0x33"}, {'8', "0x32"}, {'9', "0x31"}, {'*', "0x23"}, {'0', "0x22"}, {'#', "0x21"}};
    std::string s;
    for (char k : keys)
        for (const auto &m : map)
            if (m.key == k)
                s += std::string(s.empty() ? "" : " ") + m.code;
    return s;
}

}  // namespace siptest
