// Key dispatch: what each key does by screen mode, and who receives it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "handset_fixture.h"
#include "keymaps/keymaps.h"
#include "lcdctl/lcdctl.h"
#include "uisvr/uisvr_conn_io.h"

namespace {

using namespace simtest;
using KeyDispatch = HandsetTest;

TEST_F(KeyDispatch, NoClientKeysChangeNothing) {
    uisvr_process_input(server, 0x73);  // Fcn
    uisvr_process_input(server, 0x03);  // hold
    uisvr_process_input(server, 0x53);
    EXPECT_EQ(fcn_pressed, 0);
    EXPECT_EQ(hld_start, 0);
    EXPECT_EQ(hld_inprogress, 0);
    EXPECT_FALSE(timer_is_running(server->fcn_timer));
    // With a client, the same Fcn key opens the window.
    uiconn_record *c = connect();
    uisvr_process_input(server, 0x73);
    EXPECT_EQ(fcn_pressed, 1);
    EXPECT_EQ(take(c), packets{K("z")});
}

TEST_F(KeyDispatch, ReleaseCodesSendNothing) {
    uiconn_record *c = connect();
    screen(c, MODE_TEXT, "disp\n<MHello\n");
    for (int code : {0x00, 0xA1, 0xB2, 0xC3, 0xD1, 0xF1, 0xF2})
        uisvr_process_input(server, static_cast<uint8_t>(code));
    EXPECT_TRUE(take(c).empty());
    // The hold key: its press is forwarded, a short hold's release is not.
    fflush(stdout);
    testing::internal::CaptureStdout();
    uisvr_process_input(server, 0x03);
    uisvr_process_input(server, 0x83);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(take(c), packets{K("h")});
}

TEST_F(KeyDispatch, RGoesToThePrimaryClientOthersToTheNewest) {
    uiconn_record *first = connect();
    uiconn_record *second = connect();
    screen(first, MODE_TEXT, "disp\n<MOne\n");
    screen(second, MODE_TEXT, "disp\n<MTwo\n");
    press("R");
    app_clock_advance(1500);  // R leaves the Fcn window open until it times out
    press("5");
    EXPECT_EQ(take(first), packets{K("R")});
    EXPECT_EQ(take(second), (packets{K("z"), K("5")}));
    // Also from an entry screen, where R never reaches text entry.
    entry(second, MODE_ENTRY);
    press("R");
    EXPECT_EQ(take(first), packets{K("R")});
    EXPECT_EQ(typed(second), "");
}

TEST_F(KeyDispatch, TextModeForwardsEveryKey) {
    for (int mode : {0, static_cast<int>(MODE_TEXT), static_cast<int>(MODE_FULL_TEXT)}) {
        SCOPED_TRACE(mode);
        restart();
        uiconn_record *c = connect();
        c->mode = mode;
        press("SYC~1#B");
        EXPECT_EQ(take(c), (packets{K("S"), K("Y"), K("C"), K("\xC1"), K("1"), K("#"), K("B")}));
        EXPECT_FALSE(timer_is_running(server->char_timer));
    }
}

TEST_F(KeyDispatch, MenuModeKeys) {
    uiconn_record *c = connect();
    screen(c, MODE_MENU, "first\nsecond\nthird\nfourth\n");
    c->cursor_offset = static_cast<int>(strlen("first\nsecond\n"));
    press("Y7");
    EXPECT_EQ(take(c), (packets{K("Y"), K("7")}));
    press("S");  // the menu choice: the current line's number
    EXPECT_EQ(take(c), (packets{{'C', "2"}}));
}

// The arrow keys of the other keypad layouts, as logical keys: d and u step
// the menu and start auto-scroll, D and U stop it and send nothing.
TEST_F(KeyDispatch, ArrowKeysStepAndAutoScrollTheMenu) {
    uiconn_record *c = connect();
    char *menu = strdup("line 0\nline 1\nline 2\nline 3");
    lcd_menu_command(c, menu);  // the current line is line 1
    take(c);
    uisvr_dispatch_key(server, 'd');
    EXPECT_EQ(take(c), (packets{K("d")}));
    EXPECT_EQ(menu_line_no, 2);
    EXPECT_TRUE(timer_is_running(server->scroll_timer));
    app_clock_advance(200);  // one auto-scroll step, nothing sent
    EXPECT_EQ(menu_line_no, 3);
    EXPECT_TRUE(take(c).empty());
    uisvr_dispatch_key(server, 'D');
    EXPECT_TRUE(take(c).empty());
    EXPECT_FALSE(timer_is_running(server->scroll_timer));
    app_clock_advance(1000);
    EXPECT_EQ(menu_line_no, 3);

    uisvr_dispatch_key(server, 'u');
    EXPECT_EQ(take(c), (packets{K("u")}));
    EXPECT_EQ(menu_line_no, 2);
    app_clock_advance(400);  // two steps up: wraps from line 1 to the last line
    EXPECT_EQ(menu_line_no, 3);
    uisvr_dispatch_key(server, 'U');
    EXPECT_FALSE(timer_is_running(server->scroll_timer));
    uisvr_dispatch_key(server, 'S');
    EXPECT_EQ(take(c), (packets{{'C', "3"}}));

    // In a text screen the arrows are only forwarded; no timer starts.
    screen(c, MODE_TEXT, "disp\n<MHi\n");
    uisvr_dispatch_key(server, 'd');
    EXPECT_EQ(take(c), (packets{K("d")}));
    EXPECT_FALSE(timer_is_running(server->scroll_timer));
}

TEST_F(KeyDispatch, ConfirmWithNothingTypedSendsTheKey) {
    for (int method : {static_cast<int>(INPUT_DTMF), static_cast<int>(INPUT_ALPHABET)}) {
        SCOPED_TRACE(method);
        restart();
        uiconn_record *c = connect();
        entry(c, MODE_ENTRY);
        c->input_method = method;
        press("S");
        EXPECT_EQ(take(c), packets{K("S")});
        press("Y");
        EXPECT_EQ(take(c), packets{K("Y")});
    }
}

TEST_F(KeyDispatch, ConfirmSendsTheTypedText) {
    uiconn_record *c = connect();
    entry(c, MODE_FULL_ENTRY);
    press("123S");
    EXPECT_EQ(take(c), (packets{K("1"), K("2"), K("3"), I("123")}));
    EXPECT_EQ(c->input_len, 0);
    EXPECT_EQ(view(c), "123");  // the screen keeps the entry
    press("4Y");                // typing restarts at index 0
    EXPECT_EQ(take(c), (packets{K("4"), I("4")}));
}

TEST_F(KeyDispatch, DtmfHashSendsTheTextAndIsFiltered) {
    uiconn_record *c = connect();
    entry(c, MODE_ENTRY);
    fflush(stdout);
    testing::internal::CaptureStdout();
    press("123#");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" Filter the # in dial \n "), std::string::npos) << out;
    EXPECT_EQ(take(c), (packets{K("1"), K("2"), K("3"), I("123")}));
    press("#");  // nothing typed since: the # itself goes to the client
    EXPECT_EQ(take(c), packets{K("#")});
    press("#");
    EXPECT_EQ(take(c), packets{K("#")});
}

