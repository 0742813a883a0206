// The runner's recording proxy and the simulated handset's clock, for the
// steps of uisvr-sim run that look at what an application sent, at its
// connection, and that move the time on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- the recording proxy (sim_run_proxy.cpp) ----

// A command an application sent, as the proxy passed it on.
struct sim_command {
    int conn;  // the connection's number, from 1 in the order they were accepted
    char kind;
    std::string payload;
};

// Listens on listen_path and joins every connection accepted there to a new
// connection to service_path, passing the bytes both ways unchanged, and
// records each command frame sent towards the service. It runs on a thread
// of its own in a poll loop: a side that does not read holds back only what
// is sent to it. When one side of a pair closes, the other is closed too.
struct sim_proxy;
sim_proxy *sim_proxy_start(const std::string &listen_path, const std::string &service_path, std::string *err);
// Stops the thread, closes every connection and removes the listening socket.
void sim_proxy_stop(sim_proxy *p);
// Closes every connection and the listening socket, and removes it (the
// service is about to be restarted); sim_proxy_listen listens again.
void sim_proxy_drop(sim_proxy *p);
bool sim_proxy_listen(sim_proxy *p, std::string *err);
// The commands recorded from index from on, appended to out.
void sim_proxy_commands(sim_proxy *p, size_t from, std::vector<sim_command> *out);
// Connections joined to the service now.
int sim_proxy_connections(sim_proxy *p);

// ---- the simulated handset's clock (sim_clock.cpp) ----

// Makes DIR/dev/clock, the FIFO the service's clock follows, when it is
// missing, and removes DIR/dev/clock.state of an earlier service: for a
// service about to start. Returns false with a message in *err.
bool sim_clock_prepare(const std::string &dir, std::string *err);
// Moves the clock of the service running on DIR on by ms and waits, at most
// timeout_ms, until the service has run what came due on the way. Returns
// false with a message in *err.
bool sim_clock_advance(const std::string &dir, int64_t ms, int timeout_ms, std::string *err);
