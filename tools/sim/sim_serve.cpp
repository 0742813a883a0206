// uisvr-sim serve: the simulated handsets on a web page. This file opens and
// closes the whole (the HTTP port first, then for each handset its tree, its
// service, its I/O thread and its application) and reads the command line;
// the parts are described in sim_serve_internal.h.
#include "sim_serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "sim.h"
#include "sim_serve_internal.h"

using namespace serve;

namespace {

// Opens one handset: creates its tree when it has none, attaches to the
// service running there or starts it, and starts the application if one is
// given. False with a message that names the tree when several are shown.
bool handset_open(serve_state *s, serve_handset *h, std::string *err) {
    struct stat st;
    if (stat((h->dir + "/dev").c_str(), &st) != 0) {
        if (sim_init_tree(h->dir, false, err) < 0)
            return false;
        printf("uisvr-sim serve: created a simulated handset in %s\n", h->dir.c_str());
    }
    if (pipe2(h->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        return false;
    }
    open_controller(h);

    bool attached = service_accepts(h);
    if (!attached) {
        std::lock_guard<std::mutex> lk(h->mu);
        if (!start_service(h, err))
            return false;
    }
    h->io = std::thread(io_loop, h);
    if (!attached && !wait_service(h, err))
        return false;
    if (!s->opt.app.empty()) {
        {
            std::lock_guard<std::mutex> lk(h->mu);
            if (!start_app(h, err))
                return false;
        }
        wake_io(h);
    }
    return true;
}

void handset_close(serve_handset *h) {
    stop_child(h, &h->app_child);
    stop_child(h, &h->child);
    if (h->io.joinable()) {
        wake_io(h);
        h->io.join();
    }
    for (int fd :
         {h->out_fd, h->err_fd, h->app_fd, h->client_fd, h->ctl_rd, h->ctl_wr, h->wake[0], h->wake[1]})
        if (fd >= 0)
            close(fd);
}

}  // namespace

serve_state *serve_open(const serve_options &opt, std::string *err) {
    signal(SIGPIPE, SIG_IGN);
    auto *s = new serve_state;
    s->opt = opt;
    std::vector<std::string> dirs = {opt.dir};
    dirs.insert(dirs.end(), opt.more_dirs.begin(), opt.more_dirs.end());
    for (const std::string &d : dirs) {
        s->handsets.push_back(std::make_unique<serve_handset>());
        s->handsets.back()->srv = s;
        s->handsets.back()->dir = d;
    }

    // The port first, before anything is created or started.
    if (!http_open(s, err)) {
        delete s;
        return nullptr;
    }
    for (auto &h : s->handsets) {
        if (!handset_open(s, h.get(), err)) {
            if (dirs.size() > 1)
                *err = "the handset in " + h->dir + ": " + *err;
            serve_close(s);
            return nullptr;
        }
    }
    return s;
}

int serve_port(const serve_state *s) { return s->port; }

int serve_run(serve_state *s) {
    s->serving = true;
    bool ok = s->quit ? true : s->http.run();
    s->served = true;
    return ok ? 0 : -1;
}

void serve_stop(serve_state *s) {
    s->quit = true;
    s->http.halt();
    while (s->serving && !s->served)
        usleep(10 * 1000);
}

void serve_close(serve_state *s) {
    s->quit = true;
    for (auto &h : s->handsets)
        handset_close(h.get());
    delete s;
}

namespace {

constexpr size_t MAX_HANDSETS = 4;  // side by side on one page

void serve_usage(FILE *f = stderr) {
    fprintf(f, "usage: uisvr-sim serve DIR [DIR...] [--port N] [--bind ADDR] [--uisvr PATH] [--app PROGRAM\n"
               "                          [--app-arg ARG]...]\n");
    if (f == stdout)
        fputs("  Runs the service on the simulated handset DIR and shows it on a web page;\n"
              "  with several trees, one page shows the handsets side by side.\n"
              "  --port N       the page's TCP port (default 8160)\n"
              "  --bind ADDR    the address to listen on (default 127.0.0.1)\n"
              "  --uisvr PATH   the service binary (default: uisvr beside uisvr-sim, in ../sbin or on PATH)\n"
              "  --app PROGRAM  an application started beside each service with --root DIR --verbose\n"
              "  --app-arg ARG  one more argument for it; {root} in ARG stands for its handset's DIR\n"
              "  Examples: uisvr-sim serve /tmp/handset --port 8160\n"
              "            uisvr-sim serve /tmp/pair/1001 /tmp/pair/1002 --port 0\n",
              f);
}

}  // namespace

int sim_cmd_serve(int argc, char **argv) {
    serve_options opt;
    for (int i = 0; i < argc; i++) {
        std::string_view a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "--port" && has_value) {
            unsigned long p;
            if (!parse_number(argv[++i], 65535, &p) ||
                std::string_view(argv[i]).find('x') != std::string_view::npos) {
                fprintf(stderr, "uisvr-sim serve: --port takes a number from 0 to 65535\n");
                return 2;
            }
            opt.port = int(p);
        } else if (a == "--bind" && has_value) {
            opt.bind = argv[++i];
        } else if (a == "--uisvr" && has_value) {
            opt.uisvr = argv[++i];
        } else if (a == "--app" && has_value) {
            opt.app = argv[++i];
        } else if (a == "--app-arg" && has_value) {
            opt.app_args.push_back(argv[++i]);
        } else if (a == "--help" || a == "-h") {
            serve_usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim serve: unknown option or missing value '%s'\n", argv[i]);
            serve_usage();
            return 2;
        } else if (opt.dir.empty()) {
            opt.dir = argv[i];
        } else if (opt.more_dirs.size() + 1 < MAX_HANDSETS) {
            opt.more_dirs.push_back(argv[i]);
        } else {
            fprintf(stderr, "uisvr-sim serve: at most %zu directories\n", MAX_HANDSETS);
            return 2;
        }
    }
    if (opt.dir.empty()) {
        serve_usage();
        return 2;
    }

    // Ctrl-C and SIGTERM are taken by one thread that stops the server, so
    // that the service child is always stopped on the way out.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string err;
    serve_state *s = serve_open(opt, &err);
    if (!s) {
        fprintf(stderr, "uisvr-sim serve: %s\n", err.c_str());
        return 1;
    }
    std::string host = shown_host(opt.bind);
    if (opt.more_dirs.empty()) {
        printf("uisvr-sim serve: the handset of %s is at http://%s:%d/ (Ctrl-C stops)\n", opt.dir.c_str(),
               host.c_str(), serve_port(s));
    } else {
        std::string dirs = opt.dir;
        for (const std::string &d : opt.more_dirs)
            dirs += ", " + d;
        printf("uisvr-sim serve: the handsets of %s are at http://%s:%d/ (Ctrl-C stops)\n", dirs.c_str(),
               host.c_str(), serve_port(s));
    }

    std::thread stopper([s, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (!s->quit)
            serve_stop(s);
    });
    int rc = serve_run(s);
    if (!s->quit) {
        // The server ended on its own: wake the signal thread to let it go.
        s->quit = true;
        kill(getpid(), SIGTERM);
    }
    stopper.join();
    serve_close(s);
    return rc == 0 ? 0 : 1;
}
