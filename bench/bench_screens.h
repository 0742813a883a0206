// The typical screens that the display benchmark times and the cost check
// counts, drawn on an in-process simulated handset.
#pragma once

#include <string>

struct bench_screen {
    const char *name;
    void (*draw)();  // one refresh of the screen
};

extern const bench_screen bench_screens[6];

// The screens' own server and connection records (not the started service's).
void bench_screen_reset_failed();
void bench_screen_menu();
void bench_screen_entry();
void bench_screen_menu_reversed();
void bench_screen_full_entry();
void bench_screen_idle();

// A simulated handset tree in a fresh temporary directory, the device layer
// rooted in it, as the service's environment holds it. Returns the tree, or
// "" after a message on standard error.
std::string bench_handset_create(const char *program);
// The device layer back on the target's paths, the tree removed.
void bench_handset_remove(const std::string &tree);
