// uisvr-sim serve: the routes of the page and its JSON API, one table of
// method, path and handler. The requests reaching them have passed the
// server's guard (sim_serve_http.cpp); every field is checked here before
// anything reaches the service.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/uiframe.h"
#include "common/hex.h"
#include "keymaps/keycodes.h"
#include "sim.h"
#include "sim_serve_internal.h"
#include "sim_web_assets.h"
#include "uisvr/uisvr_commands.h"

namespace serve {

namespace {

// The connections the service holds on the tree's socket, whoever the clients
// are: the accepted sockets the kernel lists in /proc/net/unix under the
// socket's path, connected (state 03); the listening socket is unconnected
// (01). The path is matched as the tree was named and as it resolves, since a
// service attached to may have been started with either. -1 when the list
// cannot be read.
int service_connections(const serve_handset *h) {
    std::vector<std::string> paths = {h->dir + UIFRAME_SOCKET};
    if (char *real = realpath(h->dir.c_str(), nullptr)) {
        paths.push_back(std::string(real) + UIFRAME_SOCKET);
        free(real);
    }
    std::ifstream f("/proc/net/unix");
    if (!f)
        return -1;
    std::string line;
    std::getline(f, line);  // the heading
    int n = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string field[7], path;
        for (std::string &x : field)
            in >> x;
        in >> std::ws;
        std::getline(in, path);
        if (field[5] == "03" && std::find(paths.begin(), paths.end(), path) != paths.end())
            n++;
    }
    return n;
}

// A key code as uisvr-sim key reads it: hexadecimal, "0x" optional.
bool parse_key_code(std::string_view s, unsigned long *out) {
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s.remove_prefix(2);
    if (s.empty() || s.size() > 2)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0)
            return false;
        v = v * 16 + unsigned(d);
    }
    *out = v;
    return true;
}

// Whether one field of an encoded text is NAME=VALUE as a form sends it:
// a name, one '=', no blank, every '%' followed by two hex digits. The
// library's parser takes anything apart somehow ("=5" becomes a field "5",
// "a=b=c" the value "c", blanks are trimmed, a stray '%' stays), so what it
// gets must be well formed already.
bool field_well_formed(std::string_view f) {
    size_t eq = f.find('=');
    if (eq == 0 || eq == std::string_view::npos || f.find('=', eq + 1) != std::string_view::npos ||
        f.find_first_of(" \t") != std::string_view::npos)
        return false;
    for (size_t i = 0; i < f.size(); i++)
        if (f[i] == '%' && (i + 2 >= f.size() || hex_digit(f[i + 1]) < 0 || hex_digit(f[i + 2]) < 0))
            return false;
    return true;
}

// The fields of an encoded text (a form body or a query): only the names
// given, each at most once. Fills values[i] for names[i] and sets
// present[i]. False with a message. The library decodes the text (its form
// parsing, the one behind req.params, which also mixes the query with a
// form body: each text is parsed here on its own); the names are checked on
// the text as sent, as the library keeps a repeated field beside the first,
// or drops it when its value is the same.
bool pick_fields(std::string_view text, const std::vector<std::string_view> &names,
                 std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    values->assign(names.size(), "");
    present->assign(names.size(), false);
    for (size_t at = 0; !text.empty() && at <= text.size();) {
        size_t amp = std::min(text.find('&', at), text.size());
        std::string_view field = text.substr(at, amp - at);
        at = amp + 1;
        if (!field_well_formed(field)) {
            *err = "malformed parameters";
            return false;
        }
        std::string name = httplib::detail::decode_url(std::string(field.substr(0, field.find('='))), true);
        size_t i = size_t(std::find(names.begin(), names.end(), name) - names.begin());
        if (i == names.size()) {
            *err = "unknown parameter '" + name + "'";
            return false;
        }
        if ((*present)[i]) {
            *err = "parameter '" + name + "' given twice";
            return false;
        }
        (*present)[i] = true;
    }
    httplib::Params fields;
    httplib::detail::parse_query_text(std::string(text), fields);
    for (size_t i = 0; i < names.size(); i++) {
        auto it = fields.find(std::string(names[i]));
        if (!(*present)[i])
            continue;
        if (it == fields.end()) {
            *err = "malformed parameters";
            return false;
        }
        (*values)[i] = it->second;
    }
    return true;
}

bool form_fields(const httplib::Request &req, const std::vector<std::string_view> &names,
                 std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    std::string type = req.get_header_value("Content-Type");
    std::string_view t(type);
    t = t.substr(0, t.find(';'));
    if (!req.body.empty() && t != "application/x-www-form-urlencoded") {
        *err = "the body must be application/x-www-form-urlencoded";
        return false;
    }
    return pick_fields(req.body, names, values, present, err);
}

