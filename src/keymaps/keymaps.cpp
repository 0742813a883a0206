// Keypad scancode maps: key codes from /dev/kbd to logical keys.
//
// keycode_norvale is the map the service uses, built from the key table
// (keymaps/keycodes.h); it also keeps the Fcn modifier (open for
// FCN_WINDOW_MS after the Fcn key) and the hold state, and runs the two steps
// of the factory-reset gesture on the hold key. The other four maps are
// stateless lookups for other keypad layouts.
#include "keymaps/keymaps.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "framework/framework.h"
#include "keymaps/keycodes.h"
#include "records/records.h"
#include "reset/reset.h"

int fcn_pressed;
int hld_start;
int hld_inprogress;

void keymaps_reset_for_test() {
    fcn_pressed = 0;
    hld_start = 0;
    hld_inprogress = 0;
}

namespace {

// Per-code behaviour of the active map beyond the plain lookup.
enum : uint8_t {
    KF_DIGIT = 1,     // digit block: hold step, Fcn variant
    KF_ENDS_FCN = 2,  // the Fcn variant closes the Fcn window
};

struct norvale_entry {
    uint8_t key;
    uint8_t fcn_key;
    uint8_t flags;
};

using norvale_table = std::array<norvale_entry, 256>;

// The active map, from the key table: each key's press, and its release
// where it gives a key.
constexpr norvale_table make_norvale() {
    norvale_table t{};
    for (const keypad_key &k : KEYPAD_KEYS) {
        const auto key = static_cast<uint8_t>(k.key);
        if (k.sub)
            t[k.code] = {key, static_cast<uint8_t>(k.sub),
                         static_cast<uint8_t>(KF_DIGIT | (k.ends_fcn ? KF_ENDS_FCN : 0))};
        else
            t[k.code] = {key, key, 0};
        if (k.release)
            t[k.code | KEYPAD_RELEASE] = {k.release, k.release, 0};
    }
    return t;
}

constexpr norvale_table norvale = make_norvale();

constexpr uint8_t code_of(std::string_view name) { return keypad_key_by_name(name)->code; }

constexpr uint8_t SOFT_1 = code_of("Soft 1");
constexpr uint8_t HOLD = code_of("Hold");
constexpr uint8_t OK = code_of("OK");
constexpr uint8_t FCN = code_of("Fcn");

// The four alternative layouts, one column each; 0 is no key.
struct conver_row {
    uint8_t code;
    uint8_t conver, conver2, conver3, zel;
};

// The non-character keys, short for the table.
constexpr uint8_t DEL_UP = KEY_DEL_RELEASE;
constexpr uint8_t ALT_UP = KEY_ALT_RELEASE;

// clang-format off
constexpr conver_row conver_rows[] = {
    // code  conver  conver2 conver3 zel
    {0x01,   'v',    'R',    '1',    '1'},
    {0x02,   't',    'B',    '4',    '4'},
    {0x03,   'F',    0,      '7',    '7'},
    {0x04,   'c',    0,      '*',    '*'},
    {0x11,   '*',    'S',    '2',    '2'},
    {0x12,   '7',    'C',    '5',    '5'},
    {0x13,   '4',    0,      '8',    '8'},
    {0x14,   '1',    0,      '0',    '0'},
    {0x21,   '0',    '#',    '3',    '3'},
    {0x22,   '8',    '0',    '6',    '6'},
    {0x23,   '5',    '*',    '9',    '9'},
    {0x24,   '2',    0,      '#',    '#'},
    {0x31,   '#',    '9',    0,      'u'},
    {0x32,   '9',    '8',    'C',    'd'},
    {0x33,   '6',    '7',    'd',    'l'},
    {0x34,   '3',    0,      'u',    'r'},
    {0x41,   'R',    '6',    0,      0},
    {0x42,   'E',    '5',    's',    'M'},
    {0x43,   'f',    '4',    'R',    'R'},
    {0x44,   'C',    0,      't',    'C'},
    {0x51,   'S',    '3',    'S',    'S'},
    {0x52,   'u',    '2',    'h',    't'},
    {0x53,   'l',    '1',    'M',    'f'},
    {0x54,   'M',    0,      'l',    'E'},
    {0x61,   'B',    0,      'B',    'B'},
    {0x62,   'r',    0,      'r',    0},
    {0x63,   'd',    0,      0,      'v'},
    {0x64,   'h',    0,      'f',    'h'},
    {0x71,   0,      'd',    0,      0},
    {0x72,   0,      'u',    0,      0},
    {0x73,   0,      'M',    0,      0},
    {0x91,   0,      'A',    0,      0},
    {0x92,   0,      DEL_UP, 0,      0},
    {0xB1,   0,      0,      0,      'U'},
    {0xB2,   0,      0,      DEL_UP, 'D'},
    {0xB3,   0,      0,      'D',    DEL_UP},
    {0xB4,   0,      0,      'U',    0},
    {0xC4,   DEL_UP, 0,      0,      DEL_UP},
    {0xD1,   'A',    0,      'A',    'A'},
    {0xD2,   'U',    0,      DEL_UP, 0},
    {0xE2,   ALT_UP, 0,      0,      0},
    {0xE3,   'D',    0,      0,      0},
    {0xF1,   0,      'D',    0,      0},
    {0xF2,   0,      'U',    0,      0},
};
// clang-format on

using code_map = std::array<uint8_t, 256>;

constexpr code_map make_map(uint8_t conver_row::*column) {
    code_map m{};
    for (const conver_row &r : conver_rows)
        m[r.code] = r.*column;
    return m;
}

constexpr code_map map_conver = make_map(&conver_row::conver);
constexpr code_map map_conver2 = make_map(&conver_row::conver2);
constexpr code_map map_conver3 = make_map(&conver_row::conver3);
constexpr code_map map_zel = make_map(&conver_row::zel);

void fcn_window(uisvr_record *server) {
    printf("fcn pressed\n");
    if (fcn_pressed == 1)
        stop_timer(server->fcn_timer);
    start_timer(server->fcn_timer, 2);
    fcn_pressed = 1;
}

}  // namespace

