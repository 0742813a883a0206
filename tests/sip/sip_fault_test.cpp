// Faults around a real call: the agent killed in a call, the far end killed
// in a call, and the agent's SIP port taken before the start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sip_support.h"

namespace {

using siptest::key_codes;
using siptest::phone;

struct Fault : testing::Test {
    void SetUp() override {
        if (std::string m = siptest::missing_tools(); !m.empty())
            GTEST_SKIP() << m;
    }
};

// A call to SIPp's uas on number 2000, up to "Connected".
std::string call_far_end() {
    return "expect-text Ready\nkey 0x52\nexpect-text Number\nkey " + key_codes("000") +
           "\nexpect-text 2000\nkey 0x11\nexpect-text Connected";
}

std::string route_to(const siptest::sipp &far) { return "2000 " + far.uri("2000"); }

TEST_F(Fault, AgentKilledInACallEndsItAndComesBack) {
    siptest::sipp first, second;
    phone p("1001");
    p.cfg.routes = {route_to(first)};
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_ready()) << p.log();
    ASSERT_TRUE(first.start(p.tmp(), "uas"));
    ASSERT_EQ(p.run(call_far_end()), "");
    pid_t agent = p.agent_pid();
    ASSERT_GT(agent, 0) << p.log();
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    // The call ends on the screen within a second, with its reason.
    EXPECT_EQ(p.run("settle 100\ntimeout 1\nexpect-text Call failed"), "");
    EXPECT_EQ(p.run("expect-text Ready"), "");
    ASSERT_TRUE(p.app.wait_log("uiphone: agent gone: ", 2000)) << p.log();
    ASSERT_TRUE(p.app.wait_log("uiphone: agent restart in ", 2000)) << p.log();
    ASSERT_TRUE(siptest::wait_until(10000, [&] { return p.agent_pid() != agent; })) << p.log();
    ASSERT_TRUE(siptest::wait_until(10000, [&] {
        std::string l = p.log();
        size_t first_ready = l.find("uiphone: agent ready: ");
        return first_ready != std::string::npos &&
               l.find("uiphone: agent ready: ", first_ready + 1) != std::string::npos;
    })) << p.log();
    // The next call works, through the agent started again, to a new SIPp on
    // the same ports (the first one still waits for its call).
    first.proc.kill_group();
    second.ports = first.ports;
    ASSERT_TRUE(second.start(p.tmp(), "uas"));
    EXPECT_EQ(
        p.run(call_far_end() + "\nexpect-text 00:01\nkey 0x02\nexpect-text Call ended\nexpect-text Ready"),
        "");
    EXPECT_EQ(second.wait_exit(10000), 0) << second.proc.log();
}

// The far end dies without a word: the agent hears no more RTP, and the call
// ends on the screen once the RTP timeout passes.
TEST_F(Fault, FarEndKilledInACallEndsItByTheRtpTimeout) {
    siptest::sipp far;
    phone p("1001");
    p.cfg.rtp_timeout_s = 2;
    p.cfg.routes = {route_to(far)};
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_ready()) << p.log();
    ASSERT_TRUE(far.start(p.tmp(), "uas"));
    // Connected for longer than the RTP timeout while SIPp echoes.
    ASSERT_EQ(p.run(call_far_end() + "\nexpect-text 00:03"), "");
    far.proc.kill_group();
    EXPECT_EQ(p.run("settle 100\ntimeout 3\nexpect-text Call ended"), "");
    EXPECT_EQ(p.run("expect-text Ready"), "");
}

// The agent's SIP port is taken before the start: the idle screen and the log
// say which, and no agent runs.
TEST_F(Fault, SipPortTakenAtTheStartIsShownAndLogged) {
    phone p("1001");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.ports.sip);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    std::string where = "127.0.0.1:" + std::to_string(p.ports.sip);
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(p.app.wait_log("uiphone: SIP port " + where + " is taken\n", 10000)) << p.log();
    EXPECT_EQ(p.run("expect-text No service\nexpect-text " + where + "\nexpect-text is taken"), "");
    EXPECT_EQ(p.log().find("uiphone: agent ready"), std::string::npos) << p.log();
    close(fd);
}

}  // namespace
