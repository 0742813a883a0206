// uisvr-sim serve: the simulated handset on a web page, or several side by
// side. The HTTP side runs in threads of its own; each service runs as a
// child process (or is already running on its tree) and is reached only
// through its tree.
#pragma once

#include <string>
#include <vector>

struct serve_options {
    std::string dir;                     // the simulated handset tree
    std::vector<std::string> more_dirs;  // further handsets, shown beside the first
    std::string bind = "127.0.0.1";      // address to listen on
    int port = 8160;                     // 0: any free port
    std::string uisvr;                   // service binary; empty: the one built beside this tool
    std::string app;                     // client application started beside each service; empty: none
    std::vector<std::string> app_args;   // added to its arguments; "{root}" stands for the handset's tree
    int request_ms = 5000;               // a request's headers and body must arrive within this, and its
                                         // answer be taken within this
    int max_connections = 128;           // open at once; a new one beyond closes the one idle longest
};

struct serve_state;

// Binds the HTTP port; then for each tree (dir, then more_dirs) creates it
// when there is none, attaches to the service running there or starts it,
// and starts the application if one is given. The console's client connects
// only when asked.
// Returns null with a message in *err.
serve_state *serve_open(const serve_options &opt, std::string *err);
int serve_port(const serve_state *s);
// Answers HTTP requests until serve_stop; returns 0, or -1 when the server
// could not run.
int serve_run(serve_state *s);
void serve_stop(serve_state *s);  // from any thread
// Stops the services this tool started and releases everything.
void serve_close(serve_state *s);
