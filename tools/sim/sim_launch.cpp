// Starting a service (or any helper program) on a simulated handset tree,
// and waiting until it is up: the one launcher of uisvr-sim run and serve,
// the tests' harness and the latency benchmark.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/uiclient.h"
#include "client/uiframe.h"
#include "sim.h"

extern char **environ;

namespace {

int64_t launch_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// This process's environment with the entries of extra ("KEY=value") put in,
// each replacing one of the same key.
std::vector<std::string> launch_env(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string &x : extra) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

pid_t sim_spawn(const std::vector<std::string> &args, const sim_spawn_io &io, int *exec_errno) {
    *exec_errno = 0;
    // Everything the child uses is made before the fork: the child of a
    // process with other threads must not allocate.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text = io.env.empty() ? std::vector<std::string>{} : launch_env(io.env);
    std::vector<char *> envp;
    for (const std::string &e : env_text)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char **child_env = io.env.empty() ? environ : envp.data();

    int execp[2];
    if (pipe2(execp, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(execp[0]);
        close(execp[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        if (io.die_with_parent) {
            // The signals and dispositions of a fresh process, and the end
            // of this thread ends the child too.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
        }
        if (io.out >= 0)
            dup2(io.out, 1);
        if (io.err >= 0)
            dup2(io.err, 2);
        if (io.search_path)
            execvpe(argv[0], argv.data(), child_env);
        else
            execve(argv[0], argv.data(), child_env);
        // The exec failed: its errno goes back on a pipe that a successful
        // exec closes unwritten.
        int e = errno;
        ssize_t w = write(execp[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(execp[1]);
    ssize_t got;
    do
        got = read(execp[0], exec_errno, sizeof *exec_errno);
    while (got < 0 && errno == EINTR);
    close(execp[0]);
    if (got != ssize_t(sizeof *exec_errno))
        *exec_errno = 0;
    return pid;
}

bool sim_service_ready(const std::string &dir, bool by_connection) {
    const std::string socket_path = dir + UIFRAME_SOCKET;
    const std::string kbd = dir + "/dev/kbd";
    struct stat st;
    bool fifo = lstat(kbd.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    if (fifo) {
        // A writer's open finds a reader once the service reads its keypad;
        // it opens its socket before.
        int k = open(kbd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (k < 0)
            return false;
        close(k);
        if (!by_connection)
            return access(socket_path.c_str(), F_OK) == 0;
    }
    int fd = uiclient_connect(socket_path.c_str());
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

sim_wait sim_wait_service(const std::string &dir, const sim_wait_how &how,
                          const std::function<bool()> &ended) {
    int64_t end = launch_now_ms() + how.timeout_ms;
    for (;;) {
        if (ended && ended())
            return sim_wait::ended;
        if (sim_service_ready(dir, how.by_connection))
            return sim_wait::ready;
        if (launch_now_ms() > end)
            return sim_wait::timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(how.poll_ms));
    }
}

bool sim_child_ended(pid_t pid, int *status) {
    int st;
    if (pid <= 0 || waitpid(pid, &st, WNOHANG) != pid)
        return false;
    if (status)
        *status = st;
    return true;
}
