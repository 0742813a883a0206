// uiphone's settings file: strict parsing (a mistake is named with its line,
// never guessed around), the defaults written when the file is missing, and
// the dial plan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "phone_settings.h"

namespace {

// Turns settings text into a phone_settings and a dialled number into a SIP address. Loading reads
// the file, or creates it from default_text, and both ways end in the same parser, which hands
// each key and value to set_key. set_key checks and stores into a working copy, which reaches the
// caller only after the last line and the comparison of the ports have passed. The first mistake
// ends the work with false and *why.
constexpr size_t FILE_MAX = 64 * 1024;
// Counted in bytes after trimming: 256 pass, 257 do not. It is checked ahead of set_key, so it
// also bounds agent_dir, whose own check has no length.
constexpr size_t VALUE_MAX = 256;

// Both the content of a new file and parser input, so a line here that set_key refuses would make
// the first start fail. The values repeat the initialisers of phone_settings: a new file takes
// them from here, a file without the key from the struct, so change both together.
constexpr const char *default_text =
    "# uiphone's settings: one \"key = value\" a line; a line starting with \"#\"\n"
    "# is a comment. Every key is optional: what is shown here is its default.\n"
    "\n"
    "# sip: calls go through the SIP user agent; demo: no agent, calls are a model.\n"
    "mode = sip\n"
    "# The user agent's program (baresip), looked up in PATH.\n"
    "agent = baresip\n"
    "# The agent's configuration directory, written by uiphone at each start\n"
    "# (mode 0700). Empty: the directory \"agent\" beside this file.\n"
    "agent_dir =\n"
    "# The address and UDP/TCP port the agent takes SIP on (HOST:PORT, IPv4). The\n"
    "# port after it is the agent's TLS listener: keep it free too.\n"
    "sip_listen = 127.0.0.1:5060\n"
    "# The agent's control port, on 127.0.0.1.\n"
    "ctrl_port = 5070\n"
    "# The UDP ports of the media (MIN-MAX).\n"
    "rtp_ports = 10000-10019\n"
    "# Seconds without media from the far end before a call ends (0: never).\n"
    "rtp_timeout = 5\n"
    "# The registrar (sip:HOST[:PORT]); empty: none, calls go straight to their\n"
    "# address.\n"
    "registrar =\n"
    "# The registrar's user name (empty: the extension) and password. The\n"
    "# password is written only to the agent's account file (mode 0600).\n"
    "auth_user =\n"
    "password =\n"
    "# The dial plan: a number dialled becomes sip:NUMBER@DOMAIN (empty: the\n"
    "# registrar's host) ...\n"
    "domain =\n"
    "# ... unless it has a route of its own, one a line: route = NUMBER sip:URI\n"
    "# e.g. route = 1002 sip:1002@127.0.0.1:5062\n"
    "# Seconds a dial waits for a sign of the network before \"Unreachable\".\n"
    "dial_timeout = 8\n"
    "# Seconds a call may ring before \"No answer\".\n"
    "answer_timeout = 60\n"
    "# The agent's audio source and player (MODULE,DEVICE): a tone and a null\n"
    "# sink on a simulated handset; e.g. alsa,default for the sound card.\n"
    "audio_source = ausine,440\n"
    "audio_player = aubridge,null\n";

// Counts a carriage return as blank, so a file with CRLF line ends parses like any other. The
// result views the caller's buffer.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool parse_uint(std::string_view s, uint32_t lo, uint32_t hi, uint32_t *out) {
    // Nine digits make at most 999999999, so v cannot overflow 32 bits. Leading zeros count too:
    // "0000005070" is refused for its length.
    if (s.empty() || s.size() > 9)
        return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint32_t(c - '0');
    }
    // *out is written only on success, so the caller may use it only after true.
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// No blank, control character or character that would end a parameter of
// the agent's account line.
bool plain(std::string_view s) {
    // The unsigned type keeps bytes from 0x80 up, such as UTF-8 letters, from comparing as
    // negative and being refused as control characters. An empty value passes; a key that needs
    // one checks that itself.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f || c == ';' || c == '"' || c == '<' || c == '>' || c == ',')
            return false;
    return true;
}