TEST_F(KeyDispatch, DtmfSecondSendCarriesOnlyTheNewDigits) {
    uiconn_record *c = connect();
    entry(c, MODE_ENTRY);
    press("123#56#");
    EXPECT_EQ(take(c), (packets{K("1"), K("2"), K("3"), I("123"), K("5"), K("6"), I("56")}));
    EXPECT_EQ(view(c), "12356");
}

TEST_F(KeyDispatch, MaskedDtmfShowsXAndSendsTheDigits) {
    for (int mode : {static_cast<int>(MODE_MASKED_ENTRY), static_cast<int>(MODE_FULL_MASKED_ENTRY)}) {
        SCOPED_TRACE(mode);
        restart();
        uiconn_record *c = connect();
        entry(c, mode);
        press("123");
        EXPECT_EQ(view(c), "XXX");
        EXPECT_EQ(typed(c), "123");
        press("#");
        EXPECT_EQ(take(c), (packets{K("1"), K("2"), K("3"), I("123")}));
    }
}

TEST_F(KeyDispatch, KeysBeyondTheLimitAreStillForwarded) {
    uiconn_record *c = connect();
    entry(c, MODE_ENTRY);
    std::string digits;
    for (int i = 0; i < 33; i++)
        digits += static_cast<char>('0' + (i * 7) % 10);
    press(digits);
    EXPECT_EQ(typed(c), digits.substr(0, 32));
    EXPECT_EQ(view(c), digits.substr(0, 32));
    EXPECT_EQ(take(c).size(), digits.size());  // one K per key, the 33rd too
}

