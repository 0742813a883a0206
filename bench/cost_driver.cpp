// The units of work whose instructions the cost check counts under callgrind
// (scripts/cost-check), each run N times through one function, cost_measured,
// so that what callgrind collects there divided by N is the cost of one unit
// (the client takes its packets between the runs, outside it):
//   - a refresh of each of the display benchmark's screens;
//   - a key from its keypad code on (press and release), on the started
//     service with a client: a digit typed into an entry and one key
//     forwarded as a packet from a text screen.
// Each unit runs once before, so that what happens once (the dynamic
// linker's look-ups, the fonts' first use) is not counted.
//
//   cost_driver UNIT N     run UNIT N times; prints how many keys that was
//   cost_driver --list     the units, one a line
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_screens.h"
#include "client/uiframe.h"
#include "framework/framework.h"
#include "keymaps/keycodes.h"
#include "registry/registry.h"
#include "uisvr/uisvr.h"

namespace {

int client_fd = -1;  // the client's end of the one connection

const uint8_t CODE_5 = keypad_key_by_name("5")->code;
const uint8_t CODE_DEL = keypad_key_by_name("Del")->code;
constexpr uint8_t RELEASE = 0x80;  // the bit a release sets in the press code

void press(uint8_t code) {
    uisvr_process_input(uisvr_server, code);
    uisvr_process_input(uisvr_server, code | RELEASE);
}

void drain_client() {
    char buf[4096];
    pollfd p{client_fd, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(client_fd, buf, sizeof buf) > 0) {
    }
}

// A command from the client, run by the service.
bool command(char kind, const char *payload) {
    char frame[256];
    int n = uiframe_encode(kind, payload, strlen(payload), frame, sizeof frame);
    if (n < 0 || write(client_fd, frame, size_t(n)) != n)
        return false;
    for (int i = 0; i < 100 && app_poll_once(0) > 0; i++) {
    }
    drain_client();
    return true;
}

// 5 typed into a number entry and deleted again: two keys.
__attribute__((noinline)) void key_entry() {
    press(CODE_5);
    press(CODE_DEL);
}

// 5 on a text screen: forwarded to the client as K 5.
__attribute__((noinline)) void key_text() { press(CODE_5); }

bool setup_entry() { return command('i', "disp\n<MNumber:\n<i1\n"); }
bool setup_text() { return command('T', "disp\n<MHello\nnotify\n<MMenu\n"); }
bool setup_none() { return true; }

struct cost_unit {
    const char *name;
    void (*run)();
    bool (*setup)();  // the screen the unit runs on
    int keys;         // keys per run
};

constexpr cost_unit units[] = {
    {"refresh_reset_failed", bench_screen_reset_failed, setup_none, 0},
    {"refresh_menu", bench_screen_menu, setup_none, 0},
    {"refresh_entry", bench_screen_entry, setup_none, 0},
    {"refresh_menu_reversed", bench_screen_menu_reversed, setup_none, 0},
    {"refresh_full_entry", bench_screen_full_entry, setup_none, 0},
    {"refresh_idle", bench_screen_idle, setup_none, 0},
    {"key_entry", key_entry, setup_entry, 2},
    {"key_text", key_text, setup_text, 1},
};

__attribute__((noinline)) void cost_measured(void (*run)()) { run(); }

// The service started on the tree as main() starts it, with the manual
// clock (no timer fires by itself), and one client connected.
bool start_service() {
    app_clock_manual(1);
    app_set_syscfg_reader(registry_syscfg_reader);
    if (write_registry("syscfg", "", 0) != 0 || uisvr_init() != 0)
        return false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    uisvr_new_connection(uisvr_server, sv[0]);
    client_fd = sv[1];
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (const cost_unit &u : units)
            puts(u.name);
        return 0;
    }
    const cost_unit *unit = nullptr;
    for (const cost_unit &u : units)
        if (argc == 3 && strcmp(argv[1], u.name) == 0)
            unit = &u;
    int n = argc == 3 ? atoi(argv[2]) : 0;
    if (!unit || n <= 0) {
        fputs("usage: cost_driver UNIT N | --list\n", stderr);
        return 2;
    }
    std::string tree = bench_handset_create("cost_driver");
    if (tree.empty())
        return 1;
    // The traces of every unit would swamp the report.
    fflush(stdout);
    int saved_out = dup(1);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    bool ok = start_service() && unit->setup();
    if (ok) {
        unit->run();
        drain_client();
        for (int i = 0; i < n; i++) {
            cost_measured(unit->run);
            drain_client();
        }
    }
    fflush(stdout);
    dup2(saved_out, 1);
    if (!ok) {
        dprintf(saved_out, "cost_driver: the service did not start on the tree\n");
        return 1;
    }
    printf("%s %d runs %d keys\n", unit->name, n, n * unit->keys);
    bench_handset_remove(tree);
    return 0;
}
