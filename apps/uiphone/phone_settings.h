// uiphone's own settings: the user agent, its ports and audio, the registrar
// and the dial plan. One "key = value" a line; a line starting with "#" is a
// comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A number dialled as it stands and the SIP address it goes to.
struct phone_route {
    std::string number;
    std::string uri;
};

struct phone_settings {
    bool demo = false;              // mode = demo: no agent, calls are a model
    std::string agent = "baresip";  // the agent's program (looked up in PATH)
    std::string agent_dir;          // its configuration directory (empty: beside the settings)
    std::string sip_listen = "127.0.0.1:5060";
    uint16_t ctrl_port = 5070;  // the agent's control socket, on 127.0.0.1
    uint16_t rtp_min = 10000;
    uint16_t rtp_max = 10019;
    int rtp_timeout_s = 5;            // a far end silent this long ends the call
    std::string registrar;            // empty: no registrar
    std::string auth_user;            // empty: the extension
    std::string password;             // never logged, shown or put on a command line
    std::string domain;               // the dial plan: sip:NUMBER@domain
    std::vector<phone_route> routes;  // the dial plan: numbers with an address of their own
    int dial_timeout_s = 8;           // no answer from the network: "Unreachable"
    int answer_timeout_s = 60;        // ringing this long: "No answer"
    std::string audio_source = "ausine,440";
    std::string audio_player = "aubridge,null";
};

// The SIP address a dialled number goes to: its route, else sip:NUMBER@domain,
// else sip:NUMBER@ the registrar's host. Empty when the plan has no way.
std::string phone_dial_uri(const phone_settings &s, std::string_view number);

// The settings file's text with every key at its default and a comment on
// each: what a missing file is created with.
std::string phone_settings_default_text();
// Parses a settings text: "key = value" lines, blank lines and lines starting
// with "#". An unknown key, a bad value or a key given twice (route aside) is
// refused: false, with *why naming the file (name) and the line. *out is
// written only on success, starting from the defaults.
bool phone_settings_parse(std::string_view text, const std::string &name, phone_settings *out,
                          std::string *why);
// Reads the settings file (a regular file of at most 64 KiB; the open does not
// block) and parses it. A missing file is created with the defaults, mode
// 0600, its missing directories 0700. False with *why when it cannot be read,
// created or parsed.
bool phone_settings_load(const std::string &path, phone_settings *out, std::string *why);

// "A.B.C.D:PORT" (an IPv4 address, a port of 1 to 65534: the agent also takes
// the next one) split in two; false for anything else.
bool phone_host_port(std::string_view s, std::string_view *host, uint16_t *port);

// The registrar's host part: "sip:pbx.example.com:5060;x" gives
// "pbx.example.com:5060".
std::string_view phone_registrar_host(std::string_view r);
