// voicemail: an example application of uisvr, built on the client library
// alone. An idle screen with the count of new messages, a menu of the
// messages (a new one marked '*'), and a screen per message to play or delete
// it. Messages are not real: playing one shows "Playing" for a moment and
// marks it heard.
//
// --break NAME makes it wrong on purpose, so that its scenarios can be shown
// to catch each fault (see README.md).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/uiclient.h"

namespace {

constexpr int PLAY_MS = 800;
constexpr int WRITE_TIMEOUT_MS = 1000;

const char *USAGE = "usage: voicemail [--root DIR | --socket PATH] [--key-delay MS] [--break NAME]\n"
                    "  A voicemail-style example client of uisvr: OK opens the messages, up and\n"
                    "  down move (stopping at the ends), OK opens one, 1 plays it, 7 deletes it,\n"
                    "  C goes back. When the service goes, it connects again and redraws.\n"
                    "  --root DIR      a simulated handset: DIR" UIFRAME_SOCKET "\n"
                    "  --socket PATH   the service's socket (default " UIFRAME_SOCKET ")\n"
                    "  --key-delay MS  answer each up and down key MS late, as a busy application\n"
                    "  --break NAME    a deliberate fault: wrap, mark, count, delete, no-t, gap,\n"
                    "                  no-reconnect\n"
                    "                  (README.md)\n"
                    "  Example: voicemail --root /tmp/handset\n";

struct message {
    std::string from, at;
    bool heard;
    bool marked;  // '*' before it in the list: not heard yet
};

enum class screen { idle, list, message, playing };

struct voicemail {
    int fd = -1;
    std::string brk;
    std::vector<message> msgs = {
        {"Alice", "09:12", false, true}, {"Bob", "10:40", false, true}, {"Carol", "14:05", true, false}};
    screen on = screen::idle;
    int sel = 0;  // the highlighted message
    int key_delay_ms = 0;
    int64_t play_end = 0;
};

int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void send(voicemail &v, char kind, const std::string &payload) {
    std::string frame;
    if (uiclient_frame(kind, payload, &frame))
        uiclient_write_timeout(v.fd, frame.data(), frame.size(), WRITE_TIMEOUT_MS);
}

int new_count(const voicemail &v) {
    int n = 0;
    for (const message &m : v.msgs)
        n += v.brk == "count" || !m.heard;
    return n;
}

void draw(voicemail &v) {
    switch (v.on) {
    case screen::idle:
        send(v, 'T',
             "disp\n<MVoicemail\n" + std::string(v.brk == "gap" ? "<M \n" : "") + "<M" +
                 std::to_string(new_count(v)) + " new of " + std::to_string(v.msgs.size()) +
                 "\nnotify\n<MList\n");
        break;
    case screen::list: {
        send(v, 'T', "notify\n<MOpen                  Back\n");
        std::string menu = "Messages";
        for (size_t i = 0; i < v.msgs.size(); i++) {
            const message &m = v.msgs[i];
            menu +=
                std::string(int(i) == v.sel ? "\n<R" : "\n") + (m.marked ? "*" : " ") + m.from + " " + m.at;
        }
        send(v, 'M', menu);
        // The service's current line follows the highlight, so OK opens it.
        if (v.sel > 0 && v.brk != "no-t") {
            char n[16];
            snprintf(n, sizeof n, "%x", v.sel);
            send(v, 't', n);
        }
        break;
    }
    case screen::message: {
        const message &m = v.msgs[size_t(v.sel)];
        send(v, 'T',
             "disp\n<M" + m.from + "\n<M" + m.at + (m.heard ? " heard" : " new") +
                 "\nnotify\n<MPlay 1   Delete 7   Back C\n");
        break;
    }
    case screen::playing: send(v, 'T', "disp\n<MPlaying\n<M" + v.msgs[size_t(v.sel)].from + "\n"); break;
    }
}

void list_move(voicemail &v, int by) {
    const int n = int(v.msgs.size());
    if (v.key_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(v.key_delay_ms));
    if (v.brk == "wrap")
        v.sel = (v.sel + by + n) % n;
    else
        v.sel = std::max(0, std::min(n - 1, v.sel + by));
    draw(v);
}

void on_packet(voicemail &v, const uiclient_packet &p) {
    const std::string &k = p.payload;
    if (v.on == screen::idle && p.kind == 'K' && k == "S" && !v.msgs.empty()) {
        v.on = screen::list;
        v.sel = 0;
    } else if (v.on == screen::list && p.kind == 'K' && (k == "W" || k == "w")) {
        return list_move(v, k == "W" ? -1 : 1);
    } else if (v.on == screen::list && p.kind == 'C') {
        // Open the line the service chose: the one the user saw.
        int line = atoi(k.c_str());
        if (line < 1 || line > int(v.msgs.size()))
            return;
        v.sel = line - 1;
        v.on = screen::message;
    } else if (v.on == screen::list && p.kind == 'K' && k == "C") {
        v.on = screen::idle;
    } else if (v.on == screen::message && p.kind == 'K' && k == "1") {
        v.on = screen::playing;
        v.play_end = mono_ms() + PLAY_MS;
    } else if (v.on == screen::message && p.kind == 'K' && k == "7") {
        size_t gone = size_t(v.sel) + (v.brk == "delete" && v.sel + 1 < int(v.msgs.size()) ? 1 : 0);
        v.msgs.erase(v.msgs.begin() + long(gone));
        v.sel = std::min(v.sel, int(v.msgs.size()) - 1);
        v.on = v.msgs.empty() ? screen::idle : screen::list;
    } else if (v.on == screen::message && p.kind == 'K' && k == "C") {
        v.on = screen::list;
    } else {
        return;
    }
    draw(v);
}

// Connects (the service may still be starting: a few seconds of tries),
// then draws the current screen over the wallpaper.
bool attach(voicemail &v, const std::string &path) {
    for (int tries = 0; (v.fd = uiclient_connect(path.c_str())) < 0; tries++) {
        if (tries == 100) {
            fprintf(stderr, "voicemail: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Every screen over the wallpaper, not over the start-up picture.
    send(v, 'W', "");
    draw(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string path = UICLIENT_SOCKET;
    voicemail v;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        }
        if ((a == "--root" || a == "--socket" || a == "--break" || a == "--key-delay") && i + 1 < argc) {
            std::string val = argv[++i];
            if (a == "--root")
                path = val + UICLIENT_SOCKET;
            else if (a == "--socket")
                path = val;
            else if (a == "--key-delay")
                v.key_delay_ms = atoi(val.c_str());
            else
                v.brk = val;
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (!attach(v, path))
        return 1;
    uiclient_parser parser;
    for (;;) {
        int wait = -1;
        if (v.on == screen::playing)
            wait = int(std::max<int64_t>(0, v.play_end - mono_ms()));
        pollfd pfd{v.fd, POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno != EINTR)
            return 1;
        if (v.on == screen::playing && mono_ms() >= v.play_end) {
            v.msgs[size_t(v.sel)].heard = true;
            v.msgs[size_t(v.sel)].marked = v.brk == "mark";
            v.on = screen::message;
            draw(v);
        }
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(v.fd, buf, sizeof buf);
        if (n <= 0) {  // the service has gone: wait for the next one
            close(v.fd);
            parser = {};
            if (v.brk == "no-reconnect" || !attach(v, path))
                return n == 0 ? 0 : 1;
            continue;
        }
        uiclient_feed(&parser, buf, size_t(n));
        uiclient_packet p;
        while (uiclient_next(&parser, &p) == 1)
            on_packet(v, p);
    }
}
