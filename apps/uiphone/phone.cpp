// uiphone's screens. Every screen is drawn by sending its whole markup; the
// service keeps no state of ours but the entry being typed and the menu's
// current line, which is kept in step with the highlight by the `t` command.
#include "phone.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t STRIP_CHARS = 26;  // the small font's width of the screen
constexpr size_t LINE_CHARS = 19;   // what one line of the middle font shows

// Keys of the handset's keypad as the service forwards them.
constexpr char KEY_OK = 'S';
constexpr char KEY_SOFT1 = 'B';
constexpr char KEY_SOFT2 = 'Y';
constexpr char KEY_DEL = 'C';
constexpr char KEY_LEFT = 'l';
constexpr char KEY_RIGHT = 'r';

constexpr const char *main_items[] = {"Call history", "Contacts", "Settings", "About"};

const phone_settings default_settings;

const phone_settings &settings(const phone_state *ph) {
    return ph->settings ? *ph->settings : default_settings;
}

void agent_op(phone_state *ph, phone_op op, std::string_view id, std::string_view arg = "") {
    if (ph->agent.op)
        ph->agent.op(ph->agent.ctx, op, id, arg);
}

void send(phone_state *ph, char kind, std::string_view payload) {
    if (ph->sink.frame)
        ph->sink.frame(ph->sink.ctx, kind, payload);
}

void send_icon(phone_state *ph, int item, int state) {
    const char b[2] = {char(item), char(state)};
    send(ph, 'B', std::string_view(b, 2));
}

bool is_dial_key(char k) { return (k >= '0' && k <= '9') || k == '*' || k == '#'; }

std::string two(int64_t v) {
    char b[24];
    snprintf(b, sizeof(b), "%02lld", static_cast<long long>(v));
    return b;
}

std::string mmss(int64_t seconds) { return two(seconds / 60) + ":" + two(seconds % 60); }

std::string hhmm(int64_t wall_s) {
    int64_t day = ((wall_s % 86400) + 86400) % 86400;
    return two(day / 3600) + ":" + two(day / 60 % 60);
}

// The soft-key strip: the labels at the two ends of one small-font line.
std::string strip(std::string_view left, std::string_view right) {
    std::string s(left);
    size_t used = left.size() + right.size();
    s.append(used < STRIP_CHARS ? STRIP_CHARS - used : 1, ' ');
    s += right;
    return s;
}

// Text for a markup line: no newline may end it early.
std::string line_text(std::string_view t) {
    std::string s(t);
    for (char &c : s)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    return s;
}

// The status icons sit in the title bar, which every screen with a display
// section redraws over them: the icons that are on are sent again after it.
void send_title_icons(phone_state *ph) {
    if (ph->screen == PHONE_CALL)
        send_icon(ph, 4, 1);
    if (ph->muted)
        send_icon(ph, 2, 1);
}

void send_screen(phone_state *ph, const std::vector<std::string> &lines,
                 const std::vector<std::string> &notify) {
    std::string m = "disp\n";
    for (const std::string &l : lines)
        m += "<M" + line_text(l) + "\n";
    m += "notify\n";
    for (const std::string &l : notify)
        m += "<M" + line_text(l) + "\n";
    send(ph, 'T', m);
    send_title_icons(ph);
}

void send_text(phone_state *ph, const std::vector<std::string> &lines, std::string_view left,
               std::string_view right) {
    send_screen(ph, lines, {strip(left, right)});
}

void send_entry(phone_state *ph, const std::string &markup, const char *method) {
    send(ph, 'i', markup);
    send(ph, 'S', method);
    send_title_icons(ph);
}

bool is_menu(phone_screen s) {
    return s == PHONE_MENU || s == PHONE_HISTORY || s == PHONE_CONTACTS || s == PHONE_SETTINGS;
}

