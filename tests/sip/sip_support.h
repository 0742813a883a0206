// Support of the tests of real calls: loopback ports chosen per run, child
// processes bounded in time with their output in files, SIPp as a far end,
// the SIP user agent alone on its control socket, and a simulated handset
// running the service and uiphone with a real agent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim_harness.h"

namespace siptest {

int64_t now_ms();
void sleep_ms(int ms);
// Polls cond every 10 ms until it holds or timeout_ms (scaled) pass.
bool wait_until(int timeout_ms, const auto &cond) {
    int64_t end = now_ms() + int64_t(timeout_ms) * simtest::timeout_scale();
    for (;;) {
        if (cond())
            return true;
        if (now_ms() > end)
            return false;
        sleep_ms(10);
    }
}

// The program on PATH, or empty.
std::string find_program(std::string_view name);
// Empty when sipp and baresip are both installed, else what is missing (the
// tests skip then).
std::string missing_tools();

// Free loopback ports, checked by binding them (TCP and UDP, on 127.0.0.1 and
// on any address, as the agent's RTP binds). Picked at random below the
// kernel's ephemeral range so that no socket the kernel numbers takes them
// between the check and their use; a port is never handed out twice by one
// process.
struct agent_ports {
    uint16_t sip = 0;      // and sip + 1, the agent's TLS listener
    uint16_t ctrl = 0;     // the control socket
    uint16_t rtp_min = 0;  // rtp_min .. rtp_min + 3
};
struct sipp_ports {
    uint16_t sip = 0;    // -p
    uint16_t media = 0;  // -mp: media and media + 2
    uint16_t ctrl = 0;   // -cp
};
// count consecutive free ports; returns the first.
uint16_t free_ports(int count);
agent_ports pick_agent_ports();
sipp_ports pick_sipp_ports();

// A child process in a process group of its own (what it starts goes with it),
// its standard output and error in one log file, ended by SIGALRM after
// limit_s seconds and by SIGKILL when the test process dies.
struct process {
    pid_t pid = -1;
    std::string log_path;
    int status = -1;  // once it has ended: the exit status, 128 + the signal

    process() = default;
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() { kill_group(); }

    bool start(const std::vector<std::string> &argv, const std::string &log, int limit_s,
               const std::vector<std::string> &env = {});
    bool running();
    // The exit status within timeout_ms, or -1 (still running).
    int wait_exit(int timeout_ms);
    // SIGTERM, up to 3 s, then SIGKILL to the whole group.
    int stop();
    void kill_group();
    std::string log() const { return simtest::read_file(log_path); }
    bool wait_log(std::string_view text, int timeout_ms = 5000) const;
};

// SIPp as a far end: one call (-m 1), bounded by -timeout. It echoes the
// RTP it gets (-rtp_echo): a far end that sends none is taken for a dead one
// once the agent's RTP timeout passes.
struct sipp {
    sipp_ports ports = pick_sipp_ports();
    process proc;
    // scenario: "uas", "uac" (built in) or a file of tests/sip/sipp without
    // ".xml"; target: the address to call (uac), else empty. extra: more
    // options (e.g. -rtp_echo).
    bool start(const std::string &dir, const std::string &scenario, const std::string &target = "",
               const std::vector<std::string> &extra = {});
    std::string uri(std::string_view user) const;  // sip:USER@127.0.0.1:PORT
    int wait_exit(int timeout_ms) { return proc.wait_exit(timeout_ms); }
};

// The SIP user agent alone (baresip), on loopback ports of its own, driven
// over its control socket. Writes its configuration into dir/agent-USER.
struct agent {
    agent_ports ports = pick_agent_ports();
    std::string user;
    std::string dir;
    process proc;
    int fd = -1;
    std::string in;                   // bytes read and not yet parsed
    std::vector<std::string> events;  // every event and reply, as received

    ~agent();
    // Writes the configuration, starts the agent and connects to its control
    // socket (bounded retries). rtp_timeout_s 0: none.
    bool start(const std::string &parent, const std::string &user, int rtp_timeout_s = 0);
    std::string uri() const;  // sip:USER@127.0.0.1:PORT
    bool command(std::string_view cmd, std::string_view params = "");
    // Reads what arrived within timeout_ms and returns whether an event of
    // that type has come (since the start; from event index from on).
    bool wait_event(std::string_view type, int timeout_ms, size_t from = 0);
    // The first event of that type from index from on: its index (npos:
    // none), its text (empty: none).
    size_t event_index(std::string_view type, size_t from = 0) const;
    std::string find_event(std::string_view type, size_t from = 0) const;
    std::string dump() const;  // the events and the agent's log, for a failure
    void pump(int timeout_ms);
};

// A value of one JSON string field of an event ("param" of
// {"type":"CALL_CLOSED","param":"486 Busy Here"}), unescaped simply.
std::string json_field(std::string_view json, std::string_view key);

// The settings of a handset's uiphone, as the test writes its settings file.
struct phone_config {
    std::string extension;
    int dial_timeout_s = 8;
    int answer_timeout_s = 60;
    int rtp_timeout_s = 5;
    std::vector<std::string> routes;  // "NUMBER sip:URI"
};

// A simulated handset: the tree, the service, uiphone with a real agent.
// Everything lives in the handset's temporary directory and ends with it; the
// logs are printed when a test fails.
struct phone {
    simtest::handset h;
    agent_ports ports = pick_agent_ports();
    phone_config cfg;
    process app;
    std::string settings_path, contacts_path;

    explicit phone(std::string extension);  // the other settings: set cfg before start
    ~phone();
    // Sets the extension in the handset's configuration store, writes the
    // settings and the contacts, starts the service and uiphone, and waits for
    // the agent to be ready. extra_args: more options for uiphone.
    bool start(const std::vector<std::string> &extra_args = {});
    // Waits until uiphone logs its agent ready; false at once when uiphone ends.
    bool wait_ready(int timeout_ms = 10000);
    std::string uri() const;  // the handset's own SIP address
    std::string log() const { return app.log(); }
    std::string tmp() const { return h.tmp.path; }
    // Runs a scenario (one step a line) against the running service with
    // `uisvr-sim run`; an empty string when it passed, else its report.
    std::string run(std::string_view steps, int timeout_s = 10);
    std::string text();  // uisvr-sim text
    // The agent's pid, from uiphone's log (the newest "agent started").
    pid_t agent_pid() const;
    std::string dump();  // the panel's text and the logs, for a failure
};

// Key codes of the simulated keypad.
std::string key_codes(std::string_view keys);  // "1002" -> "0x53 0x22 0x22 0x52"

}  // namespace siptest
