// Preloaded into the service by scripts/diff-check: the clocks stand still,
// so that time moves only through the simulated handset's clock (dev/clock)
// and two runs of one session see the same times. sleep() returns at once:
// the time it would wait does not pass either.
#define _GNU_SOURCE
#include <sys/time.h>
#include <time.h>

static const time_t wall_s = 1798761600;  // 2027-01-01 00:00:00 UTC
static const time_t mono_s = 1000;

int clock_gettime(clockid_t id, struct timespec *ts) {
    int wall = id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
    ts->tv_sec = wall ? wall_s : mono_s;
    ts->tv_nsec = 0;
    return 0;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    (void)tz;
    tv->tv_sec = wall_s;
    tv->tv_usec = 0;
    return 0;
}

time_t time(time_t *t) {
    if (t)
        *t = wall_s;
    return wall_s;
}

unsigned int sleep(unsigned int seconds) {
    (void)seconds;
    return 0;
}
