// Test support: a simulated handset with the real service running on it, and
// a client of its socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/uiframe.h"
#include "sim.h"

namespace simtest {

// A fresh temporary directory, removed when the object goes.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// A simulated handset tree (uisvr-sim init) and, once started, the service
// running on it with its standard output and error captured in files.
struct handset {
    temp_dir tmp;
    std::string dir;  // the tree
    pid_t pid = -1;
    int exit_status = -1;  // once the service has exited

    handset();  // creates the tree; throws on failure
    ~handset();
    // Starts uisvr --root dir with extra environment entries ("KEY=value")
    // and waits until its socket accepts. Returns false on timeout.
    bool start(const std::vector<std::string> &env = {}, const std::vector<std::string> &args = {});
    void stop();                    // SIGTERM and wait
    int wait_exit(int timeout_ms);  // exit status, or -1 on timeout

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until standard output (or error) contains text.
    bool wait_out(const std::string &text, int timeout_ms = 5000) const;
    bool wait_err(const std::string &text, int timeout_ms = 5000) const;

    std::string glcd_log() const;
    std::vector<unsigned char> frame() const;  // the last frame on the panel
    // Waits until the display log has at least n "write" lines.
    bool wait_frames(int n, int timeout_ms = 5000) const;
    int frame_count() const;

    void keys(const std::vector<unsigned char> &codes) const;  // into /dev/kbd
    std::string path(const std::string &rel) const { return dir + rel; }
    std::string socket_path() const { return dir + UIFRAME_SOCKET; }
};

// A run of uisvr-sim: its exit status (128 + the signal when killed) and
// its output.
struct tool_result {
    int status = -1;
    std::string out, err;
};
// Runs uisvr-sim (through the build's emulator, if any) with args in the
// directory cwd, its output in cwd/tool.out and cwd/tool.err, and waits for
// it. A tool that hangs ends by SIGALRM after alarm_s seconds (scaled).
tool_result run_sim_tool(const std::vector<std::string> &args, const std::string &cwd, int alarm_s = 30);

// A connected client. Non-blocking reads with timeouts.
struct client {
    int fd = -1;
    std::string buffered;
    explicit client(const std::string &socket_path);
    ~client();
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    bool connected() const { return fd >= 0; }

    bool send_raw(const std::string &bytes);
    bool send(char kind, const std::string &payload);  // frame with 4-digit length
    // The next packet, or nothing within the timeout (scaled, see timeout_scale).
    std::optional<std::pair<char, std::string>> packet(int timeout_ms = 2000);
    void close_now();
};

// The command line that starts the service under test (without its
// arguments): UISVR_SERVICE_CMD from the environment, else the build's.
std::vector<std::string> service_command();
// UISVR_TEST_TIMEOUT_SCALE (default 1): every wait of the harness is that many
// times longer, for a service that runs under an emulator.
int timeout_scale();

std::string read_file(const std::string &path);
// Replaces the file at path with bytes; throws when it cannot be written
// whole, so that a test never runs on a file it did not set up.
void write_file(const std::string &path, std::string_view bytes);
std::string frame_bytes(char kind, const std::string &payload);

}  // namespace simtest
