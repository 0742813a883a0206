/*
 * Drives the real programs from outside: it starts the service as a child process on a temporary
 * tree, types on its keypad FIFO, talks to its socket and runs the simulator tool. The child's
 * output goes to files, and the waiting functions read those files or the display log again until
 * a condition holds or a scaled deadline passes. A handset's pid is above 0 while there is a child
 * to reap; start, stop and wait_exit set it to -1 once that is done, which keeps a later call off
 * a reused process number.
 */
#include "sim_harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/uiclient.h"
#include "device/device.h"
#include "sim.h"

namespace simtest {

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool wait_until(int timeout_ms, const auto &cond) {
    int64_t end = now_ms() + int64_t(timeout_ms) * timeout_scale();
    // The condition is tested before the clock, so it gets one try even with a timeout of 0 and
    // one more after the last sleep.
    for (;;) {
        if (cond())
            return true;
        if (now_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

std::vector<std::string> service_command() {
    // UISVR_SERVICE_CMD: the command that runs the service under test, say an
    // ARM build under qemu-user; the build's default, or the service built
    // here (through the emulator in a cross build).
    const char *cmd = getenv("UISVR_SERVICE_CMD");
    // An empty variable counts as unset. The line is split at white space without regard to
    // quotes, so a path with a space in it would become two words.
    std::string line = cmd && *cmd ? cmd : UISVR_SERVICE_CMD_DEFAULT;
    if (line.empty())
        line = std::string(UISVR_RUN_PREFIX) + UISVR_BIN;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

int timeout_scale() {
    const char *s = getenv("UISVR_TEST_TIMEOUT_SCALE");
    int n = s ? atoi(s) : 1;
    return n >= 1 ? n : 1;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string, so a caller that polls sees no text
    // yet rather than an error.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    f.close();
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string frame_bytes(char kind, const std::string &payload) {
    std::string frame;
    if (!uiclient_frame(kind, payload, &frame))
        throw std::invalid_argument("frame_bytes: payload longer than a frame holds");
    return frame;
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/uisvr-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir() {
    // FTW_DEPTH visits a directory after its contents, since remove takes only empty ones;
    // FTW_PHYS does not follow links, so the targets of links out of the tree are kept.
    if (!getenv("UISVR_KEEP_TEST_DIRS"))
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

handset::handset() : dir(tmp.path + "/h") {
    std::string err;
    if (sim_init_tree(dir, false, &err) < 0)
        throw std::runtime_error("sim_init_tree: " + err);
}

handset::~handset() { stop(); }

bool handset::start(const std::vector<std::string> &env, const std::vector<std::string> &args) {
    int out = open((tmp.path + "/uisvr.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((tmp.path + "/uisvr.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> argv = service_command();
    argv.insert(argv.end(), {"--root", dir});
    argv.insert(argv.end(), args.begin(), args.end());
    sim_spawn_io io;
    io.out = out;
    io.err = err;
    io.env = env;
    io.search_path = true;
    int exec_errno;
    pid = sim_spawn(argv, io, &exec_errno);
    close(out);
    close(err);
    if (pid < 0)
        return false;
    sim_wait_how how;
    how.timeout_ms = 5000 * timeout_scale();
    int st;
    sim_wait w = sim_wait_service(dir, how, [&] { return sim_child_ended(pid, &st); });
    if (w == sim_wait::ended) {  // ended at start-up
        // The child has already been waited for. Death by a signal is reported as in a shell:
        // SIGKILL, 9, gives 137. After a plain timeout pid stays set, so wait_exit and stop can
        // still deal with the process.
        exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
    }
    return w == sim_wait::ready;
}

void handset::stop() {
    // kill with a pid of 0 or -1 would signal many processes instead of one child.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
    pid = -1;
}

int handset::wait_exit(int timeout_ms) {
    if (pid <= 0)
        return exit_status;
    int status = -1;
    // waitpid has no timeout of its own, so it is polled with WNOHANG. If time runs out the result
    // is -1 and pid is kept, so a later call can wait again.
    bool done = wait_until(timeout_ms, [&] {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        }
        return false;
    });
    if (done) {
        pid = -1;
        exit_status = status;
    }
    return done ? status : -1;
}

std::string handset::out() const { return read_file(tmp.path + "/uisvr.out"); }
std::string handset::err() const { return read_file(tmp.path + "/uisvr.err"); }

bool handset::wait_out(const std::string &text, int timeout_ms) const {
    // The whole file is searched at each try, so text printed before the call counts as well.
    return wait_until(timeout_ms, [&] { return out().find(text) != std::string::npos; });
}

bool handset::wait_err(const std::string &text, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return err().find(text) != std::string::npos; });
}

std::string handset::glcd_log() const { return read_file(dir + "/dev/glcd.log"); }

std::vector<unsigned char> handset::frame() const {
    std::string s = read_file(dir + "/dev/glcd");
    return {s.begin(), s.end()};
}

int handset::frame_count() const {
    std::istringstream in(glcd_log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.starts_with(DEV_LOG_WRITE);
    return n;
}

bool handset::wait_frames(int n, int timeout_ms) const {
    return wait_until(timeout_ms, [&] { return frame_count() >= n; });
}

void handset::keys(const std::vector<unsigned char> &codes) const {
    // Without a reader on the FIFO a blocking open would hang; with O_NONBLOCK it fails at once.
    int fd = open((dir + "/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open the keypad FIFO (is the service running?)");
    for (unsigned char c : codes) {
        if (write(fd, &c, 1) != 1)
            throw std::runtime_error("keypad write failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

client::client(const std::string &socket_path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
        close(fd);
        fd = -1;
    }
}

client::~client() { close_now(); }

void client::close_now() {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool client::send_raw(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into a false result instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

bool client::send(char kind, const std::string &payload) { return send_raw(frame_bytes(kind, payload)); }

std::optional<std::pair<char, std::string>> client::packet(int timeout_ms) {
    int64_t end = now_ms() + int64_t(timeout_ms) * timeout_scale();
    for (;;) {
        char kind;
        std::string_view payload;
        // Parsing comes before reading, so a packet left over from an earlier recv is returned
        // even with a timeout of 0. payload points into buffered and must be copied before the
        // erase.
        if (long n = uiframe_parse(buffered, &kind, &payload); n > 0) {
            auto p = std::make_pair(kind, std::string(payload));
            buffered.erase(0, size_t(n));
            return p;
        }
        // Worked out anew each round, so bytes that trickle in do not extend the deadline.
        int left = int(end - now_ms());
        if (left <= 0 || fd < 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return std::nullopt;
        buffered.append(buf, size_t(n));
    }
}

tool_result run_sim_tool(const std::vector<std::string> &args, const std::string &cwd, int alarm_s) {
    std::string out = cwd + "/tool.out", err = cwd + "/tool.err";
    pid_t pid = fork();
    if (pid == 0) {
        // The alarm outlives execvp, so a tool that hangs is ended by SIGALRM, 14, and gives
        // status 142.
        alarm(unsigned(alarm_s * timeout_scale()));
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        // These paths start with cwd and are opened after the chdir, so cwd has to be absolute.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        std::istringstream prefix(UISVR_RUN_PREFIX);
        for (std::string word; prefix >> word;)
            argv.push_back(strdup(word.c_str()));
        argv.push_back(strdup(UISVR_SIM_BIN));
        for (const std::string &a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_file(out), read_file(err)};
}

}  // namespace simtest
