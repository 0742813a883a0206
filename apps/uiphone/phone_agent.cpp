// The SIP user agent as uiphone's child process, driven over its control
// socket. The stream is parsed defensively (bounded netstrings, a small JSON
// reader) since a crashing or confused agent must not take uiphone with it.
#include "phone_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Compared in exit_reason and reap with the child's exit status, so that this one case is reported
// as a taken port and not as a bare status number.
constexpr int EXIT_PORT_TAKEN = 98;  // the agent's status when its SIP port is taken
// The longest text agent_about_name accepts as a name; with a longer one on_reply falls back to
// the program's file name.
constexpr size_t NAME_MAX_CHARS = 40;

// ---- JSON -------------------------------------------------------------------

struct json_in {
    // The whole text, not owned: the string behind it must outlive the parse. The json_ functions
    // move i forward as they consume; after one returns false, i may stand anywhere and the parse
    // is to be given up.
    std::string_view s;
    size_t i = 0;
};

void skip_blanks(json_in *j) {
    while (j->i < j->s.size() &&
           (j->s[j->i] == ' ' || j->s[j->i] == '\t' || j->s[j->i] == '\n' || j->s[j->i] == '\r'))
        j->i++;
}

// Value of the four hex digits at s[at], or -1 when fewer than four characters are left or one is
// no hex digit. "00e9" gives 0xe9. It consumes nothing: the caller moves on by itself.
int hex4(std::string_view s, size_t at) {
    if (at + 4 > s.size())
        return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; k++) {
        char c = s[k];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Appends the code point as one to four bytes, the lead byte telling how many. U+20AC takes the
// three-byte branch: 0xe0|2, 0x80|2, 0x80|0x2c, so e2 82 ac. Surrogates must be replaced before,
// as json_string does, since this function would encode them as they are.
void put_utf8(uint32_t cp, std::string *out) {
    if (cp < 0x80) {
        *out += char(cp);
    } else if (cp < 0x800) {
        *out += char(0xc0 | (cp >> 6));
        *out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += char(0xe0 | (cp >> 12));
        *out += char(0x80 | ((cp >> 6) & 0x3f));
        *out += char(0x80 | (cp & 0x3f));
    } else {
        *out += char(0xf0 | (cp >> 18));
        *out += char(0x80 | ((cp >> 12) & 0x3f));
        *out += char(0x80 | ((cp >> 6) & 0x3f));
        *out += char(0x80 | (cp & 0x3f));
    }
}

// A string literal at j->i; its text into out. A lone surrogate becomes
// U+FFFD.
bool json_string(json_in *j, std::string *out) {
    std::string_view s = j->s;
    if (j->i >= s.size() || s[j->i] != '"')
        return false;
    j->i++;
    out->clear();
    while (j->i < s.size()) {
        // Read as unsigned, so that UTF-8 bytes from 0x80 up do not look negative and fall under
        // the control character test below. They are copied unchanged.
        unsigned char c = s[j->i++];
        if (c == '"')
            return true;
        // JSON wants control characters escaped inside a string; a raw one refuses the whole
        // message.
        if (c < 0x20)
            return false;
        if (c != '\\') {
            *out += char(c);
            continue;
        }
        if (j->i >= s.size())
            return false;
        char e = s[j->i++];
        switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
            int v = hex4(s, j->i);
            if (v < 0)
                return false;
            j->i += 4;
            uint32_t cp = uint32_t(v);
            if (cp >= 0xd800 && cp < 0xdc00) {
                int lo =
                    j->i + 6 <= s.size() && s[j->i] == '\\' && s[j->i + 1] == 'u' ? hex4(s, j->i + 2) : -1;
                if (lo >= 0xdc00 && lo < 0xe000) {
                    // Each half carries ten bits. D83D followed by DE00 gives 0x10000 + (0x3d <<
                    // 10) + 0x200 = 0x1f600.
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (uint32_t(lo) - 0xdc00);
                    j->i += 6;
                } else {
                    cp = 0xfffd;
                }
            } else if (cp >= 0xdc00 && cp < 0xe000) {
                cp = 0xfffd;
            }
            put_utf8(cp, out);
            break;
        }
        default: return false;
        }
    }
    // The text ended before the closing quote.
    return false;
}

// Checks the form and keeps the number as its source text: "-12.5e3" stays "-12.5e3". Nothing is
// converted, so no value can overflow or lose digits.
bool json_number(json_in *j, std::string *out) {
    std::string_view s = j->s;
    size_t start = j->i;
    // Skips a run of digits and tells whether there was at least one; that refuses "-", "1." and
    // "2e".
    auto digits = [&] {
        size_t from = j->i;
        while (j->i < s.size() && s[j->i] >= '0' && s[j->i] <= '9')
            j->i++;
        return j->i > from;
    };
    if (j->i < s.size() && s[j->i] == '-')
        j->i++;
    if (!digits())
        return false;
    if (j->i < s.size() && s[j->i] == '.') {
        j->i++;
        if (!digits())
            return false;
    }
    if (j->i < s.size() && (s[j->i] == 'e' || s[j->i] == 'E')) {
        j->i++;
        if (j->i < s.size() && (s[j->i] == '+' || s[j->i] == '-'))
            j->i++;
        if (!digits())
            return false;
    }
    *out = std::string(s.substr(start, j->i - start));
    return true;
}

bool json_word(json_in *j, std::string_view w) {
    if (j->s.substr(j->i, w.size()) != w)
        return false;
    j->i += w.size();
    return true;
}

