// The handset's physical keys: the name printed on the key, the code the
// keypad device reports for its press (the release is the code with bit 7
// set) and the logical keys the service's map (keycode_norvale) makes of it.
// Header-only, so that tools name keys without linking the service; a test
// checks every entry against the map.
#pragma once

#include <cstdint>
#include <string_view>

struct keypad_key {
    const char *name;  // as printed on the key
    uint8_t code;      // press code
    char key;          // logical key
    char sub;          // logical key while Fcn is active, for the digit block; 0 elsewhere
};

inline constexpr keypad_key KEYPAD_KEYS[] = {
    {"Soft 1", 0x01, 'B', 0}, {"Soft 2", 0x02, 'Y', 0}, {"Hold", 0x03, 'h', 0}, {"OK", 0x11, 'S', 0},
    {"Del", 0x12, 'C', 0},    {"V", 0x13, 'V', 0},      {"#", 0x21, '#', 'R'},  {"0", 0x22, '0', 'y'},
    {"*", 0x23, '*', '*'},    {"9", 0x31, '9', 'p'},    {"8", 0x32, '8', 'a'},  {"7", 0x33, '7', 'q'},
    {"6", 0x41, '6', 'E'},    {"5", 0x42, '5', 'L'},    {"4", 0x43, '4', 'M'},  {"3", 0x51, '3', 's'},
    {"2", 0x52, '2', 'g'},    {"1", 0x53, '1', 'G'},    {"W", 0x61, 'W', 0},    {"w", 0x62, 'w', 0},
    {"\u25b6", 0x71, 'r', 0}, {"\u25c0", 0x72, 'l', 0}, {"Fcn", 0x73, 'z', 0},
};

// The key of that name, or nullptr.
constexpr const keypad_key *keypad_key_by_name(std::string_view name) {
    for (const keypad_key &k : KEYPAD_KEYS)
        if (name == k.name)
            return &k;
    return nullptr;
}
