// uisvr-registry as a function: the whole program but for the process, so
// that a test can run it with the device layer's test hook set.
#pragma once

// Runs the tool with its arguments (argv[0] is the program's name) on the
// device layer's current root, or on --root DIR; returns the exit status.
int registry_tool_main(int argc, char **argv);
