// The simulated handset's clock, seen from outside the service: a line of
// milliseconds written to DIR/dev/clock moves the service's clock on, and
// DIR/dev/clock.state tells how much it has taken in total.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "device/device.h"
#include "sim.h"
#include "sim_run_proxy.h"

namespace {

// The steady clock is not moved by changes to the system's time, so a wait measured with it lasts
// as long as asked.
int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The total in DIR/dev/clock.state: 0 when there is none yet, -1 when it
// cannot be read.
int64_t clock_taken(const std::string &dir) {
    std::string text, err;
    if (sim_read_file(dir + DEV_CLOCK_STATE, 64, &text, &err) < 0)
        return errno == ENOENT ? 0 : -1;
    // "advanced " is 9 characters, so the number starts at offset 9: "advanced 1500" gives 1500.
    if (text.rfind("advanced ", 0) != 0)
        return 0;  // not written whole yet
    return strtoll(text.c_str() + 9, nullptr, 10);
}

}  // namespace

// Removing the old state file makes clock_taken start again from 0. An entry already at the FIFO's
// path is kept whatever its type; sim_clock_advance checks the type when it opens it.
bool sim_clock_prepare(const std::string &dir, std::string *err) {
    std::string fifo = dir + DEV_CLOCK;
    struct stat st;
    if (lstat(fifo.c_str(), &st) != 0 && mkfifo(fifo.c_str(), 0644) != 0) {
        *err = "cannot make " + fifo + ": " + strerror(errno);
        return false;
    }
    std::string state = dir + DEV_CLOCK_STATE;
    if (unlink(state.c_str()) != 0 && errno != ENOENT) {
        *err = "cannot remove " + state + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool sim_clock_advance(const std::string &dir, int64_t ms, int timeout_ms, std::string *err) {
    if (ms <= 0)
        return true;
    // Taken before the line is written: a total read afterwards could already include ms, and the
    // loop below would then wait for time nobody sent.
    int64_t before = clock_taken(dir);
    if (before < 0) {
        *err = "cannot read " + dir + DEV_CLOCK_STATE + ": " + strerror(errno);
        return false;
    }
    std::string fifo = dir + DEV_CLOCK;
    // Without O_NONBLOCK this open would hang until a reader came; with it, a FIFO that has no
    // reader fails at once with ENXIO.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = errno == ENXIO || errno == ENOENT
                   ? "the service does not follow a clock of the handset (no " + fifo +
                         " when it started; a service that uisvr-sim run starts has one)"
                   : "cannot open " + fifo + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string line = std::to_string(ms) + "\n";
    bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
              write(fd, line.data(), line.size()) == ssize_t(line.size());
    // Saved here because close may change errno before the message is made.
    int e = errno;
    close(fd);
    if (!ok) {
        *err = fifo + " is not the clock's FIFO or does not take the line: " + strerror(e);
        return false;
    }
    int64_t end = mono_ms() + timeout_ms;
    for (;;) {
        int64_t now = clock_taken(dir);
        // With 1000 ms taken before and ms 500, this waits for a total of 1500. A failed read
        // gives -1, which can't reach the target, so it is simply tried again until the deadline.
        if (now >= before + ms)
            return true;
        if (mono_ms() >= end) {
            *err = "the service did not take the time within " + std::to_string(timeout_ms) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
