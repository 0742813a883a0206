// Text forms of uictl: payload escapes and packet lines.
#include "uictl_text.h"

#include <cstdio>

#include "common/hex.h"

namespace {

// Turns escaped payload text into raw bytes and prints packets as one-line ASCII text. The decoder
// scans left to right, handling hex and octal escapes itself and looking up single-letter ones in
// the table. The printer's escapes are a subset of what the decoder accepts, so a printed payload
// decodes back to the same bytes.
struct simple_escape {
    char letter;
    char value;
};

constexpr simple_escape simple_escapes[] = {
    {'n', '\n'}, {'t', '\t'},   {'r', '\r'},  {'a', '\a'},  {'b', '\b'}, {'f', '\f'},
    {'v', '\v'}, {'e', '\x1b'}, {'\\', '\\'}, {'\'', '\''}, {'"', '"'},
};

}  // namespace

bool uictl_unescape(std::string_view in, std::string *out, std::string *err) {
    // Clearing first means `in` must not view `*out`. On failure `*out` keeps the bytes decoded so
    // far.
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i == in.size()) {
            *err = "a backslash ends the payload (write \\\\ for a backslash)";
            return false;
        }
        c = in[i];
        if (c == 'x') {
            int v = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
            if (v < 0) {
                *err = "\\x needs one or two hex digits";
                return false;
            }
            i++;
            // At most two digits are taken, so \x414 gives 'A' followed by a literal '4'.
            if (i + 1 < in.size() && hex_digit(in[i + 1]) >= 0)
                v = v * 16 + hex_digit(in[++i]);
            out->push_back(static_cast<char>(v));
            continue;
        }
        // \0 is handled here, which is why the table has no entry for it.
        if (c >= '0' && c <= '7') {
            int v = c - '0';
            for (int k = 0; k < 2 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7'; k++)
                v = v * 8 + (in[++i] - '0');
            // Three digits can reach \777 (511), so \400 (256) is refused instead of being cut to
            // a zero byte.
            if (v > 0xff) {
                *err = "octal escape above \\377";
                return false;
            }
            out->push_back(static_cast<char>(v));
            continue;
        }
        bool known = false;
        for (const simple_escape &e : simple_escapes) {
            if (e.letter == c) {
                out->push_back(e.value);
                known = true;
                break;
            }
        }
        if (!known) {
            *err = std::string("unknown escape \\") + c;
            return false;
        }
    }
    return true;
}

std::string uictl_packet_line(char kind, std::string_view payload) {
    std::string line;
    char hex[5];
    auto put = [&](unsigned char c) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            // Always two digits: with \x1 for byte 1, a following 'b' would decode as part of the
            // escape. Four characters plus the terminator fill `hex` exactly.
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            line += hex;
        } else {
            line.push_back(static_cast<char>(c));
        }
    };
    put(static_cast<unsigned char>(kind));
    line.push_back(' ');
    for (char c : payload)
        put(static_cast<unsigned char>(c));
    return line;
}