// Any value at j->i (depth: the containers it is inside).
bool json_value(json_in *j, size_t depth, std::string *text, char *kind) {
    skip_blanks(j);
    if (j->i >= j->s.size())
        return false;
    char c = j->s[j->i];
    if (c == '"') {
        *kind = 's';
        return json_string(j, text);
    }
    if (c == 't' || c == 'f') {
        *kind = 'b';
        *text = c == 't' ? "true" : "false";
        return json_word(j, *text);
    }
    if (c == 'n') {
        *kind = 'z';
        *text = "null";
        return json_word(j, "null");
    }
    if (c == '{' || c == '[') {
        if (depth + 1 > AGENT_JSON_DEPTH)
            return false;
        *kind = 'o';
        // A container's contents are checked for form but not kept: for {"a":[1,2]} the caller
        // gets kind o and an empty text. The values inside land in scratch, each overwriting the
        // last.
        text->clear();
        char close = c == '{' ? '}' : ']';
        j->i++;
        skip_blanks(j);
        // The empty container is handled apart, because the loop below expects a value first. This
        // also makes a trailing comma an error: after a comma a value must follow.
        if (j->i < j->s.size() && j->s[j->i] == close) {
            j->i++;
            return true;
        }
        std::string scratch;
        char k;
        for (;;) {
            if (c == '{') {
                skip_blanks(j);
                if (!json_string(j, &scratch))
                    return false;
                skip_blanks(j);
                if (j->i >= j->s.size() || j->s[j->i] != ':')
                    return false;
                j->i++;
            }
            if (!json_value(j, depth + 1, &scratch, &k))
                return false;
            skip_blanks(j);
            if (j->i >= j->s.size())
                return false;
            char sep = j->s[j->i++];
            if (sep == close)
                return true;
            if (sep != ',')
                return false;
        }
    }
    *kind = 'n';
    return json_number(j, text);
}

// The first member with the key, so of duplicates the first one counts; null when there is none.
// The pointer is into the vector and lasts as long as that is not changed.
const agent_json_member *member(const std::vector<agent_json_member> &m, std::string_view key) {
    for (const agent_json_member &x : m)
        if (x.key == key)
            return &x;
    return nullptr;
}

// Empty for a missing member and also for one that is not a string, so a null or a number in a
// text field reads like an absent one.
std::string member_text(const std::vector<agent_json_member> &m, std::string_view key) {
    const agent_json_member *x = member(m, key);
    return x && x->kind == 's' ? x->value : "";
}

bool member_true(const std::vector<agent_json_member> &m, std::string_view key) {
    const agent_json_member *x = member(m, key);
    return x && x->kind == 'b' && x->value == "true";
}

// ---- files and ports --------------------------------------------------------

bool write_file(const std::string &path, const std::string &text, std::string *why) {
    std::string tmp = path + ".new";
    // A leftover of an interrupted run would make O_EXCL fail below. O_EXCL in turn makes sure
    // that the file is a new one with mode 0600, as the accounts file can hold a password.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 sets no errno, so EIO stands in for the message. A short write is no error:
        // the loop goes on from done.
        if (n <= 0) {
            *why = "cannot write " + tmp + ": " + strerror(n < 0 ? errno : EIO);
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += size_t(n);
    }
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *why = "cannot replace " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Whether a socket of the type can be bound at host:port now (the agent
// then finds it free too).
bool port_free(const std::string &host, uint16_t port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;  // nothing learnt: the agent tells
    int one = 1;
    // Without this, connections of the previous run still in TIME_WAIT would make the port look
    // taken right after a restart.
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));  // as a listener does
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    // Only "address in use" counts as taken. Another failure, such as an address this machine does
    // not have, is left for the agent to report.
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 || errno != EADDRINUSE;
    close(fd);
    return ok;
}

// The module of an audio device ("ausine,440": ausine.so).
std::string audio_module(std::string_view dev) { return std::string(dev.substr(0, dev.find(','))) + ".so"; }

// The names stand in the order of enum phone_op, which indexes them: an operation added there
// needs its name at the same place here. Used for log lines only.
const char *op_name(phone_op op) {
    static constexpr const char *names[] = {"dial", "accept", "hangup", "hold", "resume", "dtmf", "mute"};
    return size_t(op) < sizeof(names) / sizeof(names[0]) ? names[op] : "?";
}

// ---- the child --------------------------------------------------------------

int chld_pipe[2] = {-1, -1};
// The child's pid once more outside the agent struct, so that agent_stop_child can work without
// one. 0 means no child; start sets it, reap and agent_stop_child clear it.
volatile sig_atomic_t child_pid = 0;

// Runs as the SIGCHLD handler and only wakes the poll loop; the waiting is done by reap. errno is
// restored because the signal can land between a failed call and the test of its errno. The pipe
// does not block: when it is full the byte is lost, but those in it already wake the loop.
void on_chld(int) {
    int saved = errno;
    char b = 0;
    ssize_t n = write(chld_pipe[1], &b, 1);
    (void)n;
    errno = saved;
}

// Text without its colour codes (ESC [ ... letter).
std::string strip_ansi(std::string_view s) {
    std::string plain;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            // Stops on the final byte of the sequence, which the outer loop's i++ then steps over.
            // ESC[32mOK ESC[0m thus leaves "OK " with its blank; a sequence cut off at the end
            // drops the rest.
            while (i < s.size() && !(s[i] >= '@' && s[i] <= '~'))
                i++;
            continue;
        }
        plain += s[i];
    }
    return plain;
}

void send_cmd(agent *a, std::string_view command, std::string_view params, const std::string &token);
void flush_out(agent *a, int64_t now);

// Waits the current backoff and doubles it for the next time, up to the maximum: after a wait of
// 1000 ms comes one of 2000. Only an agent that got ready sets it back to the first value
// (on_reply).
void schedule_restart(agent *a, int64_t now) {
    a->phase = AGENT_WAIT;
    a->next_ms = now + a->backoff_ms;
    fprintf(stderr, "uiphone: agent restart in %lld ms\n", static_cast<long long>(a->backoff_ms));
    a->backoff_ms = std::min(a->backoff_ms * 2, AGENT_BACKOFF_MAX_MS);
}

