// uisvr-sim run, text, snap and expect-frame as processes against the real
// service on a simulated handset.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"
#include "sim_harness.h"
#include "sim_testkit.h"

namespace {

struct tool_result {
    int status = -1;
    std::string out, err;
};

// Runs uisvr-sim with args, in directory cwd, and waits for it.
tool_result sim(const std::vector<std::string> &args, const std::string &cwd) {
    std::string out = cwd + "/tool.out", err = cwd + "/tool.err";
    pid_t pid = fork();
    if (pid == 0) {
        // A tool that hangs ends with SIGALRM, and the test says so.
        alarm(unsigned(30 * simtest::timeout_scale()));
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char *> argv;
        std::istringstream prefix(UISVR_RUN_PREFIX);
        for (std::string word; prefix >> word;)
            argv.push_back(strdup(word.c_str()));
        argv.push_back(strdup(UISVR_SIM_BIN));
        for (const std::string &a : args)
            argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), simtest::read_file(out),
            simtest::read_file(err)};
}

using simtest::write_file;

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

struct RunProcess : testing::Test {
    simtest::handset h;
    simtest::temp_dir work;  // scripts, goldens and failure pictures
    void SetUp() override { ASSERT_TRUE(h.start()) << h.err(); }
    std::string script(const std::string &name, const std::string &text) {
        std::string p = work.path + "/" + name;
        write_file(p, text);
        return p;
    }
};

