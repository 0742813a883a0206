#include "phone_settings.h"

namespace {

// The host part of a registrar's address: "sip:pbx.example.com:5060;x" gives
// "pbx.example.com:5060".
std::string_view registrar_host(std::string_view r) {
    if (r.substr(0, 4) == "sip:")
        r.remove_prefix(4);
    size_t at = r.find('@');
    if (at != std::string_view::npos)
        r.remove_prefix(at + 1);
    return r.substr(0, r.find_first_of(";>"));
}

}  // namespace

std::string phone_dial_uri(const phone_settings &s, std::string_view number) {
    if (number.empty())
        return "";
    for (const phone_route &r : s.routes)
        if (r.number == number)
            return r.uri;
    if (!s.domain.empty())
        return "sip:" + std::string(number) + "@" + s.domain;
    std::string_view host = registrar_host(s.registrar);
    if (!host.empty())
        return "sip:" + std::string(number) + "@" + std::string(host);
    return "";
}
