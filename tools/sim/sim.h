// The simulated handset: a directory tree in which the service runs with
// emulated devices (see the device layer), and the uisvr-sim tool around it.
#pragma once

#include <string>
#include <vector>

// Creates a simulated handset tree in dir. Refuses an existing tree unless
// force is set. Returns 0, or -1 with a message in *err.
int sim_init_tree(const std::string &dir, bool force, std::string *err);

// A 24-bit BMP in the layout the service reads: first stored row on top.
std::vector<unsigned char> sim_make_bmp(int width, int height, const std::vector<unsigned int> &rgb);

// Subcommands of uisvr-sim: each takes the arguments after its name.
int sim_cmd_init(int argc, char **argv);
int sim_cmd_png(int argc, char **argv);
int sim_cmd_key(int argc, char **argv);
int sim_cmd_serve(int argc, char **argv);
