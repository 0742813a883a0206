// Display markup through the parser and screen composition. The first byte
// picks the whole-screen flag and whether the rest after a NUL is an entry text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "nv_window/nv_window.h"
#include "window/window_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::service();
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string markup = text.substr(0, text.find('\0'));
    std::string entry = markup.size() < text.size() ? text.substr(markup.size() + 1) : "";
    show_string(markup.c_str(), (data[0] & 2) ? entry.c_str() : nullptr, data[0] & 1);
    return 0;
}
