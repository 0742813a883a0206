// uisvr-sim run, text, snap and expect-frame as processes against the real
// service on a simulated handset.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

using simtest::tool_result;

tool_result sim(const std::vector<std::string> &args, const std::string &cwd) {
    return simtest::run_sim_tool(args, cwd, 30);
}

using simtest::write_file;

// The timeout of checks that must pass on a settled panel and fail on a
// wrong one: long enough for an emulated service to draw and settle.
std::string timeout_step() { return "timeout " + std::to_string(simtest::timeout_scale()) + "\n"; }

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

// A menu application that answers each down key after a pause, as a busy
// application does. Its highlight moves one item down per key and should
// stay on the last item; the broken one wraps round to the first, so it is
// right after five keys and wrong after the sixth.
struct slow_menu_app {
    simtest::client c;
    std::atomic<bool> stop{false};
    std::thread loop;
    slow_menu_app(const std::string &socket, bool wraps) : c(socket) {
        send_menu(0);
        loop = std::thread([this, wraps] {
            int at = 0;
            while (!stop) {
                auto p = c.packet(50);
                if (!p || *p != std::make_pair('K', std::string("w")))
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                at = at == 5 ? (wraps ? 0 : 5) : at + 1;
                send_menu(at);
            }
        });
    }
    ~slow_menu_app() {
        stop = true;
        loop.join();
    }
    void send_menu(int at) {
        std::string m = "Pick";
        for (int i = 0; i < 6; i++)
            m += std::string(i == at ? "\n<R" : "\n") + "Item " + std::to_string(i);
        c.send('M', m);
    }
};

// A check after keys judges the screen the last key produced, not one drawn
// before the application had answered it.
TEST_F(RunProcess, ChecksJudgeTheScreenAfterTheLastKey) {
    std::string s = script("six.scn", "expect-highlight Item 0\n"
                                      "key 0x62 0x62 0x62 0x62 0x62 0x62\n"
                                      "timeout 0.5\n"
                                      "expect-highlight Item 5\n");
    for (bool wraps : {false, true}) {
        slow_menu_app app(h.socket_path(), wraps);
        ASSERT_TRUE(app.c.connected());
        tool_result r = sim({"run", s, h.dir}, work.path);
        if (!wraps) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("six.scn:4: FAILED: expect-highlight Item 5"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("display  R Item 0"), std::string::npos) << r.err;
    }
}

// A text is kept as written after the step's one separating blank: leading
// blanks and \x20 are part of it, on a reversed line where blank cells show.
TEST_F(RunProcess, TextsAreTakenExactlyAsWritten) {
    const struct {
        const char *menu, *check;
        int status;
    } cases[] = {
        {"<RCarol", "expect-highlight  Carol", 1},  {"<RCarol", "expect-highlight \\x20Carol", 1},
        {"<R Carol", "expect-highlight  Carol", 0}, {"<R Carol", "expect-highlight \\x20Carol", 0},
        {"<R Carol", "expect-highlight Carol", 0},  {"<RCarol", "expect-text Carol ", 1},
        {"<RCarol", "expect-no-text  Carol", 0},    {"<R Carol", "expect-no-text  Carol", 1},
    };
    for (const auto &c : cases) {
        std::string s = script("exact.scn", std::string("send M Pick\\n") + c.menu + "\\nBob\n" +
                                                timeout_step() + c.check + "\n");
        tool_result r = sim({"run", s, h.dir}, work.path);
        EXPECT_EQ(r.status, c.status) << c.menu << " / " << c.check << ": " << r.err;
    }
}

