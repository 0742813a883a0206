// The keypad end to end on a simulated handset: uisvr-sim key types into an
// entry screen, and a client that never reads does not stall the others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "registry/registry.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"
#include "window/window.h"
#include "window/window_text.h"

namespace {

using simtest::client;
using simtest::handset;

// Process-level tests; one of them also composes a screen in this process,
// so the service's globals are reset around each.
using SimKeyProcess = simtest::HandsetAt<simtest::handset_level::globals>;

struct run_result {
    int status;
    std::string err;
};

// Runs uisvr-sim with the arguments, stderr captured.
run_result run_sim(const std::vector<std::string> &args) {
    simtest::temp_dir tmp;
    std::string err_path = tmp.path + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(err_fd, 2);
        dup2(null_fd, 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(UISVR_SIM_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, simtest::read_file(err_path)};
}

// The panel's frame once the display log has been quiet for a while.
std::vector<unsigned char> settled_frame(const handset &h) {
    int n = -1;
    for (int i = 0; i < 50 && h.frame_count() != n; i++) {
        n = h.frame_count();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return h.frame();
}

// Waits until c receives the keys: the service has accepted it as active.
bool wait_active(const handset &h, client &c) {
    std::string err;
    for (int attempt = 0; attempt < 20; attempt++) {
        if (sim_write_keys(h.dir, {0x02}, 0, &err) != 0)
            return false;
        if (auto p = c.packet(250))
            return *p == std::make_pair('K', std::string("Y"));
    }
    return false;
}

TEST_F(SimKeyProcess, TypesAndConfirmsOnAnEntryScreen) {
    const std::string markup = "disp\n<MNumber:\n<i1\n";
    handset h;
    ASSERT_TRUE(h.start());
    client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    int before = h.frame_count();
    ASSERT_TRUE(c.send('i', markup));
    ASSERT_TRUE(h.wait_frames(before + 1));
    std::vector<unsigned char> empty_entry = settled_frame(h);

    // 52 is hexadecimal too.
    run_result r = run_sim({"key", h.dir, "--gap", "20", "0x53", "52", "0x51", "0x11"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::pair<char, std::string>> want = {{'K', "1"}, {'K', "2"}, {'K', "3"}, {'I', "123"}};
    for (const auto &w : want) {
        auto p = c.packet(3000);
        ASSERT_TRUE(p.has_value()) << "waiting for " << w.first << w.second;
        EXPECT_EQ(*p, w);
    }
    EXPECT_TRUE(h.wait_out("key event 0x11\n")) << h.out();
    std::vector<unsigned char> typed = settled_frame(h);
    EXPECT_NE(typed, empty_entry);

    // The same screen composed in this process on a second tree, with the
    // configuration (the title bar's extension) from its registry too.
    handset ref;
    dev_set_root(ref.dir.c_str());
    app_set_syscfg_reader(registry_syscfg_reader);
    nv_windows_init();
    show_string(markup.c_str(), "123", 0);
    sync_fb();
    std::vector<unsigned char> composed = ref.frame();
    ASSERT_EQ(composed.size(), typed.size());
    EXPECT_TRUE(composed == typed) << "the panel differs from the composed entry screen";
}

TEST_F(SimKeyProcess, HoldPressesAndReleases) {
    handset h;
    ASSERT_TRUE(h.start());
    client c(h.socket_path());
    ASSERT_TRUE(c.send('T', "disp\n<MHello\n"));
    ASSERT_TRUE(wait_active(h, c));
    auto t0 = std::chrono::steady_clock::now();
    run_result r = run_sim({"key", h.dir, "--hold", "300", "0x01", "0x02"});
    auto held = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(held, std::chrono::milliseconds(300));
    for (const char *k : {"B", "b", "Y"}) {
        auto p = c.packet(3000);
        ASSERT_TRUE(p.has_value()) << k;
        EXPECT_EQ(*p, std::make_pair('K', std::string(k)));
    }
    EXPECT_TRUE(h.wait_out("key event 0x81\n")) << h.out();
}

TEST_F(SimKeyProcess, RefusesBadUseClearly) {
    handset h;  // not started: nothing reads its keypad
    struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"key", h.dir, "0x53"}, 1, "no service"},
        {{"key", h.dir + "/nowhere", "0x53"}, 1, "no keypad FIFO"},
        {{"key", h.dir, "0x153"}, 2, "not a key code"},
        {{"key", h.dir, "zz"}, 2, "not a key code"},
        {{"key", h.dir, "--gap"}, 2, "--gap"},
        {{"key", h.dir, "--hold", "100", "0x83"}, 2, "--hold"},
        {{"key", h.dir}, 2, "usage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = run_sim(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(run_sim({"key", "--help"}).status, 0);
}

// A client that the service holds as its primary connection: start() probes
// the socket with a connection of its own, and a client accepted before that
// probe has closed would not become primary. Checked with the key R.
std::unique_ptr<client> primary_client(const handset &h) {
    std::string err;
    for (int attempt = 0; attempt < 10; attempt++) {
        auto c = std::make_unique<client>(h.socket_path());
        if (!c->connected() || !c->send('T', "disp\n<MFirst\n"))
            return nullptr;
        if (sim_write_keys(h.dir, {0x73, 0x21}, 0, &err) != 0)
            return nullptr;
        for (auto p = c->packet(1000); p; p = c->packet(200))
            if (*p == std::make_pair('K', std::string("R")))
                return c;
        c->close_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

TEST_F(SimKeyProcess, NeverReadingClientDoesNotStallTheOthers) {
    handset h;
    ASSERT_TRUE(h.start());
    std::unique_ptr<client> primary = primary_client(h);
    ASSERT_TRUE(primary);
    client &first = *primary;
    std::string err;
    ASSERT_EQ(sim_write_keys(h.dir, {0x41}, 0, &err), 0) << err;  // E: ends the Fcn window
    auto p = first.packet(5000);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::make_pair('K', std::string("E")));
    client sink(h.socket_path());  // active; reads one packet, then never again
    ASSERT_TRUE(sink.send('T', "disp\n<MSink\n"));
    ASSERT_TRUE(wait_active(h, sink));

    std::vector<unsigned char> flood(4000, 0x42);  // the key 5
    ASSERT_EQ(sim_write_keys(h.dir, flood, 0, &err), 0) << err;
    // R still reaches the primary client while the active one is stuck.
    ASSERT_EQ(sim_write_keys(h.dir, {0x73, 0x21}, 0, &err), 0) << err;
    // Keys typed before the sink was accepted went to the first client.
    do
        p = first.packet(10000);
    while (p && *p == std::make_pair('K', std::string("Y")));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::make_pair('K', std::string("R")));

    // A new client gets the screen and its keys.
    client third(h.socket_path());
    int frames = h.frame_count();
    ASSERT_TRUE(third.send('i', "disp\n<MNumber:\n<i1\n"));
    EXPECT_TRUE(h.wait_frames(frames + 1));
    // The Fcn window is still open after R; a key outside the digit block.
    ASSERT_EQ(sim_write_keys(h.dir, {0x01}, 0, &err), 0) << err;
    p = third.packet(5000);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::make_pair('K', std::string("B")));
    EXPECT_TRUE(h.wait_frames(frames + 2));  // the entry screen redrawn for the key
}

}  // namespace