std::string fit(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A history line in 22 characters: the number (10), a direction mark ('>'
// out, '<' in), the duration of an answered call or what became of it, and
// the time it started.
std::string history_item(const phone_call_rec &c) {
    static constexpr const char *outcome_words[] = {"", "miss", "rej", "busy", "fail"};
    std::string num = fit(c.number.empty() ? c.name : c.number, 10);
    num.resize(10, ' ');
    std::string what = c.outcome == PHONE_ANSWERED ? mmss(std::min<int64_t>(c.seconds, 99 * 60 + 59))
                                                   : outcome_words[c.outcome];
    what.resize(5, ' ');
    return num + (c.incoming ? '<' : '>') + what + " " + hhmm(c.start);
}

std::vector<std::string> menu_items(const phone_state *ph) {
    std::vector<std::string> items;
    switch (ph->screen) {
    case PHONE_MENU:
        for (const char *i : main_items)
            items.push_back(i);
        break;
    case PHONE_HISTORY:
        for (const phone_call_rec &c : ph->history)
            items.push_back(history_item(c));
        if (items.empty())
            items.push_back("No calls");
        break;
    case PHONE_CONTACTS:
        items.push_back("Add contact");
        for (const phone_contact &c : ph->contacts)
            items.push_back(fit(c.name, PHONE_ITEM_CHARS));
        break;
    case PHONE_SETTINGS:
        items.push_back("Volume: " + std::to_string(ph->volume));
        items.push_back(std::string("Mute: ") + (ph->muted ? "on" : "off"));
        items.push_back("Display off");
        items.push_back(std::string("Lock display: ") + (ph->locked ? "on" : "off"));
        break;
    default: break;
    }
    return items;
}

const char *menu_title(phone_screen s) {
    switch (s) {
    case PHONE_MENU: return "Menu";
    case PHONE_HISTORY: return "Call history";
    case PHONE_CONTACTS: return "Contacts";
    default: return "Settings";
    }
}

// The menu with the highlighted item reversed, then the service's current
// line moved onto it: the menu command puts that line on line 1 (the first
// item shown), and `t` N steps it N lines down.
void send_menu(phone_state *ph) {
    std::vector<std::string> items = menu_items(ph);
    if (ph->sel >= items.size())
        ph->sel = items.size() - 1;
    if (ph->sel < ph->top)
        ph->top = ph->sel;
    if (ph->sel >= ph->top + PHONE_MENU_ROWS)
        ph->top = ph->sel + 1 - PHONE_MENU_ROWS;
    bool left = ph->screen == PHONE_HISTORY || ph->screen == PHONE_CONTACTS;
    std::string m = menu_title(ph->screen);
    for (size_t i = ph->top; i < items.size() && i < ph->top + PHONE_MENU_ROWS; i++) {
        m += "\n";
        if (left)
            m += "<Z";
        if (i == ph->sel)
            m += "<R";
        m += line_text(fit(items[i], PHONE_ITEM_CHARS));
    }
    send(ph, 'M', m);
    size_t down = ph->sel - ph->top;
    if (down > 0) {
        char hex[24];
        snprintf(hex, sizeof(hex), "%zx", down);
        send(ph, 't', hex);
    }
}

// A menu screen's soft-key strip: a text with only a notification section
// draws the strip and leaves the rest; the menu then draws above it.
void send_menu_screen(phone_state *ph) {
    send(ph, 'T', "notify\n<M" + strip("", "Back") + "\n");
    send_menu(ph);
}

// A text cut at spaces into lines of width characters (a longer word is cut).
std::vector<std::string> wrap(std::string_view text, size_t width = LINE_CHARS) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        std::string_view word =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word.substr(0, width));
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// A text in at most two lines of the strip's width: one when it fits, else
// cut at the space that leaves the longer line shortest (the later of two).
std::vector<std::string> two_lines(std::string_view text) {
    if (text.empty())
        return {};
    if (text.size() <= STRIP_CHARS)
        return {std::string(text)};
    size_t best = std::string_view::npos, longest = text.size();
    for (size_t i = text.find(' '); i != std::string_view::npos; i = text.find(' ', i + 1)) {
        size_t l = std::max(i, text.size() - i - 1);
        if (l <= longest) {
            longest = l;
            best = i;
        }
    }
    if (best == std::string_view::npos)
        return {fit(text, STRIP_CHARS), fit(text.substr(STRIP_CHARS), STRIP_CHARS)};
    return {fit(text.substr(0, best), STRIP_CHARS), fit(text.substr(best + 1), STRIP_CHARS)};
}

// The calls. The one in progress is the first that neither rings here nor is
// held (a held one when it is alone); callers ringing here wait for it.
bool in_progress(const phone_call &c) { return !(c.incoming && c.state == PHONE_CALL_RINGING); }

const phone_call *focus_call(const phone_state *ph) {
    const phone_call *held = nullptr;
    for (const phone_call &c : ph->calls) {
        if (c.state == PHONE_CALL_HELD) {
            if (!held)
                held = &c;
        } else if (in_progress(c)) {
            return &c;
        }
    }
    return held;
}

const phone_call *ringing_call(const phone_state *ph) {
    for (const phone_call &c : ph->calls)
        if (!in_progress(c))
            return &c;
    return nullptr;
}

phone_call *focus_call(phone_state *ph) {
    return const_cast<phone_call *>(focus_call(static_cast<const phone_state *>(ph)));
}

phone_call *ringing_call(phone_state *ph) {
    return const_cast<phone_call *>(ringing_call(static_cast<const phone_state *>(ph)));
}

phone_call *find_call(phone_state *ph, std::string_view id) {
    for (phone_call &c : ph->calls)
        if (!c.id.empty() && c.id == id)
            return &c;
    return nullptr;
}

std::string caller(const phone_call &c) {
    if (!c.name.empty())
        return c.name;
    return c.number.empty() ? "Unknown" : c.number;
}

int64_t call_seconds(const phone_state *ph, const phone_call &c) {
    return c.connect_ms ? (ph->now_ms - c.connect_ms) / 1000 : 0;
}

// Whether the idle screen may say "Ready": the agent is up and, with a
// registrar, registered.
bool service_ready(const phone_state *ph) {
    return ph->agent_up && (settings(ph).registrar.empty() || ph->registered);
}

void draw_idle(phone_state *ph) {
    ph->shown_minute = ph->wall_s / 60;
    std::vector<std::string> lines = {hhmm(ph->wall_s)};
    if (ph->demo) {
        lines.push_back("Ready (demo)");
    } else if (service_ready(ph)) {
        lines.push_back("Ready");
    } else {
        lines.push_back("No service");
        std::vector<std::string> why = two_lines(ph->agent_up ? "not registered" : ph->agent_why);
        lines.insert(lines.end(), why.begin(), why.end());
    }
    send_text(ph, lines, "Menu", "Contacts");
}

void draw_call(phone_state *ph) {
    const phone_call *c = focus_call(ph);
    if (!c)
        return;
    std::vector<std::string> lines;
    switch (c->state) {
    case PHONE_CALL_DIALING: {
        // "Calling N" on one line while it fits the middle font.
        std::string one = "Calling " + c->number;
        if (one.size() <= LINE_CHARS)
            lines = {one};
        else
            lines = {"Calling", c->number};
        break;
    }
    case PHONE_CALL_RINGING: lines = {"Ringing", c->number}; break;
    case PHONE_CALL_ANSWERING: lines = {"Answering", caller(*c)}; break;
    case PHONE_CALL_ESTABLISHED:
    case PHONE_CALL_HELD: {
        int64_t secs = call_seconds(ph, *c);
        ph->shown_second = secs;
        lines = {"Connected", caller(*c), mmss(secs)};
        // The digits sent, while no second caller takes room for the strip.
        if (!c->digits.empty() && !ringing_call(ph))
            lines.push_back(c->digits.substr(c->digits.size() - std::min(c->digits.size(), LINE_CHARS)));
        break;
    }
    }
    // A second caller takes the strip and the soft keys.
    if (const phone_call *w = ringing_call(ph))
        send_screen(ph, lines, {fit("Call from " + caller(*w), STRIP_CHARS), strip("Answer", "Reject")});
    else
        send_text(ph, lines, ph->muted ? "Unmute" : "Mute", "End");
}

void draw_incoming(phone_state *ph) {
    const phone_call *c = ringing_call(ph);
    if (!c)
        return;
    std::vector<std::string> lines = {"Incoming call", caller(*c)};
    if (!c->name.empty() && !c->number.empty())
        lines.push_back(c->number);
    send_text(ph, lines, "Answer", "Reject");
}

void draw_notice(phone_state *ph) {
    std::vector<std::string> lines = wrap(ph->notice);
    lines.insert(lines.begin(), "Contact not saved:");
    send_text(ph, lines, "", "Back");
}

void draw_about(phone_state *ph) {
    int64_t up = (ph->now_ms - ph->started_ms) / 1000;
    ph->shown_second = up;
    std::string upt = "Up " + two(up / 3600) + ":" + two(up / 60 % 60) + ":" + two(up % 60);
    if (ph->demo)
        send_text(ph, {"uiphone " + ph->version, upt, "demo", "no real calls"}, "", "Back");
    else
        send_text(
            ph,
            {"uiphone " + ph->version, upt, ph->agent_up ? fit(ph->agent_name, STRIP_CHARS) : "No service"},
            "", "Back");
}

void draw_volume(phone_state *ph) {
    send_icon(ph, 3, ph->volume);
    send_text(ph, {"Volume " + std::to_string(ph->volume) + " of " + std::to_string(PHONE_VOLUME_MAX)},
              "< > change", "Back");
}

void draw(phone_state *ph) {
    switch (ph->screen) {
    case PHONE_IDLE: draw_idle(ph); break;
    case PHONE_MENU:
    case PHONE_HISTORY:
    case PHONE_CONTACTS:
    case PHONE_SETTINGS: send_menu_screen(ph); break;
    case PHONE_DIAL:
        send_entry(ph, "disp\n<MNumber\n<i1\nnotify\n<M" + strip("Call", "Back") + "\n", "DTMF");
        ph->dial_len = 0;
        break;
    case PHONE_CALL: draw_call(ph); break;
    case PHONE_ENDED: send_text(ph, ph->ended_lines, "", ""); break;
    case PHONE_INCOMING: draw_incoming(ph); break;
    case PHONE_ADD_NAME:
        send_entry(ph, "disp\n<MName\n<i1\nnotify\n<M" + strip("", "Back") + "\n", "ALPHABET");
        break;
    case PHONE_ADD_NUMBER:
        send_entry(ph,
                   "disp\n<MNumber for\n<M" + line_text(ph->new_name) + "\n<i2\nnotify\n<M" +
                       strip("", "Back") + "\n",
                   "DTMF");
        break;
    case PHONE_VOLUME: draw_volume(ph); break;
    case PHONE_ABOUT: draw_about(ph); break;
    case PHONE_NOTICE: draw_notice(ph); break;
    case PHONE_SCREENS: break;
    }
}

void go(phone_state *ph, phone_screen s) {
    if (is_menu(ph->screen))
        ph->menu_sel[ph->screen] = ph->sel;
    if (ph->screen == PHONE_VOLUME && s != PHONE_VOLUME)
        send_icon(ph, 3, 0xff);  // hide the bars again
    bool left_call = ph->screen == PHONE_CALL && s != PHONE_CALL;
    ph->screen = s;
    if (is_menu(s)) {
        ph->sel = ph->menu_sel[s];
        ph->top = 0;
    }
    draw(ph);
    if (left_call) {
        send_icon(ph, 4, 0);
        if (!ph->muted)
            send_icon(ph, 2, 0);
    }
}

// The screen the calls ask for: the call in progress, else a caller ringing,
// else idle.
void show_calls(phone_state *ph) {
    if (focus_call(ph))
        go(ph, PHONE_CALL);
    else if (ringing_call(ph))
        go(ph, PHONE_INCOMING);
    else
        go(ph, PHONE_IDLE);
}

void record_call(phone_state *ph, const phone_call &c, phone_outcome outcome) {
    int64_t seconds = outcome == PHONE_ANSWERED ? call_seconds(ph, c) : 0;
    ph->history.insert(ph->history.begin(), {c.number, seconds, c.start_wall, c.incoming, outcome, c.name});
    if (ph->history.size() > PHONE_HISTORY_MAX)
        ph->history.pop_back();
}

void show_ended(phone_state *ph, std::vector<std::string> lines) {
    ph->ended_lines = std::move(lines);
    ph->ended_ms = ph->now_ms;
    go(ph, PHONE_ENDED);
}

// A call is over: into the history, and off the screen. The call that was
// shown leaves `lines` for two seconds (none: straight on); a held call is
// resumed when the one in progress ends; a caller still ringing takes the
// screen at once.
void finish_call(phone_state *ph, const phone_call *which, phone_outcome outcome,
                 std::vector<std::string> lines) {
    bool shown = (ph->screen == PHONE_CALL && which == focus_call(ph)) ||
                 (ph->screen == PHONE_INCOMING && which == ringing_call(ph));
    phone_call c = *which;
    record_call(ph, c, outcome);
    ph->calls.erase(ph->calls.begin() + (which - ph->calls.data()));
    phone_call *next = focus_call(ph);
    if (next && next->state == PHONE_CALL_HELD) {
        agent_op(ph, PHONE_OP_RESUME, next->id);
        next->state = PHONE_CALL_ESTABLISHED;
        next->state_ms = ph->now_ms;
    }
    ph->muted = next && next->muted;
    if (!shown) {
        if (ph->screen == PHONE_CALL || ph->screen == PHONE_INCOMING)
            show_calls(ph);
        return;
    }
    if (lines.empty() || (!next && ringing_call(ph)))
        show_calls(ph);
    else
        show_ended(ph, std::move(lines));
}

std::string ended_text(const phone_state *ph, const phone_call &c) {
    return "Call ended " + mmss(call_seconds(ph, c));
}

void start_call(phone_state *ph, std::string_view number) {
    phone_call c;
    c.number = fit(line_text(number), PHONE_NUMBER_MAX);
    c.start_ms = c.state_ms = ph->now_ms;
    c.start_wall = ph->wall_s;
    c.muted = ph->muted;
    if (!ph->demo) {
        std::string uri = phone_dial_uri(settings(ph), c.number);
        if (!ph->agent_up || uri.empty()) {
            record_call(ph, c, PHONE_FAILED);
            show_ended(ph, {"Call failed", ph->agent_up ? "No route" : "No service"});
            return;
        }
        agent_op(ph, PHONE_OP_DIAL, "", uri);
    }
    ph->calls.push_back(c);
    go(ph, PHONE_CALL);
}

// End pressed: the call ends here at once; the agent's CALL_CLOSED that
// follows finds no call.
void hang_up(phone_state *ph, phone_call *c) {
    if (!c->id.empty())
        agent_op(ph, PHONE_OP_HANGUP, c->id);
    bool answered = c->state == PHONE_CALL_ESTABLISHED || c->state == PHONE_CALL_HELD;
    finish_call(ph, c, answered ? PHONE_ANSWERED : PHONE_FAILED, {ended_text(ph, *c)});
}

void answer(phone_state *ph, phone_call *c) {
    // The agent holds the call in progress when it answers another.
    if (phone_call *f = focus_call(ph))
        f->state = PHONE_CALL_HELD;
    agent_op(ph, PHONE_OP_ACCEPT, c->id);
    c->state = PHONE_CALL_ANSWERING;
    c->state_ms = ph->now_ms;
    ph->muted = c->muted;
    go(ph, PHONE_CALL);
}

void reject(phone_state *ph, phone_call *c) {
    agent_op(ph, PHONE_OP_HANGUP, c->id);
    finish_call(ph, c, PHONE_REJECTED, {});
}

void toggle_mute(phone_state *ph, phone_call *c) {
    c->muted = ph->muted = !ph->muted;
    if (!ph->demo && c->state == PHONE_CALL_ESTABLISHED)
        agent_op(ph, PHONE_OP_MUTE, c->id, c->muted ? "on" : "off");
    draw_call(ph);
}

void send_digit(phone_state *ph, phone_call *c, char k) {
    if (ph->demo || c->state != PHONE_CALL_ESTABLISHED)
        return;
    agent_op(ph, PHONE_OP_DTMF, c->id, std::string_view(&k, 1));
    c->digits += k;
    if (c->digits.size() > PHONE_DIGITS_MAX)
        c->digits.erase(0, c->digits.size() - PHONE_DIGITS_MAX);
    draw_call(ph);
}

void menu_move(phone_state *ph, int step) {
    size_t n = menu_items(ph).size();
    if (step > 0)
        ph->sel = ph->sel + 1 >= n ? 0 : ph->sel + 1;
    else
        ph->sel = ph->sel == 0 ? n - 1 : ph->sel - 1;
    send_menu(ph);
}

// Contacts opened from the idle screen go back there; every other menu goes
// back to the main menu, and the main menu to idle.
phone_screen menu_back(const phone_state *ph) {
    if (ph->screen == PHONE_MENU || (ph->screen == PHONE_CONTACTS && ph->contacts_from_idle))
        return PHONE_IDLE;
    return PHONE_MENU;
}

// The item the service reports as chosen.
void menu_chosen(phone_state *ph, size_t item) {
    ph->sel = item;
    switch (ph->screen) {
    case PHONE_MENU: {
        static constexpr phone_screen to[] = {PHONE_HISTORY, PHONE_CONTACTS, PHONE_SETTINGS, PHONE_ABOUT};
        ph->contacts_from_idle = false;
        go(ph, to[item]);
        break;
    }
    case PHONE_HISTORY:
        if (item < ph->history.size() && !ph->history[item].number.empty())
            start_call(ph, ph->history[item].number);
        break;
    case PHONE_CONTACTS:
        if (item == 0)
            go(ph, PHONE_ADD_NAME);
        else
            start_call(ph, ph->contacts[item - 1].number);
        break;
    case PHONE_SETTINGS:
        if (item == 0) {
            go(ph, PHONE_VOLUME);
        } else if (item == 1) {
            ph->muted = !ph->muted;
            send_icon(ph, 2, ph->muted ? 1 : 0);
            send_menu(ph);
        } else if (item == 2) {
            send(ph, 'o', "disoff");
        } else {
            ph->locked = !ph->locked;
            send(ph, 'o', ph->locked ? "lock" : "unlock");
            send_menu(ph);
        }
        break;
    default: break;
    }
}

bool on_choice(phone_state *ph, std::string_view payload) {
    if (!is_menu(ph->screen) || payload.empty() || payload.size() > 4)
        return false;
    size_t line = 0;
    for (char c : payload) {
        if (c < '0' || c > '9')
            return false;
        line = line * 10 + size_t(c - '0');
    }
    size_t n = menu_items(ph).size();
    // Line 0 is the title; line k is the k-th item shown.
    if (line == 0 || line > PHONE_MENU_ROWS || ph->top + line - 1 >= n)
        return false;
    menu_chosen(ph, ph->top + line - 1);
    return true;
}

// A contact that is not saved is not added either: the screen says so, and
// the list stays what the file holds.
void not_saved(phone_state *ph, const std::string &why) {
    fprintf(stderr, "uiphone: cannot save %s: %s\n", ph->contacts_path.c_str(), why.c_str());
    ph->notice = why;
    go(ph, PHONE_NOTICE);
}

void save_contact(phone_state *ph, std::string_view number) {
    if (!phone_contact_valid(ph->new_name, number)) {
        go(ph, PHONE_CONTACTS);
        return;
    }
    if (ph->contacts.size() >= PHONE_CONTACTS_MAX) {
        not_saved(ph, "the list is full");
        return;
    }
    ph->contacts.push_back({ph->new_name, std::string(number)});
    if (!ph->contacts_path.empty()) {
        std::string why;
        if (!phone_contacts_save(ph->contacts_path, &ph->contacts, ph->contacts_saved, &why)) {
            ph->contacts.pop_back();
            not_saved(ph, why);
            return;
        }
        ph->contacts_saved = ph->contacts.size();
    }
    ph->menu_sel[PHONE_CONTACTS] = ph->contacts.size();  // the new contact
    go(ph, PHONE_CONTACTS);
}

bool on_text(phone_state *ph, std::string_view text) {
    switch (ph->screen) {
    case PHONE_DIAL: start_call(ph, text); return true;
    case PHONE_ADD_NAME:
        if (text.size() > PHONE_NAME_MAX || !phone_contact_valid(text, "0"))
            return false;
        ph->new_name = std::string(text);
        go(ph, PHONE_ADD_NUMBER);
        return true;
    case PHONE_ADD_NUMBER: save_contact(ph, text); return true;
    default: return false;  // an entry we did not put up
    }
}

bool on_key(phone_state *ph, char k) {
    switch (ph->screen) {
    case PHONE_IDLE:
        if (is_dial_key(k)) {
            go(ph, PHONE_DIAL);
            send(ph, 'm', std::string(1, k));
            ph->dial_len = 1;
        } else if (k == KEY_SOFT1 || k == KEY_OK) {
            go(ph, PHONE_MENU);
        } else if (k == KEY_SOFT2) {
            ph->contacts_from_idle = true;
            go(ph, PHONE_CONTACTS);
        }
        return true;
    case PHONE_MENU:
    case PHONE_HISTORY:
    case PHONE_CONTACTS:
    case PHONE_SETTINGS:
        if (k == 'W' || k == 'u')
            menu_move(ph, -1);
        else if (k == 'w' || k == 'd')
            menu_move(ph, 1);
        else if (k == KEY_SOFT2 || k == KEY_DEL)
            go(ph, menu_back(ph));
        return true;
    case PHONE_DIAL:
        // The service types the digits; the count tells when Del finds the
        // entry empty. `#` with digits typed sends them and is not forwarded.
        if ((k >= '0' && k <= '9') || k == '*') {
            if (ph->dial_len < PHONE_NUMBER_MAX)
                ph->dial_len++;
        } else if (k == KEY_DEL) {
            if (ph->dial_len == 0)
                go(ph, PHONE_IDLE);
            else
                ph->dial_len--;
        } else if (k == KEY_SOFT1) {
            send(ph, 'G', "");  // fetch the number: the service answers with I
        } else if (k == KEY_SOFT2) {
            go(ph, PHONE_IDLE);  // Soft 2 on an empty entry; with digits it confirms
        }
        return true;
    case PHONE_CALL: {
        phone_call *c = focus_call(ph);
        if (!c)
            return true;
        if (phone_call *w = ringing_call(ph)) {
            if (k == KEY_SOFT1 || k == KEY_OK)
                answer(ph, w);
            else if (k == KEY_SOFT2)
                reject(ph, w);
        } else if (k == KEY_SOFT1) {
            toggle_mute(ph, c);
        } else if (k == KEY_SOFT2) {
            hang_up(ph, c);
        } else if (is_dial_key(k)) {
            send_digit(ph, c, k);
        }
        return true;
    }
    case PHONE_INCOMING:
        if (phone_call *c = ringing_call(ph)) {
            if (k == KEY_SOFT1 || k == KEY_OK)
                answer(ph, c);
            else if (k == KEY_SOFT2)
                reject(ph, c);
        }
        return true;
    case PHONE_ADD_NAME:
    case PHONE_ADD_NUMBER:
        if (k == KEY_SOFT2)
            go(ph, PHONE_CONTACTS);
        return true;
    case PHONE_VOLUME:
        if (k == KEY_LEFT || k == KEY_RIGHT) {
            int v = ph->volume + (k == KEY_RIGHT ? 1 : -1);
            if (v >= 0 && v <= PHONE_VOLUME_MAX) {
                ph->volume = v;
                draw_volume(ph);
            }
        } else if (k == KEY_OK || k == KEY_SOFT2 || k == KEY_DEL) {
            go(ph, PHONE_SETTINGS);
        }
        return true;
    case PHONE_ABOUT:
        if (k == KEY_OK || k == KEY_SOFT2 || k == KEY_DEL)
            go(ph, PHONE_MENU);
        return true;
    case PHONE_NOTICE:
        if (k == KEY_OK || k == KEY_SOFT2 || k == KEY_DEL)
            go(ph, PHONE_CONTACTS);
        return true;
    case PHONE_ENDED:
    case PHONE_SCREENS: return true;
    }
    return true;
}

// What the agent's reason for a call that was not answered shows, and what
// the history makes of it. A SIP status is matched at the start of the
// reason, a text anywhere in it. An agent that declines a call says "486
// Rejected": a person declined, as a 603 says.
struct end_reason {
    const char *match;
    const char *text;
    phone_outcome outcome;
};

constexpr end_reason end_reasons[] = {
    {"603", "Declined", PHONE_REJECTED},
    {"Reject", "Declined", PHONE_REJECTED},
    {"Decline", "Declined", PHONE_REJECTED},
    {"486", "Busy", PHONE_BUSY},
    {"600", "Busy", PHONE_BUSY},
    {"408", "No answer", PHONE_FAILED},
    {"480", "No answer", PHONE_FAILED},
    {"Connection refused", "Unreachable", PHONE_FAILED},
    {"Connection timed out", "Unreachable", PHONE_FAILED},
};

const end_reason &reason_of(std::string_view param) {
    static constexpr end_reason failed = {"", "Call failed", PHONE_FAILED};
    for (const end_reason &r : end_reasons) {
        std::string_view m = r.match;
        bool status = m[0] >= '0' && m[0] <= '9';
        if (status ? param.substr(0, m.size()) == m : param.find(m) != std::string_view::npos)
            return r;
    }
    return failed;
}

// The user part of a SIP address: "sip:1001@127.0.0.1:5060" gives "1001";
// none without an "@".
std::string uri_user(std::string_view uri) {
    size_t at = uri.find("sip:");
    size_t skip = 4;
    if (at == std::string_view::npos) {
        at = uri.find("sips:");
        skip = 5;
    }
    if (at == std::string_view::npos)
        return "";
    uri.remove_prefix(at + skip);
    size_t end = uri.find_first_of("@;>");
    if (end == std::string_view::npos || uri[end] != '@')
        return "";
    return fit(line_text(uri.substr(0, end)), PHONE_NUMBER_MAX);
}

phone_call *first_unbound(phone_state *ph) {
    for (phone_call &c : ph->calls)
        if (!c.incoming && c.id.empty())
            return &c;
    return nullptr;
}

int64_t after_s(int64_t from_ms, int seconds) {
    return seconds > 0 ? from_ms + int64_t(seconds) * 1000 : INT64_MAX;
}

// When a call's own timer runs out: a demo call connects; a dial with no
// answer from the network, ringing unanswered, or an answer the agent does
// not complete is hung up. A timeout of 0 is none.
int64_t call_deadline(const phone_state *ph, const phone_call &c) {
    const phone_settings &s = settings(ph);
    if (ph->demo)
        return c.state == PHONE_CALL_DIALING ? c.start_ms + PHONE_CONNECT_MS : INT64_MAX;
    switch (c.state) {
    case PHONE_CALL_DIALING:
    case PHONE_CALL_ANSWERING: return after_s(c.state_ms, s.dial_timeout_s);
    case PHONE_CALL_RINGING: return c.incoming ? INT64_MAX : after_s(c.state_ms, s.answer_timeout_s);
    default: return INT64_MAX;
    }
}

void call_timeout(phone_state *ph, phone_call *c) {
    if (ph->demo) {
        c->state = PHONE_CALL_ESTABLISHED;
        c->connect_ms = c->start_ms + PHONE_CONNECT_MS;
        if (ph->screen == PHONE_CALL)
            draw_call(ph);
        return;
    }
    if (!c->id.empty())
        agent_op(ph, PHONE_OP_HANGUP, c->id);
    const char *text = c->state == PHONE_CALL_DIALING   ? "Unreachable"
                       : c->state == PHONE_CALL_RINGING ? "No answer"
                                                        : "Call failed";
    finish_call(ph, c, PHONE_FAILED, {text});
}

void incoming_call(phone_state *ph, const phone_event &ev) {
    phone_call c;
    c.id = ev.id;
    c.incoming = true;
    c.number = uri_user(ev.peer_uri.empty() ? ev.param : ev.peer_uri);
    for (const phone_contact &k : ph->contacts)
        if (!c.number.empty() && k.number == c.number)
            c.name = k.name;
    if (c.name.empty() && c.number.empty())
        c.name = fit(line_text(ev.peer_name), STRIP_CHARS);
    c.state = PHONE_CALL_RINGING;
    c.start_ms = c.state_ms = ph->now_ms;
    c.start_wall = ph->wall_s;
    c.muted = ph->muted;
    ph->calls.push_back(c);
    // The caller takes the screen, or the strip of the call in progress.
    send(ph, 'o', "dison");
    show_calls(ph);
}

void call_event(phone_state *ph, phone_call *c, const phone_event &ev) {
    bool shown = ph->screen == PHONE_CALL || ph->screen == PHONE_INCOMING;
    if (ev.type == "CALL_RINGING" || ev.type == "CALL_PROGRESS") {
        if (c->incoming || c->state != PHONE_CALL_DIALING)
            return;
        c->state = PHONE_CALL_RINGING;
        c->state_ms = ph->now_ms;
    } else if (ev.type == "CALL_ESTABLISHED") {
        if (c->state == PHONE_CALL_ESTABLISHED || c->state == PHONE_CALL_HELD)
            return;
        c->state = PHONE_CALL_ESTABLISHED;
        c->state_ms = c->connect_ms = ph->now_ms;
        if (c->muted)
            agent_op(ph, PHONE_OP_MUTE, c->id, "on");
    } else if (ev.type == "CALL_CLOSED") {
        if (c->state == PHONE_CALL_ESTABLISHED || c->state == PHONE_CALL_HELD)
            finish_call(ph, c, PHONE_ANSWERED, {ended_text(ph, *c)});
        else if (c->incoming && c->state == PHONE_CALL_RINGING)
            finish_call(ph, c, PHONE_MISSED, {"Missed call", caller(*c)});
        else if (c->incoming)
            finish_call(ph, c, PHONE_FAILED, {"Call failed"});
        else
            finish_call(ph, c, reason_of(ev.param).outcome, {reason_of(ev.param).text});
        return;
    } else {
        return;
    }
    if (shown)
        show_calls(ph);
}

}  // namespace