// The phone service is gone: every call ends on the screens with why, the
// child is ended, and the restart follows its exit.
void lose(agent *a, const std::string &why, int64_t now) {
    // Makes a second call harmless: a loss can be noticed in several places in one round, and only
    // the first may report it and schedule the restart.
    if (a->phase == AGENT_WAIT || a->phase == AGENT_REAPING)
        return;
    fprintf(stderr, "uiphone: agent gone: %s\n", why.c_str());
    // What belongs to this one connection goes: unsent commands, half a message, calls, unanswered
    // callfinds. Kept for the next agent, any of it would be taken for the new agent's state.
    if (a->fd >= 0)
        close(a->fd);
    a->fd = -1;
    a->fd_connected = false;
    a->in.clear();
    a->out.clear();
    a->calls.clear();
    a->pending.clear();
    a->have_reginfo = false;
    a->name.clear();
    a->registered = false;
    a->early.clear();
    // A start that fails again as before changes nothing on the screens.
    bool again = a->told_gone && why == a->gone_why;
    // Set before the hook is called, so the next failure is compared with this one. on_reply
    // clears told_gone once an agent is ready; from then on the same reason is reported again.
    a->gone_why = why;
    a->told_gone = true;
    if (a->hooks.gone && !again)
        a->hooks.gone(a->hooks.ctx, why);
    // The restart waits for the exit, since a child still alive would hold the SIP and control
    // ports. reap collects it and then calls schedule_restart. Without a child there is no exit to
    // wait for.
    if (a->pid > 0) {
        kill(a->pid, SIGKILL);
        a->phase = AGENT_REAPING;
    } else {
        schedule_restart(a, now);
    }
}

// Turns a waitpid status into the text shown and logged. The taken port is tested first, as it is
// also a normal exit and would otherwise read as "status 98".
std::string exit_reason(const agent *a, int st) {
    if (WIFEXITED(st) && WEXITSTATUS(st) == EXIT_PORT_TAKEN)
        return "SIP port " + a->settings->sip_listen + " is taken";
    if (WIFEXITED(st))
        return "the agent exited (status " + std::to_string(WEXITSTATUS(st)) + ")";
    return "the agent was killed (signal " + std::to_string(WTERMSIG(st)) + ")";
}

// Collects the child once it has exited.
void reap(agent *a, int64_t now) {
    if (a->pid <= 0)
        return;
    int st = 0;
    // WNOHANG, so this can be called on suspicion from agent_io, read_in and agent_tick. It does
    // nothing while the child still runs.
    pid_t r = waitpid(a->pid, &st, WNOHANG);
    if (r != a->pid)
        return;
    // Forgotten before lose is called: with the pid still set, lose would signal a process that is
    // gone and wait for a second exit.
    a->pid = -1;
    child_pid = 0;
    // lose has ended this child and reported why already; only the restart was still to be
    // scheduled.
    if (a->phase == AGENT_REAPING) {
        schedule_restart(a, now);
        return;
    }
    std::string why = exit_reason(a, st);
    if (WIFEXITED(st) && WEXITSTATUS(st) == EXIT_PORT_TAKEN)
        fprintf(stderr, "uiphone: %s\n", why.c_str());
    lose(a, why, now);
}

// The start cannot be made (a port taken, a directory not written): said
// like a loss, and tried again later.
void fail_start(agent *a, const std::string &why, int64_t now) {
    fprintf(stderr, "uiphone: %s\n", why.c_str());
    a->phase = AGENT_CONNECTING;  // so that lose reports it
    lose(a, why, now);
}

// Checks the ports, writes the configuration, forks, and leaves the agent in AGENT_CONNECTING. The
// ports are tried first because a clash found here gets a clear reason. Each failure goes through
// fail_start, which schedules another try.
void start(agent *a, int64_t now) {
    const phone_settings &s = *a->settings;
    std::string_view host_part;
    uint16_t port = 0;
    phone_host_port(s.sip_listen, &host_part, &port);
    std::string host(host_part);
    if (!port_free(host, port, SOCK_DGRAM) || !port_free(host, port, SOCK_STREAM))
        return fail_start(a, "SIP port " + s.sip_listen + " is taken", now);
    if (!port_free(host, uint16_t(port + 1), SOCK_STREAM))
        return fail_start(a, "SIP port " + host + ":" + std::to_string(port + 1) + " is taken", now);
    if (!port_free("127.0.0.1", s.ctrl_port, SOCK_STREAM))
        return fail_start(a, "control port 127.0.0.1:" + std::to_string(s.ctrl_port) + " is taken", now);
    std::string why;
    if (!agent_write_dir(a->dir, s, a->extension, a->modules, &why))
        return fail_start(a, why, now);

    // The agent's output goes to a log of its own beside its configuration
    // (the previous run's kept as agent.log.old), not into uiphone's.
    std::string log = a->dir + "/agent.log";
    // The result is ignored: on the first run there is no log to rename.
    rename(log.c_str(), (log + ".old").c_str());
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // execv takes pointers to writable characters, so the strings are copied. That and argv are
    // made before the fork, since the child should not allocate memory.
    std::string prog = a->program;
    std::string dir = a->dir;
    char arg4[] = "-4";
    char argf[] = "-f";
    char *argv[] = {prog.data(), arg4, argf, dir.data(), nullptr};
    // Taken before the fork for the child's test below. If uiphone died between fork and prctl,
    // the death signal would not come, and the changed parent pid is the only sign of it.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The agent ends with
        // uiphone, however uiphone ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        // An ignored signal stays ignored across exec, and so does the signal mask cleared below.
        // The agent is to start with the defaults, whatever uiphone has set for itself.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // dup2 clears the close-on-exec flag on the copy, so 0, 1 and 2 stay open in the agent
        // while the descriptors opened with O_CLOEXEC close at exec.
        if (null_fd >= 0)
            dup2(null_fd, 0);
        if (log_fd >= 0) {
            dup2(log_fd, 1);
            dup2(log_fd, 2);
        }
        execv(argv[0], argv);
        // Reached only when execv failed. _exit leaves the parent's buffered output and exit
        // handlers alone; the parent sees this as "the agent exited (status 127)".
        _exit(127);
    }
    if (log_fd >= 0)
        close(log_fd);
    if (null_fd >= 0)
        close(null_fd);
    if (pid < 0)
        return fail_start(a, std::string("cannot start the agent: ") + strerror(errno), now);
    a->pid = pid;
    child_pid = pid;
    fprintf(stderr, "uiphone: agent started (pid %d)\n", int(pid));
    // The agent needs a moment to open its control port. agent_tick tries to connect from next_ms
    // on, again and again, until deadline_ms ends the attempt.
    a->phase = AGENT_CONNECTING;
    a->deadline_ms = now + AGENT_CONNECT_MS;
    a->next_ms = now + AGENT_RETRY_MS;
}