// "sip:" alone is too short, and "sips:x" fails because its first four characters are "sips". What
// follows the scheme is checked by plain() only.
bool sip_uri(std::string_view s) { return s.size() > 4 && s.substr(0, 4) == "sip:" && plain(s); }

bool audio_device(std::string_view s) {
    // The module must not be empty but the device may be: "alsa," passes, ",default" does not.
    // plain() cannot serve here, as it refuses the comma.
    size_t comma = s.find(',');
    if (comma == 0 || comma == std::string_view::npos)
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7f || c == ';' || c == '"')
            return false;
    return true;
}

bool dial_number(std::string_view s) {
    if (s.empty() || s.size() > 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+'))
            return false;
    return true;
}

// One key's value into s. Returns what is expected of the value when it is
// bad, else null.
const char *set_key(std::string_view key, std::string_view v, phone_settings *s, bool *known) {
    *known = true;
    uint32_t n;
    if (key == "mode") {
        if (v != "sip" && v != "demo")
            return "sip or demo";
        s->demo = v == "demo";
    } else if (key == "agent") {
        // An empty value is refused here: the default program comes from leaving the key out, not
        // from "agent =".
        if (v.empty() || !plain(v))
            return "a program";
        s->agent = v;
    } else if (key == "agent_dir") {
        // Blanks inside a path are allowed. The ends are trimmed already, so a tab or carriage
        // return found here stands in the middle.
        if (v.find_first_of("\n\r\t") != std::string_view::npos)
            return "a directory";
        s->agent_dir = v;
    } else if (key == "sip_listen") {
        // Host and port are split only to check them. The text itself is kept, and
        // phone_settings_parse splits it again to compare the ports.
        std::string_view host;
        uint16_t port;
        if (!phone_host_port(v, &host, &port))
            return "HOST:PORT (an IPv4 address, a port from 1 to 65534)";
        s->sip_listen = v;
    } else if (key == "ctrl_port") {
        if (!parse_uint(v, 1, 65535, &n))
            return "a port from 1 to 65535";
        s->ctrl_port = uint16_t(n);
    } else if (key == "rtp_ports") {
        size_t dash = v.find('-');
        uint32_t lo, hi;
        // MIN is the lower bound for MAX, so "10019-10000" fails and "5000-5000" passes. The order
        // of the tests matters: lo has a value only once its own parse has succeeded.
        if (dash == std::string_view::npos || !parse_uint(trim(v.substr(0, dash)), 1, 65535, &lo) ||
            !parse_uint(trim(v.substr(dash + 1)), lo, 65535, &hi))
            return "MIN-MAX (ports, MIN not above MAX)";
        s->rtp_min = uint16_t(lo);
        s->rtp_max = uint16_t(hi);
    } else if (key == "rtp_timeout") {
        if (!parse_uint(v, 0, 3600, &n))
            return "seconds from 0 to 3600";
        s->rtp_timeout_s = int(n);
    } else if (key == "registrar") {
        if (!v.empty() && !sip_uri(v))
            return "sip:HOST[:PORT], or nothing";
        s->registrar = v;
    } else if (key == "auth_user") {
        if (!plain(v))
            return "a name without blanks or ; \" < > ,";
        s->auth_user = v;
    } else if (key == "password") {
        if (!plain(v))
            return "a password without blanks or ; \" < > ,";
        s->password = v;
    } else if (key == "domain") {
        if (!plain(v) || v.find('@') != std::string_view::npos)
            return "a host (HOST[:PORT]), or nothing";
        s->domain = v;
    } else if (key == "route") {
        size_t blank = v.find_first_of(" \t");
        // Without a blank the whole value becomes the number and the address stays empty, which
        // sip_uri refuses.
        std::string_view number = v.substr(0, blank);
        std::string_view uri = blank == std::string_view::npos ? "" : trim(v.substr(blank));
        if (!dial_number(number) || !sip_uri(uri))
            return "NUMBER sip:URI";
        // Routes keep the order of the file. The same number may come twice; phone_dial_uri takes
        // the first.
        s->routes.push_back({std::string(number), std::string(uri)});
    } else if (key == "dial_timeout" || key == "answer_timeout") {
        if (!parse_uint(v, 1, 3600, &n))
            return "seconds from 1 to 3600";
        (key == "dial_timeout" ? s->dial_timeout_s : s->answer_timeout_s) = int(n);
    } else if (key == "audio_source" || key == "audio_player") {
        if (!audio_device(v))
            return "MODULE,DEVICE";
        (key == "audio_source" ? s->audio_source : s->audio_player) = v;
    } else {
        *known = false;
    }
    // Null is also returned for an unknown key, so the caller has to look at *known first.
    return nullptr;
}

std::string where(const std::string &name, size_t line) { return name + ":" + std::to_string(line) + ": "; }

std::string parent_of(const std::string &path) {
    // "settings" gives ".", "/settings" gives "/", "/a/b" gives "/a".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the file with the defaults, and its missing directories (0700).
bool create_default(const std::string &path, std::string *why) {
    std::string dir = parent_of(path);
    // Starts at 1 to step over a leading slash. For "/a/b" it makes "/a" at i = 2 and "/a/b" at i
    // = 4; a directory that exists is passed over with its mode unchanged.
    for (size_t i = 1; i <= dir.size(); i++)
        if (i == dir.size() || dir[i] == '/')
            if (mkdir(dir.substr(0, i).c_str(), 0700) < 0 && errno != EEXIST) {
                *why = "cannot create " + dir.substr(0, i) + ": " + strerror(errno);
                return false;
            }
    // O_EXCL makes this fail, not overwrite, when the file has appeared since the load found none.
    // A link whose target is missing ends here as an error too.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    std::string_view text = default_text;
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = "cannot write " + path + ": " + strerror(n < 0 ? errno : EIO);
            close(fd);
            // A half-written file would be read as the user's settings at the next start. Removing
            // it is right because O_EXCL proved that this call created it.
            unlink(path.c_str());
            return false;
        }
        text.remove_prefix(size_t(n));
    }
    close(fd);
    return true;
}

}  // namespace

