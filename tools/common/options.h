// The tools' option words. A tool hands getopt_long only the words that name
// an option of its table whole, so that an abbreviation is refused and a word
// that merely starts with '-' (a value, a payload) is left to the tool.
#pragma once

#include <getopt.h>

#include <cstring>

// "-h", "--NAME", or "--NAME=VALUE" for an option whose value is optional.
inline bool option_word(const option *table, const char *a) {
    if (strcmp(a, "-h") == 0)
        return true;
    if (a[0] != '-' || a[1] != '-')
        return false;
    for (const option *o = table; o->name; o++) {
        size_t n = strlen(o->name);
        if (strncmp(a + 2, o->name, n) == 0 &&
            (a[2 + n] == '\0' || (a[2 + n] == '=' && o->has_arg == optional_argument)))
            return true;
    }
    return false;
}
