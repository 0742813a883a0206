// uiphone's screen logic: a state machine fed with the service's packets, the
// SIP user agent's events and clock ticks, emitting command frames and the
// agent's operations through sinks. It owns no socket and reads no clock, so
// tests drive it with a fake connection, a fake agent and a manual clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phone_settings.h"

// Where the commands go: one call per command frame (kind and payload).
struct phone_sink {
    void (*frame)(void *ctx, char kind, std::string_view payload);
    void *ctx;
};

// What the screens ask of the SIP user agent. The agent layer turns each into
// the agent's control commands. A call is named by its id (the SIP Call-ID,
// the same at both ends), never as "the current call".
enum phone_op {
    PHONE_OP_DIAL,    // arg: the SIP address; the call's id comes with its first event
    PHONE_OP_ACCEPT,  // id: an incoming call (another call in progress is held by the agent)
    PHONE_OP_HANGUP,  // id: end the call, or decline it while it rings (486 to the caller)
    PHONE_OP_HOLD,    // id
    PHONE_OP_RESUME,  // id
    PHONE_OP_DTMF,    // id, arg: the digits to send (RFC 4733)
    PHONE_OP_MUTE,    // id, arg: "on" or "off" (the microphone)
};

struct phone_agent_sink {
    void (*op)(void *ctx, phone_op op, std::string_view id, std::string_view arg);
    void *ctx;
};

// One event of the agent, as its control socket reports it.
struct phone_event {
    std::string type;       // CALL_INCOMING, CALL_RINGING, CALL_PROGRESS, CALL_ESTABLISHED,
                            // CALL_CLOSED, CALL_DTMF_START, REGISTER_OK, REGISTER_FAIL, ...
    std::string id;         // the call's id; empty for an event of no call
    std::string direction;  // "incoming" or "outgoing"
    std::string peer_uri;   // the far end's SIP address
    std::string peer_name;  // its display name, when it gives one
    std::string param;      // CALL_CLOSED: the reason; CALL_DTMF_START: the digit
};

enum phone_screen {
    PHONE_IDLE,
    PHONE_MENU,  // the main menu
    PHONE_DIAL,
    PHONE_CALL,      // the call in progress: calling, ringing, connected
    PHONE_ENDED,     // why a call ended, for two seconds
    PHONE_INCOMING,  // a caller, "Answer" / "Reject"
    PHONE_HISTORY,
    PHONE_CONTACTS,
    PHONE_ADD_NAME,
    PHONE_ADD_NUMBER,
    PHONE_SETTINGS,
    PHONE_VOLUME,
    PHONE_ABOUT,
    PHONE_NOTICE,  // a contact could not be saved: why
    PHONE_SCREENS
};

struct phone_contact {
    std::string name;
    std::string number;
};

enum phone_call_state {
    PHONE_CALL_DIALING,      // outgoing, the network has not answered yet
    PHONE_CALL_RINGING,      // outgoing: the far end rings; incoming: it rings here
    PHONE_CALL_ANSWERING,    // incoming, accepted, not established yet
    PHONE_CALL_ESTABLISHED,  // connected
    PHONE_CALL_HELD,         // held by the agent while another call is answered
};

// A call the agent has (or a dial it has been asked for, whose id comes with
// its first event).
struct phone_call {
    std::string id;  // empty: dialled, no event yet
    bool incoming = false;
    std::string number;  // dialled, or the caller's SIP user part
    std::string name;    // incoming: the contact's name, else the display name
    phone_call_state state = PHONE_CALL_DIALING;
    int64_t start_ms = 0;    // when dialled or when it came in
    int64_t start_wall = 0;  // the same in local wall-clock seconds
    int64_t state_ms = 0;    // when the state was entered (the timeouts)
    int64_t connect_ms = 0;  // when established
    bool muted = false;
    std::string digits;  // DTMF sent
};

enum phone_outcome { PHONE_ANSWERED, PHONE_MISSED, PHONE_REJECTED, PHONE_BUSY, PHONE_FAILED };

struct phone_call_rec {
    std::string number;
    int64_t seconds;  // duration
    int64_t start;    // wall-clock seconds (local time) of the start
    bool incoming = false;
    phone_outcome outcome = PHONE_ANSWERED;
    std::string name;  // shown for a caller without a number
};

constexpr size_t PHONE_MENU_ROWS = 7;       // items shown below a menu's title
constexpr size_t PHONE_ITEM_CHARS = 22;     // item text, so a line fits one row of 26
constexpr size_t PHONE_HISTORY_MAX = 20;    // calls remembered
constexpr size_t PHONE_CONTACTS_MAX = 200;  // contacts kept
constexpr size_t PHONE_NAME_MAX = 22;       // characters of a contact's name
constexpr size_t PHONE_NUMBER_MAX = 32;     // what a DTMF entry can hold
constexpr int64_t PHONE_CONNECT_MS = 2000;  // demo: "Calling" until "Connected"
constexpr int64_t PHONE_ENDED_MS = 2000;    // why a call ended, shown this long
constexpr size_t PHONE_DIGITS_MAX = 32;     // DTMF digits kept for the call screen
constexpr int PHONE_VOLUME_MAX = 5;