std::string phone_settings_default_text() { return default_text; }

bool phone_settings_parse(std::string_view text, const std::string &name, phone_settings *out,
                          std::string *why) {
    // Starts from the defaults, so a key left out keeps its own. Working on a local leaves *out
    // untouched on each failure.
    phone_settings s;
    std::string seen;  // "\nkey=line" of each key given
    size_t line = 0;
    // 0 means ctrl_port was not given; a conflict is then reported with the file name alone, as no
    // line holds the default.
    size_t ctrl_line = 0;
    while (!text.empty()) {
        line++;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        // The last line may lack its newline. npos + 1 would wrap to 0, remove nothing and loop
        // for ever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::string_view l = trim(raw);
        // "#" opens a comment only as the first character after blanks; in "mode = sip # x" it
        // belongs to the value, which is refused.
        if (l.empty() || l.front() == '#')
            continue;
        // The first "=" splits the line, so a value may hold more of them: "password = a=b" gives
        // "a=b".
        size_t eq = l.find('=');
        if (eq == std::string_view::npos) {
            *why = where(name, line) + "expected \"key = value\"";
            return false;
        }
        std::string_view key = trim(l.substr(0, eq));
        std::string_view value = trim(l.substr(eq + 1));
        if (value.size() > VALUE_MAX) {
            *why = where(name, line) + std::string(key) + ": value too long";
            return false;
        }
        bool known;
        const char *expected = set_key(key, value, &s, &known);
        if (!known) {
            *why = where(name, line) + "unknown key \"" + std::string(key) + "\"";
            return false;
        }
        if (expected) {
            // The value is not repeated: it may be a password.
            *why = where(name, line) + "bad value of " + std::string(key) + ": expected " + expected;
            return false;
        }
        if (key != "route") {
            // The newline before and the "=" after make the search match whole keys: "agent" is
            // not found in "\nagent_dir=7".
            std::string tag = "\n" + std::string(key) + "=";
            size_t at = seen.find(tag);
            if (at != std::string::npos) {
                size_t first = std::stoul(seen.substr(at + tag.size()));
                *why = where(name, line) + std::string(key) + " is given already on line " +
                       std::to_string(first);
                return false;
            }
            seen += tag + std::to_string(line);
        }
        if (key == "ctrl_port")
            ctrl_line = line;
    }
    std::string_view host;
    uint16_t sip_port = 0;
    // The result needs no check: sip_listen is either the default or a value that set_key has
    // passed through the same function.
    phone_host_port(s.sip_listen, &host, &sip_port);
    if (s.ctrl_port == sip_port || s.ctrl_port == sip_port + 1) {
        *why = (ctrl_line ? where(name, ctrl_line) : name + ": ") + "ctrl_port " +
               std::to_string(s.ctrl_port) +
               " is the SIP port or the one after it (the agent's TLS listener)";
        return false;
    }
    *out = std::move(s);
    return true;
}