// Asks the two questions that must be answered before the agent counts as ready. reginfo goes
// first, because on_reply makes the agent ready at the answer to about, and only if the account
// was found by then.
void connected(agent *a, int64_t now) {
    int one = 1;
    setsockopt(a->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    a->fd_connected = true;
    a->phase = AGENT_CHECKING;
    a->deadline_ms = now + AGENT_CHECK_MS;
    send_cmd(a, "reginfo", "", "reginfo");
    send_cmd(a, "about", "", "about");
    flush_out(a, now);
}

// One attempt, without blocking. It ends connected, under way (fd set, fd_connected false,
// agent_io finishes it), or failed with next_ms set for another try.
void try_connect(agent *a, int64_t now) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        a->next_ms = now + AGENT_RETRY_MS;
        return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a->settings->ctrl_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
    if (r == 0 || errno == EINPROGRESS) {
        a->fd = fd;
        a->fd_connected = false;
        if (r == 0)
            connected(a, now);
        return;
    }
    close(fd);
    a->next_ms = now + AGENT_RETRY_MS;
}

// Only queues the command in a->out; flush_out sends it. Callers can so queue several and flush
// once. The token comes back with the reply and tells on_reply what it answers.
void send_cmd(agent *a, std::string_view command, std::string_view params, const std::string &token) {
    if (a->verbose)
        fprintf(stderr, "uiphone: agent command %.*s %s\n", int(command.size()), command.data(),
                phone_printable(params).c_str());
    a->out += agent_netstring(agent_command_json(command, params, token));
}

