// uisvr-sim serve, inside: the state every part shares and the functions
// the parts call across files. One HTTP server answers the page
// (sim_serve_http.cpp for the server and its guard, sim_serve_routes.cpp
// for the routes): one thread owns every connection and never waits on a
// client, a pool of workers answers the requests it has read whole. The
// page shows one handset or several side by side; for each, one I/O thread
// watches everything that arrives from the handset side: the service's
// standard output and error when this tool started it, the console's client
// connection (sim_serve_console.cpp) and the service controller's channel
// (sim_serve_service.cpp). The panel is read from the tree when asked
// (sim_serve_panel.cpp). Everything the page shows of a handset is kept in
// its serve_handset under its mutex. Nothing here is part of the service: it
// only touches the tree, as a person with a handset would.
#pragma once

#include <sys/types.h>

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/uiclient.h"
#include "sim_serve.h"

namespace serve {

constexpr size_t MAX_BODY = 64 * 1024;   // larger requests are refused whole
constexpr size_t KEEP_TRACES = 400;      // trace lines kept for the page
constexpr size_t KEEP_CONSOLE = 500;     // console entries kept
constexpr size_t MAX_TRACE_LINE = 1000;  // a longer line is cut into pieces
constexpr int HTTP_THREADS = 32;         // requests answered at once
constexpr size_t MAX_HEAD = 64 * 1024;   // a request head not ended by then is answered as it is

struct trace_line {
    unsigned long seq;
    char stream;  // 'o' standard output, 'e' standard error, 'a' the application's standard error
    std::string text;
};

// One entry of the console: a command sent, a packet received, or a note.
struct console_item {
    unsigned long seq;
    char dir;   // '>' sent to the service, '<' received, '!' note
    char kind;  // frame letter; 0 for a note
    std::string payload;
};

// The frames the display request log has counted so far, read
// incrementally: where the last look stopped, and its unfinished line.
struct panel_watch {
    off_t pos = 0;
    std::string partial;
    unsigned long frames = 0;
};

// The library's server with a connection loop of its own. One thread (the
// one in run) owns the listening socket and every connection, all
// non-blocking: it reads each request whole (headers and body, within the
// request deadline), hands it to a worker, and sends the answer the worker
// made (taken within the request deadline too). A worker never waits on a
// client, so idle keep-alive connections, requests trickled a byte at a time
// and answers nobody reads cost a connection's buffers, not a thread.
class guarded_server : public httplib::Server {
  public:
    int request_ms = 5000;
    int max_connections = 128;

    guarded_server();
    ~guarded_server() override;
    // Answers on the bound port until halt; false when it could not run.
    bool run();
    void halt();  // from any thread

    // What a worker made of one buffered request: the bytes to send, how
    // many bytes of the request it read, and what the connection does next.
    struct answer {
        std::string out;
        size_t used = 0;
        bool keep = false;    // wait for another request
        bool linger = false;  // read a little of what is still coming before closing
    };
    // Answers the request at the start of in (a worker calls it): last is
    // the connection's last request.
    answer answer_buffered(int fd, std::string_view in, bool last);

  private:
    std::atomic<bool> halted_{false};
    int wake_fd_ = -1;  // an eventfd: halt, or an answer ready
};

}  // namespace serve

// One handset on the page: its tree, the service on it, the application
// beside it, the console's client connection and what the page reads. Each
// has an I/O thread and a mutex of its own.
struct serve_handset {
    serve_state *srv = nullptr;  // the server that shows it
    std::string dir;             // the simulated handset tree
    std::mutex mu;

    // the application started beside the service (--app)
    pid_t app_child = -1;
    std::string app_status;
    int app_fd = -1;
    std::string app_partial;

    // the service
    pid_t child = -1;
    std::atomic<bool> started{false};  // this tool started it
    std::string service_status;
    int out_fd = -1, err_fd = -1;
    std::string out_partial, err_partial;
    std::deque<serve::trace_line> traces;
    unsigned long trace_seq = 0;

    // the console's client connection
    int client_fd = -1;
    unsigned long client_gen = 0;
    uiclient_parser client_parser;
    std::deque<serve::console_item> console;
    unsigned long console_seq = 0;