// expect-screen compares the whole text; a line whose text is '*' stands
// for any one line of its region and kind.
TEST_F(RunProcess, ExpectScreenComparesEveryLine) {
    const std::string screen = "display  - Pick\ndisplay  R Carol\ndisplay  - Bob\n";
    const struct {
        const char *file, *seen;
    } cases[] = {
        {"display  - Pick\ndisplay  R Carol\ndisplay  - Bob\n", nullptr},
        {"display  - Pick\ndisplay  R Carol\ndisplay  - Bob", nullptr},
        {"display  - *\ndisplay  R Carol\ndisplay  - Bob\n", nullptr},
        {"display  - Pick\ndisplay  R *\ndisplay  - *\n", nullptr},
        {"display  - Pick\ndisplay  - Carol\ndisplay  - Bob\n",
         "line 2 is \"display  R Carol\", the file has \"display  - Carol\""},
        {"display  - Pick\ndisplay  R *\n", "line 3 not in the file: display  - Bob"},
        {"display  - Pick\ndisplay  R Carol\ndisplay  - Bob\nnotify   - *\n",
         "no line 4 (the file has notify   - *)"},
        {"display  - Pick\ndisplay  R Carol\ndisplay  - Bob \n", "line 3 is \"display  - Bob\""},
        {"display  - Pick\ndisplay  R Carol\ndisplay  - *Bob\n", "line 3 is \"display  - Bob\""},
    };
    script("s.scn", "send M Pick\\n<RCarol\\nBob\n" + timeout_step() + "expect-screen screen.txt\n");
    for (const auto &c : cases) {
        write_file(work.path + "/screen.txt", c.file);
        tool_result r = sim({"run", work.path + "/s.scn", h.dir}, work.path);
        EXPECT_EQ(r.status, c.seen ? 1 : 0) << c.file << r.err;
        if (c.seen) {
            EXPECT_NE(r.err.find(c.seen), std::string::npos) << r.err;
        }
    }
    tool_result t = sim({"text", h.dir}, work.path);
    EXPECT_EQ(t.out, screen);
}

// expect-no-text right after the command that draws the text fails, and
// names the line that shows it.
TEST_F(RunProcess, AbsenceOfATextJustDrawnFails) {
    std::string s = script("absent.scn", "send T disp\\n<MOld\\n\n"
                                         "expect-text Old\n"
                                         "timeout 0\n"
                                         "send T disp\\n<MNew\\n\n"
                                         "expect-no-text New\n");
    tool_result r = sim({"run", s, h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("absent.scn:5: FAILED: expect-no-text New"), std::string::npos) << r.err;
    // Judged on the new screen, or, when the old one was still there, refused
    // because the absence was seen only on a frame that did not last.
    EXPECT_TRUE(r.err.find("seen:     a line showing it: display  - New") != std::string::npos ||
                r.err.find("seen:     its absence only on frames followed by others") != std::string::npos)
        << r.err;
}

// Cells that could not be read (the call and mute icons over the title's
// end: "Extension 100????") may hide a text: it is not absent, and a line
// with them equals only a masked line of a screen file.
TEST_F(RunProcess, UnreadCellsMayHideAText) {
    write_file(work.path + "/read.txt", "title    - Extension 100????\ndisplay  - Hello\n");
    write_file(work.path + "/masked.txt", "title    - *\ndisplay  - Hello\n");
    const struct {
        const char *check;
        int status;
    } cases[] = {
        {"expect-no-text 1001", 1},      {"expect-no-text 100?", 1},        {"expect-no-text 1009", 1},
        {"expect-no-text 98765", 0},     {"expect-no-text Extension 2", 0}, {"expect-screen read.txt", 1},
        {"expect-screen masked.txt", 0},
    };
    for (const auto &c : cases) {
        std::string s = script("unread.scn", std::string("send T disp\\n<MHello\\n\n"
                                                         "send B \\x04\\x01\n"
                                                         "send B \\x02\\x01\n") +
                                                 timeout_step() + c.check + "\n");
        tool_result r = sim({"run", s, h.dir}, work.path);
        EXPECT_EQ(r.status, c.status) << c.check << ": " << r.err;
    }
}

// A failed frame check leaves the panel and its diff picture at one scale.
TEST_F(RunProcess, FailurePicturesShareAScale) {
    std::string s = script("frame.scn", "send T disp\\n<MHello\\n\n"
                                        "expect-text Hello\n"
                                        "snap hello.png\n"
                                        "send T disp\\n<MHellp\\n\n"
                                        "timeout 0.2\n"
                                        "expect-frame hello.png\n");
    tool_result r = sim({"run", s, h.dir}, work.path);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("pixel(s) differ; diff picture frame.fail.diff.png"), std::string::npos) << r.err;
    for (const char *png : {"/frame.fail.png", "/frame.fail.diff.png"}) {
        int w = 0, hh = 0;
        std::vector<unsigned char> rgb;
        std::string err;
        ASSERT_EQ(sim_read_png_rgb(work.path + png, &w, &hh, &rgb, &err), 0) << err;
        EXPECT_EQ(w, 480) << png;
        EXPECT_EQ(hh, 384) << png;
    }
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
        {"settle 60001", "settle takes 0 to 60000 milliseconds, not 60001"},
        {"settle nan", "settle needs milliseconds"},
        {"expect-screen", "expect-screen needs one file name"},
        {"expect-screen a.txt b.txt", "expect-screen needs one file name"},
        {"expect-no-text", "expect-no-text needs a text"},
        {"expect-no-text \\q", "bad escape"},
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
    // The frames of the connection and of each screen come and go before
    // the panel is judged (an emulated service is slow to draw them).
    auto settled = [&] {
        for (int n = -1; n != h.frame_count();) {
            n = h.frame_count();
            std::this_thread::sleep_for(std::chrono::milliseconds(int(300 * simtest::timeout_scale())));
        }
    };
    int frames = h.frame_count();
    ASSERT_TRUE(c.send('T', "disp\n<MHello\n"));
    ASSERT_TRUE(h.wait_frames(frames + 1));
    settled();
    std::string golden = work.path + "/hello.png";
    ASSERT_EQ(sim({"snap", h.dir, golden}, work.path).status, 0);
    EXPECT_EQ(sim({"expect-frame", h.dir, golden, "--timeout", "0"}, work.path).status, 0);

    // "Hellp": the 12 x 22 font from column 50, the last cell at columns 98
    // to 109, screen rows 59 to 80, that is PNG rows 47 to 68.
    frames = h.frame_count();
    ASSERT_TRUE(c.send('T', "disp\n<MHellp\n"));
    ASSERT_TRUE(h.wait_frames(frames + 1));
    settled();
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
    // Each screen as drawn, taken once the panel shows it (a slow service may
    // still be drawing the connection's screen when the first frame counts).
    std::string drawn[2], listing[2], err;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(c.send('T', screens[i]));
        const std::string mark(19, i == 0 ? 'A' : 'W');
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::seconds(10 * simtest::timeout_scale());
        while (listing[i].find(mark) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "screen " << i << " not drawn: " << listing[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (sim_read_frame(h.dir, &drawn[i], &err) == 0)
                listing[i] = sim_text_listing(sim_read_text(
                    reinterpret_cast<const unsigned char *>(drawn[i].data()), sim_load_pictures(h.dir)));
        }
    }
    ASSERT_NE(drawn[0], drawn[1]);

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
    EXPECT_GT(whole[0] + whole[1], 5);  // reads made during the redraws, even on a loaded emulated machine
    EXPECT_GT(texts, 1);
}

