// Text entry: DTMF and multi-tap typing, the commit timer, the limits,
// delete, the shown entry's bound and the command G.
#include <cstring>
#include <string>

#include "handset_fixture.h"

namespace {

using namespace simtest;

// Starts each test with one connection on a fresh plain entry, so a test that does not call
// alphabet() types digits in DTMF mode.
class TextEntry : public HandsetTest {
  protected:
    uiconn_record *c = nullptr;
    void SetUp() override {
        HandsetTest::SetUp();
        c = connect();
        entry(c, MODE_ENTRY);
    }
    void alphabet(int mode = MODE_ENTRY) {
        entry(c, mode);
        c->input_method = INPUT_ALPHABET;
    }
    // Runs a test body with stderr captured (the alphabet traces).
    template <class F> std::string quiet(F f) {
        // Flushing on both sides keeps earlier output out of the capture and gets the traces of f
        // into it.
        fflush(stderr);
        testing::internal::CaptureStderr();
        f();
        fflush(stderr);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(TextEntry, MultitapHelpers) {
    EXPECT_EQ(same_key('2', '2'), 1);
    EXPECT_EQ(same_key('2', 'B'), 1);
    EXPECT_EQ(same_key('2', 'd'), 0);
    EXPECT_EQ(same_key('2', 0), 0);
    EXPECT_EQ(same_key('B', 'x'), 0);  // no string begins with B
    EXPECT_EQ(get_next_char('7', 0), '7');
    EXPECT_EQ(get_next_char('7', 's'), 'P');
    EXPECT_EQ(get_next_char('9', 'Z'), '9');  // wraps to the key itself
    // The lookup scans the whole table for the pending character, so q is found in the string of 7
    // and r follows it, although the key is 1.
    EXPECT_EQ(get_next_char('1', 'q'), 'r');  // found by the character, not the key
    EXPECT_EQ(get_next_char('1', '='), 0);
}

// The last characters of shown run past the end of the cycle to check the wrap: 0 gives 0, +, -,
// then 0 and + again.
struct cycle_case {
    char key;
    const char *shown;  // pending character after each press
};

TEST_F(TextEntry, MultitapCycles) {
    const cycle_case cases[] = {
        {'1', "1111"},     {'0', "0+-0+"},      {'*', "*.,!?: *."},
        {'2', "2abcABC2"}, {'7', "7pqrsPQRS7"}, {'#', "#@%&#"},
    };
    for (const cycle_case &k : cases) {
        SCOPED_TRACE(k.key);
        alphabet();
        quiet([&] {
            for (const char *p = k.shown; *p; p++) {
                press(std::string(1, k.key));
                EXPECT_EQ(c->pending_char, static_cast<uint8_t>(*p));
                EXPECT_EQ(view(c), std::string(1, *p));
                // The clock does not move between presses, so the character stays pending and each
                // press replaces it in the view without raising the count.
                EXPECT_EQ(c->input_len, 0);
            }
        });
        // Every press was also forwarded as a K packet; these are dropped before the next key.
        take(c);
    }
}

TEST_F(TextEntry, CommitTimer) {
    alphabet();
    std::string err = quiet([&] {
        press("222");
        EXPECT_EQ(view(c), "b");
        app_clock_advance(999);
        EXPECT_EQ(c->input_len, 0);
        app_clock_advance(1);
        EXPECT_EQ(typed(c), "b");
        EXPECT_EQ(c->pending_char, 0);
        press("2");  // a new character after the commit
        EXPECT_EQ(c->pending_char, '2');
        EXPECT_EQ(view(c), "b2");
    });
    // The trace is printed before the pending character advances, so the third press of 2 reports
    // a, not b.
    EXPECT_NE(err.find("key='2' lastchar='a' same_key=1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("process_input_key():"), std::string::npos) << err;
    EXPECT_NE(err.find(": stext=b\n"), std::string::npos) << err;
    EXPECT_NE(err.find("CHECK POINT"), std::string::npos) << err;
}

// The second press comes at 900 and moves the commit to 1900: nothing is stored at 1800, and a is
// stored 100 later.
TEST_F(TextEntry, EachPressRestartsTheCommitTimer) {
    alphabet();
    quiet([&] {
        press("2");
        app_clock_advance(900);
        press("2");
        app_clock_advance(900);
        EXPECT_EQ(c->input_len, 0);
        app_clock_advance(100);
        EXPECT_EQ(typed(c), "a");
    });
}

TEST_F(TextEntry, AnotherKeyCommitsThePendingOne) {
    alphabet();
    quiet([&] { press("223"); });
    EXPECT_EQ(typed(c), "a");
    EXPECT_EQ(c->pending_char, '3');
    EXPECT_EQ(view(c), "a3");
}

// A letter must stay readable while it is being cycled, so X replaces it only on commit. The
// commit runs before the new key is appended; otherwise X would overwrite the 3.
TEST_F(TextEntry, MaskedPendingLetterIsShownThenHidden) {
    alphabet(MODE_FULL_MASKED_ENTRY);
    quiet([&] {
        press("22");
        EXPECT_EQ(view(c), "a");
        press("3");
        EXPECT_EQ(view(c), "X3");
        app_clock_advance(1000);
    });
    EXPECT_EQ(view(c), "XX");
    EXPECT_EQ(typed(c), "a3");
}

// Each new key commits the one before it. At the 49th press 47 characters are stored, which still
// passes the limit; that press stores the 48th and leaves its own key pending. From then on the
// length check refuses every key before cycling is considered.
TEST_F(TextEntry, AlphabetStopsAtFortyEightStored) {
    alphabet();
    std::string keys;
    for (int i = 0; i < 49; i++)
        keys += i % 2 ? '3' : '2';
    quiet([&] {
        press(keys);
        EXPECT_EQ(c->input_len, 48);
        EXPECT_EQ(c->pending_char, '2');
        press("2");  // no cycling
        EXPECT_EQ(c->pending_char, '2');
        press("4");  // no new character
        EXPECT_EQ(c->pending_char, '2');
        EXPECT_EQ(c->input_len, 48);
    });
    take(c);
    // Confirming commits the pending letter through char_input, which checks only the count, so
    // all 49 characters are sent.
    press("S");
    EXPECT_EQ(take(c), packets{I(keys)});
}

// A preset entry (command m) can leave a count that typing never reaches.
TEST_F(TextEntry, CountAboveFiftyNineRefusesTypingAndCommit) {
    for (int method : {static_cast<int>(INPUT_DTMF), static_cast<int>(INPUT_ALPHABET)}) {
        SCOPED_TRACE(method);
        entry(c, MODE_ENTRY);
        c->input_method = method;
        // The buffer is empty, so its string length is 0 and only the count can refuse the key. 59
        // is the last count accepted.
        c->input_len = 60;
        quiet([&] { press("2"); });
        EXPECT_EQ(c->input[60], 0);
        EXPECT_EQ(c->pending_char, 0);
        EXPECT_EQ(view(c), "");
        c->input_len = 59;
        quiet([&] { press("2"); });
        if (method == INPUT_DTMF)
            EXPECT_EQ(c->input[59], '2');
        else
            EXPECT_EQ(c->pending_char, '2');
    }
    c->input_len = 60;
    c->pending_char = 'a';
    char_input(server);
    EXPECT_EQ(c->input_len, 60);
    EXPECT_EQ(c->pending_char, 'a');  // stays pending
    take(c);
}

TEST_F(TextEntry, DtmfStarTypesAndBDoesNot) {
    press("*B1");
    EXPECT_EQ(typed(c), "*1");
    EXPECT_EQ(view(c), "*1");
}

TEST_F(TextEntry, DeleteOnEmptyEntryDoesNothing) {
    press("C");
    EXPECT_EQ(view(c), "");
    EXPECT_EQ(c->cursor_cell, 0);
    alphabet();
    // A first letter that is still pending leaves the count at 0, so delete returns before it
    // touches the letter, the view or the timer.
    quiet([&] { press("2C"); });
    EXPECT_EQ(c->pending_char, '2');
    EXPECT_EQ(view(c), "2");
    app_clock_advance(1000);  // its timer still commits it
    EXPECT_EQ(typed(c), "2");
}

TEST_F(TextEntry, DeleteCommittedCharacter) {
    press("12C");
    EXPECT_EQ(typed(c), "1");
    EXPECT_EQ(view(c), "1");
    // Delete lowers cursor_cell by one, here from 0.
    EXPECT_EQ(c->cursor_cell, -1);
    EXPECT_TRUE(timer_is_running(server->char_timer));
    press("~");  // the release of C
    EXPECT_FALSE(timer_is_running(server->char_timer));
    press("3#");
    // After the delete the count is 1, so 3 overwrites the 2 left in the buffer and # sends 13.
    // The # itself is not forwarded because text was typed.
    EXPECT_EQ(take(c), (packets{K("1"), K("2"), K("C"), K("\xC1"), K("3"), I("13")}));
}

// Deleting a pending letter drops it from the view and keeps the count, as it was never stored.
// With nothing pending, the next delete lowers the count instead.
TEST_F(TextEntry, DeletePendingLetterAfterCommittedOnes) {
    alphabet();
    quiet([&] {
        press("234");
        ASSERT_EQ(view(c), "234");
        press("C");
        EXPECT_EQ(view(c), "23");
        EXPECT_EQ(typed(c), "23");
        EXPECT_EQ(c->pending_char, 0);
        app_clock_advance(1000);  // nothing pending: only a redraw
        EXPECT_EQ(typed(c), "23");
        press("C");
        EXPECT_EQ(view(c), "2");
        EXPECT_EQ(typed(c), "2");
    });
}

// The send resets the count but not the view, so 45 makes it 12345 with a count of 2. Delete
// removes the 5, cuts the view to two characters, and only then lowers the count to 1.
TEST_F(TextEntry, DeleteAfterASendCutsTheViewToTheCount) {
    press("123#45C");
    EXPECT_EQ(typed(c), "4");
    EXPECT_EQ(view(c), "12");  // one character removed, then cut to the count
}

TEST_F(TextEntry, ShownEntryNeverOutgrowsItsBuffer) {
    // Each send restarts the count but the view keeps what it showed.
    std::string all;
    for (int i = 0; i < 100; i++) {
        press("123#");
        all += "123";
        ASSERT_EQ(take(c), (packets{K("1"), K("2"), K("3"), I("123")}));
    }
    // One byte is kept for the terminator.
    size_t room = static_cast<size_t>(c->entry_view_size) - 1;
    // Makes sure that the 300 typed characters really exceed the view.
    ASSERT_LT(room, all.size());
    EXPECT_EQ(strnlen(c->entry_view, static_cast<size_t>(c->entry_view_size)), room);
    EXPECT_EQ(view(c), all.substr(0, room));
}

TEST_F(TextEntry, ShownEntryBoundInAlphabetMode) {
    alphabet();
    c->entry_view_size = 4;  // the shortest view: three characters
    quiet([&] {
        press("2345");
        EXPECT_EQ(view(c), "234");
        EXPECT_EQ(c->pending_char, '5');
        press("S");
    });
    // A full view only stops characters from being shown; the 5 is still stored and sent.
    EXPECT_EQ(take(c).back(), I("2345"));
}

TEST_F(TextEntry, MaskedDtmfOverMaskedAlphabetCommit) {
    entry(c, MODE_MASKED_ENTRY);
    press("12");
    EXPECT_EQ(view(c), "XX");
    // Changing the method keeps the count and the view, so letters continue after the two digits.
    c->input_method = INPUT_ALPHABET;
    quiet([&] { press("33"); });
    EXPECT_EQ(view(c), "XXd");
    quiet([&] { app_clock_advance(1000); });
    EXPECT_EQ(view(c), "XXX");
    EXPECT_EQ(typed(c), "12d");
}

TEST_F(TextEntry, FetchFromInactiveClientSendsNothing) {
    press("12");
    uiconn_record *newer = connect();
    take(c);
    // The payload is heap-allocated because uiconn_fetch_input frees it, even when it sends
    // nothing.
    uiconn_fetch_input(c, strdup(""));
    EXPECT_TRUE(take(c).empty());
    // The check for the active connection comes before the text is ended, so the count and the
    // typed characters survive.
    EXPECT_EQ(typed(c), "12");
    EXPECT_TRUE(take(newer).empty());
}

TEST_F(TextEntry, FetchWithEmptyInputSendsNothing) {
    uiconn_fetch_input(c, strdup("ignored"));
    EXPECT_TRUE(take(c).empty());
    // A connection that never had an entry screen.
    uiconn_record *plain = connect();
    uiconn_fetch_input(plain, strdup(""));
    EXPECT_TRUE(take(plain).empty());
}

TEST_F(TextEntry, FetchSendsTheTypedTextAndRestarts) {
    press("12");
    take(c);
    uiconn_fetch_input(c, strdup(""));
    EXPECT_EQ(take(c), packets{I("12")});
    EXPECT_EQ(c->input_len, 0);
    // The first fetch left 12 in the buffer with a count of 0. This one writes the terminator at
    // index 0, so the text is empty and is not sent again.
    uiconn_fetch_input(c, strdup(""));  // nothing typed since
    EXPECT_TRUE(take(c).empty());
    press("3");
    uiconn_fetch_input(c, strdup(""));
    EXPECT_EQ(take(c), (packets{K("3"), I("3")}));
}

TEST_F(TextEntry, FetchCommitsThePendingLetter) {
    alphabet();
    quiet([&] { press("233"); });
    take(c);
    uiconn_fetch_input(c, strdup(""));
    // The 3 key had already committed the 2 and then cycled to d; the fetch stops the timer and
    // commits d before sending.
    EXPECT_EQ(take(c), packets{I("2d")});
    EXPECT_EQ(c->pending_char, 0);
    EXPECT_FALSE(timer_is_running(server->char_timer));
}

}  // namespace
