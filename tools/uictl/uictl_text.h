// Text forms of uictl: C-style escapes in payload arguments, and packets
// printed one a line.
#pragma once

#include <string>
#include <string_view>

// Decodes \n \t \r \0 \a \b \f \v \e \\ \' \" \xHH (one or two hex digits)
// and \NNN (octal, up to three digits). Returns false with a message in *err
// for an unknown escape or a lone backslash at the end.
bool uictl_unescape(std::string_view in, std::string *out, std::string *err);

// A packet as one line: the kind, a space, the payload with backslash and
// every byte outside printable ASCII written as \\ or \xHH.
std::string uictl_packet_line(char kind, std::string_view payload);