void phone_init(phone_state *ph, int64_t now_ms, int64_t wall_s) {
    ph->now_ms = now_ms;
    ph->wall_s = wall_s;
    ph->started_ms = now_ms;
    ph->screen = PHONE_IDLE;
}

void phone_redraw(phone_state *ph) {
    // A restarted service starts without our icons, volume and lock; a service
    // that stayed may show icons of an earlier run of ours.
    send_icon(ph, 3, ph->screen == PHONE_VOLUME ? ph->volume : 0xff);
    if (ph->locked)
        send(ph, 'o', "lock");
    if (ph->screen != PHONE_CALL)
        send_icon(ph, 4, 0);
    if (!ph->muted)
        send_icon(ph, 2, 0);
    draw(ph);
}

bool phone_packet(phone_state *ph, char kind, std::string_view payload) {
    switch (kind) {
    case 'K':
        if (payload.size() != 1)
            return false;
        return on_key(ph, payload[0]);
    case 'I':
        if (payload.empty() || payload.size() > PHONE_NUMBER_MAX * 2)
            return false;
        return on_text(ph, payload);
    case 'C': return on_choice(ph, payload);
    default: return false;
    }
}

void phone_tick(phone_state *ph, int64_t now_ms, int64_t wall_s) {
    ph->now_ms = now_ms;
    ph->wall_s = wall_s;
    // The calls' own timers, one at a time: each may end a call.
    for (bool again = true; again;) {
        again = false;
        for (phone_call &c : ph->calls) {
            if (call_deadline(ph, c) > now_ms)
                continue;
            call_timeout(ph, &c);
            again = true;
            break;
        }
    }
    switch (ph->screen) {
    case PHONE_IDLE:
        if (wall_s / 60 != ph->shown_minute)
            draw_idle(ph);
        break;
    case PHONE_CALL:
        if (const phone_call *c = focus_call(ph))
            if (c->connect_ms && call_seconds(ph, *c) != ph->shown_second)
                draw_call(ph);
        break;
    case PHONE_ENDED:
        if (now_ms - ph->ended_ms >= PHONE_ENDED_MS)
            show_calls(ph);
        break;
    case PHONE_ABOUT:
        if ((now_ms - ph->started_ms) / 1000 != ph->shown_second)
            draw_about(ph);
        break;
    default: break;
    }
}

