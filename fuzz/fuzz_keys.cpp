// Key sequences through dispatch and text entry. The first bytes are a
// screen command for the active client; every further byte is a key code,
// with the clock moved between keys so that the timers run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "client/uiframe.h"
#include "framework/framework.h"
#include "fuzz_support.h"
#include "uisvr/uisvr.h"

namespace {

struct screen {
    char kind;
    const char *markup;
};
const screen screens[] = {
    {'i', "disp\n<MNumber:\n<i1\n"},  // entry screen
    {'p', "disp\n<MPIN:\n<i1\n"},     // masked entry
    {'I', "disp\n<MNo:\n<i1\n"},      // whole-screen entry
    {'M', "<RFirst\nSecond\nThird"},  // menu
    {'T', "disp\n<MHi\n"},            // text
};

std::string frame(char kind, const std::string &payload) {
    char head[UIFRAME_HEAD];
    uiframe_put_head(kind, payload.size(), head);
    return std::string(head, UIFRAME_HEAD) + payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uisvr_record *server = fuzz::service();
    if (size < 2)
        return 0;
    // One client shows a screen (and asks for letters when the bit says so),
    // then the keys arrive while it is connected.
    const screen &sc = screens[data[0] % 5];
    std::string frames = frame(sc.kind, sc.markup);
    if (data[0] & 0x80)
        frames += frame('S', "ALPHABET");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) < 0)
        return 0;
    uisvr_new_connection(server, sv[0]);
    if (write(sv[1], frames.data(), frames.size()) < 0)
        return 0;
    for (int i = 0; i < 8; i++)
        app_poll_once(0);
    char sink[4096];
    for (size_t i = 1; i < size; i++) {
        uisvr_process_input(server, data[i]);
        app_clock_advance((data[i] & 0x0f) * 100);
        app_poll_once(0);
        while (read(sv[1], sink, sizeof(sink)) > 0) {
        }
    }
    close(sv[1]);
    for (int i = 0; i < 8 && server->active_conn; i++)
        app_poll_once(0);
    return 0;
}
