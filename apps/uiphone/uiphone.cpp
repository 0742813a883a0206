// uiphone: the reference phone application of uisvr. One process, one
// connection to the service, one SIP user agent as its child, one poll loop.
// The screens live in phone.cpp, the agent in phone_agent.cpp; this file
// connects (and reconnects), moves bytes and keeps the clock.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "client/uiclient.h"
#include "device/device.h"
#include "framework/framework.h"
#include "phone.h"
#include "phone_agent.h"
#include "registry/registry.h"
#include "uisvr_version.h"

namespace {

constexpr int64_t BACKOFF_FIRST_MS = 100;
constexpr int64_t BACKOFF_MAX_MS = 2000;
constexpr size_t OUT_MAX = 256 * 1024;  // commands not yet taken by the service

constexpr int64_t AGENT_STOP_MS = 2000;  // the agent's time to exit after SIGTERM

constexpr const char *usage_text =
    "usage: uiphone [--root DIR | --socket PATH] [--contacts FILE] [--settings FILE]\n"
    "               [--demo] [--verbose]\n"
    "\n"
    "The reference phone application of uisvr: an idle screen with the time, a\n"
    "menu (call history, contacts, settings, about), dialling, and calls placed\n"
    "and answered through a SIP user agent (baresip) that it starts, watches and\n"
    "restarts. The account's user is the handset's extension, SIP_LOCAL_PHONE_NUM\n"
    "(the environment, else the handset's configuration store). Without the agent\n"
    "(or with --demo) calls are a model and the screens say \"demo\". It waits for\n"
    "the service's socket, connects, and reconnects whenever the service goes away.\n"
    "\n"
    "  --socket PATH    the service's socket (default " UIFRAME_SOCKET ")\n"
    "  --root DIR       a simulated handset: DIR" UIFRAME_SOCKET ", its configuration store\n"
    "  --contacts FILE  the contacts, one name<TAB>number a line\n"
    "                   (default ~/.config/uiphone/contacts)\n"
    "  --settings FILE  the agent's ports, audio, registrar and dial plan, created\n"
    "                   with documented defaults when missing\n"
    "                   (default ~/.config/uiphone/settings)\n"
    "  --demo           no agent: calls are a model (no settings file is written)\n"
    "  --verbose        log each packet, each command, each agent event and the\n"
    "                   connection to stderr\n"
    "  --version        print the version\n"
    "  --help           this text\n"
    "\n"
    "Example:\n"
    "  uisvr-sim init /tmp/handset && uisvr --root /tmp/handset &\n"
    "  uiphone --root /tmp/handset --verbose\n";

struct conn {
    int fd = -1;
    uiclient_parser parser;
    std::string out;
    bool overflow = false;
    int64_t backoff_ms = BACKOFF_FIRST_MS;
    int64_t next_try_ms = 0;
};

volatile sig_atomic_t verbose = 0;
conn link_;
agent agent_;

// SIGTERM, SIGINT: the end, at once, whatever the process is doing or waiting
// for (a contacts file being replaced holds them off until it is done), once
// the agent has stopped (or been killed after AGENT_STOP_MS). The kernel
// closes the connection.
void on_stop(int) {
    agent_stop_child(int(AGENT_STOP_MS));
    if (verbose) {
        static const char msg[] = "uiphone: stopped\n";
        ssize_t n = write(2, msg, sizeof(msg) - 1);
        (void)n;
    }
    _exit(0);
}

int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Local wall-clock seconds: UTC shifted by the zone's offset.
int64_t wall_s() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return int64_t(t) + tm.tm_gmtoff;
}

void sink_frame(void *, char kind, std::string_view payload) {
    if (link_.fd < 0)
        return;  // the screen is sent whole again on connecting
    if (verbose)
        fprintf(stderr, "uiphone: send %c %s\n", kind, phone_printable(payload).c_str());
    if (link_.out.size() + payload.size() > OUT_MAX) {
        link_.overflow = true;
        return;
    }
    uiclient_frame(kind, payload, &link_.out);
}

void disconnect(int64_t now) {
    close(link_.fd);
    link_.fd = -1;
    link_.out.clear();
    link_.overflow = false;
    link_.next_try_ms = now + link_.backoff_ms;
    if (verbose)
        fprintf(stderr, "uiphone: disconnected\n");
}

