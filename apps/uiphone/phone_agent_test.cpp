// The agent layer without an agent: the settings file, the control stream's
// framing and JSON, the events, the operations turned into commands and the
// agent's configuration text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