// M and B, and the codes 193 (the release of C) and 210 of the other
// layouts, stop the commit timer: the pending letter is not committed by
// time, the same key goes on cycling it, and the confirm commits it. Each key
// is forwarded.
TEST_F(KeyDispatch, StopKeysLeaveTheLetterPending) {
    struct stop_case {
        const char *name;
        const char *typed_before;  // alphabet keys pressed first
        uint8_t stop;              // the logical key
        uint8_t pending;           // after the stop and 3 s
        const char *typed;         // committed by then
        const char *shown;         // the entry as shown
        packets sent;              // up to the stop
        const char *again;         // keys pressed next ("": none)
        uint8_t pending_again;
        packet confirm;  // what S sends at the end
    } cases[] = {
        {"M", "22", 'M', 'a', "", "a", {K("2"), K("2"), K("M")}, "2", 'b', I("b")},
        // B is a typing key in alphabet entry: it commits the letter before
        // and becomes pending itself, not shown.
        {"B", "3", 'B', 'B', "3", "3", {K("3"), K("B")}, "", 0, I("3B")},
        {"193", "2", 193, '2', "", "2", {K("2"), K("\xC1")}, "2", 'a', I("a")},
        {"210", "2", 210, '2', "", "2", {K("2"), K("\xD2")}, "2", 'a', I("a")},
    };
    for (const stop_case &t : cases) {
        SCOPED_TRACE(t.name);
        restart();
        uiconn_record *c = connect();
        entry(c, MODE_ENTRY);
        command(c, 'S', "ALPHABET");
        fflush(stderr);
        testing::internal::CaptureStderr();  // the alphabet traces
        press(t.typed_before);
        ASSERT_TRUE(timer_is_running(server->char_timer));
        uisvr_dispatch_key(server, t.stop);
        EXPECT_FALSE(timer_is_running(server->char_timer));
        app_clock_advance(3000);
        EXPECT_EQ(c->pending_char, t.pending);
        EXPECT_EQ(typed(c), t.typed);
        EXPECT_EQ(view(c), t.shown);
        EXPECT_EQ(take(c), t.sent);
        if (*t.again) {
            press(t.again);
            EXPECT_EQ(c->pending_char, t.pending_again);
            take(c);
        }
        press("S");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(take(c), packets{t.confirm});
    }
}

TEST_F(KeyDispatch, AlphabetConfirmCommitsThePendingLetter) {
    uiconn_record *c = connect();
    entry(c, MODE_ENTRY);
    c->input_method = INPUT_ALPHABET;
    press("22");
    app_clock_advance(1000);
    press("222");
    app_clock_advance(1000);
    press("2222");  // a b pending... c after four presses: 2 a b c
    EXPECT_EQ(c->pending_char, 'c');
    take(c);
    press("S");
    EXPECT_EQ(take(c), packets{I("abc")});
    EXPECT_FALSE(timer_is_running(server->char_timer));
}

}  // namespace

namespace {

using namespace simtest;
using KeyFlood = HandsetTest;

// The active client never reads: its queue stops growing at the cap, and an
// older client's commands and its R packets still go through.
TEST_F(KeyFlood, NeverReadingClientIsBounded) {
    uiconn_record *older = connect();
    int older_peer = peer(older);
    uiconn_record *sink = connect();
    screen(older, MODE_TEXT, "disp\n<MOlder\n");
    screen(sink, MODE_TEXT, "disp\n<MSink\n");
    int peak_items = 0, peak_bytes = 0;
    for (int i = 0; i < 5000; i++) {
        press("5");
        app_poll_once(0);
        peak_items = std::max(peak_items, uiconn_io_of(sink)->out_items);
        peak_bytes = std::max(peak_bytes, uiconn_io_of(sink)->out_bytes);
    }
    EXPECT_GT(dataqueue_count(&sink->out_queue), 0);
    EXPECT_EQ(dataqueue_count(&sink->out_queue), uiconn_io_of(sink)->out_items);
    EXPECT_LE(peak_items, UICONN_QUEUE_MAX_ITEMS);
    EXPECT_LE(peak_bytes, UICONN_QUEUE_MAX_BYTES);
    EXPECT_TRUE(uiconn_io_of(sink)->out_items == UICONN_QUEUE_MAX_ITEMS ||
                uiconn_io_of(sink)->out_bytes + 6 > UICONN_QUEUE_MAX_BYTES);  // full, not merely slow

    const std::string cmd = simtest::frame_bytes('S', "ALPHABET");
    ASSERT_EQ(write(older_peer, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
    press("R");
    std::string got;
    for (int i = 0; i < 20; i++) {
        app_poll_once(0);
        char buf[64];
        ssize_t n = recv(older_peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(older->input_method, INPUT_ALPHABET);
    EXPECT_EQ(got, simtest::frame_bytes('K', "R"));
}

}  // namespace
