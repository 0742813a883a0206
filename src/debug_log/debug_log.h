// The debug log, the lowest module: the device layer and the framework above
// it both log through it. The framework's options set its threshold
// (--log-level).
#pragma once

// Debug log: one line on standard error per call with the level, function,
// file name, line and message; "%m" is the current system error text.
// Levels: 1 failed system call, 2 failed allocation or set-up, 3 trace point,
// 4 information. Messages above the threshold (default 4: all) are dropped.
//
// The function, file name and line of every call are literals written at the
// call (the file names are the module's, not the source file's), and they stay
// as they are when code moves: like the traces on standard output and error
// and the exact spelling of every message, they are output that logs, tests
// and other programs on the handset read. None of them is ever "corrected",
// not even an apparent typo. The function's own name is the one every call
// site uses, reserved identifier or not.
//
// Some line numbers are part of the service's interface: they are marked
// "defined line" where they are written. Every other one only imitates a
// source line: it is the line the call had when it was first written, and it
// stays, wherever the call sits since. A new call takes the line it is
// written at, as a literal (never __LINE__).
void __debug_log(  // NOLINT(bugprone-reserved-identifier)
    int level, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void app_set_log_level(int threshold);
// Tests: puts the globals of this module back to a fresh process's values
// (the threshold 4).
void debug_log_reset_for_test();
