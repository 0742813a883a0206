// uictl: a command-line client of the uisvr socket, for people and scripts.
// Sends commands (a letter and a payload each) and, when asked, prints the
// packets the service sends back.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/uiclient.h"
#include "common/options.h"
#include "uictl_text.h"
#include "uisvr/uisvr_commands.h"
#include "uisvr_version.h"

namespace {

// The service takes nothing of the commands for this long: give up.
constexpr int64_t SEND_STALL_MS = 10000;

// A format: printed with the largest payload.
constexpr const char *usage_text =
    "usage: uictl [--socket PATH | --root DIR] [--wait [SECONDS]] [--listen [SECONDS]]\n"
    "             [LETTER PAYLOAD]...\n"
    "\n"
    "Connects to the uisvr socket, sends each command (a command letter and its\n"
    "payload) as one frame, and exits; with --listen it then prints every packet\n"
    "the service sends, one line each (\"K 5\", \"I 123\", \"C 2\"), until SECONDS\n"
    "have passed (default: until the service closes the connection).\n"
    "\n"
    "  --socket PATH     the socket (default " UIFRAME_SOCKET ")\n"
    "  --root DIR        a simulated handset: DIR" UIFRAME_SOCKET "\n"
    "  --wait [SECS]     wait until the service accepts connections, at most SECS\n"
    "                    (default 10); without it a missing service fails at once\n"
    "  --listen [SECS]   print received packets; SECS may have a fraction\n"
    "  --version         the version, and the commit it was built from\n"
    "  --help            this text\n"
    "\n"
    "A payload is taken with C-style escapes: \\n \\t \\r \\0 \\\\ \\xHH \\NNN (octal);\n"
    "a payload of - is standard input, taken as it is. Commands without a\n"
    "payload take ''. Non-printable bytes of packets print as \\xHH, a\n"
    "backslash as \\\\. The payload can hold at most %zu bytes.\n"
    "\n"
    "Commands: T text, w whole-screen text, i entry, p masked entry, I and P\n"
    "whole-screen entries, M menu, S ALPHABET|DTMF, m preset the entry, L N take\n"
    "the last N characters of the text as the entry, G send the typed text,\n"
    "t N page down N (hex) lines, B item+state icon bytes, W wallpaper,\n"
    "o lock|unlock|dison|disoff.\n"
    "\n"
    "Examples:\n"
    "  uictl T 'disp\\n<MHello\\n<Mworld\\n'             a text screen\n"
    "  uictl T 'disp\\n<MCalling\\nnotify\\n<M1234\\n'    with a notification strip\n"
    "  uictl --listen 30 i 'disp\\n<MNumber:\\n<i1\\n'     an entry; print keys and text\n"
    "  uictl i 'disp\\n<MName:\\n<i1\\n' S ALPHABET       an entry typed in letters\n"
    "  uictl --listen M 'Colours\\nRed\\nGreen\\nBlue'     a menu; print the choice (C N)\n"
    "  uictl B '\\x02\\x01'                             the mute icon on\n"
    "  uictl --root sim T - < screen.txt                 a screen from a file\n"
    "  uisvr --root sim & uictl --root sim --wait T 'disp\\n<MReady\\n'\n"
    "                                                    start and draw at once\n"
    "\n"
    "exit status: 0 done, 1 cannot connect, send (the service takes nothing for\n"
    "10 s) or read (or a malformed packet), 2 bad usage\n";

// The options marked optional_argument get a value from getopt_long only when it is attached, as
// in --wait=3; main itself picks up a value given as the next word.
const option options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"socket", required_argument, nullptr, 's'},
    {"root", required_argument, nullptr, 'r'},
    {"listen", optional_argument, nullptr, 'l'},
    {"wait", optional_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};

// The payload is held as the raw bytes to send, with escapes already resolved, so it may contain
// zero bytes and its size() is what counts against the limit.
struct command {
    char letter;
    std::string payload;
};

