// uisvr-sim serve: the simulated handset on a web page. This file opens and
// closes the whole (the HTTP port first, then the tree, the service, the
// I/O thread and the application) and reads the command line; the parts
// are described in sim_serve_internal.h.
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

serve_state *serve_open(const serve_options &opt, std::string *err) {
    signal(SIGPIPE, SIG_IGN);
    auto *s = new serve_state;
    s->opt = opt;

    // The port first, before anything is created or started.
    if (!http_open(s, err)) {
        delete s;
        return nullptr;
    }

    struct stat st;
    if (stat((opt.dir + "/dev").c_str(), &st) != 0) {
        if (sim_init_tree(opt.dir, false, err) < 0) {
            delete s;
            return nullptr;
        }
        printf("uisvr-sim serve: created a simulated handset in %s\n", opt.dir.c_str());
    }
    if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        delete s;
        return nullptr;
    }
    open_controller(s);

    bool attached = service_accepts(s);
    if (!attached && !start_service(s, err)) {
        serve_close(s);
        return nullptr;
    }
    s->io = std::thread(io_loop, s);
    if (!attached && !wait_service(s, err)) {
        serve_close(s);
        return nullptr;
    }
    if (!opt.app.empty()) {
        bool ok;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            ok = start_app(s, err);
        }
        if (!ok) {
            serve_close(s);
            return nullptr;
        }
        wake_io(s);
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
    stop_child(s, &s->app_child);
    stop_child(s, &s->child);
    if (s->io.joinable()) {
        wake_io(s);
        s->io.join();
    }
    for (int fd :
         {s->out_fd, s->err_fd, s->app_fd, s->client_fd, s->ctl_rd, s->ctl_wr, s->wake[0], s->wake[1]})
        if (fd >= 0)
            close(fd);
    delete s;
}

namespace {

void serve_usage(FILE *f = stderr) {
    fprintf(f, "usage: uisvr-sim serve DIR [--port N] [--bind ADDR] [--uisvr PATH] [--app PROGRAM]\n");
    if (f == stdout)
        fputs("  Runs the service on the simulated handset DIR and shows it on a web page.\n"
              "  --port N      the page's TCP port (default 8160)\n"
              "  --bind ADDR   the address to listen on (default 127.0.0.1)\n"
              "  --uisvr PATH  the service binary (default: uisvr beside uisvr-sim, in ../sbin or on PATH)\n"
              "  --app PROGRAM an application started beside the service with --root DIR --verbose\n"
              "  Example: uisvr-sim serve /tmp/handset --port 8160\n",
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
        } else if (a == "--help" || a == "-h") {
            serve_usage(stdout);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            fprintf(stderr, "uisvr-sim serve: unknown option or missing value '%s'\n", argv[i]);
            serve_usage();
            return 2;
        } else if (opt.dir.empty()) {
            opt.dir = argv[i];
        } else {
            fprintf(stderr, "uisvr-sim serve: one directory only\n");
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
    printf("uisvr-sim serve: the handset of %s is at http://%s:%d/ (Ctrl-C stops)\n", opt.dir.c_str(),
           host.c_str(), serve_port(s));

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
