// The handset's physical keys: the name printed on the key, the code the
// keypad device reports for its press (the release is the code with bit 7
// set) and the logical keys the service's map (keycode_norvale) makes of
// them. The map is built from this table; header-only, so that tools name
// keys without linking the service.
#pragma once

#include <cstdint>
#include <string_view>

// A code with this bit set reports the release of the key whose press code
// is the rest.
constexpr uint8_t KEYPAD_RELEASE = 0x80;

// The logical keys that are not characters: the release of Del (C), and the
// key an alternative layout gives for the release of 0x62. Both stop the
// commit timer that a delete starts.
constexpr uint8_t KEY_DEL_RELEASE = 0xC1;  // 193
constexpr uint8_t KEY_ALT_RELEASE = 0xD2;  // 210

struct keypad_key {
    const char *name;  // as printed on the key
    uint8_t code;      // press code
    char key;          // logical key
    char sub;          // logical key while Fcn is active, for the digit block; 0 elsewhere
    bool ends_fcn;     // its Fcn key closes the Fcn window
    uint8_t release;   // logical key of its release (code | KEYPAD_RELEASE); 0: none
};

// clang-format off
inline constexpr keypad_key KEYPAD_KEYS[] = {
    // name      code  key  sub  ends_fcn release
    {"Soft 1",   0x01, 'B', 0,   false, 'b'},
    {"Soft 2",   0x02, 'Y', 0,   false, 'Z'},
    {"Hold",     0x03, 'h', 0,   false, 0},  // its release is a step of the reset gesture
    {"OK",       0x11, 'S', 0,   false, 'A'},
    {"Del",      0x12, 'C', 0,   false, KEY_DEL_RELEASE},
    {"V",        0x13, 'V', 0,   false, 0},
    {"#",        0x21, '#', 'R', false, 0},
    {"0",        0x22, '0', 'y', false, 0},
    {"*",        0x23, '*', '*', false, 0},
    {"9",        0x31, '9', 'p', false, 0},
    {"8",        0x32, '8', 'a', false, 0},
    {"7",        0x33, '7', 'q', false, 0},
    {"6",        0x41, '6', 'E', true,  0},
    {"5",        0x42, '5', 'L', false, 0},
    {"4",        0x43, '4', 'M', true,  0},
    {"3",        0x51, '3', 's', true,  0},
    {"2",        0x52, '2', 'g', false, 0},
    {"1",        0x53, '1', 'G', false, 0},
    {"W",        0x61, 'W', 0,   false, 0},
    {"w",        0x62, 'w', 0,   false, 0},
    {"\u25b6",   0x71, 'r', 0,   false, 0},
    {"\u25c0",   0x72, 'l', 0,   false, 0},
    {"Fcn",      0x73, 'z', 0,   false, 0},
};
// clang-format on

// The key of that name, or nullptr.
constexpr const keypad_key *keypad_key_by_name(std::string_view name) {
    for (const keypad_key &k : KEYPAD_KEYS)
        if (name == k.name)
            return &k;
    return nullptr;
}
