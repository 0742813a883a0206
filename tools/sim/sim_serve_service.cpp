// uisvr-sim serve: the service, attached to when one runs on the tree or
// started as a child, the application started beside it, and the service
// controller's channel, where the service asks for a reboot.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/uiframe.h"
#include "sim.h"
#include "sim_serve_internal.h"

namespace serve {

namespace {

constexpr std::string_view REBOOT_REQUEST = "start reboot";
constexpr std::string_view APP_ROOT = "{root}";  // in the application's arguments: the tree

std::string now_hms() {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char b[16];
    strftime(b, sizeof b, "%H:%M:%S", &tmv);
    return b;
}

// Caller holds mu.
void reap_one(serve_handset *h, pid_t *pid, std::string *status, char stream, const char *name) {
    if (*pid <= 0)
        return;
    int st;
    if (waitpid(*pid, &st, WNOHANG) != *pid)
        return;
    *pid = -1;
    if (WIFEXITED(st))
        *status = "exited with status " + std::to_string(WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        *status = std::string("killed by signal ") + strsignal(WTERMSIG(st));
    trace_add(h, stream, std::string("-- ") + name + " " + *status);
}

// Starts argv[0] with its standard error on a pipe (*err_rd), and its
// standard output on another (*out_rd) or, when out_rd is null, on this
// tool's own. Returns the pid, or -1 with a message (one that names the
// program and the reason when it cannot be executed).
pid_t spawn(const std::vector<std::string> &args, int *out_rd, int *err_rd, std::string *err) {
    int out[2] = {-1, -1}, errp[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {out[0], out[1], errp[0], errp[1]})
            if (fd >= 0)
                close(fd);
    };
    if ((out_rd && pipe2(out, O_CLOEXEC) != 0) || pipe2(errp, O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        close_all();
        return -1;
    }
    // The child goes when this tool goes.
    sim_spawn_io io;
    io.out = out[1];
    io.err = errp[1];
    io.die_with_parent = true;
    int exec_errno;
    pid_t pid = sim_spawn(args, io, &exec_errno);
    if (pid < 0) {
        *err = std::string("fork: ") + strerror(errno);
        close_all();
        return -1;
    }
    if (exec_errno != 0) {
        waitpid(pid, nullptr, 0);
        close_all();
        *err = "cannot run " + args[0] + ": " + strerror(exec_errno);
        return -1;
    }
    if (out_rd) {
        close(out[1]);
        *out_rd = out[0];
    }
    close(errp[1]);
    *err_rd = errp[0];
    return pid;
}

}  // namespace

// Caller holds mu.
void ctl_feed(serve_handset *h, std::string_view data) {
    h->ctl_buf.append(data);
    size_t at;
    while ((at = h->ctl_buf.find(REBOOT_REQUEST)) != std::string::npos) {
        if (at > 0)
            h->ctl_other = h->ctl_buf.substr(0, at);
        h->reboots++;
        h->reboot_at = now_hms();
        h->ctl_buf.erase(0, at + REBOOT_REQUEST.size());
        printf("uisvr-sim serve: the service asked for a reboot (%s)\n", h->reboot_at.c_str());
    }
    // Keep only the end that may still grow into a request.
    size_t keep = std::min(h->ctl_buf.size(), REBOOT_REQUEST.size() - 1);
    while (keep > 0 &&
           REBOOT_REQUEST.substr(0, keep) != std::string_view(h->ctl_buf).substr(h->ctl_buf.size() - keep))
        keep--;
    if (h->ctl_buf.size() > keep) {
        h->ctl_other = h->ctl_buf.substr(0, h->ctl_buf.size() - keep);
        h->ctl_buf.erase(0, h->ctl_buf.size() - keep);
    }
}

// Caller holds mu.
void reap_child(serve_handset *h) {
    reap_one(h, &h->child, &h->service_status, 'e', "uisvr");
    reap_one(h, &h->app_child, &h->app_status, 'a', "application");
}

// Stops a child this tool started (the service or the application):
// SIGTERM, then SIGKILL after 1.5 s. The child is signalled only while not
// yet reaped, so its pid is its own.
void stop_child(serve_handset *h, pid_t *pid) {
    for (int i = 0; i < 300; i++) {
        {
            std::lock_guard<std::mutex> lk(h->mu);
            reap_child(h);
            if (*pid <= 0)
                return;
            if (i == 0)
                kill(*pid, SIGTERM);
            if (i == 150)
                kill(*pid, SIGKILL);
        }
        usleep(10 * 1000);
    }
}

// Starts uisvr --root dir with its output on two pipes. Caller holds mu.
bool start_service(serve_handset *h, std::string *err) {
    std::string bin;
    if (!sim_find_uisvr(h->srv->opt.uisvr, &bin, err))
        return false;
    pid_t pid = spawn({bin, "--root", h->dir}, &h->out_fd, &h->err_fd, err);
    if (pid < 0)
        return false;
    h->child = pid;
    h->started = true;
    h->service_status = "running (pid " + std::to_string(pid) + ")";
    return true;
}

// Starts the application: PROGRAM --root DIR --verbose and the arguments
// given for it, "{root}" in them replaced by DIR; its standard error in the
// traces. Caller holds mu.
bool start_app(serve_handset *h, std::string *err) {
    const serve_options &opt = h->srv->opt;
    if (access(opt.app.c_str(), X_OK) != 0) {
        *err = "cannot run the application " + opt.app + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> args = {opt.app, "--root", h->dir, "--verbose"};
    for (std::string a : opt.app_args) {
        for (size_t at = 0; (at = a.find(APP_ROOT, at)) != std::string::npos; at += h->dir.size())
            a.replace(at, APP_ROOT.size(), h->dir);
        args.push_back(std::move(a));
    }
    pid_t pid = spawn(args, nullptr, &h->app_fd, err);
    if (pid < 0)
        return false;
    h->app_child = pid;
    h->app_status = "running (pid " + std::to_string(pid) + ")";
    return true;
}

// Whether a service accepts on the tree's socket. The look is a connection
// closed at once, so that the console does not take the screen.
bool service_accepts(const serve_handset *h) {
    std::string e;
    int fd = unix_connect(h->dir + UIFRAME_SOCKET, &e);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Waits until the socket accepts connections and the keypad is read, or the
// child went: a key sent once the start is reported reaches the service.
// Caller holds no lock; the I/O thread is running.
bool wait_service(serve_handset *h, std::string *err) {
    sim_wait_how how;
    how.poll_ms = 20;
    how.by_connection = true;
    sim_wait w = sim_wait_service(h->dir, how, [&] {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->child > 0 || h->out_fd >= 0 || h->err_fd >= 0)
            return false;
        *err = "the service " + h->service_status;
        size_t from = h->traces.size() > 10 ? h->traces.size() - 10 : 0;
        for (size_t k = from; k < h->traces.size(); k++)
            *err += "\n  " + h->traces[k].text;
        return true;
    });
    if (w == sim_wait::timeout)
        *err = "the service did not open " + h->dir + UIFRAME_SOCKET;
    return w == sim_wait::ready;
}

// Stops the service and starts it again on the same tree, as the service
// controller would after a reboot request. The console connects again if
// it was connected; the application, left running, reconnects by itself.
bool restart_service(serve_handset *h, std::string *err) {
    bool console;
    {
        std::lock_guard<std::mutex> lk(h->mu);
        console = h->client_fd >= 0;
    }
    stop_child(h, &h->child);
    for (int i = 0; i < 200; i++) {  // the I/O thread closes the old pipes at their end
        {
            std::lock_guard<std::mutex> lk(h->mu);
            if (h->out_fd < 0 && h->err_fd < 0)
                break;
        }
        usleep(10 * 1000);
    }
    {
        std::lock_guard<std::mutex> lk(h->mu);
        if (h->child > 0 || h->out_fd >= 0 || h->err_fd >= 0) {
            *err = "the old service did not go away";
            return false;
        }
        client_drop(h, "the service stopped");
        h->reboots = 0;
        h->reboot_at.clear();
        trace_add(h, 'e', "-- restarting uisvr");
        if (!start_service(h, err))
            return false;
    }
    wake_io(h);
    if (!wait_service(h, err))
        return false;
    std::lock_guard<std::mutex> lk(h->mu);
    return !console || client_connect(h, err);
}

void open_controller(serve_handset *h) {
    std::string path = h->dir + "/tmp/svcctl";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    h->ctl_rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Holding a writer as well keeps the reader from seeing end-of-file
    // each time the service closes its end.
    if (h->ctl_rd >= 0)
        h->ctl_wr = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace serve
