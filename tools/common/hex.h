// Hexadecimal digits, as the tools read them in payload escapes, key codes
// and percent-encoded fields. Header-only, so that any tool includes it
// without linking anything.
#pragma once

// The value of one hexadecimal digit, in either case; -1 for any other
// character.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
