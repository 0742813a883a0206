// Event framework: main loop, descriptor watching, timers, pointer queues,
// system configuration and the debug log. Single-threaded; every callback
// runs on the thread that calls app_run().
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// The debug log, __debug_log, is declared in debug_log.h with what its lines
// are: observable output, kept as it is.
#include "debug_log/debug_log.h"

// Event bits, the values of the poll flags.
enum : int {
    EV_READ = 1,
    EV_WRITE = 4,
    EV_ERROR = 8,
};

using sock_callback = void (*)(void *ctx, int events);
using timer_callback = void (*)(void *ctx);

struct app_timer;
using timer_handle = app_timer *;  // null: no timer

// Main loop. app_init's flags are reserved (pass 0); it parses the common
// options (--root DIR, --log-level N) out of argv and returns -1 on a bad
// option after printing a one-line message. The caller answers --help, with
// its own usage text, before.
int app_init(int argc, char **argv, int flags, const char *name);
// Runs until nothing is left to watch or to wait for.
int app_run();
// One loop iteration: waits up to timeout_ms (-1: until the next timer) for
// descriptor events, dispatches them, then runs the timers that are due.
// Returns the number of descriptor callbacks run, or -1 when nothing is
// registered and no timer is armed.
int app_poll_once(int timeout_ms);
// Tests: drops every registration and timer and puts the clock and the
// configuration reader back to a fresh process's (the real clock, the
// default reader).
void app_reset();

// Listening Unix stream socket at path (mapped into the simulated root when
// one is set). flags is reserved (pass -1 or 0). Returns the descriptor or a
// negative value after logging why.
int unix_listen(int flags, const char *path);

// Watch fd for mask (EV_READ or EV_WRITE); registering again replaces the
// mask and callback. EV_ERROR always reaches the callback.
int register_sock(int fd, int mask, void *ctx, sock_callback cb);
int unregister_sock(int fd, void *ctx, sock_callback cb);

// One-shot timers on the monotonic clock. start_timer arms the timer for one
// period from now (re-arming a running one); how is 1 or 2, both expire once.
timer_handle create_timer(int period_ms, void *ctx, timer_callback cb);
int start_timer(timer_handle t, int how);
int stop_timer(timer_handle t);
int timer_is_running(timer_handle t);

// Clock. By default the real monotonic clock; a test switches to a manual
// clock and moves it with app_clock_advance, which runs every timer that comes
// due on the way, each at its own due time.
int64_t app_now_ms();
void app_clock_manual(int on);
void app_clock_advance(int64_t ms);
// Wall-clock time; follows the manual clock while it is on.
int app_gettimeofday(struct timeval *tv);
// With the manual clock: moves the wall clock alone, as setting the date
// does; app_now_ms and the timers do not move.
void app_clock_step_wall(int64_t ms);
// Blocks the thread for whole seconds; with the manual clock it moves the
// clock instead (no timer runs meanwhile, as with a real blocking sleep).
void app_sleep(unsigned seconds);

// Pointer queues. All-zero bytes are an empty queue.
struct dataqueue_node;
struct dataqueue {
    dataqueue_node *head;
    dataqueue_node *tail;
    friend bool operator==(const dataqueue &, const dataqueue &) = default;
};
int dataqueue_add(dataqueue *q, void *item);
void *dataqueue_getnext(dataqueue *q);
void *dataqueue_peek(dataqueue *q);  // the oldest item, left in the queue
int dataqueue_is_empty(dataqueue *q);
int dataqueue_count(dataqueue *q);
void dataqueue_empty(dataqueue *q);

// System configuration: KEY="value" lines from the configuration store; a
// process environment variable of the same name takes precedence. The text is
// read again at every look-up, so values stored while the service runs are
// seen at once. Each key keeps two slots, so a result stays valid (and
// unchanged) until the key's value has changed twice: a caller may still hold
// the previous one while it looks the key up again. A null result leaves
// errno 0 when the store was read and does not hold the key, and the
// reader's error when the store could not be read (ENOENT: there is none).
const char *getsyscfg(const char *key);
// Where the store's text comes from: the reader fills buf (size bytes) and
// returns the length of the text, or -1 with errno set when there is no store
// (ENOENT) or it cannot be read. Null restores the default (the text file
// given by syscfg_default_path()).
using syscfg_reader = long (*)(char *buf, size_t size);
void app_set_syscfg_reader(syscfg_reader reader);
const char *syscfg_default_path();  // "/etc/uisvr/syscfg", before mapping
// Parses one KEY="value" text; returns the value or false.
bool syscfg_lookup(const char *text, size_t len, const char *key, char *out, size_t out_size);