void flush_out(agent *a, int64_t now) {
    // An agent that stops reading would let the queue grow without end, so beyond the limit it is
    // given up.
    if (a->out.size() > AGENT_OUT_MAX)
        return lose(a, "the agent takes no commands", now);
    // Before the connection stands nothing is sent and the queue is kept. When the socket is full
    // the rest stays in a->out, and agent_pollfds asks for POLLOUT until it is gone.
    while (a->fd >= 0 && a->fd_connected && !a->out.empty()) {
        ssize_t n = send(a->fd, a->out.data(), a->out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            return lose(a, std::string("the control connection failed: ") + strerror(n < 0 ? errno : EIO),
                        now);
        a->out.erase(0, size_t(n));
    }
}

agent_call *find_call(agent *a, std::string_view id) {
    for (agent_call &c : a->calls)
        if (c.id == id)
            return &c;
    return nullptr;
}

// The line of reginfo's text that lists the account (the address not
// followed by more of a longer one), colour codes taken off; empty when there
// is none.
std::string account_line(std::string_view data, const std::string &aor) {
    std::string plain = strip_ansi(data);
    // A hit inside a longer address does not count: looking for sip:10@pbx, the text sip:10@pbx2
    // is passed over and the search goes on one character later. The result begins at the address,
    // not at the start of its line.
    for (size_t at = plain.find(aor); at != std::string::npos; at = plain.find(aor, at + 1)) {
        size_t end = at + aor.size();
        if (end == plain.size() || plain[end] == ' ' || plain[end] == '\n') {
            size_t nl = plain.find('\n', end);
            return plain.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        }
    }
    return "";
}

void on_event(agent *a, const phone_event &ev) {
    // Keeps a->calls in step with the agent, because agent_op refuses ids not in it. Events that
    // are not about a call, such as REGISTER_OK, only go to the hook.
    if (!ev.id.empty() && ev.type.rfind("CALL_", 0) == 0) {
        if (a->verbose)
            fprintf(stderr, "uiphone: call %s: %s %s\n", phone_printable(ev.id).c_str(),
                    phone_printable(ev.type).c_str(), phone_printable(ev.param).c_str());
        // Taken out before the hook runs, so an operation the screens ask for while handling the
        // end is already dropped by agent_op. Any other call event with a new id adds the call,
        // not muted.
        if (ev.type == "CALL_CLOSED")
            a->calls.erase(std::remove_if(a->calls.begin(), a->calls.end(),
                                          [&](const agent_call &c) { return c.id == ev.id; }),
                           a->calls.end());
        else if (!find_call(a, ev.id))
            a->calls.push_back({ev.id, false});
        if (ev.type == "CALL_DTMF_START")
            fprintf(stderr, "uiphone: call %s: DTMF %s received\n", phone_printable(ev.id).c_str(),
                    phone_printable(ev.param).c_str());
    }
    if (a->hooks.event)
        a->hooks.event(a->hooks.ctx, ev);
}

// Sorts replies by token: "reginfo" and "about" belong to the check after connecting, "f" and a
// number to a callfind with commands waiting behind it, "x" and a number to a command where only a
// refusal matters.
void on_reply(agent *a, const agent_msg &m, int64_t now) {
    if (m.token == "reginfo") {
        std::string aor = agent_aor(*a->settings, a->extension);
        std::string line = account_line(m.data, aor);
        // Without its account the agent could neither place nor take a call for this extension, so
        // it counts as lost and is started anew.
        if (line.empty())
            return lose(a, "the agent has no account " + aor, now);
        a->have_reginfo = true;
        // Registered before the connection: no event will tell.
        a->registered = line.find(" OK ") != std::string::npos;
        return;
    }
    if (m.token == "about") {
        a->name = agent_about_name(m.data);
        // No usable name in the reply: the program's file name is shown. For a program without a
        // slash rfind gives npos, and npos + 1 is 0, so the whole string is taken.
        if (a->name.empty())
            a->name = a->program.substr(a->program.rfind('/') + 1);
        if (a->phase == AGENT_CHECKING && a->have_reginfo) {
            a->phase = AGENT_READY;
            a->backoff_ms = AGENT_BACKOFF_FIRST_MS;
            fprintf(stderr, "uiphone: agent ready: %s\n", phone_printable(a->name).c_str());
            // From here a loss is news again, even for the same reason as the last one.
            a->told_gone = false;
            if (a->hooks.up)
                a->hooks.up(a->hooks.ctx, a->name);
            if (a->registered && !a->settings->registrar.empty())
                on_event(a, phone_event{"REGISTER_OK", "", "", "", "", ""});
            // Moved out first, since a hook may send a command, and a failed send ends in lose,
            // which clears a->early. The loop then goes on over its own list, and the phase test
            // stops it from delivering events of a lost agent.
            std::vector<phone_event> early = std::move(a->early);
            a->early.clear();
            for (const phone_event &ev : early)
                if (a->phase == AGENT_READY)
                    on_event(a, ev);
        }
        return;
    }
    for (size_t i = 0; i < a->pending.size(); i++) {
        if (a->pending[i].token != m.token)
            continue;
        // Taken out of the list before anything is sent: flush_out may call lose, which clears
        // a->pending.
        agent_pending p = std::move(a->pending[i]);
        a->pending.erase(a->pending.begin() + std::ptrdiff_t(i));
        // "setting current call: ID" when the agent has the call, else the
        // commands after it would act on whichever call is current.
        if (m.data.rfind("setting current call", 0) != 0) {
            fprintf(stderr, "uiphone: call %s: not known to the agent, %s dropped\n",
                    phone_printable(p.id).c_str(), p.then.empty() ? "?" : p.then[0].command.c_str());
            return;
        }
        // The call is the agent's current one now, so the commands held back can follow. mute
        // carries no on or off and switches over, therefore the state kept here is turned round
        // with each one sent.
        for (const agent_cmd &c : p.then) {
            if (c.command == "mute")
                if (agent_call *call = find_call(a, p.id))
                    call->muted = !call->muted;
            send_cmd(a, c.command, c.params, "x" + std::to_string(++a->seq));
        }
        return flush_out(a, now);
    }
    if (!m.ok)
        fprintf(stderr, "uiphone: agent refused a command: %s\n", phone_printable(m.data).c_str());
}

// Reads until the socket is empty and handles each whole message as it completes; half a message
// stays in a->in for the next round.
void read_in(agent *a, int64_t now) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(a->fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            std::string why = n == 0 ? "the control connection closed"
                                     : std::string("the control connection failed: ") + strerror(errno);
            // A child that exits tells why better: its socket ends a moment
            // before the kernel reports the exit.
            reap(a, now);
            // reap found the exit and has reported it with its status, which says more than the
            // end of the connection.
            if (a->phase == AGENT_WAIT || a->phase == AGENT_REAPING)
                return;
            if (a->pid <= 0)
                return lose(a, why, now);
            // The child still runs, so it gets AGENT_EXIT_MS to exit. If it does, reap reports its
            // status; if not, agent_tick calls lose with the reason kept here.
            close(a->fd);
            a->fd = -1;
            a->fd_connected = false;
            a->closing_why = why;
            a->phase = AGENT_CLOSING;
            a->deadline_ms = now + AGENT_EXIT_MS;
            return;
        }
        // The agent writes with Nagle on: without a quick ACK of each read,
        // its next message waits for the delayed ACK (some 40 ms).
        int one = 1;
        // Linux does not keep this option set for good, so it is set again after each read.
        setsockopt(a->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
        a->in.append(buf, size_t(n));
        std::string msg;
        int got;
        while ((got = agent_netstring_next(&a->in, &msg)) > 0) {
            agent_msg m;
            if (!agent_parse_msg(msg, &m)) {
                fprintf(stderr, "uiphone: agent message skipped: %s\n",
                        phone_printable(msg.substr(0, 200)).c_str());
                // The framing was intact, so the next message starts at a known place and only
                // this one is skipped.
                continue;
            }
            if (m.response)
                on_reply(a, m, now);
            else if (m.event && a->phase == AGENT_READY)
                on_event(a, m.ev);
            else if (m.event && a->early.size() < AGENT_EARLY_MAX)
                a->early.push_back(m.ev);  // handed on once the agent is up
            // Handling a message can end in lose, which closes the socket and empties a->in; going
            // on would read from a closed descriptor.
            if (a->fd < 0)
                return;  // lost on the way
        }
        // With the framing broken there is no telling where the next message begins, so the
        // connection is of no further use.
        if (got < 0)
            return lose(a, "the agent sent what cannot be read", now);
    }
}

}  // namespace

// ---- framing and JSON ---------------------------------------------------------

std::string agent_netstring(std::string_view payload) {
    // The length counts bytes, not characters, and not the colon and comma: "hello" becomes
    // 5:hello, with the comma as its last byte.
    return std::to_string(payload.size()) + ":" + std::string(payload) + ",";
}

// Takes the first netstring off buf: 1 with its payload in msg, 0 when more bytes are needed, -1
// when buf cannot start with a valid one. For 5:hello, the colon is at 1 and the comma at 1 + 1 +
// 5 = 7, so eight bytes are needed and then erased.
int agent_netstring_next(std::string *buf, std::string *msg) {
    size_t digits = 0;
    size_t len = 0;
    while (digits < buf->size() && (*buf)[digits] >= '0' && (*buf)[digits] <= '9') {
        len = len * 10 + size_t((*buf)[digits] - '0');
        // Tested at every digit, so len cannot overflow and an oversized message is refused from
        // its length alone, before its bytes are gathered.
        if (++digits > 6 || len > AGENT_MSG_MAX)
            return -1;
    }
    if (digits == buf->size())
        return 0;
    if (digits == 0 || (*buf)[digits] != ':')
        return -1;
    size_t end = digits + 1 + len;
    // The comma at end must have arrived too, hence <= and not <.
    if (buf->size() <= end)
        return 0;
    if ((*buf)[end] != ',')
        return -1;
    msg->assign(*buf, digits + 1, len);
    buf->erase(0, end + 1);
    return 1;
}