    // the service controller's channel
    int ctl_rd = -1, ctl_wr = -1;
    std::string ctl_buf;
    unsigned long reboots = 0;
    std::string reboot_at;
    std::string ctl_other;  // bytes that were not a reboot request

    serve::panel_watch panel;
    std::mutex key_mu;      // keeps the order of key codes from concurrent requests
    std::mutex restart_mu;  // one restart at a time

    int wake[2] = {-1, -1};
    std::thread io;
};

struct serve_state {
    serve_options opt;
    std::vector<std::unique_ptr<serve_handset>> handsets;  // opt.dir first, then opt.more_dirs
    std::atomic<bool> quit{false};

    serve::guarded_server http;
    int port = -1;
    std::vector<std::string> hosts;  // the Host values this server answers to
    std::atomic<bool> serving{false};
    std::atomic<bool> served{false};
};

namespace serve {

// ---- the HTTP server (sim_serve_http.cpp) ----

int64_t now_ms();
// A whole unsigned number: decimal, or hexadecimal after "0x".
bool parse_number(std::string_view s, unsigned long max, unsigned long *out);
// Sets up the server with its guard and routes and binds the port; fills
// s->port and s->hosts. False with a message.
bool http_open(serve_state *s, std::string *err);
// The name to print for the address listened on.
std::string shown_host(const std::string &bind);

// The answers are JSON objects, in the order their keys were set, never
// cached. Texts from the handset side are bytes, not UTF-8: json_bytes
// makes every byte one code point (0..255), and the answers escape
// everything outside printable ASCII, so the page sees every byte of a
// packet as it was (0xC1 stays 0xC1).
using json = nlohmann::ordered_json;
std::string json_bytes(std::string_view bytes);
void reply_json(httplib::Response &res, int status, const json &body);
void reply_error(httplib::Response &res, int status, const std::string &msg);

// ---- the routes (sim_serve_routes.cpp) ----

// Registers every route of the table with the server.
void routes_install(serve_state *s);

// ---- the panel (sim_serve_panel.cpp) ----

// Reads what the display request log gained since the last look. Caller
// holds mu.
void panel_update(serve_handset *h);
// The frame on the panel, FRAME_BYTES of one whole frame. False with a
// message when the frame file is no frame.
bool read_frame(const serve_handset *h, std::string *frame, std::string *err);
// The panel as uisvr-sim png renders it. False with a message.
bool panel_png(const serve_handset *h, int scale, std::string *out, std::string *err);

// ---- the console's client and the traces (sim_serve_console.cpp) ----

// A connection to the Unix socket at path, with a send timeout.
int unix_connect(const std::string &path, std::string *err);
void wake_io(serve_handset *h);
// The console's connection. Callers hold mu.
bool client_connect(serve_handset *h, std::string *err);
void client_drop(serve_handset *h, const char *why);
bool client_send(serve_handset *h, char letter, const std::string &payload, std::string *err);
// One line of the traces. Caller holds mu.
void trace_add(serve_handset *h, char stream, std::string_view line);
// The I/O thread: the service's output, the console's packets, the
// controller's channel.
void io_loop(serve_handset *h);

// ---- the service, the application and the controller (sim_serve_service.cpp) ----

// Starts the service, or the application, on the tree. Callers hold mu.
bool start_service(serve_handset *h, std::string *err);
bool start_app(serve_handset *h, std::string *err);
// Whether a service accepts on the tree's socket (a connection closed at once).
bool service_accepts(const serve_handset *h);
// Waits until the socket accepts connections, or the child went. Caller
// holds no lock; the I/O thread is running.
bool wait_service(serve_handset *h, std::string *err);
bool restart_service(serve_handset *h, std::string *err);
// Reaps the children that went. Caller holds mu.
void reap_child(serve_handset *h);
// Stops a child this tool started; caller holds no lock.
void stop_child(serve_handset *h, pid_t *pid);
void open_controller(serve_handset *h);
// Bytes from the controller's channel. Caller holds mu.
void ctl_feed(serve_handset *h, std::string_view data);

}  // namespace serve
