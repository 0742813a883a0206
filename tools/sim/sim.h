// The simulated handset: a directory tree in which the service runs with
// emulated devices (see the device layer), and the uisvr-sim tool around it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Creates a simulated handset tree in dir. Refuses an existing tree unless
// force is set. Returns 0, or -1 with a message in *err.
int sim_init_tree(const std::string &dir, bool force, std::string *err);

// A 24-bit BMP in the layout the service reads: first stored row on top.
std::vector<unsigned char> sim_make_bmp(int width, int height, const std::vector<unsigned int> &rgb);

// Writes keypad codes into dir/dev/kbd of a running simulated handset, gap_ms
// apart. Returns 0, or -1 with a message in *err (no FIFO, no service reading).
int sim_write_keys(const std::string &dir, const std::vector<unsigned char> &codes, int gap_ms,
                   std::string *err);

// The contents of the regular file at path, read from one descriptor opened
// without blocking: anything else (a directory, a FIFO, a device) is refused,
// never read or waited on, and so is a file larger than limit bytes. Returns
// 0, or -1 with errno set and a message in *err.
int sim_read_file(const std::string &path, size_t limit, std::string *out, std::string *err);
// The frame on the panel of the tree in dir, DIR/dev/glcd: GLCD_FRAME_BYTES
// of one frame as the service wrote it, each read from one descriptor and
// read again until two reads agree, so never a mix of two frames. A file
// that is not regular or not one frame long is refused. Every reader of the
// panel goes through here. Returns 0, or -1 with a message in *err.
int sim_read_frame(const std::string &dir, std::string *frame, std::string *err);

// The panel of the tree in dir as RGB bytes: each 6-bit channel scaled to 8
// bits, every pixel a scale x scale square, black when the panel is off and
// darker when it is dimmed. Returns 0, or -1 with a message in *err.
int sim_panel_pixels(const std::string &dir, int scale, std::vector<unsigned char> *rgb, std::string *err);
// The same, rendered to the PNG file out.
int sim_render_png(const std::string &dir, const std::string &out, int scale, std::string *err);
// The panel's state after the requests of a glcd.log text: 0 off, 1 dimmed,
// 2 on at full brightness (the rules of dev_panel).
int sim_panel_state(const std::string &glcd_log);
// The panel's state in the tree in dir, from dev/glcd.state where the
// service keeps it, else from the newest lines of dev/glcd.log; 2 while the
// log is empty or missing (no requests yet). Reads a few bytes, never the
// whole log. -1 with a message in *err when either file is there but cannot
// be read (not a regular file, say).
int sim_panel_power(const std::string &dir, std::string *err);
// The same, 2 (lit) where the files cannot be read.
int sim_panel_power(const std::string &dir);

// The service binary for uisvr-sim to start: given (--uisvr PATH) when not
// empty, else the first that can run of: uisvr beside this tool, ../sbin/uisvr
// from it (installed), ../../uisvr from it (the build tree), uisvr in the
// install prefix's sbin, uisvr in each directory of PATH. Returns true with
// *bin set, or false with *err naming each path tried and why it cannot run.
bool sim_find_uisvr(const std::string &given, std::string *bin, std::string *err);

// ---- starting a service on a tree (sim_launch.cpp) ----

// How a child is started: its standard output and error (-1 keeps this
// process's), entries ("KEY=value") put into its environment, whether a
// program name without a slash is looked for in PATH, and whether it starts
// with a fresh signal mask and dispositions and gets SIGTERM when the thread
// that started it ends.
struct sim_spawn_io {
    int out = -1, err = -1;
    std::vector<std::string> env;
    bool search_path = false;
    bool die_with_parent = false;
};
// Starts args[0] with args. Returns the pid, or -1 with errno set when no
// child could be made. When the child could not execute the program, its
// errno is in *exec_errno (else 0) and the child has exited with status 127,
// not yet reaped.
pid_t sim_spawn(const std::vector<std::string> &args, const sim_spawn_io &io, int *exec_errno);

// Whether the service on the tree in dir is up: its keypad FIFO has a reader
// and its socket, which it opens before the keypad, is there. With
// by_connection, or on a tree whose dev/kbd is no FIFO, the socket must
// accept a connection (closed at once); without, nothing connects, since a
// connection would take the primary client's place.
bool sim_service_ready(const std::string &dir, bool by_connection);
struct sim_wait_how {
    int timeout_ms = 5000;
    int poll_ms = 10;
    bool by_connection = false;
};
enum class sim_wait { ready, ended, timeout };
// Looks every poll_ms until the service is up, or ended (when given) says
// that it went, or timeout_ms have passed.
sim_wait sim_wait_service(const std::string &dir, const sim_wait_how &how,
                          const std::function<bool()> &ended);
// Whether the child pid has ended; reaps it, its wait status in *status.
bool sim_child_ended(pid_t pid, int *status);

// Subcommands of uisvr-sim: each takes the arguments after its name.
int sim_cmd_init(int argc, char **argv);
int sim_cmd_png(int argc, char **argv);
int sim_cmd_key(int argc, char **argv);
int sim_cmd_serve(int argc, char **argv);