struct phone_state {
    phone_sink sink{};
    std::string version = "0.0.0";
    std::string contacts_path;  // empty: contacts are not saved

    phone_screen screen = PHONE_IDLE;
    int64_t now_ms = 0;      // monotonic time of the last event
    int64_t wall_s = 0;      // local wall-clock seconds of the last event
    int64_t started_ms = 0;  // for the uptime
    int64_t shown_minute = -1;
    int64_t shown_second = -1;

    // Menus: the item highlighted and the first item shown.
    size_t sel = 0;
    size_t top = 0;
    size_t menu_sel[PHONE_SCREENS] = {};  // highlight to return to, per screen

    // The dial entry, as far as the forwarded keys tell.
    size_t dial_len = 0;

    // The calls, oldest first. The call screen shows the one in progress (not
    // held, not ringing here); the incoming screen the first caller ringing.
    std::vector<phone_call> calls;
    std::vector<std::string> ended_lines;  // what PHONE_ENDED shows
    int64_t ended_ms = 0;                  // when it was shown
    std::string stray_id;                  // an outgoing call hung up when it showed up
    bool muted = false;                    // the microphone (of the call shown)

    int volume = 3;
    bool locked = false;

    std::string new_name;  // the name typed while adding a contact
    bool contacts_from_idle = false;

    std::vector<phone_contact> contacts;
    size_t contacts_saved = 0;            // the first ones of the list, those the file holds
    std::string notice;                   // what PHONE_NOTICE shows
    std::vector<phone_call_rec> history;  // newest first

    const phone_settings *settings = nullptr;  // null: the defaults
    phone_agent_sink agent{};
    bool demo = true;  // calls are a model: no agent, "Connected" after two seconds

    // The agent, as phone_agent_up / phone_agent_gone and its events tell.
    bool agent_up = false;
    std::string agent_name;  // "baresip 1.0.0"
    std::string agent_why;   // why there is no service
    bool registered = false;
};

// Starts the state at idle (nothing is sent until phone_redraw).
void phone_init(phone_state *ph, int64_t now_ms, int64_t wall_s);
// Sends the whole current screen again (after connecting).
void phone_redraw(phone_state *ph);
// One packet from the service. Returns false for a packet it could not use
// (logged by the caller); the state is unchanged then.
bool phone_packet(phone_state *ph, char kind, std::string_view payload);
// The clock moved on: timers and the redraws each second or minute.
void phone_tick(phone_state *ph, int64_t now_ms, int64_t wall_s);
// The monotonic time at which phone_tick has work next.
int64_t phone_next_tick(const phone_state *ph);

// The agent's side. Ignored in demo mode.
// An event of a call: an unknown id of direction "incoming" is a new caller;
// one of direction "outgoing" is the oldest dial without an id (another is
// hung up). A CALL_CLOSED without an id and of direction "outgoing" ends the
// oldest dial without an id: the dial was refused, param says why.
void phone_agent_event(phone_state *ph, const phone_event &ev);
// The agent is ready; agent_name (its name and version) is shown on About.
void phone_agent_up(phone_state *ph, std::string_view agent_name);
// The agent is gone: every call ends ("Call failed"), and the idle screen
// shows "No service" and why.
void phone_agent_gone(phone_state *ph, std::string_view why);

// Contacts file: one "name<TAB>number" a line.
// Reads at most PHONE_CONTACTS_MAX valid lines of the first 64 KiB; malformed
// lines are skipped. The open does not block, and only a regular file is
// read. A missing file is an empty list. Returns false when the file cannot be
// read (not a regular file, a read error); *why (may be null) then says why,
// and also when the file was read in part (larger than 64 KiB, more contacts
// than the list holds), else it is empty.
bool phone_contacts_load(const std::string &path, std::vector<phone_contact> *out,
                         std::string *why = nullptr);
// Adds the contacts of the list from index saved on (those the file does not
// hold yet) to the file: reads it again whole and writes it back with their
// lines after everything it held, every line it does not parse kept in its
// place. The file is replaced atomically: through symbolic links, at their
// target; a temporary file in its directory with its mode, fsync, rename; the
// directory is created when missing. A file it cannot read whole (not a
// regular file, larger than 64 KiB, a read error), or that would hold more
// contacts than the list or bytes than are read, is left as it is. Returns
// false with *why saying why; on success *list becomes the file's contacts.
bool phone_contacts_save(const std::string &path, std::vector<phone_contact> *list, size_t saved,
                         std::string *why);
// Whether a name and a number may be stored (no tab or newline, not empty,
// within the limits).
bool phone_contact_valid(std::string_view name, std::string_view number);
