// uisvr-sim run's steps for what the application sent, its connection and
// restarts, and the handset's clock, as processes against the real service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sim_harness.h"

namespace {

using simtest::tool_result;

tool_result sim(const std::vector<std::string> &args, const std::string &cwd) {
    return simtest::run_sim_tool(args, cwd, 60);
}

bool cross_build() { return std::string(UISVR_RUN_PREFIX) != ""; }

// An application for the runner: it connects (trying again every 50 ms),
// shows "App up N" on its Nth connection and turns the mute icon on, and
// answers a key K with the screen "Key K". MODE says what it does when the
// connection ends: "reconnect", or "stay" (it never connects again); with
// "leave" it closes its connection right after its first screen; "trickle"
// reconnects and sends its frames a byte at a time.
const char *const APP = R"(#!/usr/bin/env python3
import socket, sys, time
root = sys.argv[sys.argv.index('--root') + 1]
mode = sys.argv[1]
def send(s, kind, payload):
    frame = kind + b'%04d' % len(payload) + payload
    if mode != 'trickle':
        return s.sendall(frame)
    for i in range(len(frame)):
        s.sendall(frame[i:i + 1])
        time.sleep(0.002)
n = 0
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(root + '/tmp/uisvr.0')
    except OSError:
        s.close()
        time.sleep(0.05)
        continue
    n += 1
    send(s, b'T', b'disp\n<MApp up %d\n' % n)
    send(s, b'B', b'\x02\x01')
    if mode == 'leave':
        s.close()
        time.sleep(60)
    buf = b''
    while True:
        data = s.recv(4096)
        if not data:
            break
        buf += data
        while len(buf) >= 5 and len(buf) >= 5 + int(buf[1:5]):
            kind, payload, buf = buf[:1], buf[5:5 + int(buf[1:5])], buf[5 + int(buf[1:5]):]
            if kind == b'K':
                send(s, b'T', b'disp\n<MKey ' + payload + b'\n')
    s.close()
    if mode == 'stay':
        time.sleep(60)
)";

struct RunSteps : testing::Test {
    simtest::temp_dir work;
    void SetUp() override {
        if (cross_build())
            GTEST_SKIP() << "the runner cannot start a cross-built service";
        simtest::write_file(work.path + "/app.py", APP);
        chmod((work.path + "/app.py").c_str(), 0755);
    }
    // Runs the scenario text with the service the runner starts and, unless
    // mode is empty, the application in that mode.
    tool_result run(const std::string &text, const std::string &mode) {
        simtest::write_file(work.path + "/s.scn", text);
        std::vector<std::string> args = {"run", work.path + "/s.scn", "--uisvr", UISVR_BIN};
        if (!mode.empty())
            args.insert(args.end(), {"--app", work.path + "/app.py " + mode});
        return sim(args, work.path);
    }
};

struct scenario_case {
    const char *what;
    const char *mode;  // the application's, "" for none
    const char *text;
    int status;
    int failing_line;  // with status 1
    const char *seen;  // in the report, with status 1
};

void check(RunSteps &t, const scenario_case &c) {
    SCOPED_TRACE(c.what);
    tool_result r = t.run(c.text, c.mode);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 1) {
        EXPECT_NE(r.err.find("s.scn:" + std::to_string(c.failing_line) + ": FAILED"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.seen), std::string::npos) << r.err;
    }
}

// The commands the application sent, as the proxy passed them on: matched in
// order, each after the previous match, the payload exact; the runner's own
// commands are not the application's.
TEST_F(RunSteps, CommandsTheApplicationSent) {
    const scenario_case cases[] = {
        {"its commands in order, and its answer to a key", "reconnect",
         "timeout 5\nexpect-command T disp\\n<MApp up 1\\n\nexpect-command B \\x02\\x01\nexpect-text App up "
         "1\n"
         "key 0x42\nexpect-command T\nexpect-text Key 5\n",
         0, 0, ""},
        {"frames that arrive a byte at a time", "trickle",
         "timeout 5\nexpect-command T disp\\n<MApp up 1\\n\nexpect-command B \\x02\\x01\nexpect-text App up "
         "1\n",
         0, 0, ""},
        {"a match looks after the previous one", "reconnect",
         "timeout 1\nexpect-command B\nexpect-command T disp\\n<MApp up 1\\n\n", 1, 3,
         "no command since the last match"},
        {"a payload that differs", "reconnect", "timeout 1\nexpect-command T disp\\n<MApp up 2\\n\n", 1, 2,
         "T \"disp\\n<MApp up 1\\n\", B \"\\x02\\x01\""},
        {"the runner's own command is not the application's", "reconnect",
         "timeout 1\nexpect-text App up 1\nsend T disp\\n<MRunner\\n\nexpect-text Runner\n"
         "expect-command T disp\\n<MRunner\\n\n",
         1, 5, "2 other command(s)"},
    };
    for (const scenario_case &c : cases)
        check(*this, c);
}

