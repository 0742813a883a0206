// uiphone's screens. Every screen is drawn by sending its whole markup; the
// service keeps no state of ours but the entry being typed and the menu's
// current line, which is kept in step with the highlight by the `t` command.
#include "phone.h"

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

void send_text(phone_state *ph, const std::vector<std::string> &lines, std::string_view left,
               std::string_view right) {
    std::string m = "disp\n";
    for (const std::string &l : lines)
        m += "<M" + line_text(l) + "\n";
    m += "notify\n<M" + strip(left, right) + "\n";
    send(ph, 'T', m);
    send_title_icons(ph);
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

std::vector<std::string> menu_items(const phone_state *ph) {
    std::vector<std::string> items;
    switch (ph->screen) {
    case PHONE_MENU:
        for (const char *i : main_items)
            items.push_back(i);
        break;
    case PHONE_HISTORY:
        for (const phone_call_rec &c : ph->history) {
            std::string num = fit(c.number, 10);
            num.resize(10, ' ');
            items.push_back(num + " " + mmss(c.seconds) + " " + hhmm(c.start));
        }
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

void draw_idle(phone_state *ph) {
    ph->shown_minute = ph->wall_s / 60;
    send_text(ph, {hhmm(ph->wall_s), "Ready"}, "Menu", "Contacts");
}

void draw_call(phone_state *ph) {
    const char *mute = ph->muted ? "Unmute" : "Mute";
    if (ph->connect_ms == 0) {
        // "Calling N" on one line while it fits the middle font.
        std::string one = "Calling " + ph->call_number;
        if (one.size() <= LINE_CHARS)
            send_text(ph, {one}, mute, "End");
        else
            send_text(ph, {"Calling", ph->call_number}, mute, "End");
    } else {
        int64_t secs = (ph->now_ms - ph->connect_ms) / 1000;
        ph->shown_second = secs;
        send_text(ph, {"Connected", ph->call_number, mmss(secs)}, mute, "End");
    }
}

// A text cut at spaces into lines of the middle font (a longer word is cut).
std::vector<std::string> wrap(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        std::string_view word =
            text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > LINE_CHARS) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word.substr(0, LINE_CHARS));
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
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
    send_text(ph, {"uiphone " + ph->version, upt, "A model of the", "telephony app:", "no real calls"}, "",
              "Back");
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
    case PHONE_ENDED: send_text(ph, {"Call ended " + mmss(ph->ended_seconds)}, "", ""); break;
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
    }
}

void go(phone_state *ph, phone_screen s) {
    if (is_menu(ph->screen))
        ph->menu_sel[ph->screen] = ph->sel;
    if (ph->screen == PHONE_VOLUME && s != PHONE_VOLUME)
        send_icon(ph, 3, 0xff);  // hide the bars again
    ph->screen = s;
    if (is_menu(s)) {
        ph->sel = ph->menu_sel[s];
        ph->top = 0;
    }
    draw(ph);
}

void start_call(phone_state *ph, std::string_view number) {
    ph->call_number = fit(line_text(number), PHONE_NUMBER_MAX);
    ph->call_start_ms = ph->now_ms;
    ph->connect_ms = 0;
    go(ph, PHONE_CALL);
}

void end_call(phone_state *ph) {
    ph->ended_seconds = ph->connect_ms ? (ph->now_ms - ph->connect_ms) / 1000 : 0;
    ph->ended_ms = ph->now_ms;
    int64_t start = ph->wall_s - (ph->now_ms - ph->call_start_ms) / 1000;
    ph->history.insert(ph->history.begin(), {ph->call_number, ph->ended_seconds, start});
    if (ph->history.size() > PHONE_HISTORY_MAX)
        ph->history.pop_back();
    ph->muted = false;
    go(ph, PHONE_ENDED);
    send_icon(ph, 4, 0);
    send_icon(ph, 2, 0);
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
        if (item < ph->history.size())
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
    case PHONE_CALL:
        if (k == KEY_SOFT1) {
            ph->muted = !ph->muted;
            draw_call(ph);
        } else if (k == KEY_SOFT2) {
            end_call(ph);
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
    case PHONE_ENDED: return true;
    }
    return true;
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
    switch (ph->screen) {
    case PHONE_IDLE:
        if (wall_s / 60 != ph->shown_minute)
            draw_idle(ph);
        break;
    case PHONE_CALL:
        if (ph->connect_ms == 0) {
            if (now_ms - ph->call_start_ms >= PHONE_CONNECT_MS) {
                ph->connect_ms = ph->call_start_ms + PHONE_CONNECT_MS;
                draw_call(ph);
            }
        } else if ((now_ms - ph->connect_ms) / 1000 != ph->shown_second) {
            draw_call(ph);
        }
        break;
    case PHONE_ENDED:
        if (now_ms - ph->ended_ms >= PHONE_ENDED_MS)
            go(ph, PHONE_IDLE);
        break;
    case PHONE_ABOUT:
        if ((now_ms - ph->started_ms) / 1000 != ph->shown_second)
            draw_about(ph);
        break;
    default: break;
    }
}

int64_t phone_next_tick(const phone_state *ph) {
    switch (ph->screen) {
    case PHONE_IDLE: return ph->now_ms + (60 - (ph->wall_s % 60 + 60) % 60) * 1000;
    case PHONE_CALL:
        if (ph->connect_ms == 0)
            return ph->call_start_ms + PHONE_CONNECT_MS;
        return ph->connect_ms + (ph->shown_second + 1) * 1000;
    case PHONE_ENDED: return ph->ended_ms + PHONE_ENDED_MS;
    case PHONE_ABOUT: return ph->started_ms + (ph->shown_second + 1) * 1000;
    default: return INT64_MAX;
    }
}

void phone_agent_event(phone_state *, const phone_event &) {}
void phone_agent_up(phone_state *, std::string_view) {}
void phone_agent_gone(phone_state *, std::string_view) {}
