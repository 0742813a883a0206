// Menu markup through show_menu; an optional entry text after a NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "window/window_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::service();
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string menu = text.substr(0, text.find('\0'));
    bool has_entry = menu.size() < text.size();
    std::string entry = has_entry ? text.substr(menu.size() + 1) : "";
    show_menu(menu.c_str(), has_entry ? entry.c_str() : nullptr);
    return 0;
}
