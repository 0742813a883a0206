/* A C client built only from the installed headers and library: with no
 * arguments it frames a command and takes a packet out of bytes, printing
 * both; with --root DIR (and any later arguments, such as the --verbose of
 * uisvr-sim serve) it is an application on the simulated handset in DIR: it
 * shows a screen and answers each key with a screen that names it, until the
 * service closes. */
#define _POSIX_C_SOURCE 200809L

#include <uiclient/uiclient.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int show(int fd, const char *text) {
    char frame[256];
    int n = uiclient_frame('T', text, strlen(text), frame, sizeof frame);
    return n < 0 ? -1 : uiclient_write_all(fd, frame, (size_t)n);
}

static int run(const char *root) {
    char path[512];
    snprintf(path, sizeof path, "%s%s", root, UICLIENT_SOCKET);
    int fd = -1;
    for (int i = 0; i < 500 && fd < 0; i++) {
        fd = uiclient_connect(path);
        if (fd < 0) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, NULL);
        }
    }
    if (fd < 0 || show(fd, "disp\n<MHello from C\n") != 0) {
        fprintf(stderr, "client: %s: %s\n", path, strerror(errno));
        return 1;
    }
    char buf[4096];
    size_t held = 0;
    for (;;) {
        ssize_t n = read(fd, buf + held, sizeof buf - held);
        if (n <= 0)
            return 0;
        held += (size_t)n;
        char kind;
        const char *payload;
        size_t len;
        long used;
        while ((used = uiframe_decode(buf, held, &kind, &payload, &len)) > 0) {
            char screen[64];
            if (kind == 'K' && len == 1) {
                snprintf(screen, sizeof screen, "disp\n<MKey %c\n", payload[0]);
                if (show(fd, screen) != 0)
                    return 1;
            }
            memmove(buf, buf + used, held - (size_t)used);
            held -= (size_t)used;
        }
        if (used < 0 || held == sizeof buf)
            return 1;
    }
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--root") == 0)
        return run(argv[2]);
    char frame[64];
    int n = uiclient_frame('T', "disp\n<MHello\n", 13, frame, sizeof frame);
    char kind;
    const char *payload;
    size_t len;
    if (n < 0 || uiframe_decode("K0001S", 6, &kind, &payload, &len) != 6)
        return 1;
    printf("%.*s|%c %.*s\n", n, frame, kind, (int)len, payload);
    return 0;
}