// The query's fields.
bool query_fields(const httplib::Request &req, const std::vector<std::string_view> &names,
                  std::vector<std::string> *values, std::vector<bool> *present, std::string *err) {
    size_t q = req.target.find('?');
    std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
    return pick_fields(query, names, values, present, err);
}

// Query parameters that are whole decimal numbers; absent ones keep their
// default in *numbers.
bool query_numbers(const httplib::Request &req, const std::vector<std::string_view> &names,
                   const std::vector<unsigned long> &max, std::vector<unsigned long> *numbers,
                   std::string *err) {
    std::vector<std::string> v;
    std::vector<bool> have;
    if (!query_fields(req, names, &v, &have, err))
        return false;
    for (size_t i = 0; i < names.size(); i++) {
        if (!have[i])
            continue;
        bool digits = !v[i].empty() && v[i].find_first_not_of("0123456789") == std::string::npos;
        if (!digits || !parse_number(v[i], max[i], &(*numbers)[i])) {
            *err =
                "parameter '" + std::string(names[i]) + "' must be a number up to " + std::to_string(max[i]);
            return false;
        }
    }
    return true;
}

// ---- the page ----

void asset(httplib::Response &res, std::string_view data, const char *type) {
    res.set_content(data.data(), data.size(), type);
}

void get_index(serve_state *, const httplib::Request &, httplib::Response &res) {
    asset(res, web_index_html, "text/html; charset=utf-8");
}

void get_app_js(serve_state *, const httplib::Request &, httplib::Response &res) {
    asset(res, web_app_js, "text/javascript; charset=utf-8");
}

void get_style_css(serve_state *, const httplib::Request &, httplib::Response &res) {
    asset(res, web_style_css, "text/css; charset=utf-8");
}

// A route that takes no query parameters: false, with a 400 answered, when
// the request has any.
bool no_query(const httplib::Request &req, httplib::Response &res) {
    std::string err;
    std::vector<unsigned long> none;
    if (query_numbers(req, {}, {}, &none, &err))
        return true;
    reply_error(res, 400, err);
    return false;
}

// The listing routes' one parameter, since=N (0 when absent): false, with a
// 400 answered, when it is malformed or another parameter is given.
bool since_query(const httplib::Request &req, httplib::Response &res, unsigned long *since) {
    std::string err;
    std::vector<unsigned long> v = {0};
    if (!query_numbers(req, {"since"}, {~0ul}, &v, &err)) {
        reply_error(res, 400, err);
        return false;
    }
    *since = v[0];
    return true;
}

// The page names its icon itself; a browser that asks anyway gets no error.
void get_favicon(serve_state *, const httplib::Request &, httplib::Response &res) { res.status = 204; }

// ---- the API ----

void get_state(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    if (!no_query(req, res))
        return;
    std::lock_guard<std::mutex> lk(h->mu);
    panel_update(h);
    int power = sim_panel_power(h->dir);
    static const char *const names[] = {"off", "dimmed", "on"};
    json o;
    o["frames"] = h->panel.frames;
    o["power"] = power;
    o["power_name"] = names[power];
    o["service"] = json_bytes(h->started ? h->service_status : "attached to a running service");
    o["client"] = h->client_fd >= 0;
    o["controller"] = h->ctl_rd >= 0;
    o["reboots"] = h->reboots;
    o["reboot_at"] = json_bytes(h->reboot_at);
    o["controller_other"] = json_bytes(h->ctl_other);
    o["console"] = h->console_seq;
    o["traces"] = h->trace_seq;
    o["tracing"] = bool(h->started);
    // Every client but the console's own connection counts: the application
    // started beside the service, or any other.
    int connections = service_connections(h);
    int others = connections - (h->client_fd >= 0 ? 1 : 0);
    o["connections"] = connections;
    o["app"] = json_bytes(h->app_status);
    o["app_name"] = json_bytes(h->srv->opt.app.substr(h->srv->opt.app.rfind('/') + 1));
    o["app_connected"] = others > 0;
    reply_json(res, 200, o);
}