bool phone_settings_load(const std::string &path, phone_settings *out, std::string *why) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (!create_default(path, why))
            return false;
        return phone_settings_parse(default_text, path, out, why);
    }
    if (fd < 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = "cannot read " + path + ": not a regular file";
        return false;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, size_t(n));
        // 65536 bytes still pass. A larger file is refused whole, since a part of it could lack
        // keys without a sign of it.
        if (data.size() > FILE_MAX) {
            close(fd);
            *why = path + ": larger than " + std::to_string(FILE_MAX / 1024) + " KiB";
            return false;
        }
    }
    close(fd);
    return phone_settings_parse(data, path, out, why);
}

std::string phone_dial_uri(const phone_settings &s, std::string_view number) {
    if (number.empty())
        return "";
    // The number must match a route exactly, and a route wins over the domain, which wins over the
    // registrar's host.
    for (const phone_route &r : s.routes)
        if (r.number == number)
            return r.uri;
    if (!s.domain.empty())
        return "sip:" + std::string(number) + "@" + s.domain;
    std::string_view host = phone_registrar_host(s.registrar);
    if (!host.empty())
        return "sip:" + std::string(number) + "@" + std::string(host);
    return "";
}

bool phone_host_port(std::string_view s, std::string_view *host, uint16_t *port) {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    // inet_pton needs a terminated string, which a view does not promise.
    std::string h(s.substr(0, colon));
    in_addr a;
    uint32_t p;
    // *host and *port are written only on success. The host is a view into s, so s must outlive
    // it.
    if (inet_pton(AF_INET, h.c_str(), &a) != 1 || !parse_uint(s.substr(colon + 1), 1, 65534, &p))
        return false;
    *host = s.substr(0, colon);
    *port = uint16_t(p);
    return true;
}

// The registrar's host part: "sip:pbx.example.com:5060;x" gives
// "pbx.example.com:5060".
std::string_view phone_registrar_host(std::string_view r) {
    // Each step is optional: a plain host passes unchanged, and an empty registrar gives an empty
    // host, which phone_dial_uri takes as no way. The result views r's buffer.
    if (r.substr(0, 4) == "sip:")
        r.remove_prefix(4);
    size_t at = r.find('@');
    if (at != std::string_view::npos)
        r.remove_prefix(at + 1);
    return r.substr(0, r.find_first_of(";>"));
}