TEST(SimToolHelpProcess, NewSubcommandsAnswerHelp) {
    simtest::temp_dir tmp;
    for (const char *cmd : {"text", "snap", "expect-frame", "run"}) {
        tool_result r = sim({cmd, "--help"}, tmp.path);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_NE(r.out.find(std::string("usage: uisvr-sim ") + cmd), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Example"), std::string::npos) << cmd;
        EXPECT_EQ(r.err, "") << cmd;
    }
}

// Commands on the runner's connection, keys, packets and the panel's text.
TEST_F(RunProcess, PassingScenario) {
    std::string s = script("menu.scn", "# a menu, chosen with OK\n"
                                       "connect\n"
                                       "send T disp\\n<MHello\\n<Mworld of tests\\nnotify\\n<MReady\\n\n"
                                       "expect-text world of\n"
                                       "expect-text Ready\n"
                                       "send M <RFirst\\nSecond\\n<ZThird\n"
                                       "expect-text Third\n"
                                       "expect-highlight First\n"
                                       "key 0x11\n"
                                       "expect-packet C 1\n"
                                       "snap menu.png\n"
                                       "expect-frame menu.png\n");
    tool_result r = sim({"run", s, h.dir, "--verbose"}, work.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("passed, 11 step(s)"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(work.path + "/menu.png"));

    tool_result t = sim({"text", h.dir}, work.path);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "display  R First\n"
                     "display  - Second\n"
                     "display  - Third\n"
                     "notify   - Ready\n");
}

// The first failed step stops the run and is reported with its line, what was
// expected, the panel's text and a picture of it.
TEST_F(RunProcess, FailingScenarioReport) {
    std::string s = script("fail.scn", "send T disp\\n<MCalling 123\\n\n"
                                       "expect-text Calling\n"
                                       "timeout 0.3\n"
                                       "expect-text Connected\n"
                                       "send T disp\\n<MNever sent\\n\n");
    tool_result r = sim({"run", s, h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(s + ":4: FAILED: expect-text Connected"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("expected: a line showing \"Connected\" within 300 ms"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("display  - Calling 123"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the panel:  fail.fail.png"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(work.path + "/fail.fail.png"));
    sim_screen_text t;
    std::string err;
    ASSERT_EQ(sim_read_text_dir(h.dir, &t, &err), 0);
    EXPECT_TRUE(sim_text_shows(t, "Calling 123")) << "the step after the failure did not run";
}

// expect-highlight looks at reversed lines only: the menu's other lines do
// not satisfy it.
TEST_F(RunProcess, HighlightIsTheReversedLineOnly) {
    std::string s = script("hl.scn", "send M <RFirst\\nSecond\\n<ZThird\n"
                                     "expect-highlight First\n"
                                     "timeout 0.3\n"
                                     "expect-highlight Second\n");
    tool_result r = sim({"run", s, h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("hl.scn:4: FAILED: expect-highlight Second"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("expected: a reversed line showing \"Second\" within 300 ms"), std::string::npos)
        << r.err;
}

TEST_F(RunProcess, PacketNotSeen) {
    // The digits shown, their key packets are on their way; K 3 never comes.
    std::string s = script("packet.scn", "send i disp\\n<MNumber\\n<i1\\n\n"
                                         "expect-text Number\n"
                                         "key 0x53 0x52\n"
                                         "expect-text 12\n"
                                         "timeout 0.5\n"
                                         "expect-packet K 3\n");
    tool_result r = sim({"run", s, h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("packet.scn:6: FAILED"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("expected: packet K \"3\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("display  - 12"), std::string::npos) << "the typed digits: " << r.err;
    EXPECT_NE(r.err.find("seen:     packets K \"1\", K \"2\""), std::string::npos) << r.err;
}

TEST_F(RunProcess, MalformedScenarioRunsNothing) {
    const struct {
        const char *step, *message;
    } cases[] = {
        {"expect-txt First", "unknown step 'expect-txt'"},
        {"key 0x53 0x100", "'0x100' is not a key code"},
        {"key hold 0x53", "hold needs MS and a key code"},
        {"send T bad\\q", "bad escape in the payload"},
        {"expect-frame a.png --mask 1,2,3", "expect-frame takes GOLDEN.png [--mask X,Y,W,H]..."},
        {"wait soon", "wait needs milliseconds"},
        // Time values outside their ranges, NaN and the infinities.
        {"timeout 3000000", "timeout takes 0 to 3600 seconds, not 3000000"},
        {"timeout 3600.001", "timeout takes 0 to 3600 seconds, not 3600.001"},
        {"timeout -1", "timeout takes 0 to 3600 seconds, not -1"},
        {"timeout 1e999", "timeout takes 0 to 3600 seconds, not 1e999"},
        {"timeout nan", "timeout needs seconds"},
        {"timeout inf", "timeout needs seconds"},
        {"wait nan", "wait needs milliseconds"},
        {"wait -inf", "wait needs milliseconds"},
        {"wait 3600001", "wait takes 0 to 3600000 milliseconds, not 3600001"},
        {"wait -0.5", "wait takes 0 to 3600000 milliseconds, not -0.5"},
        {"key 0x53 hold 600001 0x52", "hold takes 0 to 600000 ms, not 600001"},
        {"key hold 99999999999999999999 0x52", "hold takes 0 to 600000 ms"},
    };
    for (const auto &c : cases) {
        std::string s =
            script("bad.scn", std::string("send T disp\\n<MFirst\\n\n# comment\n") + c.step + "\n");
        tool_result r = sim({"run", s, h.dir}, work.path);
        EXPECT_EQ(r.status, 2) << c.step;
        EXPECT_NE(r.err.find(std::string("bad.scn:3: ") + c.message), std::string::npos) << r.err;
    }
    EXPECT_GE(h.frame_count(), 1);
    sim_screen_text t;
    std::string err;
    ASSERT_EQ(sim_read_text_dir(h.dir, &t, &err), 0);
    EXPECT_FALSE(sim_text_shows(t, "First")) << "nothing was sent";
}

// The ends of the ranges are accepted, and the options' time values are
// checked like the steps'.
TEST_F(RunProcess, TimeValuesAtTheirLimits) {
    // The short timeout is set once the text is there, so that it does not
    // depend on how fast the service draws.
    std::string s = script("limits.scn", "send T disp\\n<MFirst\\n\n"
                                         "timeout 3600\n"
                                         "wait 0\n"
                                         "expect-text First\n"
                                         "timeout 0.25\n"
                                         "expect-text First\n");
    tool_result r = sim({"run", s, h.dir, "--timeout", "3600"}, work.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> bad_options[] = {
        {"run", s, h.dir, "--timeout", "nan"},           {"run", s, h.dir, "--timeout", "inf"},
        {"run", s, h.dir, "--timeout", "3601"},          {"expect-frame", h.dir, s, "--timeout", "nan"},
        {"expect-frame", h.dir, s, "--timeout", "-inf"}, {"expect-frame", h.dir, s, "--timeout", "1e10"},
    };
    for (const auto &args : bad_options) {
        r = sim(args, work.path);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args.back() << ": " << r.err;
        EXPECT_NE(r.err.find("--timeout takes seconds (0 to 3600)"), std::string::npos) << r.err;
    }
}

// expect-frame: a golden picture, a change in one glyph cell, a mask over it.
TEST_F(RunProcess, ExpectFrameWithMaskAndDiff) {
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    int frames = h.frame_count();
    ASSERT_TRUE(c.send('T', "disp\n<MHello\n"));
    ASSERT_TRUE(h.wait_frames(frames + 1));
    std::string golden = work.path + "/hello.png";
    ASSERT_EQ(sim({"snap", h.dir, golden}, work.path).status, 0);
    EXPECT_EQ(sim({"expect-frame", h.dir, golden, "--timeout", "0"}, work.path).status, 0);

    // "Hellp": the 12 x 22 font from column 50, the last cell at columns 98
    // to 109, screen rows 59 to 80, that is PNG rows 47 to 68.
    frames = h.frame_count();
    ASSERT_TRUE(c.send('T', "disp\n<MHellp\n"));
    ASSERT_TRUE(h.wait_frames(frames + 1));
    std::string diff = work.path + "/diff.png";
    tool_result r = sim({"expect-frame", h.dir, golden, "--timeout", "0.2", "--diff", diff}, work.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("differs from"), std::string::npos) << r.err;

    int w = 0, hh = 0;
    std::vector<unsigned char> d, panel, want;
    std::string err;
    ASSERT_EQ(sim_read_png_rgb(diff, &w, &hh, &d, &err), 0) << err;
    ASSERT_EQ(sim_read_png_rgb(golden, &w, &hh, &want, &err), 0) << err;
    ASSERT_EQ(sim_panel_rgb(h.dir, &panel, &err), 0) << err;
    int red = 0, outside = 0, x0 = 160, y0 = 128, x1 = -1, y1 = -1;
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 160; x++) {
            size_t at = (size_t(y) * 160 + size_t(x)) * 3;
            bool differs = memcmp(&panel[at], &want[at], 3) != 0;
            bool marked = d[at] == 255 && d[at + 1] == 0 && d[at + 2] == 0;
            EXPECT_EQ(marked, differs) << "x " << x << " y " << y;
            red += marked;
            if (differs) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x);
                y1 = std::max(y1, y);
            }
            outside += differs && !(x >= 98 && x < 110 && y >= 47 && y < 69);
        }
    EXPECT_GT(red, 0);
    EXPECT_EQ(outside, 0);

    EXPECT_EQ(
        sim({"expect-frame", h.dir, golden, "--timeout", "0", "--mask", "98,47,12,22"}, work.path).status, 0);
    // The differing pixels' bounding box as a mask passes; one row shorter
    // leaves its bottom row out.
    auto rect = [](int x, int y, int width, int hgt) {
        return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(width) + "," +
               std::to_string(hgt);
    };
    std::string box = rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1), shorter = rect(x0, y0, x1 - x0 + 1, y1 - y0);
    EXPECT_EQ(sim({"expect-frame", h.dir, golden, "--timeout", "0", "--mask", box}, work.path).status, 0)
        << box;
    EXPECT_EQ(sim({"expect-frame", h.dir, golden, "--timeout", "0", "--mask", "0,0,10,10", "--mask", shorter},
                  work.path)
                  .status,
              1)
        << shorter;
    EXPECT_EQ(sim({"expect-frame", h.dir, golden, "--mask", "98,47,0,22"}, work.path).status, 2);

    // A switched-off panel (as the panel's state file records it) renders
    // black, and expect-frame says so.
    std::ofstream(h.path("/dev/glcd.state"), std::ios::trunc) << "ioctl 2 0\n";
    r = sim({"expect-frame", h.dir, golden, "--timeout", "0", "--mask", box}, work.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("note: the panel is switched off"), std::string::npos) << r.err;
}

// Panel files that are no frame, a state file or a golden picture that is no
// regular file, and a scenario that is a directory: every reader refuses
// them with a message, neither reading a huge file whole, nor waiting on a
// FIFO, nor passing on nothing.
TEST(PanelFilesProcess, HostileFilesAreRefused) {
    simtest::temp_dir work;
    const std::string dir = work.path + "/handset", glcd = dir + "/dev/glcd";
    std::string err;
    ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
    const std::string frame = simtest::read_file(glcd);
    const std::string golden = work.path + "/golden.png";
    ASSERT_EQ(sim({"snap", dir, golden}, work.path).status, 0);
    write_file(work.path + "/text.scn", "timeout 0\nexpect-text x\n");
    write_file(work.path + "/frame.scn", "timeout 0\nexpect-frame golden.png\n");

    const std::vector<std::vector<std::string>> readers = {
        {"text", dir},
        {"png", dir, work.path + "/out.png"},
        {"snap", dir, work.path + "/out.png"},
        {"expect-frame", dir, golden, "--timeout", "0"},
        {"run", work.path + "/text.scn", dir},
        {"run", work.path + "/frame.scn", dir},
    };
    const struct {
        const char *name;
        std::function<void()> make;
        std::string message;
    } files[] = {
        {"a frame file of 1 MiB (sparse)",
         [&] {
             write_file(glcd, frame);
             ASSERT_EQ(truncate(glcd.c_str(), 1 << 20), 0);
         },
         glcd + ": not a frame (1048576 bytes, a frame is 61440)"},
        {"a short frame file", [&] { write_file(glcd, frame.substr(0, 100)); },
         glcd + ": not a frame (100 bytes, a frame is 61440)"},
        {"a directory", [&] { ASSERT_EQ(mkdir(glcd.c_str(), 0755), 0); }, glcd + ": a directory, not a file"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(glcd.c_str(), 0644), 0); }, glcd + ": not a regular file"},
    };
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        remove(glcd.c_str());
        f.make();
        for (const auto &args : readers) {
            tool_result r = sim(args, work.path);
            EXPECT_EQ(r.status, args[0] == "expect-frame" ? 2 : 1) << args[0] << ": " << r.out << r.err;
            EXPECT_NE(r.err.find(f.message), std::string::npos) << args[0] << ": " << r.err;
        }
    }
    remove(glcd.c_str());
    write_file(glcd, frame);

    // The power state's file, for what renders the panel.
    const std::string state = dir + "/dev/glcd.state";
    write_file(dir + "/dev/glcd.log", "write 61440\n");
    remove(state.c_str());
    ASSERT_EQ(mkfifo(state.c_str(), 0644), 0);
    for (const auto &args : readers) {
        if (args[0] == "text" || args[1] == work.path + "/text.scn")
            continue;  // the text does not depend on the power
        tool_result r = sim(args, work.path);
        EXPECT_NE(r.status, 0) << args[0];
        EXPECT_NE(r.err.find(state + ": not a regular file"), std::string::npos) << args[0] << ": " << r.err;
    }
    remove(state.c_str());

    // A golden picture and a scenario that are no regular files.
    const std::string fifo = work.path + "/fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    tool_result r = sim({"expect-frame", dir, fifo, "--timeout", "0"}, work.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(fifo + ": not a regular file"), std::string::npos) << r.err;
    ASSERT_EQ(mkdir((work.path + "/dir.scn").c_str(), 0755), 0);
    r = sim({"run", work.path + "/dir.scn", dir}, work.path);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("dir.scn: a directory, not a file: cannot read the scenario"), std::string::npos)
        << r.err;

    // A picture that is no regular file counts as missing, as for the service.
    const std::string wallpaper = dir + "/usr/etc/icon/wallpaper.bmp";
    ASSERT_EQ(remove(wallpaper.c_str()), 0);
    ASSERT_EQ(mkfifo(wallpaper.c_str(), 0644), 0);
    r = sim({"text", dir}, work.path);
    EXPECT_EQ(r.status, 0) << r.err;
}

// Fast redraws by the service while the panel is read over and over: every
// read is one of the two screens drawn, never a mix of them, and so is every
// text uisvr-sim text prints meanwhile.
TEST(PanelFramesProcess, ReadsDuringFastRedrawsAreFramesDrawn) {
    simtest::handset h;
    ASSERT_TRUE(h.start()) << h.err();
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    const std::string screens[2] = {"disp\n<MAAAAAAAAAAA\n<MAAAAAAAAAAAAA\n<MAAAAAAAAAAAAAAAAAAA\n",
                                    "disp\n<MWWWWWWWWWWW\n<MWWWWWWWWWWWWW\n<MWWWWWWWWWWWWWWWWWWW\n"};
    std::string drawn[2], err;
    for (int i = 0; i < 2; i++) {
        int frames = h.frame_count();
        ASSERT_TRUE(c.send('T', screens[i]));
        ASSERT_TRUE(h.wait_frames(frames + 1));
        ASSERT_EQ(sim_read_frame(h.dir, &drawn[i], &err), 0) << err;
    }
    ASSERT_NE(drawn[0], drawn[1]);
    std::string listing[2];
    for (int i = 0; i < 2; i++)
        listing[i] = sim_text_listing(sim_read_text(reinterpret_cast<const unsigned char *>(drawn[i].data()),
                                                    sim_load_pictures(h.dir)));

    const int redraws = 6000;
    const int before = h.frame_count();
    std::thread sender([&] {
        for (int i = 0; i < redraws; i++) {
            if (!c.send('T', screens[i % 2]))
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int whole[2] = {0, 0}, mixed = 0, failed = 0, texts = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * simtest::timeout_scale());
    for (int i = 0; h.frame_count() < before + redraws && failed + mixed < 10; i++) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the service stopped drawing";
            break;
        }
        if (i % 16 == 0) {
            tool_result t = sim({"text", h.dir}, h.tmp.path);
            texts++;
            EXPECT_TRUE(t.status == 0 && (t.out == listing[0] || t.out == listing[1])) << t.out << t.err;
            continue;
        }
        std::string f;
        if (sim_read_frame(h.dir, &f, &err) < 0)
            failed++;
        else if (f == drawn[0] || f == drawn[1])
            whole[f == drawn[1]]++;
        else
            mixed++;
    }
    sender.join();
    printf("fast redraws: %d frames drawn, %d + %d read whole, %d texts\n", h.frame_count() - before,
           whole[0], whole[1], texts);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0) << err;
    EXPECT_GT(whole[0] + whole[1], 20);
    EXPECT_GT(texts, 1);
}

// Without DIR the runner makes its own handset and service, and removes them.
// The runner starts the service binary itself, which a cross build's
// emulator would have to run.
bool cross_build() { return std::string(UISVR_RUN_PREFIX) != ""; }

TEST(RunStandaloneProcess, StartsItsOwnService) {
    if (cross_build())
        GTEST_SKIP() << "the runner cannot start a cross-built service";
    simtest::temp_dir work;
    write_file(work.path + "/own.scn", "send T disp\\n<MOwn service\\n\nexpect-text Own service\n");
    tool_result r = sim({"run", work.path + "/own.scn", "--uisvr", UISVR_BIN}, work.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// --app: the application starts once the service runs, with --root DIR, and
// its screen is what the scenario sees.
TEST(RunStandaloneProcess, StartsTheApplication) {
    if (cross_build())
        GTEST_SKIP() << "the runner cannot start a cross-built service";
    simtest::temp_dir work;
    std::string app = work.path + "/app.py";
    write_file(app, "#!/usr/bin/env python3\n"
                    "import socket, sys, time\n"
                    "root = sys.argv[sys.argv.index('--root') + 1]\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                    "s.connect(root + '/tmp/uisvr.0')\n"
                    "text = b'disp\\n<MApp is up\\n'\n"
                    "s.sendall(b'T%04d' % len(text) + text)\n"
                    "time.sleep(30)\n");
    chmod(app.c_str(), 0755);
    write_file(work.path + "/app.scn", "expect-text App is up\n");
    tool_result r = sim({"run", work.path + "/app.scn", "--uisvr", UISVR_BIN, "--app", app}, work.path);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