// What the page would otherwise have to know by heart: the handsets it
// shows, the command letters the service accepts, and the handset's keys with their press codes and
// logical keys (a release is the press code with bit 7 set). Names are
// UTF-8 as printed on the keys; logical keys are bytes, as in the console.
void get_meta(serve_state *s, const httplib::Request &req, httplib::Response &res) {
    if (!no_query(req, res))
        return;
    json keys = json::array();
    for (const keypad_key &k : KEYPAD_KEYS) {
        std::string_view sub = k.sub ? std::string_view(&k.sub, 1) : std::string_view();
        keys.push_back({{"name", k.name},
                        {"code", k.code},
                        {"key", json_bytes(std::string_view(&k.key, 1))},
                        {"sub", json_bytes(sub)}});
    }
    // The handsets shown, each by its tree's name and under the prefix of
    // its routes.
    json handsets = json::array();
    for (size_t i = 0; i < s->handsets.size(); i++) {
        const std::string &dir = s->handsets[i]->dir;
        std::string name = dir.substr(0, dir.find_last_not_of('/') + 1);
        name = name.substr(name.rfind('/') + 1);
        handsets.push_back({{"name", json_bytes(name.empty() ? dir : name)},
                            {"dir", json_bytes(dir)},
                            {"api", "/h/" + std::to_string(i + 1)}});
    }
    reply_json(
        res, 200,
        {{"commands", UISVR_COMMAND_LETTERS}, {"keys", std::move(keys)}, {"handsets", std::move(handsets)}});
}

void get_frame(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    if (!no_query(req, res))
        return;
    std::string frame, err;
    if (!read_frame(h, &frame, &err))
        return reply_error(res, 500, err);
    res.set_header("Cache-Control", "no-store");
    res.set_content(frame, "application/octet-stream");
}

void get_frame_png(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::string err;
    std::vector<unsigned long> v = {4};
    if (!query_numbers(req, {"scale"}, {8}, &v, &err))
        return reply_error(res, 400, err);
    if (v[0] < 1)
        return reply_error(res, 400, "parameter 'scale' must be from 1 to 8");
    std::string png;
    if (!panel_png(h, int(v[0]), &png, &err))
        return reply_error(res, 500, err);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"panel.png\"");
    res.set_content(png, "image/png");
}

void get_traces(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    unsigned long since = 0;
    if (!since_query(req, res, &since))
        return;
    std::lock_guard<std::mutex> lk(h->mu);
    json lines = json::array();
    for (const trace_line &t : h->traces) {
        if (t.seq <= since)
            continue;
        const char *stream = t.stream == 'o' ? "out" : t.stream == 'e' ? "err" : "app";
        lines.push_back({{"seq", t.seq}, {"stream", stream}, {"text", json_bytes(t.text)}});
    }
    reply_json(res, 200, {{"next", h->trace_seq}, {"lines", std::move(lines)}});
}

void get_console(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    unsigned long since = 0;
    if (!since_query(req, res, &since))
        return;
    std::lock_guard<std::mutex> lk(h->mu);
    json items = json::array();
    for (const console_item &c : h->console) {
        if (c.seq <= since)
            continue;
        const char *dir = c.dir == '>' ? "sent" : c.dir == '<' ? "received" : "note";
        std::string_view kind = c.kind ? std::string_view(&c.kind, 1) : std::string_view();
        items.push_back(
            {{"seq", c.seq}, {"dir", dir}, {"kind", json_bytes(kind)}, {"payload", json_bytes(c.payload)}});
    }
    reply_json(res, 200, {{"next", h->console_seq}, {"items", std::move(items)}});
}

void post_key(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::string> v;
    std::vector<bool> have;
    std::string err;
    if (!form_fields(req, {"code"}, &v, &have, &err))
        return reply_error(res, 400, err);
    unsigned long code;
    if (!have[0])
        return reply_error(res, 400, "parameter 'code' is missing");
    if (!parse_key_code(v[0], &code))
        return reply_error(res, 400,
                           "parameter 'code' must be a key code in hexadecimal, 00 to ff (0x optional)");
    std::lock_guard<std::mutex> lk(h->key_mu);
    if (sim_write_keys(h->dir, {(unsigned char)code}, 0, &err) < 0)
        return reply_error(res, 503, err);
    reply_json(res, 200, {{"code", code}});
}

// The letter in the query, the payload as the raw body: payload bytes
// travel exactly as given, whatever they are.
void post_send(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::string> v;
    std::vector<bool> have;
    std::string err;
    if (!query_fields(req, {"letter"}, &v, &have, &err))
        return reply_error(res, 400, err);
    const std::string &letter = v[0];
    if (!have[0])
        return reply_error(res, 400, "parameter 'letter' is missing");
    if (letter.size() != 1 || !uisvr_is_command(letter[0]))
        return reply_error(
            res, 400, "'letter' must be one of the command letters " + std::string(UISVR_COMMAND_LETTERS));
    std::string type = req.get_header_value("Content-Type");
    if (!req.body.empty() && type != "application/octet-stream")
        return reply_error(res, 400, "the payload must be sent as application/octet-stream");
    if (req.body.size() > UIFRAME_MAX_PAYLOAD)
        return reply_error(res, 400,
                           "the payload is longer than " + std::to_string(UIFRAME_MAX_PAYLOAD) + " bytes");
    std::lock_guard<std::mutex> lk(h->mu);
    if (!client_send(h, letter[0], req.body, &err))
        return reply_error(res, 503, err);
    reply_json(res, 200, {{"sent", req.body.size() + UIFRAME_HEAD}});
}

