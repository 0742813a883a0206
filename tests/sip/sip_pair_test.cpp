// Two simulated handsets, 1001 and 1002, each with its service, uiphone and
// SIP user agent on loopback ports of its own, the dial plan of each routing
// the other's number: a call from one to the other, answered, with digits
// that reach the far end's agent, ended by the caller.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sip_support.h"

namespace {

using siptest::key_codes;
using siptest::phone;

// The digits of the log lines "uiphone: call ID: DTMF D received", in order.
std::string dtmf_received(const std::string &log) {
    std::string digits;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(": DTMF ");
        if (line.rfind("uiphone: call ", 0) == 0 && at != std::string::npos && line.size() == at + 17 &&
            line.compare(at + 8, 9, " received") == 0)
            digits += line[at + 7];
    }
    return digits;
}

struct Pair : testing::Test {
    void SetUp() override {
        if (std::string m = siptest::missing_tools(); !m.empty())
            GTEST_SKIP() << m;
    }
};

TEST_F(Pair, CallAnsweredWithDigitsAndEndedByTheCaller) {
    phone a("1001"), b("1002");
    a.cfg.routes = {"1002 " + b.uri()};
    b.cfg.routes = {"1001 " + a.uri()};
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(a.wait_ready()) << a.log();
    ASSERT_TRUE(b.wait_ready()) << b.log();
    ASSERT_EQ(b.run("expect-text Extension 1002\nexpect-text Ready"), "");

    ASSERT_EQ(a.run("expect-text Ready\nkey 0x53\nexpect-text Number\nkey " + key_codes("002") +
                    "\nexpect-text 1002\nkey 0x11\nexpect-text Ringing"),
              "");
    ASSERT_EQ(
        b.run(
            "expect-text Incoming call\nexpect-text 1001\nexpect-text Answer\nexpect-text Reject\nkey 0x11\n"
            "expect-text Connected\nexpect-text 00:01"),
        "");
    ASSERT_EQ(a.run("expect-text Connected\nexpect-text 00:02"), "");
    ASSERT_EQ(b.run("expect-text 00:03"), "");

    // Digits typed on the caller are shown there and reach the far end's
    // agent, each once and in order.
    ASSERT_EQ(
        a.run("key " + key_codes("4") + "\nexpect-text 4\nkey " + key_codes("2#") + "\nexpect-text 42#"), "");
    ASSERT_TRUE(b.app.wait_log(": DTMF # received", 5000)) << b.log();
    EXPECT_EQ(dtmf_received(b.log()), "42#") << b.log();
    EXPECT_EQ(dtmf_received(a.log()), "");

    // The caller ends: both show the end, then the idle screen.
    ASSERT_EQ(a.run("key 0x02\nexpect-text Call ended"), "");
    ASSERT_EQ(b.run("expect-text Call ended"), "");
    ASSERT_EQ(a.run("expect-text Ready"), "");
    ASSERT_EQ(b.run("expect-text Ready"), "");
    EXPECT_EQ(a.run("key 0x01\nexpect-text Call history\nkey 0x11\nexpect-highlight 1002      >00:0"), "");
    EXPECT_EQ(b.run("key 0x01\nexpect-text Call history\nkey 0x11\nexpect-highlight 1001      <00:0"), "");
}

}  // namespace