// Reads one object into its members in their order, duplicates included. {"a":1,"b":[2]} gives a
// with kind n and "1", b with kind o and an empty text. On false, out may hold the members read so
// far.
bool agent_json_object(std::string_view text, std::vector<agent_json_member> *out) {
    out->clear();
    json_in j{text, 0};
    skip_blanks(&j);
    if (j.i >= text.size() || text[j.i] != '{')
        return false;
    j.i++;
    skip_blanks(&j);
    if (j.i < text.size() && text[j.i] == '}') {
        j.i++;
    } else {
        for (;;) {
            agent_json_member m;
            skip_blanks(&j);
            if (!json_string(&j, &m.key))
                return false;
            skip_blanks(&j);
            if (j.i >= text.size() || text[j.i] != ':')
                return false;
            j.i++;
            // Depth 1, because the value is already inside this object.
            if (!json_value(&j, 1, &m.value, &m.kind))
                return false;
            out->push_back(std::move(m));
            skip_blanks(&j);
            if (j.i >= text.size())
                return false;
            char sep = text[j.i++];
            if (sep == '}')
                break;
            if (sep != ',')
                return false;
        }
    }
    skip_blanks(&j);
    // Only blanks may follow the closing brace; anything else makes the message invalid.
    return j.i == text.size();
}

// Quotes the text for JSON. A quote, a backslash and control characters are escaped, so no
// parameter can end its string early and add members to the command. Bytes from 0x80 up pass
// unchanged, which keeps UTF-8 as it is.
std::string agent_json_string(std::string_view s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\u%04x", c);
            r += b;
        } else {
            r += char(c);
        }
    }
    return r + "\"";
}

std::string agent_command_json(std::string_view command, std::string_view params, std::string_view token) {
    return "{\"command\":" + agent_json_string(command) + ",\"params\":" + agent_json_string(params) +
           ",\"token\":" + agent_json_string(token) + "}";
}

// Fills *out only on success. Missing fields are left empty, except an event's type, without which
// the event would mean nothing.
bool agent_parse_msg(std::string_view json, agent_msg *out) {
    std::vector<agent_json_member> m;
    if (!agent_json_object(json, &m))
        return false;
    agent_msg r;
    r.response = member_true(m, "response");
    r.event = member_true(m, "event");
    // A message is either a reply or an event; one that claims both or neither is refused.
    if (r.response == r.event)
        return false;
    if (r.response) {
        r.ok = member_true(m, "ok");
        r.token = member_text(m, "token");
        r.data = member_text(m, "data");
    } else {
        r.ev.type = member_text(m, "type");
        if (r.ev.type.empty())
            return false;
        r.ev.id = member_text(m, "id");
        r.ev.direction = member_text(m, "direction");
        r.ev.peer_uri = member_text(m, "peeruri");
        r.ev.peer_name = member_text(m, "peerdisplayname");
        r.ev.param = member_text(m, "param");
    }
    *out = std::move(r);
    return true;
}

// Finds the first line with text in the banner the agent draws: a border of dots and dashes
// consists of frame characters alone and is skipped, and "| baresip 1.0.0 |" gives "baresip
// 1.0.0". That line decides: if it is too long or not plain ASCII, the result is empty.
std::string agent_about_name(std::string_view about) {
    std::string plain = strip_ansi(about);
    std::string_view rest = plain;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        constexpr std::string_view frame = " \t\r|.-'";
        size_t b = line.find_first_not_of(frame);
        if (b == std::string_view::npos)
            continue;
        line = line.substr(b, line.find_last_not_of(frame) - b + 1);
        if (line.size() > NAME_MAX_CHARS)
            return "";
        for (unsigned char c : line)
            if (c < 0x20 || c >= 0x7f)
                return "";
        return std::string(line);
    }
    return "";
}

// The agent's commands act on its current call, so all but dial come as a pair: callfind to select
// the call by id, then the command. agent_op sends the first and holds the second until the reply
// confirms the call. An empty list means there is nothing to send.
std::vector<agent_cmd> agent_op_commands(phone_op op, std::string_view id, std::string_view arg, bool muted) {
    if (op == PHONE_OP_DIAL)
        return arg.empty() ? std::vector<agent_cmd>{} : std::vector<agent_cmd>{{"dial", std::string(arg)}};
    if (id.empty())
        return {};
    agent_cmd then;
    switch (op) {
    case PHONE_OP_ACCEPT: then = {"accept", ""}; break;
    case PHONE_OP_HANGUP: then = {"hangup", ""}; break;
    case PHONE_OP_HOLD: then = {"hold", ""}; break;
    case PHONE_OP_RESUME: then = {"resume", ""}; break;
    case PHONE_OP_DTMF: {
        // Keeps only the characters a DTMF key can have: "12-a#" becomes "12#", as lower-case
        // letters are dropped too.
        std::string digits;
        for (char c : arg)
            if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D'))
                digits += c;
        if (digits.empty())
            return {};
        then = {"sndcode", digits};
        break;
    }
    case PHONE_OP_MUTE:
        // The agent's mute only switches over, so it is sent just when the state differs. "on"
        // while not muted sends it; "off" while not muted gives true == true's counterpart, false
        // == false, and sends nothing.
        if ((arg == "on") == muted)
            return {};
        then = {"mute", ""};
        break;
    default: return {};
    }
    return {{"callfind", std::string(id)}, then};
}

// ---- configuration ------------------------------------------------------------

std::string agent_aor(const phone_settings &s, std::string_view extension) {
    std::string_view host = phone_registrar_host(s.registrar);
    return "sip:" + std::string(extension) + "@" + std::string(host.empty() ? s.sip_listen : host);
}

