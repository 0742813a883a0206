// Real calls on a simulated handset: uiphone with its SIP user agent against
// SIPp far ends (sipp/), each case checked by the panel's screens in order
// (uisvr-sim run: a check passes on a settled screen only), by the call
// history, and by SIPp running its scenario through (exit 0: the far end got
// what it waited for, a 486 or a CANCEL say).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_support.h"

namespace {

using siptest::key_codes;
using siptest::phone;

constexpr const char *FAR_NUMBER = "2000";  // routed to SIPp

// The steps that dial a number from the idle screen: the first digit opens
// the dial screen, OK calls.
std::string dial(const std::string &number) {
    return "expect-text Ready\nkey " + key_codes(number.substr(0, 1)) + "\nexpect-text Number\nkey " +
           key_codes(number.substr(1)) + "\nexpect-text " + number + "\nkey 0x11";
}

// The call history's newest entry shows these texts (the menu's first item).
std::string history(const std::vector<std::string> &texts) {
    std::string s = "expect-text Ready\nkey 0x01\nexpect-text Call history\nkey 0x11";
    for (const std::string &t : texts)
        s += "\nexpect-text " + t;
    return s + "\nkey 0x12\nkey 0x02\nexpect-text Ready";
}

struct call_case {
    const char *name;
    const char *scenario;   // a SIPp scenario; "" none (nothing listens)
    bool outgoing;          // the handset dials FAR_NUMBER; else SIPp calls it
    int answer_timeout_s;
    int dial_timeout_s;
    const char *steps;      // after the dial, or once SIPp calls
    std::vector<std::string> history;  // texts of the history's entry
};

void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

const call_case call_cases[] = {
    {"Answered", "uas", true, 60, 8,
     "expect-text Connected\nexpect-text 00:01\nkey 0x02\nexpect-text Call ended\nexpect-text Ready",
     {FAR_NUMBER, "answered"}},
    {"Busy", "busy", true, 60, 8, "expect-text Busy\nexpect-text Ready", {FAR_NUMBER, "busy"}},
    {"RingsThenAnswered", "ring_answer", true, 60, 8,
     "expect-text Ringing\nexpect-text Connected\nexpect-text 00:01\nkey 0x02\nexpect-text Call ended\nexpect-text "
     "Ready",
     {FAR_NUMBER, "answered"}},
    {"FarEndHangsUp", "answer_bye", true, 60, 8,
     "expect-text Connected\nexpect-text Call ended 00:0\nexpect-text Ready", {FAR_NUMBER, "answered"}},
    {"NoAnswer", "no_answer", true, 2, 8, "expect-text Ringing\nexpect-text No answer\nexpect-text Ready",
     {FAR_NUMBER, "failed"}},
    {"NothingListens", "", true, 60, 2, "expect-text Calling\nexpect-text Unreachable\nexpect-text Ready",
     {FAR_NUMBER, "failed"}},
    {"CallsInAnsweredWithOk", "call_in", false, 60, 8,
     "expect-text Incoming call\nexpect-text sipp\nexpect-text Answer\nexpect-text Reject\nkey 0x11\nexpect-text "
     "Connected\nexpect-text Call ended\nexpect-text Ready",
     {"sipp", "answered"}},
    {"CallsInRejected", "call_in_rejected", false, 60, 8,
     "expect-text Incoming call\nexpect-text Reject\nkey 0x02\nexpect-text Ready", {"sipp", "rejected"}},
    {"CallsInCancelled", "call_in_cancel", false, 60, 8, "expect-text Incoming call\nexpect-text Ready",
     {"sipp", "missed"}},
};

class FarEndCall : public testing::TestWithParam<call_case> {
  protected:
    void SetUp() override {
        if (std::string m = siptest::missing_tools(); !m.empty())
            GTEST_SKIP() << m;
    }
};

TEST_P(FarEndCall, ShowsTheCallAndKeepsItInTheHistory) {
    const call_case &c = GetParam();
    siptest::sipp far;
    phone p("1001");
    p.cfg.answer_timeout_s = c.answer_timeout_s;
    p.cfg.dial_timeout_s = c.dial_timeout_s;
    // Nothing listens: the route names a port that nothing has taken.
    uint16_t port = *c.scenario ? far.ports.sip : siptest::free_ports(1);
    p.cfg.routes = {std::string(FAR_NUMBER) + " sip:" + FAR_NUMBER + "@127.0.0.1:" + std::to_string(port)};
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_ready()) << p.log();
    ASSERT_EQ(p.run("expect-text Ready"), "");
    if (*c.scenario) {
        if (c.outgoing) {
            ASSERT_TRUE(far.start(p.tmp(), c.scenario));
        } else {
            ASSERT_TRUE(far.start(p.tmp(), c.scenario, "127.0.0.1:" + std::to_string(p.ports.sip), {"-s", "1001"}));
        }
    }
    std::string steps = c.outgoing ? dial(FAR_NUMBER) + "\n" + c.steps : c.steps;
    EXPECT_EQ(p.run(steps, 10), "");
    EXPECT_EQ(p.run(history(c.history)), "");
    if (*c.scenario) {
        EXPECT_EQ(far.wait_exit(10000), 0) << far.proc.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Sipp, FarEndCall, testing::ValuesIn(call_cases),
                         [](const testing::TestParamInfo<call_case> &i) { return std::string(i.param.name); });

}  // namespace