int64_t phone_next_tick(const phone_state *ph) {
    int64_t next = INT64_MAX;
    switch (ph->screen) {
    case PHONE_IDLE: next = ph->now_ms + (60 - (ph->wall_s % 60 + 60) % 60) * 1000; break;
    case PHONE_CALL:
        if (const phone_call *c = focus_call(ph))
            if (c->connect_ms)
                next = c->connect_ms + (ph->shown_second + 1) * 1000;
        break;
    case PHONE_ENDED: next = ph->ended_ms + PHONE_ENDED_MS; break;
    case PHONE_ABOUT: next = ph->started_ms + (ph->shown_second + 1) * 1000; break;
    default: break;
    }
    for (const phone_call &c : ph->calls)
        next = std::min(next, call_deadline(ph, c));
    return next;
}

void phone_agent_event(phone_state *ph, const phone_event &ev) {
    if (ph->demo)
        return;
    if (ev.type == "REGISTER_OK" || ev.type == "REGISTER_FAIL" || ev.type == "UNREGISTERING") {
        bool was = service_ready(ph);
        ph->registered = ev.type == "REGISTER_OK";
        if (ph->screen == PHONE_IDLE && service_ready(ph) != was)
            draw_idle(ph);
        return;
    }
    if (ev.type.substr(0, 5) != "CALL_")
        return;
    phone_call *c = find_call(ph, ev.id);
    if (!c && ev.direction == "outgoing") {
        c = first_unbound(ph);
        if (c && ev.id.empty()) {
            if (ev.type == "CALL_CLOSED")
                finish_call(ph, c, PHONE_FAILED, {"Call failed"});
            return;
        }
        if (!c) {
            // A dial ended here before its id came: the agent's call is not wanted.
            if (!ev.id.empty() && ev.type != "CALL_CLOSED" && ev.id != ph->stray_id) {
                ph->stray_id = ev.id;
                agent_op(ph, PHONE_OP_HANGUP, ev.id);
            }
            return;
        }
        c->id = ev.id;
    }
    if (!c) {
        if (ev.type == "CALL_INCOMING" && ev.direction == "incoming" && !ev.id.empty())
            incoming_call(ph, ev);
        return;
    }
    call_event(ph, c, ev);
}

void phone_agent_up(phone_state *ph, std::string_view agent_name) {
    ph->agent_up = true;
    ph->agent_name = line_text(agent_name);
    ph->agent_why.clear();
    ph->registered = false;
    if (ph->screen == PHONE_IDLE || ph->screen == PHONE_ABOUT)
        draw(ph);
}

void phone_agent_gone(phone_state *ph, std::string_view why) {
    bool shown = ph->screen == PHONE_CALL || ph->screen == PHONE_INCOMING;
    for (const phone_call &c : ph->calls) {
        bool answered = c.state == PHONE_CALL_ESTABLISHED || c.state == PHONE_CALL_HELD;
        record_call(ph, c, answered ? PHONE_ANSWERED : in_progress(c) ? PHONE_FAILED : PHONE_MISSED);
    }
    ph->calls.clear();
    ph->muted = false;
    ph->agent_up = false;
    ph->registered = false;
    ph->agent_why = line_text(why);
    if (shown)
        show_ended(ph, {"Call failed"});
    else if (ph->screen == PHONE_IDLE || ph->screen == PHONE_ABOUT)
        draw(ph);
}