std::string agent_config_text(const phone_settings &s, std::string_view module_path) {
    std::string_view host;
    uint16_t port;
    if (!phone_host_port(s.sip_listen, &host, &port))
        host = "127.0.0.1";
    std::string t;
    // One setting a line, the key and its value parted by tabs. Values are written as they come,
    // without escaping.
    auto line = [&](const char *key, const std::string &value) {
        t += std::string(key) + "\t\t" + value + "\n";
    };
    line("poll_method", "epoll");
    line("sip_listen", s.sip_listen);
    line("call_local_timeout", "120");
    line("call_max_calls", "4");
    line("audio_player", s.audio_player);
    line("audio_source", s.audio_source);
    line("audio_alert", s.audio_player);
    line("audio_level", "no");
    if (s.audio_source.rfind("ausine,", 0) == 0) {
        // The tone source takes 48 kHz stereo only.
        line("ausrc_srate", "48000");
        line("ausrc_channels", "2");
    }
    line("rtp_ports", std::to_string(s.rtp_min) + "-" + std::to_string(s.rtp_max));
    line("rtp_timeout", std::to_string(s.rtp_timeout_s));
    line("net_interface", std::string(host));
    line("module_path", std::string(module_path));
    std::vector<std::string> modules = {"g711.so", audio_module(s.audio_source),
                                        audio_module(s.audio_player)};
    // Names each module once, at its first place in the list. With "alsa,default" as both source
    // and player the list holds alsa.so twice, and the second is left out.
    for (size_t i = 0; i < modules.size(); i++)
        if (std::find(modules.begin(), modules.begin() + std::ptrdiff_t(i), modules[i]) ==
            modules.begin() + std::ptrdiff_t(i))
            line("module", modules[i]);
    line("module_tmp", "account.so");
    line("module_app", "menu.so");
    line("module_app", "ctrl_tcp.so");
    // The port try_connect uses, on the loopback address only, so other machines cannot reach the
    // control socket.
    line("ctrl_tcp_listen", "127.0.0.1:" + std::to_string(s.ctrl_port));
    line("ringback_disabled", "yes");
    return t;
}

std::string agent_accounts_text(const phone_settings &s, std::string_view extension) {
    std::string t = "<" + agent_aor(s, extension) + ">";
    // Without a registrar the account is not registered, and on_reply then reports no REGISTER_OK
    // for it either.
    if (s.registrar.empty()) {
        t += ";regint=0";
    } else {
        // The extension serves as the user name when the settings give none.
        t += ";auth_user=" + (s.auth_user.empty() ? std::string(extension) : s.auth_user);
        if (!s.password.empty())
            t += ";auth_pass=" + s.password;
        t += ";outbound=\"" + s.registrar + "\";regint=600";
    }
    return t + ";answermode=manual;audio_codecs=pcmu\n";
}

bool agent_write_dir(const std::string &dir, const phone_settings &s, std::string_view extension,
                     std::string_view module_path, std::string *why) {
    // Creates each directory on the way: for "/a/b" it makes "/a" at i = 2 and "/a/b" at i = 4.
    // Starting at 1 skips the leading slash, which would give an empty name. One that exists
    // already is fine.
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            if (mkdir(dir.substr(0, i).c_str(), 0700) < 0 && errno != EEXIST) {
                *why = "cannot create " + dir.substr(0, i) + ": " + strerror(errno);
                return false;
            }
    // It holds a password: nobody else may look in.
    if (chmod(dir.c_str(), 0700) != 0) {
        *why = "cannot protect " + dir + ": " + strerror(errno);
        return false;
    }
    // The && stops at the first file that fails, so *why tells of that one.
    return write_file(dir + "/config", agent_config_text(s, module_path), why) &&
           write_file(dir + "/accounts", agent_accounts_text(s, extension), why);
}