// A service that stops reading while its packets wait, as the real one does:
// the runner takes the packets while it writes, so neither waits for the
// other; a service that takes nothing fails the step within its timeout.
TEST(RunSendProcess, TakesPacketsWhileItWritesAndGivesUpOnAServiceThatTakesNothing) {
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "service reads after its packets" : "service never reads");
        simtest::handset h;
        std::string sock = h.socket_path();
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, sock.c_str(), sock.size());
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << strerror(errno);
        ASSERT_EQ(listen(lfd, 1), 0);
        std::string taken;
        std::thread service([&] {
            int c = accept(lfd, nullptr, nullptr);
            if (c < 0)
                return;
            std::string packets;
            for (int i = 0; i < 100000; i++)
                packets += "K00011";
            packets += "K00012";
            // Blocks until the runner has taken the packets.
            for (size_t at = 0; at < packets.size();) {
                ssize_t n = send(c, packets.data() + at, packets.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            if (reads) {
                char buf[65536];
                for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;)
                    taken.append(buf, size_t(n));
            } else {
                while (access(sock.c_str(), F_OK) == 0)  // until the run is over
                    usleep(100 * 1000);
            }
            close(c);
        });
        std::string big(9000, 'x');
        std::string scn = "timeout 2\n";
        for (int i = 0; i < 100; i++)
            scn += "send T disp\\n<M" + big + "\n";
        scn += "expect-packet K 2\n";
        simtest::temp_dir work;
        write_file(work.path + "/send.scn", scn);
        tool_result r = sim({"run", work.path + "/send.scn", h.dir}, work.path);
        unlink(sock.c_str());
        shutdown(lfd, SHUT_RDWR);
        service.join();
        close(lfd);
        if (reads) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("expected: the command sent within 2000 ms"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("bytes taken by the service"), std::string::npos) << r.err;
        }
    }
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
