// The agent layer without an agent: the settings file, the control stream's
// framing and JSON, the events, the operations turned into commands and the
// agent's configuration text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <fstream>
#include <string>
#include <vector>

#include <algorithm>

#include "phone_agent.h"
#include "phone_settings.h"
#include "sim_harness.h"

namespace {

// One row of the table below. The error text is looked for as a substring, so a row may give just
// the start of a message, and the file name in front of it is checked separately.
struct settings_case {
    const char *text;
    const char *error;  // null: parses; else the message after "NAME:"
};

// Rows that set one port can fail against the default of another: ctrl_port = 5061 alone clashes
// with the default SIP port 5060 and the one after it, and sip_listen on 5070 alone clashes with
// the default ctrl_port. The second message has no line number, since the file has no ctrl_port
// line to point at.
TEST(PhoneSettings, GoodAndBadFiles) {
    const settings_case cases[] = {
        {"", nullptr},
        {"# only a comment\n\n   \n", nullptr},
        {"mode = demo\n", nullptr},
        {"  sip_listen=127.0.0.1:6000  \r\n", nullptr},
        {"route = 1002 sip:1002@127.0.0.1:5062\nroute = 1003 sip:1003@127.0.0.1:5064\n", nullptr},
        {"registrar = sip:pbx.example.com:5060\nauth_user = u1\npassword = s3cr#t\n", nullptr},
        {"agent_dir =\nregistrar =\n", nullptr},
        {"mode = phone\n", "1: bad value of mode: expected sip or demo"},
        {"\ncolour = red\n", "2: unknown key \"colour\""},
        {"just words\n", "1: expected \"key = value\""},
        {"sip_listen = localhost:5060\n", "1: bad value of sip_listen: expected HOST:PORT"},
        {"sip_listen = 127.0.0.1:65535\n", "1: bad value of sip_listen: expected HOST:PORT"},
        {"sip_listen = 127.0.0.1\n", "1: bad value of sip_listen"},
        {"ctrl_port = 0\n", "1: bad value of ctrl_port"},
        {"ctrl_port = 65536\n", "1: bad value of ctrl_port"},
        {"ctrl_port = 12a\n", "1: bad value of ctrl_port"},
        {"ctrl_port = 5061\n", "1: ctrl_port 5061 is the SIP port or the one after it"},
        {"sip_listen = 127.0.0.1:5070\n", "ctrl_port 5070 is the SIP port"},
        {"rtp_ports = 10010-10000\n", "1: bad value of rtp_ports: expected MIN-MAX"},
        {"rtp_ports = 10000\n", "1: bad value of rtp_ports"},
        {"rtp_timeout = -1\n", "1: bad value of rtp_timeout"},
        {"dial_timeout = 0\n", "1: bad value of dial_timeout"},
        {"answer_timeout = 99999999999\n", "1: bad value of answer_timeout"},
        {"registrar = pbx.example.com\n", "1: bad value of registrar"},
        {"password = two words\n", "1: bad value of password: expected a password"},
        {"password = a;b\n", "1: bad value of password"},
        {"domain = a@b\n", "1: bad value of domain"},
        {"route = 1002\n", "1: bad value of route: expected NUMBER sip:URI"},
        {"route = 10x2 sip:a@b\n", "1: bad value of route"},
        {"audio_source = ausine\n", "1: bad value of audio_source: expected MODULE,DEVICE"},
        {"mode = sip\n# again\nmode = demo\n", "3: mode is given already on line 1"},
        {"password = ", nullptr},
    };
    for (const settings_case &c : cases) {
        phone_settings s;
        // A marker that no row sets. After a good parse it must have become the default "baresip",
        // which shows that parsing starts from the defaults and not from what the caller's object
        // held; after a refusal it must still be there.
        s.agent = "untouched";
        std::string why;
        bool ok = phone_settings_parse(c.text, "the-file", &s, &why);
        SCOPED_TRACE(c.text);
        if (!c.error) {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(s.agent, "baresip");
            continue;
        }
        EXPECT_FALSE(ok);
        // rfind with position 0 can match at the very start alone, so this is a prefix test.
        EXPECT_EQ(why.rfind("the-file:", 0), 0u) << why;
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
        EXPECT_EQ(s.agent, "untouched") << "a refused file leaves the settings alone";
    }
}

// Unlike the table above, this reads the values back. The password pw=1# shows that a line is
// split at its first equals sign and that a # inside a value starts no comment; "7000 - 7003"
// shows that blanks around the dash are accepted.
TEST(PhoneSettings, ValuesReadAndAPasswordNeverEchoed) {
    phone_settings s;
    std::string why;
    ASSERT_TRUE(phone_settings_parse("mode = demo\nsip_listen = 127.0.0.1:6000\nctrl_port = 6100\n"
                                     "rtp_ports = 7000 - 7003\nrtp_timeout = 0\nregistrar = sip:pbx:5060\n"
                                     "auth_user = me\npassword = pw=1#\ndomain = example.com\n"
                                     "route = 1002 sip:1002@127.0.0.1:5062\ndial_timeout = 3\n"
                                     "answer_timeout = 20\naudio_source = alsa,default\n"
                                     "audio_player = alsa,plug:hw\nagent = /opt/ua\nagent_dir = /var/ua\n",
                                     "f", &s, &why))
        << why;
    EXPECT_TRUE(s.demo);
    EXPECT_EQ(s.sip_listen, "127.0.0.1:6000");
    EXPECT_EQ(s.ctrl_port, 6100);
    EXPECT_EQ(s.rtp_min, 7000);
    EXPECT_EQ(s.rtp_max, 7003);
    EXPECT_EQ(s.rtp_timeout_s, 0);
    EXPECT_EQ(s.registrar, "sip:pbx:5060");
    EXPECT_EQ(s.auth_user, "me");
    EXPECT_EQ(s.password, "pw=1#");
    EXPECT_EQ(s.domain, "example.com");
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_EQ(s.routes[0].number, "1002");
    EXPECT_EQ(s.routes[0].uri, "sip:1002@127.0.0.1:5062");
    EXPECT_EQ(s.dial_timeout_s, 3);
    EXPECT_EQ(s.answer_timeout_s, 20);
    EXPECT_EQ(s.audio_source, "alsa,default");
    EXPECT_EQ(s.audio_player, "alsa,plug:hw");
    EXPECT_EQ(s.agent, "/opt/ua");
    EXPECT_EQ(s.agent_dir, "/var/ua");

    // The value is refused for its blank. The message may name the key but must not repeat any
    // part of the value, since it can end up in a log or on a terminal.
    EXPECT_FALSE(phone_settings_parse("password = bad secret\n", "f", &s, &why));
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}

// A missing file is created with the defaults, which read back as the
// built-in settings; an existing one is read and not rewritten.
TEST(PhoneSettings, LoadCreatesTheDefaults) {
    simtest::temp_dir tmp;
    // Neither conf nor conf/uiphone exists yet, so the load has to create the directories as well
    // as the file.
    std::string path = tmp.path + "/conf/uiphone/settings";
    phone_settings s;
    // Set to something other than the default, so that the comparison below proves the load wrote
    // the field.
    s.agent = "other";
    std::string why;
    ASSERT_TRUE(phone_settings_load(path, &s, &why)) << why;
    phone_settings d;
    EXPECT_EQ(s.agent, d.agent);
    EXPECT_EQ(s.demo, d.demo);
    EXPECT_EQ(s.sip_listen, d.sip_listen);
    EXPECT_EQ(s.ctrl_port, d.ctrl_port);
    EXPECT_EQ(s.rtp_min, d.rtp_min);
    EXPECT_EQ(s.rtp_max, d.rtp_max);
    EXPECT_EQ(s.rtp_timeout_s, d.rtp_timeout_s);
    EXPECT_EQ(s.dial_timeout_s, d.dial_timeout_s);
    EXPECT_EQ(s.answer_timeout_s, d.answer_timeout_s);
    EXPECT_EQ(s.audio_source, d.audio_source);
    EXPECT_EQ(s.audio_player, d.audio_player);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The file can hold the
    // account's password, so it and its directory must be closed to other users.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((tmp.path + "/conf/uiphone").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(simtest::read_file(path), phone_settings_default_text());

    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the load reads it.
    std::ofstream(path) << "# mine\nctrl_port = 7777\n";
    ASSERT_TRUE(phone_settings_load(path, &s, &why)) << why;
    EXPECT_EQ(s.ctrl_port, 7777);
    EXPECT_EQ(simtest::read_file(path), "# mine\nctrl_port = 7777\n");

    // The first line is good and the second is not: the error has to carry the full path and the
    // number of the failing line.
    std::ofstream(path) << "ctrl_port = 7777\nnope\n";
    EXPECT_FALSE(phone_settings_load(path, &s, &why));
    EXPECT_EQ(why, path + ":2: expected \"key = value\"");
    // Here the path is a directory, which must be refused with its own message and not be taken
    // for a missing file to create.
    EXPECT_FALSE(phone_settings_load(tmp.path, &s, &why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

// Netstrings as the agent frames them, whole, split anywhere, and broken.
TEST(PhoneAgent, NetstringFraming) {
    // The length counts the payload's bytes only: {"a":1} has 7. The comma inside "x,y" ends
    // nothing, because the reader goes by the length and not by the delimiter.
    std::string stream = agent_netstring("{\"a\":1}") + agent_netstring("") + agent_netstring("x,y");
    EXPECT_EQ(stream, "7:{\"a\":1},0:,3:x,y,");
    // Fed a byte at a time, the same three messages come out, and no more.
    std::string buf, msg;
    std::vector<std::string> got;
    for (char c : stream) {
        buf += c;
        int r;
        // Takes off whatever is complete after each byte. The loop must end on 0: a -1 would mean
        // that some prefix of a good stream was judged broken, which would end a healthy
        // connection whenever a read split a message there.
        while ((r = agent_netstring_next(&buf, &msg)) > 0)
            got.push_back(msg);
        ASSERT_EQ(r, 0) << buf;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "", "x,y"}));
    EXPECT_TRUE(buf.empty());

    struct bad_case {
        std::string bytes;
        int result;
    };
    // Rows with 0 can still become a message with more bytes: "12" may gain digits or its colon,
    // and "5:abcde" lacks just the comma. The limit is 65536, so "65536:" waits for its payload
    // while "65537:" is refused before any payload comes. Seven digits are refused even without a
    // colon or with leading zeros, so a run of digits cannot grow the buffer without end.
    const bad_case cases[] = {
        {"", 0},         {"12", 0},
        {"5:abc", 0},    {"5:abcde", 0},
        {"x:", -1},      {":abc,", -1},
        {"3;abc,", -1},  {"3:abcd", -1},  // no comma after the payload
        {"-1:", -1},     {"65537:", -1},  // longer than a message may be
        {"1234567", -1}, {"0000003:abc,", -1},
        {"65536:", 0},
    };
    for (const bad_case &c : cases) {
        // Works on a copy, because the call removes a message it finds from its buffer. For 0 and
        // -1 the bytes must stay, as the caller appends the next read to them.
        std::string b = c.bytes;
        EXPECT_EQ(agent_netstring_next(&b, &msg), c.result) << c.bytes;
        EXPECT_EQ(b, c.bytes) << "nothing is taken off";
    }
}

TEST(PhoneAgent, JsonObjects) {
    std::vector<agent_json_member> m;
    ASSERT_TRUE(agent_json_object(
        " {\"s\":\"a\\\"b\\\\c\\/d\\n\\t\\u0041\\u00e9\\u20ac\\ud83d\\ude00\", \"t\":true,\"f\":false,"
        "\"n\":-12.5e+3,\"z\":null,\"o\":{\"x\":[1,{\"y\":[]},\"]\"]},\"e\":\"\"} ",
        &m));
    ASSERT_EQ(m.size(), 7u);
    EXPECT_EQ(m[0].key, "s");
    EXPECT_EQ(m[0].value, "a\"b\\c/d\n\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(m[0].kind, 's');
    // Appending the kind to the value checks both at once: "true" with kind 'b' gives "trueb".
    EXPECT_EQ(m[1].value + m[1].kind, "trueb");
    EXPECT_EQ(m[2].value + m[2].kind, "falseb");
    EXPECT_EQ(m[3].value + m[3].kind, "-12.5e+3n");
    EXPECT_EQ(m[4].kind, 'z');
    EXPECT_EQ(m[5].kind, 'o');
    EXPECT_EQ(m[6].value, "");
    // Half of a surrogate pair has no UTF-8 form. Each half becomes the replacement character
    // U+FFFD (bytes EF BF BD) and the message is still accepted, so one odd name does not cost the
    // whole event.
    ASSERT_TRUE(agent_json_object("{\"lone\":\"\\ud800x\\udc00\"}", &m));
    EXPECT_EQ(m[0].value, "\xef\xbf\xbdx\xef\xbf\xbd");
    // m still holds the member of the previous parse; an empty object has to clear it.
    ASSERT_TRUE(agent_json_object("{}", &m));
    EXPECT_TRUE(m.empty());

    // Truncated anywhere, or wrong: refused, never read past its end.
    std::string good = "{\"k\":\"v\\u00e9\",\"b\":[true,{\"c\":-1.5}],\"n\":null}";
    // The object is complete only at its last brace, so each shorter prefix, the empty one
    // included, has to fail.
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_FALSE(agent_json_object(good.substr(0, n), &m)) << good.substr(0, n);
    // Each entry breaks one rule: a missing colon or value, an unquoted key, a trailing comma,
    // text after the object, a misspelt literal, a malformed number or escape, a raw newline in a
    // string, or a missing comma.
    const char *bad[] = {
        "",
        "[]",
        "{\"a\"}",
        "{\"a\":}",
        "{a:1}",
        "{\"a\":1,}",
        "{\"a\":1}x",
        "{\"a\":tru}",
        "{\"a\":01x}",
        "{\"a\":\"\\x\"}",
        "{\"a\":\"\\u12\"}",
        "{\"a\":-}",
        "{\"a\":1.}",
        "{\"a\":\"\n\"}",
        "{\"a\":[1 2]}",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
    };
    for (const char *b : bad)
        EXPECT_FALSE(agent_json_object(b, &m)) << b;
    // The object itself counts as one level. With AGENT_JSON_DEPTH at 8, eight arrays inside it
    // make nine levels and are refused; the seven tried next make exactly eight and pass.
    std::string deep =
        "{\"a\":" + std::string(AGENT_JSON_DEPTH, '[') + std::string(AGENT_JSON_DEPTH, ']') + "}";
    EXPECT_FALSE(agent_json_object(deep, &m));
    deep = "{\"a\":" + std::string(AGENT_JSON_DEPTH - 1, '[') + std::string(AGENT_JSON_DEPTH - 1, ']') + "}";
    EXPECT_TRUE(agent_json_object(deep, &m));
    // A hostile nesting far deeper than allowed ends at the limit.
    EXPECT_FALSE(agent_json_object("{\"a\":" + std::string(100000, '['), &m));

    // Every byte of a real event replaced by each of the bytes that steer a
    // parser: read or refused, never past the text (the sanitizer build
    // watches), and what is read has at most one member per colon.
    std::string event = "{\"event\":true,\"type\":\"CALL_RTCP\",\"id\":\"7a\\u00e9\",\"n\":-1.5e3,"
                        "\"rtcp_stats\":{\"tx\":{\"sent\":0},\"rx\":[1,null]}}";
    for (size_t at = 0; at < event.size(); at++)
        for (char c : {'"', '\\', '{', '}', '[', ']', ',', ':', 'u', '\0', '\xff', ' '}) {
            // A fresh copy each time, so that exactly one byte differs from the real event.
            std::string t = event;
            t[at] = c;
            if (agent_json_object(t, &m)) {
                // Each member needs a colon of its own, while colons inside strings and nested
                // objects add to the count without adding members. Hence at most, not equal.
                EXPECT_LE(m.size(), size_t(std::count(t.begin(), t.end(), ':'))) << t;
            }
            agent_msg msg;
            // The result does not matter here, since many of the variants are refused; the call
            // just has to come back without reading past the text.
            agent_parse_msg(t, &msg);
        }

    // What is written reads back the same, whatever bytes it holds.
    std::string all;
    // Starts at 1, so the zero byte is left out. The rest covers control characters, quotes, the
    // backslash and bytes above 127 that are not valid UTF-8.
    for (int c = 1; c < 256; c++)
        all += char(c);
    std::string cmd = agent_command_json("sndcode", all, "t\"1");
    ASSERT_TRUE(agent_json_object(cmd, &m)) << cmd;
    // The order command, params, token is relied on by next_command below, which reads the members
    // by position.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key + "=" + m[0].value, "command=sndcode");
    EXPECT_EQ(m[1].value, all);
    EXPECT_EQ(m[2].value, "t\"1");
}

// Messages as the agent sends them (taken from its control socket).
TEST(PhoneAgent, MessagesAndEvents) {
    agent_msg m;
    ASSERT_TRUE(agent_parse_msg(
        "{\"event\":true,\"type\":\"CALL_INCOMING\",\"class\":\"call\",\"accountaor\":\"sip:1002@127.0.0.1:"
        "5062\","
        "\"direction\":\"incoming\",\"peeruri\":\"sip:1001@127.0.0.1:5060\",\"peerdisplayname\":\"sipp\","
        "\"id\":\"c89f4cefdde79773\",\"param\":\"sip:1001@127.0.0.1:5060\"}",
        &m));
    EXPECT_TRUE(m.event);
    EXPECT_FALSE(m.response);
    EXPECT_EQ(m.ev.type, "CALL_INCOMING");
    EXPECT_EQ(m.ev.id, "c89f4cefdde79773");
    EXPECT_EQ(m.ev.direction, "incoming");
    EXPECT_EQ(m.ev.peer_uri, "sip:1001@127.0.0.1:5060");
    EXPECT_EQ(m.ev.peer_name, "sipp");
    EXPECT_EQ(m.ev.param, "sip:1001@127.0.0.1:5060");
    ASSERT_TRUE(agent_parse_msg("{\"response\":true,\"ok\":false,\"data\":\"command not found (mute)\\n\","
                                "\"token\":\"x3\"}",
                                &m));
    EXPECT_TRUE(m.response);
    EXPECT_FALSE(m.ok);
    EXPECT_EQ(m.token, "x3");
    EXPECT_EQ(m.data, "command not found (mute)\n");
    // Call statistics come nested in the event.
    ASSERT_TRUE(agent_parse_msg(
        "{\"event\":true,\"type\":\"CALL_RTCP\",\"class\":\"call\",\"accountaor\":\"sip:1001@127.0.0.1:"
        "25060\","
        "\"direction\":\"outgoing\",\"peeruri\":\"sip:1002@127.0.0.1:25062\",\"id\":\"77ada22741c9695a\","
        "\"param\":\"audio\",\"rtcp_stats\":{\"tx\":{\"sent\":0,\"lost\":0,\"jit\":0},"
        "\"rx\":{\"sent\":0,\"lost\":0,\"jit\":0},\"rtt\":0}}",
        &m));
    EXPECT_EQ(m.ev.type + " " + m.ev.id + " " + m.ev.param, "CALL_RTCP 77ada22741c9695a audio");
    // Refused in turn: an event without a type, a message that claims to be both event and reply,
    // one that is neither, the string "true" where the boolean is needed, and a value that is no
    // object.
    for (const char *bad : {"{\"event\":true}", "{\"event\":true,\"response\":true,\"type\":\"X\"}",
                            "{\"type\":\"CALL_CLOSED\"}", "{\"event\":\"true\",\"type\":\"X\"}", "[1]"})
        EXPECT_FALSE(agent_parse_msg(bad, &m)) << bad;

    // The about box's name line, its frame and colour codes taken off.
    EXPECT_EQ(agent_about_name(".----------.\n|        \x1b[34;1mbare\x1b[31;1msip\x1b[;m 1.0.0        |\n"
                               "| Baresip is a portable |\n'------'\n"),
              "baresip 1.0.0");
    EXPECT_EQ(agent_about_name(""), "");
    // Between the frame bars there is only a control character, so nothing is left to serve as a
    // name.
    EXPECT_EQ(agent_about_name("|\x01|\n"), "");
}

TEST(PhoneAgent, OperationsBecomeCommandsOnTheirCall) {
    struct op_case {
        phone_op op;
        const char *id, *arg;
        bool muted;
        std::vector<std::string> commands;  // "command params"
    };
    // A dial names no call and needs no callfind. For digits, what is not a DTMF key is dropped,
    // so "1 x;9" sends 19, and when nothing remains, as with "xyz", not even the callfind goes
    // out. The agent's mute is a toggle: it is sent only if the wanted state differs from the
    // current one, or "on" for a muted call would unmute it.
    const op_case cases[] = {
        {PHONE_OP_DIAL, "", "sip:1002@127.0.0.1:5062", false, {"dial sip:1002@127.0.0.1:5062"}},
        {PHONE_OP_DIAL, "", "", false, {}},
        {PHONE_OP_ACCEPT, "c1", "", false, {"callfind c1", "accept "}},
        {PHONE_OP_HANGUP, "c1", "", false, {"callfind c1", "hangup "}},
        {PHONE_OP_HOLD, "c2", "", false, {"callfind c2", "hold "}},
        {PHONE_OP_RESUME, "c2", "", false, {"callfind c2", "resume "}},
        {PHONE_OP_DTMF, "c1", "12#*AD", false, {"callfind c1", "sndcode 12#*AD"}},
        {PHONE_OP_DTMF, "c1", "1 x;9", false, {"callfind c1", "sndcode 19"}},
        {PHONE_OP_DTMF, "c1", "xyz", false, {}},
        {PHONE_OP_MUTE, "c1", "on", false, {"callfind c1", "mute "}},
        {PHONE_OP_MUTE, "c1", "on", true, {}},
        {PHONE_OP_MUTE, "c1", "off", true, {"callfind c1", "mute "}},
        {PHONE_OP_MUTE, "c1", "off", false, {}},
        {PHONE_OP_HANGUP, "", "", false, {}},
    };
    for (const op_case &c : cases) {
        std::vector<std::string> got;
        // Commands without parameters leave a trailing blank, which is why the table has "accept "
        // and not "accept".
        for (const agent_cmd &cmd : agent_op_commands(c.op, c.id, c.arg, c.muted))
            got.push_back(cmd.command + " " + cmd.params);
        EXPECT_EQ(got, c.commands) << c.op << " " << c.id << " " << c.arg;
    }
}

TEST(PhoneAgent, ConfigurationOfTheAgent) {
    phone_settings s;
    std::string why;
    ASSERT_TRUE(phone_settings_parse("sip_listen = 127.0.0.1:6000\nctrl_port = 6100\nrtp_ports = 7000-7003\n"
                                     "rtp_timeout = 9\n",
                                     "f", &s, &why));
    std::string config = agent_config_text(s, "/mods");
    for (const char *line :
         {"sip_listen\t\t127.0.0.1:6000\n", "ctrl_tcp_listen\t\t127.0.0.1:6100\n", "rtp_ports\t\t7000-7003\n",
          "rtp_timeout\t\t9\n", "net_interface\t\t127.0.0.1\n", "module_path\t\t/mods\n",
          "module\t\tausine.so\n", "module\t\taubridge.so\n", "audio_source\t\tausine,440\n",
          "audio_player\t\taubridge,null\n", "ausrc_srate\t\t48000\n", "module_app\t\tctrl_tcp.so\n"})
        EXPECT_NE(config.find(line), std::string::npos) << line << config;
    // Without a registrar the address is built from the SIP listen address, regint=0 turns
    // registration off, and there are no auth fields.
    EXPECT_EQ(agent_accounts_text(s, "1001"),
              "<sip:1001@127.0.0.1:6000>;regint=0;answermode=manual;audio_codecs=pcmu\n");
    EXPECT_EQ(agent_aor(s, "1001"), "sip:1001@127.0.0.1:6000");

    // One module for a device of source and player alike; no tone rate for a sound card.
    ASSERT_TRUE(phone_settings_parse("audio_source = alsa,default\naudio_player = alsa,default\n"
                                     "registrar = sip:pbx.example.com:5080\npassword = Pw-9\n",
                                     "f", &s, &why));
    config = agent_config_text(s, "/mods");
    EXPECT_EQ(config.find("ausrc_srate"), std::string::npos) << config;
    // First and last occurrence at the same place means the module line is there once, although
    // source and player both ask for alsa. Both searches would also agree if the line were absent,
    // which the next check rules out.
    EXPECT_EQ(config.find("module\t\talsa.so\n"), config.rfind("module\t\talsa.so\n")) << config;
    EXPECT_NE(config.find("module\t\talsa.so\n"), std::string::npos) << config;
    // The config file must stay free of the password; only the accounts file may carry it.
    EXPECT_EQ(config.find("Pw-9"), std::string::npos);
    // The settings give no auth_user, so the extension 1001 stands in for it. With a registrar its
    // host and port replace the listen address, and regint=600 turns registration on.
    EXPECT_EQ(
        agent_accounts_text(s, "1001"),
        "<sip:1001@pbx.example.com:5080>;auth_user=1001;auth_pass=Pw-9;outbound=\"sip:pbx.example.com:5080\";"
        "regint=600;answermode=manual;audio_codecs=pcmu\n");

    simtest::temp_dir tmp;
    std::string dir = tmp.path + "/a/agent";
    ASSERT_TRUE(agent_write_dir(dir, s, "1001", "/mods", &why)) << why;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/accounts").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(simtest::read_file(dir + "/config"), config);
    // Loosens the directory by hand before a second write with another extension, which must
    // tighten the mode again and replace the accounts file.
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(agent_write_dir(dir, s, "1002", "/mods", &why)) << why;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private again";
    EXPECT_EQ(simtest::read_file(dir + "/accounts").rfind("<sip:1002@", 0), 0u);
}

// ---- the agent layer against a stand-in agent ----
// The child is a program that only sleeps; the test listens on the control
// port itself and plays the agent's side of the socket.

// A port that sockets of both kinds can bind on 127.0.0.1 now, and the n - 1
// after it too (port 0 asks the kernel for one).
bool bindable(uint16_t port, int n, uint16_t *got = nullptr) {
    for (int i = 0; i < n; i++)
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            int fd = socket(AF_INET, type, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port ? uint16_t(port + i) : 0);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
            // After a bind to port 0 the address in hand still says 0; getsockname fills in the
            // port the kernel chose.
            socklen_t len = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            close(fd);
            if (!ok)
                return false;
            if (got)
                *got = ntohs(a.sin_port);
        }
    return true;
}

// Asks the kernel for a candidate, then tests the whole run of n ports from it. Candidates from
// 65534 up are passed over, as the SIP side also needs the port after its own. Returns 0 when 50
// tries find nothing.
uint16_t free_port(int n) {
    for (int tries = 0; tries < 50; tries++) {
        uint16_t p = 0;
        if (bindable(0, 1, &p) && p < 65534 && bindable(p, n))
            return p;
    }
    return 0;
}

// A clock that never steps back. The times given to agent_init, agent_tick and agent_io must all
// come from it, because the agent's deadlines are compared with them.
int64_t mono_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Holds the agent under test and the far end of its control socket in one thread: run_until turns
// the agent's loop and also collects what it sends. The agent keeps a pointer to s and the hooks
// keep this, so the object must stay where it was built.
struct stand_in {
    simtest::temp_dir tmp;
    phone_settings s;
    agent a;
    std::vector<std::string> told;  // what the hooks heard: "up NAME", "gone WHY", "TYPE ID PARAM"
    int lfd = -1;
    int peer = -1;
    // Bytes read from the agent layer and not yet taken as commands; it may hold several, or part
    // of one.
    std::string from_agent;

    // The exec makes sleep replace the shell, so the pid the agent layer signals is that of the
    // sleeping program itself and no grandchild is left behind.
    explicit stand_in(const char *script = "exec sleep 30") {
        std::string prog = tmp.path + "/fake-agent";
        std::ofstream(prog) << "#!/bin/sh\n" << script << "\n";
        chmod(prog.c_str(), 0755);
        // Two ports, because the settings treat the one after the SIP port as taken too.
        uint16_t sip = free_port(2);
        s.sip_listen = "127.0.0.1:" + std::to_string(sip);
        // free_port has let go of the SIP ports by now and the kernel may offer them again; the
        // settings rules forbid a control port on either, so draw until it differs from both.
        do
            s.ctrl_port = free_port(1);
        while (s.ctrl_port == sip || s.ctrl_port == sip + 1);
        // Lambdas without captures turn into the plain function pointers of agent_hooks, and the
        // object reaches them through ctx.
        agent_hooks hooks{[](void *ctx, const phone_event &ev) {
                              static_cast<stand_in *>(ctx)->told.push_back(ev.type + " " + ev.id + " " +
                                                                           ev.param);
                          },
                          [](void *ctx, std::string_view name) {
                              static_cast<stand_in *>(ctx)->told.push_back("up " + std::string(name));
                          },
                          [](void *ctx, std::string_view why) {
                              static_cast<stand_in *>(ctx)->told.push_back("gone " + std::string(why));
                          },
                          this};
        agent_init(&a, &s, "1001", tmp.path + "/agent", prog, hooks, mono_ms());
    }
    // The child goes first, with up to a second before it is killed. Descriptors are closed only
    // when still open: a test that closes one itself has to set it to -1.
    ~stand_in() {
        agent_stop_child(1000);
        if (a.fd >= 0)
            close(a.fd);
        if (peer >= 0)
            close(peer);
        if (lfd >= 0)
            close(lfd);
    }
    // Runs the agent layer's loop until ok() or timeout_ms.
    bool run_until(const std::function<bool()> &ok, int timeout_ms = 3000) {
        int64_t end = mono_ms() + timeout_ms;
        while (!ok()) {
            int64_t now = mono_ms();
            if (now >= end)
                return false;
            // The tick comes before agent_pollfds because it may start the child or open the
            // socket, which changes what there is to poll.
            agent_tick(&a, now);
            // At most two from the agent and one for the test's end of the socket. That one goes
            // behind the agent's, so agent_io is given just its own n entries.
            pollfd fds[3];
            int n = agent_pollfds(&a, fds);
            int extra = peer >= 0 ? 1 : 0;
            if (extra)
                fds[n] = {peer, POLLIN, 0};
            // Capped at 20 ms because the condition may depend on something that none of the
            // polled descriptors shows, such as a connection waiting on lfd.
            int64_t wait = std::min<int64_t>({agent_next_ms(&a) - now, end - now, 20});
            // A wait already overdue is negative, which poll would take as wait for ever; it is
            // raised to 0.
            poll(fds, nfds_t(n + extra), int(std::max<int64_t>(wait, 0)));
            agent_io(&a, fds, n, mono_ms());
            if (extra && (fds[n].revents & POLLIN)) {
                char buf[4096];
                ssize_t got = read(peer, buf, sizeof(buf));
                // An end of stream (0) or an error (-1) adds nothing; the size is cast only once
                // it is known to be positive.
                if (got > 0)
                    from_agent.append(buf, size_t(got));
            }
        }
        return true;
    }
    void listen_ctrl() {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed while an earlier connection on the same port still lingers in the
        // kernel.
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(s.ctrl_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(listen(lfd, 4), 0);
    }
    // The agent connects only while its loop turns, so the wait for a connection runs that loop
    // and peeks at lfd without blocking. By the time accept is called a connection is there and it
    // does not stall.
    bool accept_agent() {
        pollfd p{lfd, POLLIN, 0};
        bool ok = run_until([&] { return poll(&p, 1, 0) == 1; });
        if (ok)
            peer = accept(lfd, nullptr, nullptr);
        return ok && peer >= 0;
    }
    // The next command the agent layer sent, as "command params" (its
    // token in *token), waiting for it.
    std::string next_command(std::string *token = nullptr) {
        std::string msg;
        if (!run_until([&] { return agent_netstring_next(&from_agent, &msg) == 1; }))
            return "(none)";
        std::vector<agent_json_member> m;
        if (!agent_json_object(msg, &m) || m.size() != 3)
            return "(bad) " + msg;
        if (token)
            *token = m[2].value;
        return m[0].value + " " + m[1].value;
    }
    void say(const std::string &json) {
        std::string ns = agent_netstring(json);
        ASSERT_EQ(write(peer, ns.data(), ns.size()), ssize_t(ns.size()));
    }
    // Returns the command's own token, by which the agent layer tells which of its commands is
    // being answered.
    void reply(const std::string &token, const std::string &data) {
        say("{\"response\":true,\"ok\":true,\"data\":" + agent_json_string(data) +
            ",\"token\":" + agent_json_string(token) + "}");
    }
    // The arguments go into the JSON as they are, so they must not contain quotes, backslashes or
    // control characters.
    void event(const std::string &type, const std::string &id, const std::string &param = "") {
        say("{\"event\":true,\"type\":\"" + type + "\",\"class\":\"call\",\"id\":\"" + id +
            "\",\"param\":\"" + param + "\"}");
    }
    // Searches all that was told since the start, so a line heard earlier satisfies it at once.
    // Use a text that has not occurred before to wait for something new.
    bool heard(const std::string &what) {
        return run_until([&] { return std::find(told.begin(), told.end(), what) != told.end(); });
    }
    // Up to ready: the account asked for and shown, the name from "about".
    void bring_up() {
        run_until([&] { return a.phase == AGENT_CONNECTING; });
        ASSERT_EQ(a.phase, AGENT_CONNECTING);
        // Listens only once the child has been started, as a control port already in use would
        // stop the start. Until then the agent layer's attempts to connect are refused and it
        // tries again.
        listen_ctrl();
        ASSERT_TRUE(accept_agent());
        std::string token;
        ASSERT_EQ(next_command(&token), "reginfo ");
        // The reply has to list the account's own address; that is how the check knows that the
        // agent loaded the accounts file.
        reply(token, "\n--- User Agents (1) ---\n> " + agent_aor(s, "1001") + "        \n\n");
        ASSERT_EQ(next_command(&token), "about ");
        event("CALL_INCOMING", "early1");  // before the agent is up: kept until then
        reply(token, "|   \x1b[34;1mbare\x1b[31;1msip\x1b[;m 1.0.0   |\n");
        ASSERT_TRUE(heard("up baresip 1.0.0"));
        ASSERT_TRUE(heard("CALL_INCOMING early1 "));
        EXPECT_EQ(a.phase, AGENT_READY);
    }
};

// Operations on a call go to that call: the agent's confirmation of the
// callfind comes first, and without it nothing acts on whichever call the
// agent has current.
TEST(PhoneAgentProcess, OperationsWaitForTheirCall) {
    stand_in t;
    ASSERT_NO_FATAL_FAILURE(t.bring_up());
    t.event("CALL_INCOMING", "c1", "sip:1002@127.0.0.1:5062");
    ASSERT_TRUE(t.heard("CALL_INCOMING c1 sip:1002@127.0.0.1:5062"));

    agent_op(&t.a, PHONE_OP_ACCEPT, "c1", "");
    std::string token;
    EXPECT_EQ(t.next_command(&token), "callfind c1");
    // A condition that is never true: this turns the loop for 50 ms to give a premature accept the
    // chance to show up.
    t.run_until([] { return false; }, 50);
    EXPECT_TRUE(t.from_agent.empty()) << "accept before the confirmation: " << t.from_agent;
    t.reply(token, "setting current call: c1\n");
    EXPECT_EQ(t.next_command(), "accept ");

    agent_op(&t.a, PHONE_OP_HOLD, "c1", "");
    EXPECT_EQ(t.next_command(&token), "callfind c1");
    // The call is not found, so the hold waiting on this token must be dropped. If it were still
    // sent, it would turn up in place of one of the two commands expected next.
    t.reply(token, "call not found (id=c1)\n");
    agent_op(&t.a, PHONE_OP_MUTE, "c1", "on");
    EXPECT_EQ(t.next_command(&token), "callfind c1") << "no hold after a call not found";
    t.reply(token, "setting current call: c1\n");
    EXPECT_EQ(t.next_command(), "mute ");
    // The toggle sent just before is remembered, so the call now counts as muted.
    agent_op(&t.a, PHONE_OP_MUTE, "c1", "on");  // muted already: nothing
    agent_op(&t.a, PHONE_OP_HANGUP, "c9", "");  // a call it never heard of
    agent_op(&t.a, PHONE_OP_DIAL, "", "sip:1003@127.0.0.1:5064");
    // That the dial is the next command proves that the two operations before it sent nothing; no
    // timed wait is needed. The same is done after the close below.
    EXPECT_EQ(t.next_command(), "dial sip:1003@127.0.0.1:5064");

    t.event("CALL_CLOSED", "c1", "Connection reset by peer");
    ASSERT_TRUE(t.heard("CALL_CLOSED c1 Connection reset by peer"));
    agent_op(&t.a, PHONE_OP_HANGUP, "c1", "");  // closed: unknown again
    agent_op(&t.a, PHONE_OP_DIAL, "", "sip:x@y");
    EXPECT_EQ(t.next_command(), "dial sip:x@y");
}

// What a broken or hostile agent sends: a message it cannot read is skipped,
// a stream it cannot follow ends the agent (gone, killed, restarted), and so
// does the end of the connection.
TEST(PhoneAgentProcess, HostileStreamsEndTheAgentNotUiphone) {
    // The first three have sound frames: one is not JSON, one has half a surrogate pair, one nests
    // too deep. The stream stays in step, so the agent is kept. The next two break the framing: a
    // length over the limit, and a 12-byte payload followed by ';' instead of a comma. After that
    // no message boundary can be found again. Empty bytes stand for closing the connection.
    const struct {
        std::string bytes;
        const char *gone;  // null: the agent lives on
    } cases[] = {
        {"5:hello,", nullptr},
        {agent_netstring("{\"event\":true,\"type\":\"X\",\"param\":\"\\ud800\"}"), nullptr},
        {agent_netstring("{\"event\":true,\"type\":\"CALL_X\",\"id\":\"d\",\"o\":" + std::string(50, '[') +
                         "}"),
         nullptr},
        {"99999999:", "gone the agent sent what cannot be read"},
        {"12:{\"event\":tru;", "gone the agent sent what cannot be read"},
        {"", "gone the control connection closed"},
    };
    for (const auto &c : cases) {
        stand_in t;
        ASSERT_NO_FATAL_FAILURE(t.bring_up());
        pid_t child = t.a.pid;
        if (c.bytes.empty()) {
            close(t.peer);
            // Marks the socket as closed, so that run_until stops polling it and the destructor
            // does not close the number a second time.
            t.peer = -1;
        } else {
            ASSERT_EQ(write(t.peer, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        }
        if (!c.gone) {
            // A good event sent right behind the odd message has to arrive, which shows that the
            // reader found the next frame.
            t.event("CALL_RINGING", "c2");
            EXPECT_TRUE(t.heard("CALL_RINGING c2 ")) << c.bytes;
            EXPECT_EQ(t.a.phase, AGENT_READY);
            continue;
        }
        EXPECT_TRUE(t.heard(c.gone)) << c.bytes;
        close(t.lfd);  // else the next start finds the control port taken
        t.lfd = -1;
        // The child is killed and collected, and another one started.
        EXPECT_TRUE(t.run_until([&] { return t.a.pid > 0 && t.a.pid != child; })) << c.bytes;
        // Signal 0 only asks whether the process exists. An exited child that nobody waited for
        // would still be found, so the failure proves that it was collected as well as killed.
        EXPECT_NE(kill(child, 0), 0);
    }
}

// An agent that ends before it is up says why by its exit.
TEST(PhoneAgentProcess, AnAgentThatEndsAtTheStart) {
    // Nothing listens on the control port here, so the exit is all the agent layer has to go by.
    // Status 98 is reported as a taken SIP port, other statuses by number, and a death by signal
    // as such. In the last script $$ is the shell's own pid, so the child kills itself.
    const struct {
        const char *script;
        const char *gone;  // "PORT" stands for the SIP listen address
    } cases[] = {
        {"exit 98", "gone SIP port PORT is taken"},
        {"exit 3", "gone the agent exited (status 3)"},
        {"kill -9 $$", "gone the agent was killed (signal 9)"},
    };
    for (const auto &c : cases) {
        stand_in t(c.script);
        std::string want = c.gone;
        if (size_t at = want.find("PORT"); at != std::string::npos)
            want.replace(at, 4, t.s.sip_listen);
        EXPECT_TRUE(t.heard(want)) << c.script << ": " << ::testing::PrintToString(t.told);
        // The phase goes back to waiting and the pid to -1 only after the dead child is collected;
        // the next start then follows from a later tick.
        EXPECT_TRUE(t.run_until([&] { return t.a.phase == AGENT_WAIT; })) << "a restart is due";
        EXPECT_EQ(t.a.pid, -1);
    }
}

// ---- two real agents, driven by the agent layer ----

struct real_agent {
    phone_settings s;
    agent a;
    std::vector<std::string> told;  // "TYPE ID PARAM" of the call events, "up NAME"
    real_agent(const std::string &dir, const std::string &ext, const std::string &program) {
        uint16_t sip = free_port(2);
        s.sip_listen = "127.0.0.1:" + std::to_string(sip);
        do
            s.ctrl_port = free_port(1);
        while (s.ctrl_port == sip || s.ctrl_port == sip + 1);
        // Draws again while the four RTP ports overlap the two SIP ports. With SIP at 6000, a
        // start of 5998 covers 5998 to 6001 and is refused; 5996 ends at 5999 and 6002 begins
        // after 6001, so both pass.
        do
            s.rtp_min = free_port(4);
        while (s.rtp_min <= sip + 1 && s.rtp_min + 3 >= sip);
        s.rtp_max = uint16_t(s.rtp_min + 3);
        agent_hooks hooks{
            [](void *ctx, const phone_event &ev) {
                if (ev.type == "CALL_INCOMING" || ev.type == "CALL_RINGING" ||
                    ev.type == "CALL_ESTABLISHED" || ev.type == "CALL_CLOSED" || ev.type == "CALL_DTMF_START")
                    static_cast<real_agent *>(ctx)->told.push_back(ev.type + " " + ev.id + " " + ev.param);
            },
            [](void *ctx, std::string_view name) {
                static_cast<real_agent *>(ctx)->told.push_back("up " + std::string(name));
            },
            [](void *ctx, std::string_view why) {
                static_cast<real_agent *>(ctx)->told.push_back("gone " + std::string(why));
            },
            this};
        agent_init(&a, &s, ext, dir, program, hooks, mono_ms());
    }
    // Kills its own child by pid, because agent_stop_child serves just the agent started last and
    // there are two here. The test for a positive pid matters: kill with -1 would signal every
    // process the user may signal.
    ~real_agent() {
        if (a.pid > 0) {
            kill(a.pid, SIGKILL);
            waitpid(a.pid, nullptr, 0);
        }
        if (a.fd >= 0)
            close(a.fd);
    }
    bool has(const std::string &what) const {
        return std::find(told.begin(), told.end(), what) != told.end();
    }
};

// The loop of run_until for two agents in one thread. Both must turn together, since each step of
// a call needs the other side to answer.
bool run_both(real_agent *x, real_agent *y, const std::function<bool()> &ok, int timeout_ms = 5000) {
    int64_t end = mono_ms() + timeout_ms;
    while (!ok()) {
        int64_t now = mono_ms();
        if (now >= end)
            return false;
        pollfd fds[4];
        int n[2];
        int total = 0;
        for (int i = 0; i < 2; i++) {
            agent *a = &(i ? y : x)->a;
            agent_tick(a, now);
            // Each agent's descriptors go behind those already in the array, and n remembers how
            // many it added: x owns the first n[0] entries, y the n[1] after them.
            n[i] = agent_pollfds(a, fds + total);
            total += n[i];
        }
        int64_t wait = std::min<int64_t>({agent_next_ms(&x->a) - now, agent_next_ms(&y->a) - now, 20});
        poll(fds, nfds_t(total), int(std::max<int64_t>(wait, 0)));
        agent_io(&x->a, fds, n[0], mono_ms());
        agent_io(&y->a, fds + n[0], n[1], mono_ms());
    }
    return true;
}

// A whole call between two agents through the operations of the screens:
// dial, the incoming call answered, digits sent and received, hangup.
TEST(PhoneAgentCallProcess, TwoAgentsCallEachOther) {
    std::string program = agent_find_program("baresip");
    if (program.empty())
        GTEST_SKIP() << "baresip is not installed";
    simtest::temp_dir tmp;
    real_agent a(tmp.path + "/a", "1001", program);
    real_agent b(tmp.path + "/b", "1002", program);
    ASSERT_TRUE(run_both(
        &a, &b, [&] { return a.has("up baresip 1.0.0") && b.has("up baresip 1.0.0"); }, 10000))
        << ::testing::PrintToString(a.told) << ::testing::PrintToString(b.told);

    // There is no registrar, so the call goes straight to the address the other agent listens on.
    agent_op(&a.a, PHONE_OP_DIAL, "", "sip:1002@" + b.s.sip_listen);
    std::string id;
    auto incoming = [&] {
        // The text after "CALL_INCOMING " (14 characters) up to the next blank is the call's ID.
        // The test cannot know it beforehand, and both agents use the same one, so it serves for
        // the events of either side.
        for (const std::string &t : b.told)
            if (t.rfind("CALL_INCOMING ", 0) == 0)
                id = t.substr(14, t.find(' ', 14) - 14);
        return !id.empty();
    };
    ASSERT_TRUE(run_both(&a, &b, incoming)) << ::testing::PrintToString(b.told);
    EXPECT_TRUE(b.has("CALL_INCOMING " + id + " sip:1001@" + a.s.sip_listen))
        << ::testing::PrintToString(b.told);
    ASSERT_TRUE(run_both(&a, &b, [&] { return a.has("CALL_RINGING " + id + " sip:1002@" + b.s.sip_listen); }))
        << ::testing::PrintToString(a.told);

    agent_op(&b.a, PHONE_OP_ACCEPT, id, "");
    ASSERT_TRUE(run_both(&a, &b,
                         [&] {
                             return a.has("CALL_ESTABLISHED " + id + " sip:1002@" + b.s.sip_listen) &&
                                    b.has("CALL_ESTABLISHED " + id + " sip:1001@" + a.s.sip_listen);
                         }))
        << ::testing::PrintToString(a.told) << ::testing::PrintToString(b.told);

    agent_op(&a.a, PHONE_OP_DTMF, id, "19#");
    // Waits for each digit on its own, so the order in which they arrive is not checked.
    EXPECT_TRUE(run_both(&a, &b, [&] {
        return b.has("CALL_DTMF_START " + id + " 1") && b.has("CALL_DTMF_START " + id + " 9") &&
               b.has("CALL_DTMF_START " + id + " #");
    })) << ::testing::PrintToString(b.told);
    // Four operations without a turn of the loop between them: each has to queue behind its own
    // callfind. The checks below look at the hangup alone.
    agent_op(&a.a, PHONE_OP_HOLD, id, "");
    agent_op(&a.a, PHONE_OP_RESUME, id, "");
    agent_op(&a.a, PHONE_OP_MUTE, id, "on");
    agent_op(&a.a, PHONE_OP_HANGUP, id, "");
    // The same hangup reads differently at the two ends: "by user" where it was asked for and "by
    // peer" at the other.
    EXPECT_TRUE(run_both(&a, &b,
                         [&] {
                             return a.has("CALL_CLOSED " + id + " Connection reset by user") &&
                                    b.has("CALL_CLOSED " + id + " Connection reset by peer");
                         }))
        << ::testing::PrintToString(a.told) << ::testing::PrintToString(b.told);
    // The close must remove the call from both lists, or later operations would still be sent for
    // it.
    EXPECT_TRUE(a.a.calls.empty());
    EXPECT_TRUE(b.a.calls.empty());
    EXPECT_EQ(a.a.phase, AGENT_READY);
}

}  // namespace
