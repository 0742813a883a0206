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

// The call history (the menu's first item) opens on its newest entry, which
// starts with entry: the number in ten columns, '>' out or '<' in, and the
// duration or what became of the call.
std::string history(const std::string &entry) {
    return "expect-text Ready\nkey 0x01\nexpect-text Call history\nkey 0x11\nexpect-highlight " + entry +
           "\nkey 0x12\nkey 0x02\nexpect-text Ready";
}

struct call_case {
    const char *name = "";
    const char *scenario = "";  // a SIPp scenario; "" none (nothing listens)
    bool outgoing = true;       // the handset dials FAR_NUMBER; else SIPp calls it
    int answer_timeout_s = 60;
    int dial_timeout_s = 8;
    std::vector<std::string> steps = {};  // after the dial, or once SIPp calls
    const char *history = "";             // the start of the history's entry
};

void PrintTo(const call_case &c, std::ostream *os) { *os << c.name; }

const call_case call_cases[] = {
    {.name = "Answered",
     .scenario = "uas",
     .steps = {"expect-text Connected", "expect-text 00:01", "key 0x02", "expect-text Call ended",
               "expect-text Ready"},
     .history = "2000      >00:0"},
    {.name = "Busy",
     .scenario = "busy",
     .steps = {"expect-text Busy", "expect-text Ready"},
     .history = "2000      >busy"},
    {.name = "RingsThenAnswered",
     .scenario = "ring_answer",
     .steps = {"expect-text Ringing", "expect-text Connected", "expect-text 00:01", "key 0x02",
               "expect-text Call ended", "expect-text Ready"},
     .history = "2000      >00:0"},
    {.name = "FarEndHangsUp",
     .scenario = "answer_bye",
     .steps = {"expect-text Connected", "expect-text Call ended 00:0", "expect-text Ready"},
     .history = "2000      >00:0"},
    {.name = "NoAnswer",
     .scenario = "no_answer",
     .answer_timeout_s = 2,
     .steps = {"expect-text Ringing", "expect-text No answer", "expect-text Ready"},
     .history = "2000      >fail"},
    {.name = "NothingListens",
     .dial_timeout_s = 2,
     .steps = {"expect-text Calling", "expect-text Unreachable", "expect-text Ready"},
     .history = "2000      >fail"},
    {.name = "CallsInAnsweredWithOk",
     .scenario = "call_in",
     .outgoing = false,
     .steps = {"expect-text Incoming call", "expect-text sipp", "expect-text Answer", "expect-text Reject",
               "key 0x11", "expect-text Connected", "expect-text Call ended", "expect-text Ready"},
     .history = "sipp      <00:0"},
    {.name = "CallsInRejected",
     .scenario = "call_in_rejected",
     .outgoing = false,
     .steps = {"expect-text Incoming call", "expect-text Reject", "key 0x02", "expect-text Ready"},
     .history = "sipp      <rej"},
    {.name = "CallsInCancelled",
     .scenario = "call_in_cancel",
     .outgoing = false,
     .steps = {"expect-text Incoming call", "expect-text Ready"},
     .history = "sipp      <miss"},
};

std::string lines(const std::vector<std::string> &steps) {
    std::string s;
    for (const std::string &step : steps)
        s += step + "\n";
    return s;
}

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
            ASSERT_TRUE(
                far.start(p.tmp(), c.scenario, "127.0.0.1:" + std::to_string(p.ports.sip), {"-s", "1001"}));
        }
    }
    std::string steps = (c.outgoing ? dial(FAR_NUMBER) + "\n" : "") + lines(c.steps);
    EXPECT_EQ(p.run(steps, 10), "");
    EXPECT_EQ(p.run(history(c.history)), "");
    if (*c.scenario) {
        EXPECT_EQ(far.wait_exit(10000), 0) << far.proc.log();
    }
}

INSTANTIATE_TEST_SUITE_P(Sipp, FarEndCall, testing::ValuesIn(call_cases),
                         [](const testing::TestParamInfo<call_case> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
