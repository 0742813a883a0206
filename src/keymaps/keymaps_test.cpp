// The keypad maps: plain codes, the Fcn window on the manual clock, the hold
// state, release codes, and the alternative layouts.
#include "keymaps/keymaps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "handset_fixture.h"
#include "keymaps/keycodes.h"
#include "uisvr/uisvr.h"

namespace {

// The keypad map of the service started in this process (its Fcn timer is
// the one start-up creates).
class KeymapTest : public simtest::HandsetTest {
  protected:
    int map(int code) { return keycode_norvale(server, code); }
};

int code_of(const char *name) { return keypad_key_by_name(name)->code; }

// With the Fcn window open, the Fcn keys of 6, 4 and 3 close it; every other
// key leaves it open.
TEST_F(KeymapTest, KeysThatCloseTheFcnWindow) {
    const std::set<std::string> closing = {"6", "4", "3"};
    testing::internal::CaptureStdout();
    for (const keypad_key &k : KEYPAD_KEYS) {
        SCOPED_TRACE(k.name);
        restart();
        ASSERT_EQ(map(code_of("Fcn")), 'z');
        map(k.code);
        EXPECT_EQ(fcn_pressed == 0, closing.count(k.name) == 1);
        EXPECT_EQ(timer_is_running(server->fcn_timer) == 0, closing.count(k.name) == 1);
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

struct release_case {
    const char *name;
    int key;
};

// The releases that give a logical key; the release of every other key gives
// none. Fcn changes none of them, and none closes the Fcn window.
constexpr release_case releases[] = {{"Soft 1", 'b'}, {"Soft 2", 'Z'}, {"OK", 'A'}, {"Del", 193}};

TEST_F(KeymapTest, Releases) {
    testing::internal::CaptureStdout();
    for (const keypad_key &k : KEYPAD_KEYS) {
        SCOPED_TRACE(k.name);
        int want = 0;
        for (const release_case &r : releases)
            if (std::string(r.name) == k.name)
                want = r.key;
        restart();
        EXPECT_EQ(map(k.code | 0x80), want);
        ASSERT_EQ(map(code_of("Fcn")), 'z');
        EXPECT_EQ(map(k.code | 0x80), want);
        EXPECT_EQ(fcn_pressed, 1);
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

TEST_F(KeymapTest, OnlyTheLowByteCounts) { EXPECT_EQ(map(0x100 | code_of("1")), '1'); }

TEST_F(KeymapTest, ReleaseAndUnlistedCodesGiveNoKeyAndKeepState) {
    std::vector<int> codes = {0x00, 0x04, 0x14, 0xF1, 0xF2, 0xFF};
    for (int c = 0xA1; c <= 0xD3; c++)
        if ((c & 0x0F) >= 1 && (c & 0x0F) <= 3)
            codes.push_back(c);
    ASSERT_EQ(map(0x73), 'z');
    for (int code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(map(code), 0);
        EXPECT_EQ(fcn_pressed, 1);
        EXPECT_TRUE(timer_is_running(server->fcn_timer));
    }
}

struct fcn_step {
    int advance_ms;  // clock moved before the code
    int code;
    int key;
};

struct fcn_case {
    const char *name;
    std::vector<fcn_step> steps;
    int open_after;  // fcn_pressed after the last step
};

TEST_F(KeymapTest, FcnWindowSequences) {
    const std::vector<fcn_case> cases = {
        {"stays open after G and g", {{0, 0x73, 'z'}, {100, 0x53, 'G'}, {100, 0x52, 'g'}}, 1},
        {"M ends Fcn", {{0, 0x73, 'z'}, {0, 0x43, 'M'}, {0, 0x43, '4'}}, 0},
        {"E ends Fcn", {{0, 0x73, 'z'}, {0, 0x41, 'E'}, {0, 0x41, '6'}}, 0},
        {"s ends Fcn", {{0, 0x73, 'z'}, {0, 0x51, 's'}, {0, 0x51, '3'}}, 0},
        {"star keeps it open", {{0, 0x73, 'z'}, {0, 0x23, '*'}, {0, 0x22, 'y'}}, 1},
        {"second Fcn renews", {{0, 0x73, 'z'}, {1000, 0x73, 'z'}, {1000, 0x21, 'R'}}, 1},
        {"still open just before expiry", {{0, 0x73, 'z'}, {1499, 0x22, 'y'}}, 1},
        {"timeout", {{0, 0x73, 'z'}, {1500, 0x22, '0'}}, 0},
        {"renewed window times out", {{0, 0x73, 'z'}, {1000, 0x73, 'z'}, {1500, 0x32, '8'}}, 0},
        {"non-digit keys leave it open", {{0, 0x73, 'z'}, {0, 0x11, 'S'}, {0, 0x12, 'C'}}, 1},
    };
    for (const fcn_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const fcn_step &s : c.steps) {
            app_clock_advance(s.advance_ms);
            EXPECT_EQ(map(s.code), s.key);
        }
        EXPECT_EQ(fcn_pressed, c.open_after);
        EXPECT_EQ(timer_is_running(server->fcn_timer) != 0, c.open_after == 1);
    }
}

TEST_F(KeymapTest, FcnTraces) {
    testing::internal::CaptureStdout();
    map(0x73);
    app_clock_advance(1500);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fcn pressed\nfcn pressed timeout\n");
    EXPECT_EQ(fcn_pressed, 0);
}

TEST_F(KeymapTest, HoldState) {
    testing::internal::CaptureStdout();
    map(0x03);  // hold pressed: hld_start 1
    EXPECT_EQ(hld_start, 1);
    map(0x01);
    EXPECT_EQ(map(0x53), '1');  // digit-block key: hold step
    map(0x01);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("hld_start 1, hld_progress 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("hld_start 0, hld_progress 1\n"), std::string::npos) << out;
    EXPECT_EQ(hld_inprogress, 1);
    EXPECT_EQ(map(0x11), 'S');
    EXPECT_EQ(hld_inprogress, 0);
    // The hold key toggles; a non-digit key does not take the hold step.
    testing::internal::CaptureStdout();
    EXPECT_EQ(map(0x03), 'h');
    EXPECT_EQ(map(0x03), 'h');
    EXPECT_EQ(hld_start, 0);
    EXPECT_EQ(map(0x03), 'h');
    EXPECT_EQ(map(0x12), 'C');
    EXPECT_EQ(hld_start, 1);
    EXPECT_EQ(hld_inprogress, 0);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

// The key table the tools and the page use is the active map: each key's
// logical key and Fcn key are what the map gives, the keys with an Fcn key
// are the ones that take the hold step, and every press code the map knows
// is a key of the table.
TEST_F(KeymapTest, KeypadKeysAreTheActiveMap) {
    testing::internal::CaptureStdout();
    for (const keypad_key &k : KEYPAD_KEYS) {
        SCOPED_TRACE(k.name);
        SetUp();
        EXPECT_EQ(map(k.code), uint8_t(k.key));
        fcn_pressed = 1;
        EXPECT_EQ(map(k.code), uint8_t(k.sub ? k.sub : k.key));
        SetUp();
        hld_start = 1;
        map(k.code);
        EXPECT_EQ(hld_inprogress == 1, k.sub != 0);
        EXPECT_EQ(keypad_key_by_name(k.name), &k);
    }
    for (int code = 0; code < 0x80; code++) {
        SCOPED_TRACE(code);
        SetUp();
        bool listed = false;
        for (const keypad_key &k : KEYPAD_KEYS)
            listed = listed || k.code == code;
        EXPECT_EQ(map(code) != 0, listed);
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keypad_key_by_name("Soft 3"), nullptr);
}

struct conver_case {
    int code;
    int conver, conver2, conver3, zel;
};

// A sample of rows, including the non-character keys and unlisted cells.
constexpr conver_case conver_cases[] = {
    {0x01, 'v', 'R', '1', '1'}, {0x03, 'F', 0, '7', '7'}, {0x24, '2', 0, '#', '#'}, {0x31, '#', '9', 0, 'u'},
    {0x41, 'R', '6', 0, 0},     {0x54, 'M', 0, 'l', 'E'}, {0x62, 'r', 0, 'r', 0},   {0x73, 0, 'M', 0, 0},
    {0x92, 0, 193, 0, 0},       {0xB2, 0, 0, 193, 'D'},   {0xB3, 0, 0, 'D', 193},   {0xC4, 193, 0, 0, 193},
    {0xD2, 'U', 0, 193, 0},     {0xE2, 210, 0, 0, 0},     {0xE3, 'D', 0, 0, 0},     {0xF2, 0, 'U', 0, 0},
    {0x00, 0, 0, 0, 0},         {0x83, 0, 0, 0, 0},
};

TEST(KeymapAlternatives, Tables) {
    testing::internal::CaptureStdout();
    for (const conver_case &c : conver_cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(keycode_conver(c.code), c.conver);
        EXPECT_EQ(keycode_conver2(c.code), c.conver2);
        EXPECT_EQ(keycode_conver3(c.code), c.conver3);
        EXPECT_EQ(keycode_conver_zel(c.code), c.zel);
    }
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

TEST(KeymapAlternatives, ConverTracesEveryCode) {
    testing::internal::CaptureStdout();
    keycode_conver(0x01);
    keycode_conver(0x1F5);  // no key; low byte printed
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " keycode 1 \n keycode f5 \n");
}

}  // namespace
