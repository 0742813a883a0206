// The SIP user agent (baresip) as uiphone's child: its configuration
// directory written from the settings, the process started and watched, its
// control socket (ctrl_tcp: netstring-framed JSON on 127.0.0.1) read and
// written from uiphone's poll loop, the agent's events handed to the screens
// and the screens' operations turned into control commands. Nothing here
// blocks: the socket and the child are descriptors in the loop, and a slow or
// dead agent only delays its own events.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phone.h"
#include "phone_settings.h"

constexpr size_t AGENT_MSG_MAX = 64 * 1024;  // the longest message taken from the agent
constexpr size_t AGENT_OUT_MAX = 64 * 1024;  // commands the agent has not taken yet
constexpr size_t AGENT_JSON_DEPTH = 8;       // nesting followed (and skipped) in a message
constexpr size_t AGENT_EARLY_MAX = 32;       // events kept while the agent is checked
constexpr int64_t AGENT_BACKOFF_FIRST_MS = 200;
constexpr int64_t AGENT_BACKOFF_MAX_MS = 5000;
constexpr int64_t AGENT_CONNECT_MS = 5000;  // from the start until the control socket answers
constexpr int64_t AGENT_RETRY_MS = 20;      // between attempts to connect
constexpr int64_t AGENT_CHECK_MS = 5000;    // for the replies that show the account
constexpr int64_t AGENT_EXIT_MS = 300;      // after the end of its socket, for the child's exit

// Netstrings: "LEN:payload,".
std::string agent_netstring(std::string_view payload);
// Takes the next message off the front of buf. 1: *msg holds it; 0: buf holds
// no whole message yet; -1: buf does not start with a netstring of at most
// AGENT_MSG_MAX bytes, and the stream cannot be followed.
int agent_netstring_next(std::string *buf, std::string *msg);

// A member of a JSON object: strings with their escapes decoded (\uXXXX as
// UTF-8), true and false as "true" and "false", numbers and null as their
// text; nested objects and arrays are checked and skipped (kind 'o').
struct agent_json_member {
    std::string key;
    std::string value;
    char kind;  // 's', 'b', 'n' (number), 'z' (null), 'o'
};
// Parses one JSON object, nothing but blanks after it. False for anything
// else, and for nesting deeper than AGENT_JSON_DEPTH.
bool agent_json_object(std::string_view text, std::vector<agent_json_member> *out);
// A JSON string literal of s, quotes and escapes included.
std::string agent_json_string(std::string_view s);
// A command as the control socket takes it (without the netstring frame).
std::string agent_command_json(std::string_view command, std::string_view params, std::string_view token);

// One message of the agent: a reply to a command, or an event.
struct agent_msg {
    bool response = false;
    bool ok = false;
    std::string token;
    std::string data;  // a reply's text
    bool event = false;
    phone_event ev;
};
bool agent_parse_msg(std::string_view json, agent_msg *out);

// The agent's name and version from its "about" text (the frame and colour
// codes taken off): "baresip 1.0.0". Empty when it has none.
std::string agent_about_name(std::string_view about);

// A control command and its parameters.
struct agent_cmd {
    std::string command;
    std::string params;
};
// The commands of one operation of the screens. An operation on a call first
// makes it the agent's current call (callfind ID); the commands after the
// first are sent once the agent has confirmed it. muted: whether the call's
// microphone is muted now (the agent only toggles it). Empty: nothing to send
// (no digit to send, a mute already as asked, no such operation).
std::vector<agent_cmd> agent_op_commands(phone_op op, std::string_view id, std::string_view arg, bool muted);

// The account's address: sip:EXTENSION@ the registrar's host, or without a
// registrar the SIP listen address.
std::string agent_aor(const phone_settings &s, std::string_view extension);
// The agent's "config" and "accounts" files. The password goes into the
// accounts file only.
std::string agent_config_text(const phone_settings &s, std::string_view module_path);
std::string agent_accounts_text(const phone_settings &s, std::string_view extension);
// Writes both into dir (created 0700; files 0600, replaced whole).
bool agent_write_dir(const std::string &dir, const phone_settings &s, std::string_view extension,
                     std::string_view module_path, std::string *why);