// Looks the program up as a shell does: a name with a slash is taken as a path, any other is
// searched in PATH. Empty when no executable is found.
std::string agent_find_program(const std::string &program) {
    if (program.empty())
        return "";
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : "";
    const char *path = getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
        // An empty entry in PATH means the current directory.
        std::string full = (dir.empty() ? "." : dir) + "/" + program;
        struct stat st;
        // Directories can carry the execute bit too, so access alone would accept one of that
        // name.
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

// Looks for the modules beside the program: /opt/x/bin/baresip leads to
// /opt/x/lib/baresip/modules. Symbolic links are resolved first, so that a link in another
// directory leads to the real installation. If that directory does not exist, the usual system
// path is returned.
std::string agent_module_path(const std::string &program_path) {
    char real[PATH_MAX];
    std::string p = realpath(program_path.c_str(), real) ? real : program_path;
    size_t slash = p.rfind('/');
    std::string bin = slash == std::string::npos ? "." : p.substr(0, slash);
    slash = bin.rfind('/');
    std::string prefix = slash == std::string::npos ? "." : bin.substr(0, slash);
    std::string mods = prefix + "/lib/baresip/modules";
    struct stat st;
    if (stat(mods.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return mods;
    return "/usr/lib/baresip/modules";
}

// ---- the process --------------------------------------------------------------

void agent_init(agent *a, const phone_settings *settings, std::string extension, std::string dir,
                std::string program, const agent_hooks &hooks, int64_t now_ms) {
    // Only the pointer is kept, so the settings must outlive the agent.
    a->settings = settings;
    a->extension = std::move(extension);
    a->dir = std::move(dir);
    a->program = std::move(program);
    a->modules = agent_module_path(a->program);
    a->hooks = hooks;
    a->phase = AGENT_WAIT;
    // Due at once: the first agent_tick starts the child, nothing is started here.
    a->next_ms = now_ms;
    // The pipe and the signal handler belong to the process, so further calls leave them as they
    // are. The pipe comes first, as the handler writes to it.
    if (chld_pipe[0] < 0) {
        if (pipe2(chld_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            perror("uiphone: pipe");
            exit(1);
        }
        struct sigaction sa {};
        sa.sa_handler = on_chld;
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGCHLD, &sa, nullptr);
    }
}

// Fills in what to poll and returns how many; fds needs room for two. The pipe stands first, so
// agent_io sees an exit before it looks at the socket.
int agent_pollfds(const agent *a, pollfd *fds) {
    int n = 0;
    fds[n++] = {chld_pipe[0], POLLIN, 0};
    // POLLOUT is asked for only while connecting, where it signals the outcome, or with commands
    // queued. Asked for all the time, it would make poll return at once on an idle connection.
    if (a->fd >= 0)
        fds[n++] = {a->fd, short(POLLIN | (!a->fd_connected || !a->out.empty() ? POLLOUT : 0)), 0};
    return n;
}

void agent_io(agent *a, const pollfd *fds, int n, int64_t now_ms) {
    a->now_ms = now_ms;
    for (int i = 0; i < n; i++) {
        if (!fds[i].revents)
            continue;
        if (fds[i].fd == chld_pipe[0]) {
            char buf[64];
            // Emptied completely: several signals may have left several bytes, and one call of
            // reap covers the single child.
            while (read(chld_pipe[0], buf, sizeof(buf)) > 0) {
            }
            // The socket's EOF first, when both are there: it names no
            // status, the exit does.
            reap(a, now_ms);
            continue;
        }
        // reap may have closed the socket earlier in this loop; its entry is then out of date.
        if (fds[i].fd != a->fd)
            continue;
        if (!a->fd_connected) {
            int err = 0;
            socklen_t len = sizeof(err);
            // A connect that did not block reports its outcome here. A refusal is usual while the
            // agent is still starting and only sets the time of the next try.
            getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) {
                close(a->fd);
                a->fd = -1;
                a->next_ms = now_ms + AGENT_RETRY_MS;
                continue;
            }
            connected(a, now_ms);
            continue;
        }
        // A hang-up or an error goes to read_in as well, as the read there yields the reason.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            read_in(a, now_ms);
        // read_in may have closed the socket, so fd is tested again.
        if (a->fd >= 0 && (fds[i].revents & POLLOUT))
            flush_out(a, now_ms);
    }
}

// Does what is due by the clock: the start after a wait, connection attempts, and the three
// deadlines. Calling it early does no harm, since each step compares its time first.
void agent_tick(agent *a, int64_t now_ms) {
    a->now_ms = now_ms;
    if (a->phase == AGENT_WAIT && now_ms >= a->next_ms)
        start(a, now_ms);
    if (a->phase == AGENT_CONNECTING && a->pid > 0) {
        reap(a, now_ms);  // an agent that could not start says why by its status
        if (a->phase != AGENT_CONNECTING)
            return;
        if (now_ms >= a->deadline_ms)
            return lose(a,
                        "the agent's control port 127.0.0.1:" + std::to_string(a->settings->ctrl_port) +
                            " does not answer",
                        now_ms);
        // A descriptor that is set means an attempt is under way; agent_io finishes it or sets fd
        // back to -1.
        if (a->fd < 0 && now_ms >= a->next_ms)
            try_connect(a, now_ms);
    }
    if (a->phase == AGENT_CHECKING && now_ms >= a->deadline_ms)
        lose(a, "the agent does not answer", now_ms);
    if (a->phase == AGENT_CLOSING && now_ms >= a->deadline_ms)
        lose(a, a->closing_why, now_ms);
}

// When agent_tick is needed next, for the poll timeout. In AGENT_READY and AGENT_REAPING nothing
// runs by the clock: the socket or the child's exit wakes the loop.
int64_t agent_next_ms(const agent *a) {
    switch (a->phase) {
    case AGENT_WAIT: return a->next_ms;
    case AGENT_CONNECTING: return a->fd < 0 ? std::min(a->next_ms, a->deadline_ms) : a->deadline_ms;
    case AGENT_CHECKING:
    case AGENT_CLOSING: return a->deadline_ms;
    default: return INT64_MAX;
    }
}

// Entry for what the screens ask. It is dropped with a log line when the agent is not ready or the
// call is unknown, rather than kept for later, when it could hit a different situation.
void agent_op(agent *a, phone_op op, std::string_view id, std::string_view arg) {
    if (a->phase != AGENT_READY) {
        fprintf(stderr, "uiphone: no agent: %s dropped\n", op_name(op));
        return;
    }
    agent_call *call = nullptr;
    if (op != PHONE_OP_DIAL) {
        call = find_call(a, id);
        if (!call) {
            fprintf(stderr, "uiphone: call %s: not known, %s dropped\n", phone_printable(id).c_str(),
                    op_name(op));
            return;
        }
    }
    std::vector<agent_cmd> cmds = agent_op_commands(op, id, arg, call && call->muted);
    if (cmds.empty())
        return;
    // "f" marks a callfind with a command waiting for its reply, "x" a command on its own. The
    // counter makes each token unique, so replies find their own entry.
    std::string token = (cmds.size() > 1 ? "f" : "x") + std::to_string(++a->seq);
    send_cmd(a, cmds[0].command, cmds[0].params, token);
    // Entered before the flush: if that fails, lose clears the list, and no entry is left behind
    // for the next agent.
    if (cmds.size() > 1)
        a->pending.push_back({token, std::string(id), {cmds.begin() + 1, cmds.end()}});
    flush_out(a, a->now_ms);
}

// Ends the child and waits for it, blocking up to about timeout_ms: SIGTERM first, a look every 10
// ms, then SIGKILL. With 500 that is 50 looks. It touches no agent struct, so the phase and pid
// kept there are not updated.
void agent_stop_child(int timeout_ms) {
    pid_t pid = child_pid;
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            child_pid = 0;
            return;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    int st;
    // Blocks until the child is collected, which SIGKILL brings about soon.
    waitpid(pid, &st, 0);
    child_pid = 0;
}

// Makes text from outside fit for one log line: a tab becomes \x09, a newline \n, and bytes from
// 0x7f up are shown in hex. The backslash is doubled, so that an escape in the log cannot be
// confused with the same characters in the text.
std::string phone_printable(std::string_view s) {
    std::string r;
    for (unsigned char c : s) {
        if (c == '\\') {
            r += "\\\\";
        } else if (c == '\n') {
            r += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof(b), "\\x%02x", c);
            r += b;
        } else {
            r += char(c);
        }
    }
    return r;
}
