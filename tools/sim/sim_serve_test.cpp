// uisvr-sim serve over HTTP: a stand-in service on the tree (a listening
// socket and a keypad reader of the test's own) shows exactly which bytes get
// through; one test runs the real service.
#include "sim_serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <png.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/uiclient.h"
#include "keymaps/keycodes.h"
#include "sim.h"
#include "sim_harness.h"
#include "uisvr/uisvr_commands.h"

namespace {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

template <typename F> bool wait_until(F cond, int timeout_ms = 3000) {
    int64_t end = now_ms() + timeout_ms;
    while (!cond()) {
        if (now_ms() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads from fd until want bytes came or the time is up.
std::string read_some(int fd, size_t want, int timeout_ms = 2000) {
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    while (got.size() < want) {
        int left = int(end - now_ms());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buf[16384];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

void append_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes of a request as given and returns what came back until
// the server closed the connection or the time was up.
std::string raw_http(int port, const std::string &request, int timeout_ms = 2000) {
    int fd = tcp_connect(port);
    if (fd < 0)
        return "";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        close(fd);
        return "";
    }
    std::string got = read_some(fd, size_t(-1), timeout_ms);
    close(fd);
    return got;
}

int status_of(const std::string &response) {
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12)
        return -1;
    return atoi(response.substr(9, 3).c_str());
}

// A simulated tree with a stand-in service and uisvr-sim serve attached to it.
struct ServeTest : testing::Test {
    simtest::temp_dir tmp;
    std::string dir = tmp.path + "/h";
    int listen_fd = -1, svc_fd = -1, kbd_fd = -1;
    serve_state *srv = nullptr;
    std::thread runner;
    std::unique_ptr<httplib::Client> http;

    virtual void options(serve_options &) {}

    // The looks at the socket serve took before the console connected: each
    // one closed at once.
    void close_probes() {
        struct pollfd p = {listen_fd, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            int fd = accept(listen_fd, nullptr, nullptr);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_some(fd, 1, 1000), "");  // closed without a word
            close(fd);
        }
    }

    // The console's client, connected by the page's Connect.
    void connect_console() {
        close_probes();
        auto r = post("/api/connect", "");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        struct pollfd p = {listen_fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        svc_fd = accept(listen_fd, nullptr, nullptr);
        ASSERT_GE(svc_fd, 0);
    }

    void SetUp() override {
        std::string err;
        ASSERT_EQ(sim_init_tree(dir, false, &err), 0) << err;
        listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        std::string path = dir + "/tmp/uisvr.0";
        ASSERT_LT(path.size(), sizeof sa.sun_path);
        memcpy(sa.sun_path, path.c_str(), path.size());
        ASSERT_EQ(bind(listen_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listen_fd, 4), 0);
        kbd_fd = open((dir + "/dev/kbd").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(kbd_fd, 0);

        serve_options opt;
        opt.dir = dir;
        opt.port = 0;
        options(opt);
        srv = serve_open(opt, &err);
        ASSERT_NE(srv, nullptr) << err;
        runner = std::thread([this] { serve_run(srv); });
        http = std::make_unique<httplib::Client>("127.0.0.1", serve_port(srv));
        http->set_read_timeout(5, 0);
    }

    void TearDown() override {
        if (srv) {
            serve_stop(srv);
            if (runner.joinable())
                runner.join();
            serve_close(srv);
        }
        for (int fd : {svc_fd, listen_fd, kbd_fd})
            if (fd >= 0)
                close(fd);
    }

    httplib::Result post(const std::string &path, const std::string &body,
                         const char *type = "application/x-www-form-urlencoded") {
        return http->Post(path.c_str(), body, type);
    }

    std::string state() {
        auto r = http->Get("/api/state");
        return r ? r->body : "";
    }
    bool state_has(const std::string &text) {
        return wait_until([&] { return state().find(text) != std::string::npos; });
    }
};

TEST_F(ServeTest, OnlyKeyCodesWithinAByteReachTheKeypad) {
    struct {
        const char *body;
        int reaches;  // the byte written into the keypad; -1: rejected
    } cases[] = {
        // hexadecimal, as uisvr-sim key reads them; the form strictly as a
        // form sends it (a repeat, even with the same value, blanks, a
        // second '=' or a field without a name are refused; an encoded name
        // is the name)
        {"code=53", 0x53},     {"code=0x42", 0x42},    {"code=0XC2", 0xc2},
        {"code=ff", 0xff},     {"code=0", 0x00},       {"code=7", 0x07},
        {"code=100", -1},      {"code=0x100", -1},     {"code=-1", -1},
        {"code=%2B5", -1},     {"code=5x", -1},        {"code=", -1},
        {"code=abc", -1},      {"code=0x", -1},        {"", -1},
        {"code=5&code=6", -1}, {"code=5&shift=1", -1}, {"code=%zz", -1},
        {"code=5&", -1},       {"code", -1},           {"code=53&code=53", -1},
        {"code= 53", -1},      {"code=5=3", -1},       {"=53", -1},
        {"%63ode=0x53", 0x53},
    };
    std::string expected;
    for (const auto &c : cases) {
        auto r = post("/api/key", c.body);
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r->status, c.reaches < 0 ? 400 : 200) << c.body;
        if (c.reaches < 0)
            EXPECT_NE(r->body.find("\"error\""), std::string::npos) << c.body;
        else
            expected += char(c.reaches);
    }
    auto r = post("/api/key", "code=5", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Another site's page posting here is refused; this page's own origin is not.
    http->set_default_headers({{"Origin", "http://elsewhere.example"}});
    r = post("/api/key", "code=5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    http->set_default_headers({{"Origin", "http://127.0.0.1:" + std::to_string(serve_port(srv))}});
    r = post("/api/key", "code=7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    expected += '\x07';
    http->set_default_headers({});
    EXPECT_EQ(read_some(kbd_fd, expected.size() + 1, 300), expected);
    // No service holding the keypad: a clear error, not a hang.
    close(kbd_fd);
    kbd_fd = -1;
    r = post("/api/key", "code=5");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_NE(r->body.find("\"error\""), std::string::npos);
}

TEST_F(ServeTest, OnlyCommandLettersAndPayloadsWithinTheLimitReachTheService) {
    connect_console();
    std::string big(9999, 'x'), too_big(10000, 'x');
    const char *raw = "application/octet-stream";
    struct {
        std::string query;
        std::string payload;
        const char *type;
        std::string reaches;  // the frame the service reads; empty: rejected
    } cases[] = {
        {"letter=T", "disp\n<MHello\n", raw, simtest::frame_bytes('T', "disp\n<MHello\n")},
        {"letter=B", std::string("\x02\xff\x00", 3), raw,
         simtest::frame_bytes('B', std::string("\x02\xff\x00", 3))},
        {"letter=G", "", raw, "G0000"},
        {"letter=t", big, raw, simtest::frame_bytes('t', big)},
        {"letter=T", too_big, raw, ""},
        {"letter=K", "5", raw, ""},
        {"letter=X", "hi", raw, ""},
        {"letter=", "hi", raw, ""},
        {"letter=TT", "hi", raw, ""},
        {"letter=%00", "hi", raw, ""},
        {"", "hi", raw, ""},
        {"letter=T&letter=T", "hi", raw, ""},
        {"letter=T&extra=1", "hi", raw, ""},
        {"letter=T", "letter=T&payload=hi", "application/x-www-form-urlencoded", ""},
    };
    for (const auto &c : cases) {
        auto r = http->Post(("/api/send?" + c.query).c_str(), c.payload, c.type);
        ASSERT_TRUE(r) << c.query;
        EXPECT_EQ(r->status, c.reaches.empty() ? 400 : 200) << c.query << ": " << r->body;
        // What got through arrives before the next request is answered; a
        // rejected one leaves nothing, so the next good frame reads clean.
        EXPECT_EQ(read_some(svc_fd, c.reaches.size(), c.reaches.empty() ? 50 : 2000), c.reaches) << c.query;
    }
    // Every byte value as the letter: exactly the service's command letters
    // get through (those the page knows only from /api/meta included), each
    // as a frame of its own, in order.
    std::string frames;
    for (int b = 1; b < 256; b++) {
        char query[32];
        snprintf(query, sizeof query, "/api/send?letter=%%%02X", b);
        auto r = http->Post(query, "", raw);
        ASSERT_TRUE(r) << b;
        bool command = uisvr_is_command(char(b));
        EXPECT_EQ(r->status, command ? 200 : 400) << b;
        if (command)
            frames += std::string(1, char(b)) + "0000";
    }
    EXPECT_EQ(read_some(svc_fd, frames.size()), frames);
    EXPECT_EQ(read_some(svc_fd, 1, 50), "");
}

// The page takes the command letters and the keys from /api/meta: every
// letter the service accepts and every key of the handset, as the headers
// define them.
TEST_F(ServeTest, MetaListsTheCommandLettersAndTheKeys) {
    auto r = http->Get("/api/meta");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    nlohmann::json meta = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(meta.is_object()) << r->body;
    EXPECT_EQ(meta["commands"], std::string(UISVR_COMMAND_LETTERS));
    const nlohmann::json &keys = meta["keys"];
    ASSERT_TRUE(keys.is_array());
    EXPECT_EQ(keys.size(), std::size(KEYPAD_KEYS));
    for (const keypad_key &k : KEYPAD_KEYS) {
        auto it = std::find_if(keys.begin(), keys.end(),
                               [&](const nlohmann::json &j) { return j["name"] == k.name; });
        ASSERT_NE(it, keys.end()) << k.name;
        EXPECT_EQ((*it)["code"], k.code) << k.name;
        EXPECT_EQ((*it)["key"], std::string(1, k.key)) << k.name;
        EXPECT_EQ((*it)["sub"], k.sub ? std::string(1, k.sub) : std::string()) << k.name;
    }
}

TEST_F(ServeTest, PacketsFromTheServiceAreListedWholeEvenWhenSplit) {
    connect_console();
    std::string bytes = simtest::frame_bytes('K', "5") + simtest::frame_bytes('I', "123") + "C00";
    ASSERT_EQ(write(svc_fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_TRUE(state_has("\"console\":3"));      // the connect note and two packets
    ASSERT_EQ(write(svc_fd, "0212", 4), 4);       // the rest of C
    ASSERT_EQ(write(svc_fd, "K0001\xc1", 6), 6);  // a key beyond ASCII
    ASSERT_TRUE(state_has("\"console\":5"));
    auto r = http->Get("/api/console?since=1");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"dir\":\"received\",\"kind\":\"K\",\"payload\":\"5\""), std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("\"kind\":\"I\",\"payload\":\"123\""), std::string::npos);
    EXPECT_NE(r->body.find("\"kind\":\"C\",\"payload\":\"12\""), std::string::npos);
    EXPECT_NE(r->body.find("\"kind\":\"K\",\"payload\":\"\\u00c1\""), std::string::npos);
    EXPECT_EQ(r->body.find("\"seq\":1,"), std::string::npos);  // since=1 leaves out the first
    // The service going away is noted and shown.
    close(svc_fd);
    svc_fd = -1;
    EXPECT_TRUE(state_has("\"client\":false"));
}

TEST_F(ServeTest, BadQueriesAndPathsGetErrors) {
    const char *bad[] = {"/api/console?since=abc",      "/api/console?since=-1",  "/api/console?from=1",
                         "/api/traces?since=1&since=2", "/api/frame.png?scale=0", "/api/frame.png?scale=9",
                         "/api/frame.png?scale=x",      "/api/state?x=1",         "/api/meta?x=1"};
    for (const char *path : bad) {
        auto r = http->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_NE(r->body.find("\"error\""), std::string::npos) << path;
    }
    auto r = http->Get("/api/nothing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = http->Post("/api/send?letter=T", std::string(70000, 'x'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(state().find("\"client\":true"), std::string::npos);  // nothing reached a console
    r = http->Get("/favicon.ico");
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300);
    r = http->Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<canvas id=\"panel\""), std::string::npos);
}

// The page's state follows the log as it grows, line by line or cut
// anywhere, and always agrees with uisvr-sim png's reading of the whole log.
TEST_F(ServeTest, StateReadsTheRequestLogAsItGrows) {
    const std::string log_path = dir + "/dev/glcd.log";
    const std::string lines[] = {
        "ioctl 2 1\n",           "ioctl 14 171 74 203\n",
        "write 61440\n",         "ioctl 14 17 17 17\n",  // on, dimmed
        "ioctl 14 17 17 17\n",   "ioctl 2 0\n",          // off
        "ioctl 14 17 17 17\n",                           // the countdown dims a dark panel: still dark
        "ioctl 14 171 74 203\n", "write 61440\n",        // a key wakes it, no power request
        "ioctl 14 17 17 17\n",                           // dimmed again
        "ioctl 2 1\n",           "ioctl 12 3\n",
        "ioctl 2 0\n",           "ioctl 2 1\n",
    };
    std::string log;
    bool seen[3] = {};
    for (const std::string &line : lines) {
        // Half a line first: it counts only once it is whole.
        size_t half = line.size() / 2;
        append_file(log_path, line.substr(0, half));
        int before = sim_panel_state(log);
        EXPECT_TRUE(state_has("\"power\":" + std::to_string(before) + ",")) << log;
        append_file(log_path, line.substr(half));
        log += line;
        seen[sim_panel_state(log)] = true;
        int frames = 0;
        for (size_t at = 0; (at = log.find("write ", at)) != std::string::npos; at++)
            frames++;
        EXPECT_TRUE(state_has("\"frames\":" + std::to_string(frames) +
                              ",\"power\":" + std::to_string(sim_panel_state(log)) + ","))
            << log << state();
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);  // the walk passes every state
    // A new tree in the same place: the count starts again.
    int fd = open(log_path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    append_file(log_path, "ioctl 14 17 17 17\n");
    EXPECT_TRUE(state_has("\"frames\":0,\"power\":1"));
}

TEST_F(ServeTest, FrameAndPngShowTheFrameFile) {
    std::string frame(61440, '\0');
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = char((i * 7 + i / 480) % 64);
    frame[0] = 63;
    int fd = open((dir + "/dev/glcd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, frame.data(), frame.size(), 0), ssize_t(frame.size()));
    close(fd);

    auto raw = http->Get("/api/frame");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->body, frame);

    // The PNG is the panel as a person sees it: lit, then dark once the log
    // says the panel is off.
    auto png_pixels = [&](std::vector<unsigned char> *px) {
        auto r = http->Get("/api/frame.png?scale=2");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        png_image img = {};
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, r->body.data(), r->body.size()));
        img.format = PNG_FORMAT_RGB;
        ASSERT_EQ(img.width, 320u);
        ASSERT_EQ(img.height, 256u);
        px->resize(PNG_IMAGE_SIZE(img));
        ASSERT_TRUE(png_image_finish_read(&img, nullptr, px->data(), 0, nullptr));
    };
    std::vector<unsigned char> px;
    png_pixels(&px);
    ASSERT_EQ(px.size(), 320u * 256 * 3);
    int bad = 0;
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 320; x++)
            for (int c = 0; c < 3; c++) {
                int v = (unsigned char)frame[size_t(((y / 2) * 160 + x / 2) * 3 + c)];
                int got = px[size_t((y * 320 + x) * 3 + c)];
                bad += std::abs(got - v * 255.0 / 63) > 1;
            }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(px[0], 255);  // 63 is full intensity
    append_file(dir + "/dev/glcd.log", "ioctl 14 17 17 17\nioctl 2 0\n");
    png_pixels(&px);
    EXPECT_EQ(std::count(px.begin(), px.end(), 0), std::ptrdiff_t(px.size()));
}

TEST_F(ServeTest, RebootRequestsOnTheControllerChannelAreRecorded) {
    EXPECT_TRUE(state_has("\"controller\":true,\"reboots\":0"));
    auto say = [&](const std::string &text) {
        int fd = open((dir + "/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);  // the server holds the reader end
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    };
    say("start reboot");
    EXPECT_TRUE(state_has("\"reboots\":1"));
    say("start reb");
    say("oot");
    EXPECT_TRUE(state_has("\"reboots\":2"));
    say("stop now");
    EXPECT_TRUE(state_has("\"controller_other\":\"stop now\""));
    EXPECT_NE(state().find("\"reboots\":2"), std::string::npos);
}

// A port in use is refused with the reason, before a tree is created or a
// service started.
TEST_F(ServeTest, APortInUseIsRefusedBeforeAnythingIsCreated) {
    serve_options opt;
    opt.dir = tmp.path + "/other";
    opt.port = serve_port(srv);
    opt.uisvr = UISVR_BIN;
    std::string err;
    serve_state *second = serve_open(opt, &err);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(
        err.find("cannot listen on 127.0.0.1:" + std::to_string(opt.port) + ": " + strerror(EADDRINUSE)),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("--port"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat(opt.dir.c_str(), &st), 0) << "the tree was created";
    if (second)
        serve_close(second);
}

// Only requests that name this server by one of its own names, from its own
// page or from none, get an answer: a page on a domain resolved here (DNS
// rebinding) names that domain as Host and Origin.
TEST_F(ServeTest, RequestsToOtherHostsOrFromOtherOriginsAreRefused) {
    std::string p = ":" + std::to_string(serve_port(srv));
    struct {
        std::string request;  // method and path
        std::string host;     // empty: no Host header
        std::string origin;   // empty: none
        int status;
    } cases[] = {
        {"GET /api/state", "127.0.0.1" + p, "", 200},
        {"GET /api/state", "localhost" + p, "", 200},
        {"GET /api/state", "LocalHost" + p, "", 200},
        {"GET /api/state", "[::1]" + p, "", 200},
        {"GET /api/state", "127.0.0.1" + p, "http://localhost" + p, 200},
        {"GET /api/state", "rebound.example" + p, "", 421},
        {"GET /api/console?since=0", "rebound.example" + p, "http://rebound.example" + p, 421},
        {"GET /api/traces?since=0", "rebound.example" + p, "", 421},
        {"GET /api/frame", "rebound.example" + p, "", 421},
        {"GET /", "rebound.example" + p, "", 421},
        {"GET /api/state", "127.0.0.1", "", 421},
        {"GET /api/state", "127.0.0.1:1", "", 421},
        {"GET /api/state", "127.0.0.2" + p, "", 421},
        {"GET /api/state", "", "", 421},
        {"GET /api/console?since=0", "127.0.0.1" + p, "http://elsewhere.example", 403},
        {"GET /api/state", "127.0.0.1" + p, "null", 403},
        {"GET /api/state", "127.0.0.1" + p, "https://127.0.0.1" + p, 403},
        {"POST /api/key", "rebound.example" + p, "http://rebound.example" + p, 421},
        {"POST /api/key", "127.0.0.1" + p, "http://rebound.example" + p, 403},
        {"POST /api/send?letter=T", "rebound.example" + p, "", 421},
        {"POST /api/connect", "rebound.example" + p, "", 421},
        {"POST /api/restart", "rebound.example" + p, "", 421},
    };
    for (const auto &c : cases) {
        std::string req = c.request + " HTTP/1.1\r\n";
        if (!c.host.empty())
            req += "Host: " + c.host + "\r\n";
        if (!c.origin.empty())
            req += "Origin: " + c.origin + "\r\n";
        if (c.request.compare(0, 4, "POST") == 0)
            req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n";
        req += "Connection: close\r\n\r\n";
        if (c.request.compare(0, 4, "POST") == 0)
            req += "code=53";
        EXPECT_EQ(status_of(raw_http(serve_port(srv), req)), c.status) << c.request << " Host " << c.host;
    }
    // None of the refused requests pressed a key or connected the console.
    EXPECT_EQ(read_some(kbd_fd, 1, 100), "");
    EXPECT_NE(state().find("\"client\":false"), std::string::npos);
}

// Clients that send their requests a byte at a time, or announce a body
// larger than any accepted, hold no thread for long: the page and the API
// keep answering.
struct ServeDeadlineTest : ServeTest {
    void options(serve_options &o) override { o.request_ms = 500; }
};

TEST_F(ServeDeadlineTest, SlowOrOversizedRequestsDoNotStallTheOthers) {
    int port = serve_port(srv);
    std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::vector<int> slow;
    for (int i = 0; i < 40; i++) {
        int fd = tcp_connect(port);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // One header byte each, every 100 ms (well within any read timeout),
    // until the server gives up on them.
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (size_t at = 0; !stop && at < head.size(); at++) {
            for (int fd : slow)
                send(fd, &head[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A body of 100 MB announced: refused at once, nothing read of it.
    int64_t t0 = now_ms();
    std::string big = raw_http(port,
                               "POST /api/send?letter=T HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Type: application/octet-stream\r\n"
                                   "Content-Length: 100000000\r\n\r\nxx",
                               3000);
    EXPECT_EQ(status_of(big), 413) << big;
    EXPECT_LT(now_ms() - t0, 1500);
    // A chunked body has no length to check: refused too.
    std::string chunked =
        raw_http(port,
                 "POST /api/send?letter=T HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n",
                 3000);
    EXPECT_EQ(status_of(chunked), 411) << chunked;
    // The page and the state are answered while the slow ones are there,
    // within the request deadline.
    t0 = now_ms();
    httplib::Client quick("127.0.0.1", port);
    quick.set_read_timeout(3, 0);
    auto r = quick.Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    r = quick.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(now_ms() - t0, 2500);
    // The slow ones were cut off at their deadline.
    for (int fd : slow) {
        std::string got = read_some(fd, size_t(-1), 2000);
        EXPECT_EQ(got.find("200 OK"), std::string::npos);
    }
    stop = true;
    dribble.join();
    for (int fd : slow)
        close(fd);
    EXPECT_EQ(read_some(svc_fd < 0 ? kbd_fd : svc_fd, 1, 50), "");
}

// A fresh GET /api/state on a connection of its own: its status, and in *ms
// how long the answer took (up to 10 s, when it is refused).
int timed_state(int port, int64_t *ms) {
    int64_t t0 = now_ms();
    std::string got = raw_http(port,
                               "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nConnection: close\r\n\r\n",
                               10000);
    *ms = now_ms() - t0;
    return status_of(got);
}

// One whole answer on a kept connection: its head and as many bytes as its
// Content-Length says.
std::string read_answer(int fd, int timeout_ms = 5000) {
    std::string got;
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        size_t head = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos && cl < head &&
            got.size() >= head + 4 + size_t(atol(got.c_str() + cl + 16)))
            return got;
        std::string more = read_some(fd, 1, int(std::max<int64_t>(end - now_ms(), 0)));
        if (more.empty())
            return got;
        got += more;
    }
}

// Whether the server closed fd (or reset it) within timeout_ms; what came
// before is dropped.
bool closed_by_server(int fd, int timeout_ms) {
    int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int left = int(end - now_ms());
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[4096];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0)
            return true;
    }
}

// Idle keep-alive connections, before their first request and after an
// answer, hold no thread: a fresh request is answered at once, and the idle
// ones stay open for their next request.
TEST_F(ServeTest, IdleKeepAliveConnectionsDoNotDelayOthers) {
    int port = serve_port(srv);
    std::string get = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<int> idle;
    for (int i = 0; i < 100; i++) {
        int fd = tcp_connect(port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    int64_t ms;
    EXPECT_EQ(timed_state(port, &ms), 200);
    EXPECT_LT(ms, 1000) << "with 100 connections that sent nothing yet";

    for (int fd : idle)
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    for (int fd : idle)
        ASSERT_EQ(status_of(read_answer(fd)), 200);
    EXPECT_EQ(timed_state(port, &ms), 200);
    EXPECT_LT(ms, 1000) << "with 100 connections idle after an answer";
    // Kept for their next request, the first one opened included.
    for (int fd : {idle.front(), idle.back()}) {
        ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
        EXPECT_EQ(status_of(read_answer(fd)), 200);
    }
    for (int fd : idle)
        close(fd);
}

// Clients that trickle their requests a byte at a time hold no thread while
// they do: with the default request deadline, a fresh request is answered
// at once, again and again.
TEST_F(ServeTest, TrickledRequestsDoNotDelayOthers) {
    int port = serve_port(srv);
    std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ";
    std::vector<int> slow;
    for (int i = 0; i < 40; i++) {
        int fd = tcp_connect(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, head.data(), 1, MSG_NOSIGNAL), 1);  // begun at once
        slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (size_t at = 1; !stop; at++) {
            char c = at < head.size() ? head[at] : 'x';  // a header that never ends
            for (int fd : slow)
                send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int64_t ms;
        EXPECT_EQ(timed_state(port, &ms), 200);
        EXPECT_LT(ms, 1000) << "with 40 requests trickled, try " << i;
    }
    stop = true;
    dribble.join();
    for (int fd : slow)
        close(fd);
}

// The connections are bounded: a new one beyond the limit closes the one
// idle longest, or when none is idle the one that has waited longest on its
// client's request, and is answered at once.
struct ServeLimitTest : ServeTest {
    static constexpr int LIMIT = 8;
    void options(serve_options &o) override { o.max_connections = LIMIT; }
};

TEST_F(ServeLimitTest, ANewConnectionBeyondTheLimitClosesTheOldestWaiting) {
    int port = serve_port(srv);
    struct {
        const char *crowd;
        std::string sends;  // what each of the crowd sends: nothing, or a request begun
    } cases[] = {
        {"idle", ""},
        {"requests begun", "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"},
    };
    for (const auto &c : cases) {
        std::vector<int> crowd;
        for (int i = 0; i < LIMIT + 3; i++) {
            int fd = tcp_connect(port);
            ASSERT_GE(fd, 0);
            if (!c.sends.empty()) {
                ASSERT_EQ(send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), ssize_t(c.sends.size()));
            }
            crowd.push_back(fd);
            // One at a time, so that the order they came in is the order
            // the server saw.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        int64_t ms;
        EXPECT_EQ(timed_state(port, &ms), 200) << c.crowd;
        EXPECT_LT(ms, 1000) << c.crowd;
        // Four went for newer ones (the three beyond the limit and the
        // fresh request), oldest first; the others are still open.
        for (size_t i = 0; i < crowd.size(); i++)
            EXPECT_EQ(closed_by_server(crowd[i], i < 4 ? 1000 : 100), i < 4) << c.crowd << " #" << i;
        for (int fd : crowd)
            close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all closed on both sides
    }
}

// The console's client connects only when asked or when a command is sent,
// so it takes the screen from no application by itself; Disconnect gives
// the screen back.
TEST_F(ServeTest, TheConsoleConnectsOnlyWhenAskedAndDisconnects) {
    EXPECT_TRUE(state_has("\"client\":false"));
    close_probes();
    struct pollfd p = {listen_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection nobody asked for";
    // A command connects it and goes through the new connection.
    auto r = http->Post("/api/send?letter=G", "", "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    svc_fd = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(svc_fd, 0);
    EXPECT_EQ(read_some(svc_fd, 5), "G0000");
    EXPECT_TRUE(state_has("\"client\":true"));
    r = post("/api/disconnect", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(state_has("\"client\":false"));
    EXPECT_EQ(read_some(svc_fd, 1, 1000), "");  // the service sees it close
    r = http->Get("/api/console?since=0");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("console client disconnected"), std::string::npos) << r->body;
}

// --app: the application is started beside the service with the tree and
// --verbose, its standard error goes to the traces marked as its own, and it
// is stopped on the way out. Whether a client is connected comes from the
// service's side of the socket, for any client: the console's own
// connection aside.
struct ServeAppTest : ServeTest {
    std::string script = tmp.path + "/app.sh";
    void options(serve_options &o) override {
        std::ofstream f(script);
        f << "#!/bin/sh\n"
             "echo \"args: $*\" >&2\n"
             "echo hello on stdout\n"
             "trap 'echo stopped > \"$2/app-stopped\"; exit 0' TERM\n"
             "while :; do sleep 0.02; done\n";
        f.close();
        chmod(script.c_str(), 0755);
        o.app = script;
    }
};

TEST_F(ServeAppTest, TheApplicationRunsBesideTheService) {
    EXPECT_NE(state().find("\"app\":\"running (pid "), std::string::npos) << state();
    EXPECT_NE(state().find("\"app_name\":\"app.sh\""), std::string::npos) << state();
    auto r = http->Get("/api/traces?since=0");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("\"stream\":\"app\",\"text\":\"args: --root " + dir + " --verbose\"}"),
              std::string::npos)
        << r->body;
    EXPECT_EQ(r->body.find("hello on stdout"), std::string::npos);
    // The console's connection is not a client of the application's.
    connect_console();
    EXPECT_TRUE(state_has("\"connections\":1")) << state();
    EXPECT_NE(state().find("\"app_connected\":false"), std::string::npos) << state();
    // A client the service accepts, whichever program it is, is connected
    // until the service's side closes.
    int client = uiclient_connect((dir + "/tmp/uisvr.0").c_str());
    ASSERT_GE(client, 0);
    struct pollfd p = {listen_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    int accepted = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(state_has("\"app_connected\":true")) << state();
    EXPECT_NE(state().find("\"connections\":2"), std::string::npos) << state();
    close(accepted);
    close(client);
    EXPECT_TRUE(state_has("\"app_connected\":false")) << state();
    serve_stop(srv);
    runner.join();
    serve_close(srv);
    srv = nullptr;
    std::ifstream stopped(dir + "/app-stopped");
    std::string word;
    stopped >> word;
    EXPECT_EQ(word, "stopped");
}

TEST(ServeApp, AnApplicationThatCannotRunIsRefused) {
    simtest::temp_dir tmp;
    serve_options opt;
    opt.dir = tmp.path + "/h";
    opt.port = 0;
    opt.uisvr = UISVR_BIN;
    opt.app = tmp.path + "/missing";
    std::string err;
    testing::internal::CaptureStdout();
    serve_state *s = serve_open(opt, &err);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(err.find("cannot run the application"), std::string::npos) << err;
    if (s)
        serve_close(s);
}

// The real service, started by serve on a directory that holds no tree yet.

TEST(ServeService, StartsTheServiceAndShowsItsTraces) {
    simtest::temp_dir tmp;
    serve_options opt;
    opt.dir = tmp.path + "/fresh";
    opt.port = 0;
    opt.uisvr = UISVR_BIN;
    std::string err;
    testing::internal::CaptureStdout();
    serve_state *srv = serve_open(opt, &err);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(srv, nullptr) << err;
    EXPECT_NE(out.find("created a simulated handset"), std::string::npos);
    std::thread runner([srv] { serve_run(srv); });
    httplib::Client http("127.0.0.1", serve_port(srv));
    auto traces = [&] {
        auto r = http.Get("/api/traces?since=0");
        return r ? r->body : "";
    };
    auto st = http.Get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_NE(st->body.find("\"client\":false"), std::string::npos) << st->body;  // until asked
    auto r = http.Post("/api/connect", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    r = http.Post("/api/key", "code=42", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(wait_until([&] { return traces().find("key event 0x42") != std::string::npos; })) << traces();
    st = http.Get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_NE(st->body.find("\"service\":\"running"), std::string::npos) << st->body;
    EXPECT_NE(st->body.find("\"client\":true"), std::string::npos);
    // A restart brings up a new service with the console connected again.
    r = http.Post("/api/restart", "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    st = http.Get("/api/state");
    ASSERT_TRUE(st);
    EXPECT_NE(st->body.find("\"client\":true"), std::string::npos);
    r = http.Post("/api/key", "code=53", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(wait_until([&] {
        std::string t = traces();
        size_t again = t.find("-- restarting uisvr");
        return again != std::string::npos && t.find("key event 0x53", again) != std::string::npos;
    })) << traces();
    serve_stop(srv);
    runner.join();
    serve_close(srv);
    // The service went with it: its socket accepts no more.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::string path = opt.dir + "/tmp/uisvr.0";
    memcpy(sa.sun_path, path.c_str(), path.size());
    EXPECT_NE(connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    close(fd);
}

// A frame file that is no frame is refused by the page's frame and PNG
// alike, with the reason, and never read whole or waited on.
TEST_F(ServeTest, FrameFileThatIsNoFrameIsRefused) {
    const std::string glcd = dir + "/dev/glcd";
    const struct {
        const char *name;
        int (*make)(const std::string &path);
        const char *message;
    } cases[] = {
        {"1 MiB", [](const std::string &p) { return truncate(p.c_str(), 1 << 20); },
         "not a frame (1048576 bytes"},
        {"a directory",
         [](const std::string &p) { return remove(p.c_str()) == 0 ? mkdir(p.c_str(), 0755) : -1; },
         "a directory, not a file"},
        {"a FIFO", [](const std::string &p) { return remove(p.c_str()) == 0 ? mkfifo(p.c_str(), 0644) : -1; },
         "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(glcd), 0);
        for (const char *route : {"/api/frame", "/api/frame.png"}) {
            auto r = http->Get(route);
            ASSERT_TRUE(r) << route;
            EXPECT_EQ(r->status, 500) << route;
            EXPECT_NE(r->body.find(c.message), std::string::npos) << route << ": " << r->body;
        }
    }
}

}  // namespace

// A service that cannot be started is named, with the reason, whether the
// file cannot be found, is no program, or is refused by exec itself.
TEST(ServeStart, AServiceThatCannotRunIsNamedWithTheReason) {
    simtest::temp_dir tmp;
    std::string garbage = tmp.path + "/garbage", plain = tmp.path + "/plain";
    std::ofstream(garbage) << "not a program\n";
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(garbage.c_str(), 0755);
    chmod(plain.c_str(), 0644);
    const struct {
        std::string bin, reason;
    } cases[] = {
        {tmp.path + "/missing", "No such file or directory"},
        {tmp.path, "not a regular file"},
        {plain, "Permission denied"},
        {garbage, "Exec format error"},
    };
    for (const auto &c : cases) {
        serve_options opt;
        opt.dir = tmp.path + "/h";
        opt.port = 0;
        opt.uisvr = c.bin;
        std::string err;
        serve_state *s = serve_open(opt, &err);
        EXPECT_EQ(s, nullptr) << c.bin;
        if (s)
            serve_close(s);
        EXPECT_NE(err.find(c.bin + ": " + c.reason), std::string::npos) << err;
    }
}

// Two trees on one page, each with a stand-in service: each handset's routes
// (under /h/N, the first's also without the prefix) reach its own tree only,
// and the application starts beside each with its own tree in its arguments.
struct ServePairTest : testing::Test {
    simtest::temp_dir tmp;
    struct stand_in {
        std::string dir;
        int listen_fd = -1, kbd_fd = -1;
    } sets[2];
    std::string script = tmp.path + "/app.sh";
    serve_state *srv = nullptr;
    std::thread runner;
    std::unique_ptr<httplib::Client> http;

    void SetUp() override {
        std::string err;
        for (int i = 0; i < 2; i++) {
            stand_in &h = sets[i];
            h.dir = tmp.path + "/" + std::to_string(1001 + i);
            ASSERT_EQ(sim_init_tree(h.dir, false, &err), 0) << err;
            h.listen_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            std::string path = h.dir + "/tmp/uisvr.0";
            ASSERT_LT(path.size(), sizeof sa.sun_path);
            memcpy(sa.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(h.listen_fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
            ASSERT_EQ(listen(h.listen_fd, 4), 0);
            h.kbd_fd = open((h.dir + "/dev/kbd").c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(h.kbd_fd, 0);
        }
        std::ofstream f(script);
        f << "#!/bin/sh\n"
             "echo \"args: $*\" >&2\n"
             "while :; do sleep 0.02; done\n";
        f.close();
        chmod(script.c_str(), 0755);
        serve_options opt;
        opt.dir = sets[0].dir;
        opt.more_dirs = {sets[1].dir};
        opt.port = 0;
        opt.app = script;
        opt.app_args = {"--settings", "{root}/uiphone/settings", "--demo"};
        srv = serve_open(opt, &err);
        ASSERT_NE(srv, nullptr) << err;
        runner = std::thread([this] { serve_run(srv); });
        http = std::make_unique<httplib::Client>("127.0.0.1", serve_port(srv));
        http->set_read_timeout(5, 0);
    }

    void TearDown() override {
        if (srv) {
            serve_stop(srv);
            if (runner.joinable())
                runner.join();
            serve_close(srv);
        }
        for (stand_in &h : sets)
            for (int fd : {h.listen_fd, h.kbd_fd})
                if (fd >= 0)
                    close(fd);
    }
};

TEST_F(ServePairTest, EachHandsetsRoutesReachItsOwnTree) {
    auto r = http->Get("/api/meta");
    ASSERT_TRUE(r);
    nlohmann::json meta = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(meta["handsets"].is_array()) << r->body;
    ASSERT_EQ(meta["handsets"].size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(meta["handsets"][i]["name"], std::to_string(1001 + i));
        EXPECT_EQ(meta["handsets"][i]["dir"], sets[i].dir);
        EXPECT_EQ(meta["handsets"][i]["api"], "/h/" + std::to_string(i + 1));
    }

    const struct {
        const char *path;
        int status;
        int tree;  // the tree whose keypad gets the key; -1: none
    } cases[] = {
        {"/h/1/api/key", 200, 0},  {"/h/2/api/key", 200, 1},  {"/api/key", 200, 0},
        {"/h/3/api/key", 404, -1}, {"/h/0/api/key", 404, -1}, {"/h/01/api/key", 404, -1},
    };
    int code = 0x40;
    for (const auto &c : cases) {
        code++;
        char body[16];
        snprintf(body, sizeof body, "code=%02x", code);
        r = http->Post(c.path, body, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(read_some(sets[i].kbd_fd, 2, 100), c.tree == i ? std::string(1, char(code)) : "")
                << c.path << " tree " << i;
    }

    // The panel of each is its own: frames written on the second tree are
    // not the first's.
    append_file(sets[1].dir + "/dev/glcd.log", "write 61440\nwrite 61440\n");
    for (int i = 0; i < 2; i++) {
        std::string want = "\"frames\":" + std::string(i == 0 ? "0" : "2") + ",";
        EXPECT_TRUE(wait_until([&] {
            auto s = http->Get(("/h/" + std::to_string(i + 1) + "/api/state").c_str());
            return s && s->body.find(want) != std::string::npos;
        })) << i;
    }

    // The application beside each service, with its own tree in place of
    // {root}.
    for (int i = 0; i < 2; i++) {
        std::string want = "\"text\":\"args: --root " + sets[i].dir + " --verbose --settings " + sets[i].dir +
                           "/uiphone/settings --demo\"";
        EXPECT_TRUE(wait_until([&] {
            auto s = http->Get(("/h/" + std::to_string(i + 1) + "/api/traces?since=0").c_str());
            return s && s->body.find(want) != std::string::npos;
        })) << want;
    }
}