// disconnect gives the screen back to the application; restart-service
// stops and starts the service, and the application must come back.
TEST_F(RunSteps, ConnectionsAndRestarts) {
    const char *restart =
        "timeout 3\nexpect-app-connected\nexpect-text App up 1\nrestart-service\n"
        "expect-app-connected\nexpect-text App up 2\nexpect-command T disp\\n<MApp up 2\\n\n";
    const char *give_back = "timeout 2\nexpect-text App up 1\nsend T disp\\n<MRunner\\n\nexpect-text Runner\n"
                            "disconnect\nexpect-text App up 1\n";
    const scenario_case cases[] = {
        {"an application that reconnects", "reconnect", restart, 0, 0, ""},
        {"an application that does not reconnect", "stay", restart, 1, 5,
         "no connection of the application's"},
        {"the screen back to the application", "reconnect", give_back, 0, 0, ""},
        {"an application that has gone gets nothing back", "leave", give_back, 1, 6, "Runner"},
        {"disconnect without a connection", "reconnect", "disconnect\n", 1, 1, "no connection open"},
    };
    for (const scenario_case &c : cases)
        check(*this, c);

    // The application's steps need the application.
    tool_result r = run("expect-app-connected\n", "");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("s.scn:1: expect-app-connected needs --app"), std::string::npos) << r.err;
}

// The handset's clock: the dim at 30 s and the switch-off at 60 s without
// the key, each at its time even when one step passes both; the Fcn window
// of 1.5 s. The expect steps wait 2 s at most, so none of this waits the
// times out.
TEST_F(RunSteps, TheClockMovesOnWithoutWaiting) {
    const scenario_case cases[] = {
        {"dim and switch-off", "",
         "timeout 2\nkey 0x11\nadvance 28\nexpect-panel on\nadvance 3\nexpect-panel dimmed\nadvance 25\n"
         "expect-panel dimmed\nadvance 5\nexpect-panel off\nkey 0x11\nexpect-panel on\n",
         0, 0, ""},
        {"both in one step", "", "timeout 2\nkey 0x11\nadvance 61\nexpect-panel off\n", 0, 0, ""},
        {"not dimmed before 30 s", "", "timeout 1\nkey 0x11\nadvance 27\nexpect-panel dimmed\n", 1, 4,
         "the panel on"},
        // The clock also runs on in real time: no settle time after the keys,
        // which would take the window's time away.
        {"Fcn window open", "",
         "timeout 2\nsettle 0\nconnect\nkey 0x73\nadvance 1.3\nkey 0x53\nexpect-packet K G\n", 0, 0, ""},
        {"Fcn window closed", "",
         "timeout 2\nsettle 0\nconnect\nkey 0x73\nadvance 1.7\nkey 0x53\nexpect-packet K 1\n", 0, 0, ""},
        // Multi-tap: 2 twice is "a"; committed 1 s after its last press, so a
        // third 2 starts a new letter; without the second the third makes "b".
        {"commit timer", "",
         "timeout 2\nsettle 0\nsend i disp\\n<MName\\n<i1\\n\nsend S ALPHABET\nexpect-text Name\n"
         "key 0x52 0x52\nadvance 1.1\nkey 0x52\nadvance 1.1\nkey 0x11\nexpect-packet I a2\n",
         0, 0, ""},
        {"no commit before 1 s", "",
         "timeout 1\nsettle 0\nsend i disp\\n<MName\\n<i1\\n\nsend S ALPHABET\nexpect-text Name\n"
         "key 0x52 0x52\nadvance 0.5\nkey 0x52\nkey 0x11\nexpect-packet I a2\n",
         1, 10, "I \"b\""},
    };
    for (const scenario_case &c : cases) {
        auto start = std::chrono::steady_clock::now();
        check(*this, c);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("%s: %.2f s\n", c.what, s);
    }
}

// A service that was started without the clock's FIFO cannot be moved on:
// advance says so.
TEST(RunClockProcess, AServiceWithoutTheClock) {
    simtest::handset h;
    ASSERT_TRUE(h.start()) << h.err();
    simtest::temp_dir work;
    simtest::write_file(work.path + "/s.scn", "advance 1\n");
    tool_result r = sim({"run", work.path + "/s.scn", h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("does not follow a clock of the handset"), std::string::npos) << r.err;
}

}  // namespace
