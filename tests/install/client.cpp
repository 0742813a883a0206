// A client built only from the installed header and library (pkg-config
// uiclient): frames a command and takes a packet out of received bytes.
#include <uiclient/uiclient.h>

#include <cstdio>
#include <string>

int main() {
    std::string frame;
    if (!uiclient_frame('T', "disp\n<MHello\n", &frame))
        return 1;
    uiclient_parser parser;
    uiclient_feed(&parser, "K0001S", 6);
    uiclient_packet packet;
    if (uiclient_next(&parser, &packet) != 1)
        return 1;
    printf("%s|%c %s\n", frame.c_str(), packet.kind, packet.payload.c_str());
    return 0;
}