void post_connect(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::string> v;
    std::vector<bool> have;
    std::string err;
    if (!form_fields(req, {}, &v, &have, &err))
        return reply_error(res, 400, err);
    std::lock_guard<std::mutex> lk(h->mu);
    if (!client_connect(h, &err))
        return reply_error(res, 503, err);
    reply_json(res, 200, {{"client", true}});
}

// Closes the console's connection: the screen goes back to the client
// that had it before (the application).
void post_disconnect(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::string> v;
    std::vector<bool> have;
    std::string err;
    if (!form_fields(req, {}, &v, &have, &err))
        return reply_error(res, 400, err);
    std::lock_guard<std::mutex> lk(h->mu);
    client_drop(h, "console client disconnected");
    reply_json(res, 200, {{"client", false}});
}

void post_restart(serve_handset *h, const httplib::Request &req, httplib::Response &res) {
    std::vector<std::string> v;
    std::vector<bool> have;
    std::string err;
    if (!form_fields(req, {}, &v, &have, &err) || !query_fields(req, {}, &v, &have, &err))
        return reply_error(res, 400, err);
    if (!h->started)
        return reply_error(res, 409, "the service was started elsewhere: restart it there");
    std::unique_lock<std::mutex> busy(h->restart_mu, std::try_to_lock);
    if (!busy.owns_lock())
        return reply_error(res, 409, "a restart is under way");
    if (!restart_service(h, &err))
        return reply_error(res, 503, err);
    reply_json(res, 200, {{"restarted", true}});
}

// A route of the page as a whole, and one of a handset's: the latter is at
// its path for the first handset and under /h/N for the Nth (1, 2, ...).
struct route {
    const char *method;  // "GET" or "POST"
    const char *path;    // as the library matches it (a regular expression)
    void (*handler)(serve_state *s, const httplib::Request &req, httplib::Response &res);
};

struct handset_route {
    const char *method;
    const char *path;
    void (*handler)(serve_handset *h, const httplib::Request &req, httplib::Response &res);
};

const route ROUTES[] = {
    {"GET", "/", get_index},
    {"GET", "/app.js", get_app_js},
    {"GET", "/style.css", get_style_css},
    {"GET", "/favicon.ico", get_favicon},
    {"GET", "/api/meta", get_meta},
};

const handset_route HANDSET_ROUTES[] = {
    {"GET", "/api/state", get_state},
    {"GET", "/api/frame", get_frame},
    {"GET", "/api/frame.png", get_frame_png},
    {"GET", "/api/traces", get_traces},
    {"GET", "/api/console", get_console},
    {"POST", "/api/key", post_key},
    {"POST", "/api/send", post_send},
    {"POST", "/api/connect", post_connect},
    {"POST", "/api/disconnect", post_disconnect},
    {"POST", "/api/restart", post_restart},
};

constexpr const char *HANDSET_PREFIX = "/h/([1-9][0-9]?)";

void add_route(serve_state *s, const char *method, const std::string &path, httplib::Server::Handler call) {
    if (strcmp(method, "GET") == 0)
        s->http.Get(path, std::move(call));
    else
        s->http.Post(path, std::move(call));
}

}  // namespace

void routes_install(serve_state *s) {
    for (const route &r : ROUTES)
        add_route(s, r.method, r.path,
                  [s, &r](const httplib::Request &req, httplib::Response &res) { r.handler(s, req, res); });
    for (const handset_route &r : HANDSET_ROUTES) {
        add_route(s, r.method, r.path, [s, &r](const httplib::Request &req, httplib::Response &res) {
            r.handler(s->handsets[0].get(), req, res);
        });
        add_route(s, r.method, HANDSET_PREFIX + std::string(r.path),
                  [s, &r](const httplib::Request &req, httplib::Response &res) {
                      unsigned long n = strtoul(req.matches[1].str().c_str(), nullptr, 10);
                      if (n > s->handsets.size())
                          return reply_error(res, 404, "no handset " + std::to_string(n));
                      r.handler(s->handsets[n - 1].get(), req, res);
                  });
    }
}

}  // namespace serve
