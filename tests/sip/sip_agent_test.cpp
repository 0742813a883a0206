// The far ends of the call tests (SIPp and its scenarios in sipp/) against the
// SIP user agent alone, driven over its control socket: each scenario runs
// through to its end (SIPp exits 0) and the agent reports the events that
// uiphone's screens are built on. What the screens show of the same calls is
// checked in sip_phone_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_support.h"

namespace {

using siptest::agent;
using siptest::json_field;

struct far_case {
    const char *name = "";
    const char *scenario = "";              // uas, or a file of sipp/
    bool outgoing = true;                   // the agent dials SIPp; else SIPp calls the agent
    const char *act_on = "";                // the event after which the test sends act ("" none)
    const char *act = "";                   // hangup or accept
    std::vector<const char *> events = {};  // in this order
    const char *closed = "";                // CALL_CLOSED's reason
};

void PrintTo(const far_case &c, std::ostream *os) { *os << c.name; }

const far_case far_cases[] = {
    {.name = "Answers",
     .scenario = "uas",
     .act_on = "CALL_ESTABLISHED",
     .act = "hangup",
     .events = {"CALL_ESTABLISHED", "CALL_CLOSED"},
     .closed = "Connection reset by user"},
    {.name = "Busy", .scenario = "busy", .events = {"CALL_CLOSED"}, .closed = "486 Busy Here"},
    {.name = "RingsThenAnswers",
     .scenario = "ring_answer",
     .act_on = "CALL_ESTABLISHED",
     .act = "hangup",
     .events = {"CALL_RINGING", "CALL_ESTABLISHED", "CALL_CLOSED"},
     .closed = "Connection reset by user"},
    {.name = "AnswersThenHangsUp",
     .scenario = "answer_bye",
     .events = {"CALL_RINGING", "CALL_ESTABLISHED", "CALL_CLOSED"},
     .closed = "Connection reset by peer"},
    {.name = "RingsUntilCancelled",
     .scenario = "no_answer",
     .act_on = "CALL_RINGING",
     .act = "hangup",
     .events = {"CALL_RINGING", "CALL_CLOSED"},
     .closed = "Connection reset by user"},
    {.name = "CallsInAnswered",
     .scenario = "call_in",
     .outgoing = false,
     .act_on = "CALL_INCOMING",
     .act = "accept",
     .events = {"CALL_INCOMING", "CALL_ESTABLISHED", "CALL_CLOSED"},
     .closed = "Connection reset by peer"},
    {.name = "CallsInDeclined",
     .scenario = "call_in_rejected",
     .outgoing = false,
     .act_on = "CALL_INCOMING",
     .act = "hangup",
     .events = {"CALL_INCOMING", "CALL_CLOSED"},
     .closed = "Connection reset by user"},
    {.name = "CallsInCancelled",
     .scenario = "call_in_cancel",
     .outgoing = false,
     .events = {"CALL_INCOMING", "CALL_CLOSED"},
     .closed = "Connection reset by peer"},
};

class FarEnd : public testing::TestWithParam<far_case> {
  protected:
    void SetUp() override {
        if (std::string m = siptest::missing_tools(); !m.empty())
            GTEST_SKIP() << m;
    }
};

TEST_P(FarEnd, RunsThroughAgainstTheAgent) {
    const far_case &c = GetParam();
    simtest::temp_dir tmp;
    agent a;
    ASSERT_TRUE(a.start(tmp.path, "1001")) << a.dump();
    siptest::sipp far;
    if (c.outgoing) {
        ASSERT_TRUE(far.start(tmp.path, c.scenario));
        siptest::sleep_ms(100);  // SIPp's socket is open
        ASSERT_TRUE(a.command("dial", far.uri("2000")));
    } else {
        ASSERT_TRUE(
            far.start(tmp.path, c.scenario, "127.0.0.1:" + std::to_string(a.ports.sip), {"-s", "1001"}));
    }
    size_t from = 0;
    for (const char *ev : c.events) {
        ASSERT_TRUE(a.wait_event(ev, 10000, from)) << ev << "\n" << a.dump() << far.proc.log();
        from = a.event_index(ev, from) + 1;
        if (ev == std::string(c.act_on)) {
            ASSERT_TRUE(a.command(c.act));
        }
    }
    EXPECT_EQ(json_field(a.find_event("CALL_CLOSED"), "param"), c.closed) << a.dump();
    EXPECT_EQ(far.wait_exit(10000), 0) << far.proc.log();
}

INSTANTIATE_TEST_SUITE_P(Sipp, FarEnd, testing::ValuesIn(far_cases),
                         [](const testing::TestParamInfo<far_case> &i) { return std::string(i.param.name); });

}  // namespace

// SIPp echoes the agent's RTP (-rtp_echo), so the call outlives the RTP
// timeout while SIPp runs, and ends by it once SIPp is killed. (Without the
// echo the agent hears nothing and ends every call with SIPp after the RTP
// timeout: every far end of the tests that answers echoes.)
TEST(FarEndKilled, EndsTheCallByTheRtpTimeout) {
    if (std::string m = siptest::missing_tools(); !m.empty())
        GTEST_SKIP() << m;
    simtest::temp_dir tmp;
    agent a;
    ASSERT_TRUE(a.start(tmp.path, "1001", 2)) << a.dump();
    siptest::sipp far;
    ASSERT_TRUE(far.start(tmp.path, "uas"));
    siptest::sleep_ms(100);
    ASSERT_TRUE(a.command("dial", far.uri("2000")));
    ASSERT_TRUE(a.wait_event("CALL_RTPESTAB", 5000)) << a.dump();
    EXPECT_FALSE(a.wait_event("CALL_CLOSED", 3500)) << a.dump();
    far.proc.kill_group();
    int64_t killed = siptest::now_ms();
    ASSERT_TRUE(a.wait_event("CALL_CLOSED", 5000)) << a.dump();
    EXPECT_LT(siptest::now_ms() - killed, 3500);
    EXPECT_EQ(json_field(a.find_event("CALL_CLOSED"), "param"), "rtp stream error");
}