void try_connect(phone_state *ph, const std::string &path, int64_t now) {
    // Non-blocking from the start: a service whose queue of connections is
    // full (EAGAIN) is tried again later like one that is not there.
    int fd = uiclient_connect_nonblock(path.c_str());
    if (fd < 0) {
        link_.next_try_ms = now + link_.backoff_ms;
        link_.backoff_ms = std::min(link_.backoff_ms * 2, BACKOFF_MAX_MS);
        return;
    }
    link_.fd = fd;
    link_.parser = uiclient_parser();
    link_.out.clear();
    link_.backoff_ms = BACKOFF_FIRST_MS;
    if (verbose)
        fprintf(stderr, "uiphone: connected\n");
    phone_redraw(ph);
}

// Reads what the service sent. Returns false when the connection is lost.
bool read_packets(phone_state *ph) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(link_.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;
        uiclient_feed(&link_.parser, buf, size_t(n));
        uiclient_packet p;
        int got;
        while ((got = uiclient_next(&link_.parser, &p)) > 0) {
            if (verbose)
                fprintf(stderr, "uiphone: recv %c %s\n", p.kind, phone_printable(p.payload).c_str());
            if (!phone_packet(ph, p.kind, p.payload))
                fprintf(stderr, "uiphone: packet %c %s skipped\n", p.kind,
                        phone_printable(p.payload).c_str());
        }
        if (got < 0) {
            // A length field that is not four digits: the stream cannot be followed.
            fprintf(stderr, "uiphone: malformed packet, reconnecting\n");
            return false;
        }
        if (size_t(n) < sizeof(buf))
            return true;
    }
}

// Writes what the service takes now, without waiting: the rest stays queued
// until the socket is writable again, and packets are read meanwhile.
// Returns false when the connection is lost.
bool write_out() {
    if (link_.out.empty())
        return true;
    ssize_t n = uiclient_write_timeout(link_.fd, link_.out.data(), link_.out.size(), 0);
    bool all = size_t(n) == link_.out.size();
    link_.out.erase(0, size_t(n));
    return all || errno == ETIMEDOUT;
}

// A file of uiphone's in ~/.config/uiphone; empty without a home.
std::string default_file(const char *name) {
    const char *home = getenv("HOME");
    if (!home || !*home) {
        struct passwd *pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return "";
    return std::string(home) + "/.config/uiphone/" + name;
}

void agent_sink_op(void *ctx, phone_op op, std::string_view id, std::string_view arg) {
    agent_op(static_cast<agent *>(ctx), op, id, arg);
}

void hook_event(void *ctx, const phone_event &ev) { phone_agent_event(static_cast<phone_state *>(ctx), ev); }
void hook_up(void *ctx, std::string_view name) { phone_agent_up(static_cast<phone_state *>(ctx), name); }
void hook_gone(void *ctx, std::string_view why) { phone_agent_gone(static_cast<phone_state *>(ctx), why); }

// The handset's extension as the service sees it: the environment, else
// the configuration store (the device's, or the simulated handset's under
// --root). Empty when neither has one fit for a SIP user name.
std::string extension() {
    app_set_syscfg_reader(registry_syscfg_reader);
    const char *v = getsyscfg("SIP_LOCAL_PHONE_NUM");
    std::string ext = v ? v : "";
    if (ext.empty() || ext.size() > 32)
        return "";
    for (char c : ext)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
              c == '#' || c == '+' || c == '.' || c == '_' || c == '-'))
            return "";
    return ext;
}