// fmt is used as a printf format with arg as its single argument, so it needs exactly one %s;
// fixed messages are passed as arg with "%s" as the format. Callers rely on it not returning.
[[noreturn]] void usage_error(const char *fmt, const char *arg) {
    fprintf(stderr, "uictl: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(try uictl --help)\n");
    exit(2);
}

// Appends up to end of file. On failure errno is left for the caller's perror, and out may already
// hold part of the input.
bool read_stdin(std::string *out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, size_t(n));
    }
}

// The whole word must be a number: "0.3" passes, while "", "5s" and "-1" fail. main also uses this
// to decide whether the word after --listen or --wait belongs to the option or starts a command.
bool is_seconds(const char *s) {
    char *end;
    double v = strtod(s, &end);
    return end != s && *end == 0 && v >= 0;
}

// A steady clock, so that setting the system time cannot stretch or cut short the deadlines
// computed from it.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Connects, retrying while the socket is missing or nobody accepts on it yet
// (a service that is still starting), until wait_ms have passed. The connect
// never waits itself: while the service's queue of connections is full, it is
// tried again for at least SEND_STALL_MS, as a service that takes no command.
int connect_waiting(const char *path, int64_t wait_ms) {
    // With wait_ms 0 this deadline has passed by the first check, so a missing service fails after
    // one attempt.
    int64_t deadline = now_ms() + wait_ms;
    // For --wait 0.3 a full queue is retried for 10000 ms and a missing socket for 300 ms; for
    // --wait 20 both get 20000 ms.
    int64_t busy_deadline = now_ms() + std::max(wait_ms, SEND_STALL_MS);
    for (;;) {
        int fd = uiclient_connect_nonblock(path);
        if (fd >= 0)
            return fd;
        bool starting = errno == ENOENT || errno == ECONNREFUSED;
        // Errors other than these two kinds end the loop at once. main takes the reason from
        // errno, so nothing that could change it belongs before the return.
        if (!(starting && now_ms() < deadline) && !(errno == EAGAIN && now_ms() < busy_deadline))
            return -1;
        usleep(20 * 1000);
    }
}

