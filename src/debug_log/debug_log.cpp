/*
 * Formats a message into a fixed buffer, cutting it at 1023 characters, unless its level is above
 * the shared threshold, and hands errno back unchanged to the caller.
 */
#include "debug_log/debug_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

int log_threshold = 4;

}  // namespace

void app_set_log_level(int threshold) { log_threshold = threshold; }

void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...) {
    if (level > log_threshold)
        return;
    int saved = errno;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    errno = saved;  // "%m" reads errno inside vsnprintf
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    size_t n = strlen(msg);
    // The output format adds its own newline, so "full\n\n" still prints as one line.
    while (n && msg[n - 1] == '\n')
        msg[--n] = '\0';
    fprintf(stderr, "[%d] %s (%s:%d): %s\n", level, func, file, line, msg);
    errno = saved;
}

void debug_log_reset_for_test() { log_threshold = 4; }
