// The agent layer without an agent: the settings file, the control stream's
// framing and JSON, the events, the operations turned into commands and the
// agent's configuration text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "phone_agent.h"
#include "phone_settings.h"
#include "sim_harness.h"

namespace {

struct settings_case {
    const char *text;
    const char *error;  // null: parses; else the message after "NAME:"
};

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
        EXPECT_EQ(why.rfind("the-file:", 0), 0u) << why;
        EXPECT_NE(why.find(c.error), std::string::npos) << why;
        EXPECT_EQ(s.agent, "untouched") << "a refused file leaves the settings alone";
    }
}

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

    EXPECT_FALSE(phone_settings_parse("password = bad secret\n", "f", &s, &why));
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}

// A missing file is created with the defaults, which read back as the
// built-in settings; an existing one is read and not rewritten.
TEST(PhoneSettings, LoadCreatesTheDefaults) {
    simtest::temp_dir tmp;
    std::string path = tmp.path + "/conf/uiphone/settings";
    phone_settings s;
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
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((tmp.path + "/conf/uiphone").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(simtest::read_file(path), phone_settings_default_text());

    std::ofstream(path) << "# mine\nctrl_port = 7777\n";
    ASSERT_TRUE(phone_settings_load(path, &s, &why)) << why;
    EXPECT_EQ(s.ctrl_port, 7777);
    EXPECT_EQ(simtest::read_file(path), "# mine\nctrl_port = 7777\n");

    std::ofstream(path) << "ctrl_port = 7777\nnope\n";
    EXPECT_FALSE(phone_settings_load(path, &s, &why));
    EXPECT_EQ(why, path + ":2: expected \"key = value\"");
    EXPECT_FALSE(phone_settings_load(tmp.path, &s, &why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}

// Netstrings as the agent frames them, whole, split anywhere, and broken.
TEST(PhoneAgent, NetstringFraming) {
    std::string stream = agent_netstring("{\"a\":1}") + agent_netstring("") + agent_netstring("x,y");
    EXPECT_EQ(stream, "7:{\"a\":1},0:,3:x,y,");
    // Fed a byte at a time, the same three messages come out, and no more.
    std::string buf, msg;
    std::vector<std::string> got;
    for (char c : stream) {
        buf += c;
        int r;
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
    EXPECT_EQ(m[1].value + m[1].kind, "trueb");
    EXPECT_EQ(m[2].value + m[2].kind, "falseb");
    EXPECT_EQ(m[3].value + m[3].kind, "-12.5e+3n");
    EXPECT_EQ(m[4].kind, 'z');
    EXPECT_EQ(m[5].kind, 'o');
    EXPECT_EQ(m[6].value, "");
    ASSERT_TRUE(agent_json_object("{\"lone\":\"\\ud800x\\udc00\"}", &m));
    EXPECT_EQ(m[0].value, "\xef\xbf\xbdx\xef\xbf\xbd");
    ASSERT_TRUE(agent_json_object("{}", &m));
    EXPECT_TRUE(m.empty());

    // Truncated anywhere, or wrong: refused, never read past its end.
    std::string good = "{\"k\":\"v\\u00e9\",\"b\":[true,{\"c\":-1.5}],\"n\":null}";
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_FALSE(agent_json_object(good.substr(0, n), &m)) << good.substr(0, n);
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
    std::string deep =
        "{\"a\":" + std::string(AGENT_JSON_DEPTH, '[') + std::string(AGENT_JSON_DEPTH, ']') + "}";
    EXPECT_FALSE(agent_json_object(deep, &m));
    deep = "{\"a\":" + std::string(AGENT_JSON_DEPTH - 1, '[') + std::string(AGENT_JSON_DEPTH - 1, ']') + "}";
    EXPECT_TRUE(agent_json_object(deep, &m));
    // A hostile nesting far deeper than allowed ends at the limit.
    EXPECT_FALSE(agent_json_object("{\"a\":" + std::string(100000, '['), &m));

    // What is written reads back the same, whatever bytes it holds.
    std::string all;
    for (int c = 1; c < 256; c++)
        all += char(c);
    std::string cmd = agent_command_json("sndcode", all, "t\"1");
    ASSERT_TRUE(agent_json_object(cmd, &m)) << cmd;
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
    for (const char *bad : {"{\"event\":true}", "{\"event\":true,\"response\":true,\"type\":\"X\"}",
                            "{\"type\":\"CALL_CLOSED\"}", "{\"event\":\"true\",\"type\":\"X\"}", "[1]"})
        EXPECT_FALSE(agent_parse_msg(bad, &m)) << bad;

    // The about box's name line, its frame and colour codes taken off.
    EXPECT_EQ(agent_about_name(".----------.\n|        \x1b[34;1mbare\x1b[31;1msip\x1b[;m 1.0.0        |\n"
                               "| Baresip is a portable |\n'------'\n"),
              "baresip 1.0.0");
    EXPECT_EQ(agent_about_name(""), "");
    EXPECT_EQ(agent_about_name("|\x01|\n"), "");
}

TEST(PhoneAgent, OperationsBecomeCommandsOnTheirCall) {
    struct op_case {
        phone_op op;
        const char *id, *arg;
        bool muted;
        std::vector<std::string> commands;  // "command params"
    };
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
    EXPECT_EQ(agent_accounts_text(s, "1001"),
              "<sip:1001@127.0.0.1:6000>;regint=0;answermode=manual;audio_codecs=pcmu\n");
    EXPECT_EQ(agent_aor(s, "1001"), "sip:1001@127.0.0.1:6000");

    // One module for a device of source and player alike; no tone rate for a sound card.
    ASSERT_TRUE(phone_settings_parse("audio_source = alsa,default\naudio_player = alsa,default\n"
                                     "registrar = sip:pbx.example.com:5080\npassword = Pw-9\n",
                                     "f", &s, &why));
    config = agent_config_text(s, "/mods");
    EXPECT_EQ(config.find("ausrc_srate"), std::string::npos) << config;
    EXPECT_EQ(config.find("module\t\talsa.so\n"), config.rfind("module\t\talsa.so\n")) << config;
    EXPECT_NE(config.find("module\t\talsa.so\n"), std::string::npos) << config;
    EXPECT_EQ(config.find("Pw-9"), std::string::npos);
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
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(agent_write_dir(dir, s, "1002", "/mods", &why)) << why;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "made private again";
    EXPECT_EQ(simtest::read_file(dir + "/accounts").rfind("<sip:1002@", 0), 0u);
}

}  // namespace