int keycode_norvale(uisvr_record *server, int code) {
    uint8_t c = static_cast<uint8_t>(code);
    const norvale_entry &e = norvale[c];

    switch (c) {
    case SOFT_1: printf("hld_start %d, hld_progress %d\n", hld_start, hld_inprogress); break;
    case HOLD:
        hld_start = hld_start == 0 ? 1 : 0;
        reset_gesture_press();
        break;
    case OK: hld_inprogress = 0; break;
    case FCN: fcn_window(server); break;
    case HOLD | KEYPAD_RELEASE: reset_gesture_release(); return 0;
    default: break;
    }

    if (!(e.flags & KF_DIGIT))
        return e.key;

    if (hld_start == 1) {
        hld_inprogress = 1;
        hld_start = 0;
    }
    if (fcn_pressed != 1)
        return e.key;
    if (e.flags & KF_ENDS_FCN) {
        fcn_pressed = 0;
        stop_timer(server->fcn_timer);
    }
    return e.fcn_key;
}

void fcn_pressed_timeout(void *ctx) {
    uisvr_record *server = static_cast<uisvr_record *>(ctx);
    printf("fcn pressed timeout\n");
    fcn_pressed = 0;
    if (server)
        stop_timer(server->fcn_timer);
}

int keycode_conver(int code) {
    uint8_t c = static_cast<uint8_t>(code);
    printf(" keycode %x \n", c);
    return map_conver[c];
}

int keycode_conver2(int code) { return map_conver2[static_cast<uint8_t>(code)]; }
int keycode_conver3(int code) { return map_conver3[static_cast<uint8_t>(code)]; }
int keycode_conver_zel(int code) { return map_zel[static_cast<uint8_t>(code)]; }