std::string parent_dir(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void usage_error(const char *msg, const char *arg) {
    fprintf(stderr, "uiphone: %s%s\n(try uiphone --help)\n", msg, arg);
    exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    std::string socket_path = UICLIENT_SOCKET;
    std::string contacts = default_file("contacts");
    std::string settings_path = default_file("settings");
    bool demo = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage_text, stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            printf("uiphone %s\n", UISVR_VERSION_STRING);
            return 0;
        }
        if (strcmp(a, "--verbose") == 0 || strcmp(a, "-v") == 0) {
            verbose = 1;
            continue;
        }
        if (strcmp(a, "--demo") == 0) {
            demo = true;
            continue;
        }
        if (strcmp(a, "--socket") == 0 || strcmp(a, "--root") == 0 || strcmp(a, "--contacts") == 0 ||
            strcmp(a, "--settings") == 0) {
            if (i + 1 >= argc)
                usage_error("a value is missing after ", a);
            const char *v = argv[++i];
            if (strcmp(a, "--socket") == 0) {
                socket_path = v;
            } else if (strcmp(a, "--root") == 0) {
                socket_path = std::string(v) + "/" + (UICLIENT_SOCKET + 1);
                dev_set_root(v);
            } else if (strcmp(a, "--contacts") == 0) {
                contacts = v;
            } else {
                settings_path = v;
            }
            continue;
        }
        usage_error("unknown argument ", a);
    }

    // SIGPIPE: a service that goes away must not end us; the send errors
    // tell. SIGTERM and SIGINT end the process at once, wherever it is.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    static phone_settings settings;
    std::string program;
    if (!demo) {
        std::string why;
        if (settings_path.empty()) {
            fprintf(stderr, "uiphone: no home directory for the settings (give --settings FILE)\n");
            return 2;
        }
        if (!phone_settings_load(settings_path, &settings, &why)) {
            fprintf(stderr, "uiphone: %s\n", why.c_str());
            return 2;
        }
        demo = settings.demo;
        if (!demo) {
            program = agent_find_program(settings.agent);
            if (program.empty()) {
                fprintf(stderr, "uiphone: the agent %s is not found: demo mode\n", settings.agent.c_str());
                demo = true;
            }
        }
    }

    static phone_state ph;
    phone_init(&ph, mono_ms(), wall_s());
    ph.settings = &settings;
    ph.demo = demo;
    ph.version = UISVR_VERSION;
    ph.contacts_path = contacts;
    ph.sink = {sink_frame, nullptr};
    if (!contacts.empty()) {
        std::string why;
        if (!phone_contacts_load(contacts, &ph.contacts, &why))
            fprintf(stderr, "uiphone: cannot read %s: %s\n", contacts.c_str(), why.c_str());
        else if (!why.empty())
            fprintf(stderr, "uiphone: %s: %s: only a part is read\n", contacts.c_str(), why.c_str());
        ph.contacts_saved = ph.contacts.size();
    }
    bool with_agent = false;
    if (!demo) {
        std::string ext = extension();
        if (ext.empty()) {
            fprintf(stderr, "uiphone: no extension (SIP_LOCAL_PHONE_NUM): the agent is not started\n");
            phone_agent_gone(&ph, "no extension");
        } else {
            std::string dir =
                settings.agent_dir.empty() ? parent_dir(settings_path) + "/agent" : settings.agent_dir;
            agent_init(&agent_, &settings, ext, dir, program, {hook_event, hook_up, hook_gone, &ph},
                       mono_ms());
            agent_.verbose = verbose;
            ph.agent = {agent_sink_op, &agent_};
            with_agent = true;
        }
    }

    for (;;) {
        int64_t now = mono_ms();
        phone_tick(&ph, now, wall_s());
        if (with_agent)
            agent_tick(&agent_, now);
        if (link_.fd < 0 && now >= link_.next_try_ms)
            try_connect(&ph, socket_path, now);
        if (link_.fd >= 0 && link_.overflow) {
            fprintf(stderr, "uiphone: the service takes no commands\n");
            disconnect(now);
        }

        int64_t wake = link_.fd < 0 ? link_.next_try_ms : phone_next_tick(&ph);
        if (link_.fd < 0)
            wake = std::min(wake, phone_next_tick(&ph));
        if (with_agent)
            wake = std::min(wake, agent_next_ms(&agent_));
        int64_t wait_ms = wake == INT64_MAX ? -1 : std::max<int64_t>(wake - now, 0);
        // The service's socket first, then the agent's descriptors.
        pollfd fds[3];
        fds[0] = {link_.fd, short(POLLIN | (link_.out.empty() ? 0 : POLLOUT)), 0};
        int nfds = 1;
        if (with_agent)
            nfds += agent_pollfds(&agent_, fds + 1);
        int r = poll(fds, nfds_t(nfds), int(std::min<int64_t>(wait_ms, INT32_MAX)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            perror("uiphone: poll");
            return 1;
        }
        if (r == 0)
            continue;
        now = mono_ms();
        phone_tick(&ph, now, wall_s());  // the agent's events are taken at this time, not the poll's start
        if (with_agent)
            agent_io(&agent_, fds + 1, nfds - 1, now);
        const pollfd &p = fds[0];
        if (link_.fd < 0 || p.revents == 0)
            continue;
        bool ok = true;
        if (p.revents & (POLLIN | POLLHUP | POLLERR))
            ok = read_packets(&ph);
        if (ok && link_.fd >= 0)
            ok = write_out();
        if (!ok)
            disconnect(now);
    }
}