// Sends frames and prints packets (when listening) until the time runs out
// (deadline < 0: never) or the service closes. Packets are read while the
// frames are written: the service stops reading a client while packets for it
// wait, so a client that only writes can deadlock with it. Returns the exit
// status.
int talk(int fd, const std::string &path, const std::string &frames, bool listen, int64_t deadline) {
    // Lives outside the loop because a packet may be split over two reads: the parser keeps the
    // first part until the next feed.
    uiclient_parser parser;
    uiclient_packet packet;
    size_t sent = 0;
    bool closed = false, malformed = false;
    int64_t progress = now_ms();  // when the service last took a byte
    for (;;) {
        bool sending = sent < frames.size();
        // Reported only once the frames are out. Until then input is still read and dropped, so
        // the service is not blocked and gets every command.
        if (!sending && malformed) {
            fprintf(stderr, "uictl: malformed packet from the service\n");
            return 1;
        }
        // Without --listen the job ends with the last byte sent. A close by the service also
        // counts as success, even inside a packet, which only adds a warning.
        if (!sending && (!listen || closed)) {
            if (closed && uiclient_pending(&parser))
                fprintf(stderr, "uictl: the service closed inside a packet\n");
            return 0;
        }
        int wait = -1;
        if (sending) {
            // The limit is on time without progress, not on the whole transfer: if the last byte
            // was taken 4 s ago, 6 s remain. The listening deadline is not looked at while frames
            // are left to send.
            int64_t left = progress + SEND_STALL_MS - now_ms();
            if (left <= 0) {
                fprintf(stderr, "uictl: sending to %s: %s\n", path.c_str(), strerror(ETIMEDOUT));
                return 1;
            }
            wait = int(left);
        } else if (deadline >= 0) {
            int64_t left = deadline - now_ms();
            if (left <= 0)
                return 0;
            wait = int(left);
        }
        // Once the service has closed, POLLIN is left out, since end of file would count as
        // readable at every poll.
        pollfd p{fd, short((closed ? 0 : POLLIN) | (sending ? POLLOUT : 0)), 0};
        // On a timeout r is 0 and revents is empty, so both blocks below are skipped and the
        // checks at the top of the loop decide whether time is up.
        int r = poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            perror("uictl: poll");
            return 1;
        }
        // Reads even without --listen, to empty the socket. A hangup can come with data still
        // waiting, so only read's result sets closed.
        if (!closed && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof(buf));
            bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
            if (failed && !sending) {
                perror("uictl: read");
                return 1;
            }
            closed = n == 0 || failed;  // while sending, the send tells what went wrong
            if (n > 0 && listen && !malformed) {
                uiclient_feed(&parser, buf, size_t(n));
                int got;
                // One read can hold many packets and a piece of another: 4096 bytes of six-byte
                // packets such as K00015 give 682 lines and leave 4 bytes for the next feed.
                while ((got = uiclient_next(&parser, &packet)) > 0) {
                    printf("%s\n", uictl_packet_line(packet.kind, packet.payload).c_str());
                    // Output to a pipe or file is block-buffered, so without the flush a script
                    // would see the keys late.
                    fflush(stdout);
                }
                malformed = got < 0;
            }
        }
        if (sending && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
            // What the socket takes now; the rest when it is writable again.
            ssize_t n = uiclient_write_timeout(fd, frames.data() + sent, frames.size() - sent, 0);
            int e = errno;
            if (n > 0)
                progress = now_ms();
            sent += size_t(n);
            // With a timeout of 0, ETIMEDOUT just means that the socket is full, and the loop goes
            // back to poll. When everything was sent, e may be stale and is not consulted.
            if (sent < frames.size() && e != ETIMEDOUT) {
                fprintf(stderr, "uictl: sending to %s: %s\n", path.c_str(), strerror(e));
                return 1;
            }
        }
    }
}

}  // namespace

