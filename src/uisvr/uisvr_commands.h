// The client command letters the service accepts, in the order of its
// dispatch table. Header-only and free of the service's other headers, so
// that tools can check a letter before they send it; the dispatch table is
// checked against this list when it is compiled.
#pragma once

#include <string_view>

inline constexpr std::string_view UISVR_COMMAND_LETTERS = "BGILMPSTWimoptw";

// A frame with any other letter is read and ignored by the service.
constexpr bool uisvr_is_command(char c) {
    return c != 0 && UISVR_COMMAND_LETTERS.find(c) != std::string_view::npos;
}