// Where the agent's modules are, beside its program: PREFIX/bin/baresip
// gives PREFIX/lib/baresip/modules. program is found in PATH when it has no
// slash. Empty when it cannot be found.
std::string agent_find_program(const std::string &program);
std::string agent_module_path(const std::string &program_path);

// What the agent layer tells the screens.
struct agent_hooks {
    void (*event)(void *ctx, const phone_event &ev);
    void (*up)(void *ctx, std::string_view name);
    void (*gone)(void *ctx, std::string_view why);
    void *ctx;
};

enum agent_phase {
    AGENT_WAIT,        // not running: started at next_ms
    AGENT_CONNECTING,  // started, its control socket not connected yet
    AGENT_CHECKING,    // connected, the account and the name asked for
    AGENT_READY,
    AGENT_CLOSING,  // its socket ended: the child's exit awaited a moment, to say why
    AGENT_REAPING,  // gone: waiting for the child's exit before a restart
};

struct agent_call {
    std::string id;
    bool muted = false;
};

// A command sent that waits for the agent's confirmation of the call it
// selected (the token of the callfind).
struct agent_pending {
    std::string token;
    std::string id;
    std::vector<agent_cmd> then;
};

struct agent {
    const phone_settings *settings = nullptr;
    std::string extension;
    std::string dir;      // its configuration directory
    std::string program;  // the program's path
    std::string modules;  // its modules' directory
    agent_hooks hooks{};
    bool verbose = false;

    agent_phase phase = AGENT_WAIT;
    pid_t pid = -1;
    int fd = -1;
    bool fd_connected = false;  // the connect has completed
    int64_t next_ms = 0;        // the next start, connection attempt or deadline
    int64_t deadline_ms = 0;    // the end of connecting or checking
    int64_t backoff_ms = AGENT_BACKOFF_FIRST_MS;
    int64_t now_ms = 0;  // the time of the last tick or poll
    std::string in;
    std::string out;
    bool have_reginfo = false;
    bool registered = false;         // reginfo showed the account registered
    std::vector<phone_event> early;  // events before the agent was up
    std::string name;                // from "about"
    std::string gone_why;
    std::string closing_why;  // what the end of the socket says, if the exit does not come
    bool told_gone = false;   // the screens heard gone_why, and no up since
    uint32_t seq = 0;         // for the tokens
    std::vector<agent_call> calls;
    std::vector<agent_pending> pending;
};

// Prepares the agent (nothing starts before agent_tick) and the SIGCHLD
// watch. settings must outlive it. uiphone runs one agent: the exit watch
// and agent_stop_child serve the one started last.
void agent_init(agent *a, const phone_settings *settings, std::string extension, std::string dir,
                std::string program, const agent_hooks &hooks, int64_t now_ms);
// The descriptors to poll (at most 2): the child's exit, the control socket.
int agent_pollfds(const agent *a, pollfd *fds);
// After poll: what the descriptors of agent_pollfds show.
void agent_io(agent *a, const pollfd *fds, int n, int64_t now_ms);
// Starts, connects, times out and restarts what is due.
void agent_tick(agent *a, int64_t now_ms);
// When agent_tick has work next (INT64_MAX: none).
int64_t agent_next_ms(const agent *a);
// An operation of the screens (dropped with a log line when the agent is not
// ready or does not know the call).
void agent_op(agent *a, phone_op op, std::string_view id, std::string_view arg);
// Stops the child: SIGTERM, at most timeout_ms for its exit, then SIGKILL.
// Async-signal-safe, so that a signal handler may call it before _exit.
void agent_stop_child(int timeout_ms);

// Text from a peer or the service as a log line shows it: backslash, newline,
// control and non-ASCII bytes escaped, so that no stray byte breaks the log.
std::string phone_printable(std::string_view s);
