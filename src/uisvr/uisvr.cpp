// Start-up and the service's own event sources: the listening socket and the
// keypad.
#include "uisvr/uisvr.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bl/bl.h"
#include "device/device.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "nv_window/nv_window.h"

uisvr_record *uisvr_server;

namespace {

// Out of descriptors, accept fails while the listening socket stays
// readable, so watching it would spin the loop. It is set aside until a
// connection closes or the retry timer expires; clients already connected go
// on being served.
constexpr int LISTEN_RETRY_MS = 100;
uisvr_record *listen_paused;  // the server whose listening socket is set aside
bool listen_full_logged;      // logged once until an accept succeeds again
timer_handle listen_retry_timer;

void listen_retry(void *ctx) { uisvr_listen_resume(static_cast<uisvr_record *>(ctx)); }

void listen_pause(uisvr_record *server) {
    if (!listen_full_logged)
        __debug_log(1, "uisvr_listen_callback", "uisvr", 259, "SYS ERROR: %m");  // defined line
    listen_full_logged = true;
    unregister_sock(server->listen_fd, server, uisvr_listen_callback);
    listen_paused = server;
    if (listen_retry_timer)
        start_timer(listen_retry_timer, 1);
}

}  // namespace

void get_venid(uisvr_record *server) {
    server->vendor_flag = 0;
    const char *v = getsyscfg("VENID");
    if (v && strcmp(v, "zel") == 0)
        server->vendor_flag = 1;
}

int uisvr_init() {
    auto *server = static_cast<uisvr_record *>(malloc(sizeof(uisvr_record)));
    if (!server) {
        __debug_log(2, "uisvr_init", "uisvr", 154, "FAILED");  // defined line
        return -1;
    }
    memset(server, 0, sizeof(*server));
    uisvr_server = server;

    get_venid(server);

    listen_paused = nullptr;
    listen_full_logged = false;
    listen_retry_timer = nullptr;
    int fd = unix_listen(-1, UIFRAME_SOCKET);
    if (fd < 0) {
        __debug_log(2, "uisvr_init", "uisvr", 160, "FAILED");  // defined line
        return -1;
    }
    server->listen_fd = fd;
    register_sock(fd, EV_READ, server, uisvr_listen_callback);
    listen_retry_timer = create_timer(LISTEN_RETRY_MS, server, listen_retry);

    memset(server->lcd_text, 0, sizeof(server->lcd_text));
    server->active_conn = nullptr;
    server->primary_conn = nullptr;

    nv_windows_init();

    int kbd = dev_open("/dev/kbd", O_RDONLY);
    if (kbd < 0) {
        __debug_log(1, "uisvr_init", "uisvr", 203, "SYS ERROR: %m");  // defined line
        return -1;
    }
    server->kbd_fd = kbd;
    register_sock(kbd, EV_READ, server, uisvr_keypad_callback);

    server->char_timer = create_timer(1000, server, char_input);

    oled_timer_init();

    server->kp_type = 0;
    if (const char *kp = getsyscfg("KP_TYPE")) {
        if (strcmp(kp, "1") == 0)
            server->kp_type = 1;
        else if (strcmp(kp, "2") == 0)
            server->kp_type = 2;
        else if (strcmp(kp, "0") == 0)
            server->kp_type = 0;
    }

    server->lcd_flag = 0;
    if (const char *lcd = getsyscfg("LCD")) {
        if (strcmp(lcd, "1") == 0) {
            server->lcd_flag = 1;
            server->backlight_timer = create_timer(30000, server, turn_off_backlight);
        }
        if (strcmp(lcd, "0") == 0) {
            server->lcd_flag = 0;
            server->backlight_timer = create_timer(30000, server, turn_off_backlight);
        }
    }

    server->scroll_timer = create_timer(200, server, menu_scrolling);
    server->fcn_timer = create_timer(FCN_WINDOW_MS, server, fcn_pressed_timeout);
    return 0;
}

void uisvr_listen_callback(void *ctx, int events) {
    auto *server = static_cast<uisvr_record *>(ctx);
    if (!(events & EV_READ))
        return;
    unsigned char addr[112];
    socklen_t len = sizeof(addr);
    int fd =
        accept4(server->listen_fd, reinterpret_cast<sockaddr *>(addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            listen_pause(server);
            return;
        }
        __debug_log(1, "uisvr_listen_callback", "uisvr", 259, "SYS ERROR: %m");  // defined line
        return;
    }
    listen_full_logged = false;
    uisvr_new_connection(server, fd);
}

void uisvr_listen_resume(uisvr_record *server) {
    if (!server || listen_paused != server)
        return;
    listen_paused = nullptr;
    register_sock(server->listen_fd, EV_READ, server, uisvr_listen_callback);
}

void uisvr_keypad_callback(void *ctx, int events) {
    auto *server = static_cast<uisvr_record *>(ctx);
    turn_on_backlight(server);
    if (!(events & EV_READ))
        return;
    unsigned char key;
    ssize_t n = dev_read(server->kbd_fd, &key, 1);
    if (n < 0) {
        __debug_log(1, "uisvr_keypad_callback", "uisvr", 277, "SYS ERROR: %m");  // defined line
        return;
    }
    if (n == 0) {
        // End of file: the keypad is gone. Stop watching it rather than spin.
        __debug_log(4, "uisvr_keypad_callback", "uisvr", 162, "keypad closed");
        unregister_sock(server->kbd_fd, server, uisvr_keypad_callback);
        return;
    }
    turn_on_oled();
    printf("key event 0x%02x\n", key);
    uisvr_process_input(server, key);
}

void uisvr_reset_for_test() {
    if (uisvr_record *s = uisvr_server) {
        while (s->active_conn)
            uiconn_close(s->active_conn);
        // Descriptors 0 to 2 are the process's own; a start-up that failed
        // leaves 0 in the fields it did not reach.
        if (s->listen_fd > 2) {
            unregister_sock(s->listen_fd, s, uisvr_listen_callback);
            close(s->listen_fd);
        }
        if (s->kbd_fd > 2) {
            unregister_sock(s->kbd_fd, s, uisvr_keypad_callback);
            dev_close(s->kbd_fd);
        }
        free(s);
        uisvr_server = nullptr;
    }
    listen_paused = nullptr;
    listen_full_logged = false;
    listen_retry_timer = nullptr;  // the framework's reset frees it
}