// Every word is parsed and checked before the connection is made, so a mistake in the last command
// means that none of the earlier ones is sent.
int main(int argc, char **argv) {
    std::string socket_path = UICLIENT_SOCKET;
    bool listen = false;
    int64_t listen_ms = -1;
    int64_t wait_ms = 0;
    // The option that a following bad word may have been meant for as a number, or "" when no hint
    // applies.
    const char *last_option = "";
    bool stdin_used = false;
    std::vector<command> commands;

    // Options and commands in any order; only option words go to
    // getopt_long, so that a payload that starts with '-' stays a payload.
    opterr = 0;
    while (optind < argc) {
        const char *a = argv[optind];
        if (option_word(options, a)) {
            // The '+' stops getopt_long from reordering argv, which would part letters from their
            // payloads. The ':' makes a missing value come back as a result that lands in the
            // default case.
            int c = getopt_long(argc, argv, "+:h", options, nullptr);
            // The value of --listen and --wait may also be the next word.
            const char *secs = optarg;
            // optarg is set only for the attached form. In "--listen 30 T x" the 30 is taken here;
            // in "--listen T x" the T stays a command letter.
            if ((c == 'l' || c == 'w') && !secs && optind < argc && is_seconds(argv[optind]))
                secs = argv[optind++];
            switch (c) {
            case 'h': printf(usage_text, UICLIENT_MAX_PAYLOAD); return 0;
            case 'V': puts("uictl " UISVR_VERSION_STRING); return 0;
            case 's': socket_path = optarg; break;
            // The prefix is put straight before the absolute socket path: "sim" gives
            // sim/tmp/uisvr.0. If --socket and --root are both given, the later one wins.
            case 'r': socket_path = std::string(optarg) + UICLIENT_SOCKET; break;
            case 'l':
                listen = true;
                if (secs) {
                    // Fails only for an attached value such as --listen=x, because a separate word
                    // has already passed this test.
                    if (!is_seconds(secs))
                        usage_error("--listen takes a number of seconds, not '%s'", secs);
                    listen_ms = int64_t(strtod(secs, nullptr) * 1000);
                }
                last_option = secs ? "" : "--listen";
                break;
            case 'w':
                if (secs && !is_seconds(secs))
                    usage_error("--wait takes a number of seconds, not '%s'", secs);
                wait_ms = int64_t((secs ? strtod(secs, nullptr) : 10.0) * 1000);
                last_option = "--wait";
                break;
            default: usage_error("%s needs a value", a);  // --socket or --root without one
            }
            continue;
        }
        // A payload starting with "--" does not get here, as it is consumed together with its
        // letter below.
        if (a[0] == '-' && a[1] == '-')
            usage_error("unknown option '%s'", a);
        if (strlen(a) != 1 && *last_option)
            fprintf(stderr, "uictl: %s takes an optional number of seconds; '%s' is not one\n", last_option,
                    a);
        if (strlen(a) != 1)
            usage_error("'%s' is not a command letter (a command is LETTER PAYLOAD)", a);
        if (!uisvr_is_command(a[0])) {
            // The letters become part of the format, so they must not contain a percent sign; the
            // %s at the front is left for the word itself.
            std::string fmt = "'%s' is not a command letter of the service (those are " +
                              std::string(UISVR_COMMAND_LETTERS) + ")";
            usage_error(fmt.c_str(), a);
        }
        // Required even for commands that use none. In "W T x" the T would be taken as the payload
        // of W.
        if (optind + 1 >= argc)
            usage_error("command %s needs a payload ('' for none)", a);
        last_option = "";
        command c{a[0], {}};
        const char *arg = argv[optind + 1];
        optind += 2;
        if (strcmp(arg, "-") == 0) {
            // The first read runs to end of file, so a second "-" would find nothing left.
            if (stdin_used)
                usage_error("%s", "only one payload can come from standard input");
            stdin_used = true;
            if (!read_stdin(&c.payload)) {
                perror("uictl: standard input");
                return 1;
            }
        } else {
            std::string err;
            if (!uictl_unescape(arg, &c.payload, &err)) {
                fprintf(stderr, "uictl: payload of command %c: %s\n", c.letter, err.c_str());
                return 2;
            }
        }
        // Measured after unescaping: \x02\x01 is eight characters on the command line but two
        // bytes here. A payload of 9999 bytes passes and one of 10000 is refused.
        if (c.payload.size() > UICLIENT_MAX_PAYLOAD) {
            fprintf(stderr, "uictl: payload of command %c is %zu bytes; the length field holds at most %zu\n",
                    c.letter, c.payload.size(), UICLIENT_MAX_PAYLOAD);
            return 2;
        }
        commands.push_back(std::move(c));
    }
    if (commands.empty() && !listen)
        usage_error("%s", "nothing to do: give a command or --listen");

    // All frames go into one buffer in command-line order, so talk can resume at any byte offset
    // after a partial write.
    std::string frames;
    for (const command &c : commands)
        uiclient_frame(c.letter, c.payload, &frames);

    int fd = connect_waiting(socket_path.c_str(), wait_ms);
    if (fd < 0) {
        // Saved at once because the fprintf calls may change errno, and the hint below still
        // depends on it.
        int e = errno;
        fprintf(stderr, "uictl: cannot connect to %s: %s\n", socket_path.c_str(), strerror(e));
        if (e == ENOENT || e == ECONNREFUSED)
            fprintf(stderr, "uictl: is uisvr running? (--root DIR for a simulated handset, --wait to wait "
                            "for it)\n");
        return 1;
    }
    // Listening time counts from the connection, so --wait does not use it up, but the time spent
    // sending does.
    int64_t start = now_ms();
    int status = talk(fd, socket_path, frames, listen, listen_ms < 0 ? -1 : start + listen_ms);
    close(fd);
    return status;
}
