// Command protocol: screens, entries, the input method, L, m, B and W, and
// the frame reader's edges, driven through connections in this process.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace {

// Commands from a client connected to the started service in this process.
struct CmdTest : simtest::HandsetTest {
    int peer = -1;  // the client end of conn
    uiconn_record *conn = nullptr;

    void SetUp() override {
        HandsetTest::SetUp();
        // The newest connection is active_conn, so commands from peer draw on the display until a
        // test connects a second client.
        conn = connect();
        peer = HandsetTest::peer(conn);
    }
    // uisvr_new_connection puts the newcomer at the head of the list, so from this call on conn no
    // longer owns the screen. Only the socket is returned; a test that needs the new record takes
    // it from server->active_conn.
    int connect_client() { return HandsetTest::peer(connect()); }
    // Sends one command from peer and runs it.
    void cmd(int from, char letter, const std::string &payload) {
        // The frame goes through the real reader: uiconn_callback takes the letter,
        // uiconn_process_cmd the digits and payload, then the handler runs. Checks may follow
        // directly after cmd().
        send_frame(from, letter, payload);
        pump();
    }
    void cmd(char letter, const std::string &payload) { cmd(peer, letter, payload); }
};

struct mode_case {
    char letter;
    int mode;
};

// Each pass dirties every field an entry command has to reset, then sends the command. Without the
// planted values a handler that forgot a reset would still pass, because a new record is all
// zeros.
TEST_F(CmdTest, EntryCommandsStartAnEmptyDtmfEntry) {
    const mode_case cases[] = {
        {'i', MODE_ENTRY}, {'p', MODE_MASKED_ENTRY}, {'I', MODE_FULL_ENTRY}, {'P', MODE_FULL_MASKED_ENTRY}};
    for (const mode_case &c : cases) {
        std::string markup = std::string("disp\n<MEnter ") + c.letter + "\n<i1\n";
        cmd('m', "stale");  // no entry yet, or the previous one: replaced below
        // S works without an entry too, so the method is ALPHABET before each command and the DTMF
        // expected below must come from entry_screen.
        cmd('S', "ALPHABET");
        conn->pending_char = 'b';
        conn->view_start = 3;
        conn->cursor_offset = 4;
        conn->cursor_cell = 26;
        cmd(c.letter, markup);
        EXPECT_EQ(conn->mode, c.mode) << c.letter;
        EXPECT_EQ(conn->input_method, INPUT_DTMF) << c.letter;
        EXPECT_EQ(conn->pending_char, 0) << c.letter;
        EXPECT_EQ(conn->input_len, 0) << c.letter;
        ASSERT_NE(conn->input, nullptr);
        EXPECT_STREQ(conn->input, "") << c.letter;
        ASSERT_NE(conn->entry_view, nullptr);
        EXPECT_STREQ(conn->entry_view, "") << c.letter;
        // The buffer is the payload length plus PAYLOAD_EXTRA: this markup has 19 characters,
        // giving 147 bytes.
        EXPECT_EQ(conn->entry_view_size, int(markup.size()) + 128) << c.letter;
        EXPECT_EQ(std::string(conn->screen_text), markup) << c.letter;
        // One sum covers the planted 3, 4 and 26. It is read after the redraw, so drawing must
        // leave the three at zero as well.
        EXPECT_EQ(conn->view_start + conn->cursor_offset + conn->cursor_cell, 0) << c.letter;
    }
}

// uiconn_set_screen frees entry_view but does not touch input, input_len or input_method; only
// entry_screen replaces those. A client can therefore show a message and still fetch what was
// typed before it.
TEST_F(CmdTest, TextCommandsKeepTheEntryButDropTheShownEntry) {
    const mode_case cases[] = {{'T', MODE_TEXT}, {'w', MODE_FULL_TEXT}};
    for (const mode_case &c : cases) {
        cmd('i', "disp\n<i1\n");
        cmd('m', "123");
        cmd('S', "ALPHABET");
        conn->cursor_cell = 52;
        cmd(c.letter, "disp\n<MPlain text\n");
        EXPECT_EQ(conn->mode, c.mode) << c.letter;
        EXPECT_EQ(conn->entry_view, nullptr) << c.letter;
        EXPECT_EQ(conn->entry_view_size, 0) << c.letter;
        ASSERT_NE(conn->input, nullptr);
        EXPECT_STREQ(conn->input, "123");
        EXPECT_EQ(conn->input_len, 3);
        EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
        EXPECT_EQ(conn->cursor_cell, 0);
        EXPECT_STREQ(conn->screen_text, "disp\n<MPlain text\n");
    }
}

TEST_F(CmdTest, LengthZeroGivesAnEmptyScreenText) {
    cmd('T', "disp\n<MSomething\n");
    // With length 0 the frame is complete after five bytes and no payload read takes place. The
    // handler still gets a zeroed buffer of PAYLOAD_EXTRA bytes, which becomes the empty screen
    // text, not a null pointer.
    send_bytes(peer, "T0000");
    pump();
    ASSERT_NE(conn->screen_text, nullptr);
    EXPECT_STREQ(conn->screen_text, "");
    EXPECT_EQ(conn->mode, MODE_TEXT);
}

TEST_F(CmdTest, InputMethodTakesExactWordsOnly) {
    struct word_case {
        const char *word;
        int method;  // after the entry's DTMF
    } cases[] = {
        {"ALPHABET", INPUT_ALPHABET},
        {"DTMF", INPUT_DTMF},
        {"alphabet", INPUT_DTMF},
        {"ALPHABET ", INPUT_DTMF},
        {" DTMF", INPUT_DTMF},
        {"ALPHA", INPUT_DTMF},
        {"", INPUT_DTMF},
        {"Alphabet", INPUT_DTMF},
    };
    for (const word_case &c : cases) {
        // A new entry puts the method back to DTMF, so a word that is ignored cannot inherit
        // ALPHABET from the case before.
        cmd('i', "disp\n<i1\n");
        cmd('S', c.word);
        EXPECT_EQ(conn->input_method, c.method) << '"' << c.word << '"';
    }
    // DTMF switches back from letters.
    cmd('S', "ALPHABET");
    // Starting from ALPHABET shows that the wrong case is really ignored; in the loop above an
    // ignored word and an accepted DTMF look alike.
    cmd('S', "dtmf");
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    cmd('S', "DTMF");
    EXPECT_EQ(conn->input_method, INPUT_DTMF);
}

// The text is 7 + 80 = 87 characters, longer than the largest accepted count of 59, so the count
// alone decides how much is taken.
TEST_F(CmdTest, TakeTheLastCharactersOfTheScreenText) {
    std::string text = "disp\n<M";
    for (int i = 0; i < 80; i++)
        text += char('A' + i % 26);
    // cmd_L parses with strtol in base 0: 0x10 is 16, 010 is octal 8, and junk gives 0. Counts
    // outside 1 to 59 are refused, hence 60 and -5 take nothing.
    struct l_case {
        const char *payload;
        int n;  // characters taken, 0 for none
    } cases[] = {
        {"0x10", 16}, {"60", 0}, {"0", 0},    {"59", 59},   {"1", 1},
        {"010", 8},   {"-5", 0}, {"junk", 0}, {"0x3b", 59},
    };
    for (const l_case &c : cases) {
        cmd('i', text);
        // Sixty dots leave one known byte after the longest copy: with 59 characters taken, index
        // 59 must still be a dot.
        memset(conn->input, '.', 60);
        cmd('L', c.payload);
        EXPECT_EQ(conn->input_len, c.n) << c.payload;
        if (c.n > 0) {
            EXPECT_EQ(std::string(conn->input, size_t(c.n)), text.substr(text.size() - size_t(c.n)))
                << c.payload;
        }
        // Exactly n characters are written, no terminator.
        EXPECT_EQ(conn->input[c.n], '.') << c.payload;
        // L fills the typed text only; the shown entry stays as the entry command left it.
        EXPECT_STREQ(conn->entry_view, "") << c.payload;
    }
}

TEST_F(CmdTest, TakeFromAShortTextOrWithoutAnEntry) {
    cmd('L', "5");  // no entry, no text: nothing happens
    EXPECT_EQ(conn->input, nullptr);
    // Now there is a screen text but still no input buffer, the other half of the guard in cmd_L.
    cmd('T', "abc");
    cmd('L', "5");
    EXPECT_EQ(conn->input, nullptr);

    cmd('i', "xy");
    cmd('L', "0x10");  // more than the text holds: all of it
    EXPECT_EQ(conn->input_len, 2);
    EXPECT_EQ(std::string(conn->input, 2), "xy");
}

// Only the active sender's input_len moves; the characters are copied anyway.
TEST_F(CmdTest, TakeFromANonActiveSender) {
    cmd('i', "disp\n<M0123456789\n");
    int newer = connect_client();
    uiconn_record *active = server->active_conn;
    // Giving the active client an entry of its own provides a buffer in which a copy to the wrong
    // connection would show.
    cmd(newer, 'I', "disp\n<i1\n");
    cmd(peer, 'L', "3");
    EXPECT_EQ(conn->input_len, 0);
    EXPECT_EQ(std::string(conn->input, 3), "89\n");
    EXPECT_STREQ(active->input, "");
    EXPECT_EQ(active->input_len, 0);
}

TEST_F(CmdTest, PresetTheEntryWithinBothBuffers) {
    const std::string markup = "disp\n<i1\n";  // entry_view holds 9 + 128 bytes
    // The lengths sit on both limits. The view holds 136 characters and a zero byte, so 137 is the
    // first length cut there; input holds 187, so 400 is cut in both, each to its own size.
    struct m_case {
        size_t len;
        size_t in_input;
        size_t in_view;
    } cases[] = {{0, 0, 0}, {12, 12, 12}, {136, 136, 136}, {137, 137, 136}, {187, 187, 136}, {400, 187, 136}};
    for (const m_case &c : cases) {
        cmd('p', markup);
        ASSERT_EQ(conn->entry_view_size, int(markup.size()) + 128);
        std::string text(c.len, 'a');
        for (size_t i = 0; i < c.len; i++)
            text[i] = char('0' + i % 10);
        cmd('m', text);
        EXPECT_EQ(conn->input_len, c.in_input) << c.len;
        EXPECT_EQ(std::string(conn->input), text.substr(0, c.in_input)) << c.len;
        // The entry is a masked one, yet m copies the payload itself into entry_view, so plain
        // digits are expected here.
        EXPECT_EQ(std::string(conn->entry_view), text.substr(0, c.in_view)) << c.len;
    }
}

TEST_F(CmdTest, PresetWithoutAnEntryDoesNothing) {
    cmd('T', "disp\n<MNo entry\n");
    // conn is active, so a redraw would raise this count; cmd_m has to return before it reaches
    // uisvr_update_screen.
    int writes = frame_writes();
    cmd('m', "123");
    EXPECT_EQ(conn->input, nullptr);
    EXPECT_EQ(conn->entry_view, nullptr);
    EXPECT_EQ(conn->input_len, 0);
    EXPECT_EQ(frame_writes(), writes);
}

// After a text command the shown entry is gone but the typed text stays: m
// sets the typed text alone.
TEST_F(CmdTest, PresetAfterATextCommandSetsTheInputOnly) {
    cmd('i', "disp\n<i1\n");
    cmd('T', "disp\n<MText\n");
    // cmd_m checks the two buffers separately: a null input ends the command, a null entry_view
    // only skips the second copy.
    cmd('m', "77");
    EXPECT_STREQ(conn->input, "77");
    EXPECT_EQ(conn->input_len, 2);
    EXPECT_EQ(conn->entry_view, nullptr);
}

// G without an entry sends nothing; after an entry preset it sends the text.
TEST_F(CmdTest, FetchWithAndWithoutAnEntry) {
    cmd('G', "");
    EXPECT_EQ(drain(peer), "");
    cmd('i', "disp\n<i1\n");
    cmd('m', "42");
    cmd('G', "");
    pump();
    EXPECT_EQ(drain(peer), simtest::frame_bytes('I', "42"));
}

TEST_F(CmdTest, ScreenCommandsOfANonActiveClientChangeOnlyItsRecord) {
    cmd('T', "disp\n<MOld\n");
    int newer = connect_client();
    uiconn_record *active = server->active_conn;
    cmd(newer, 'T', "disp\n<MNew\n");
    // Taken after the newer client has drawn, so that only the commands from behind it are
    // measured. The count also catches a redraw that would leave the picture the same.
    int writes = frame_writes();
    std::string picture = panel();
    cmd(peer, 'i', "disp\n<MBehind\n<i1\n");
    cmd(peer, 'S', "ALPHABET");
    EXPECT_EQ(conn->mode, MODE_ENTRY);
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    EXPECT_STREQ(conn->screen_text, "disp\n<MBehind\n<i1\n");
    EXPECT_EQ(active->mode, MODE_TEXT);
    EXPECT_STREQ(active->screen_text, "disp\n<MNew\n");
    EXPECT_EQ(frame_writes(), writes);
    EXPECT_EQ(panel(), picture);
}

TEST_F(CmdTest, StatusIconsWriteTheFrameWhoeverSends) {
    // Item 3 is the only one that sets show_vol_state, from the second byte as a signed 8-bit
    // value: 0xff is -1 and 0x80 is -128. A null trace means that no volume line may be printed.
    struct b_case {
        std::string payload;
        int vol_state;  // show_vol_state afterwards
        const char *trace;
    } cases[] = {
        {std::string("\x03\xff", 2), -1, "vol state=-1\n"},
        {std::string("\x03\x80", 2), -128, "vol state=-128\n"},
        {std::string("\x03\x05", 2), 5, "vol state=5\n"},
        {std::string("\x03", 1), 0, "vol state=0\n"},  // a missing byte reads as 0
        {std::string("\x02\x01", 2), -1, nullptr},
        {std::string("\x04\x01", 2), -1, nullptr},
        {std::string("\x09\x09", 2), -1, nullptr},
        {"", -1, nullptr},
    };
    connect_client();  // the sender is not active
    // A shallow copy: its pointers are those of the record, so the comparison holds only while no
    // command replaces the screen text or the entry.
    uiconn_record before = *conn;
    for (const b_case &c : cases) {
        // Put back for each case, so the items that are not the volume must leave -1 standing.
        show_vol_state = -1;
        int writes = frame_writes();
        // Text still buffered when the capture starts would end up in the captured output.
        fflush(stderr);
        testing::internal::CaptureStderr();
        cmd('B', c.payload);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(show_vol_state, c.vol_state);
        if (c.trace) {
            EXPECT_NE(err.find(c.trace), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("vol state"), std::string::npos) << err;
        }
        EXPECT_NE(err.find("uisvr:uiconn_process_cmd:1052: sync fb\n"), std::string::npos);
        // cmd_B calls sync_fb after its switch, so even an unknown item or an empty payload writes
        // exactly one frame.
        EXPECT_EQ(frame_writes(), writes + 1);
    }
    EXPECT_TRUE(before == *conn);
}

// Mute and call icons each change only their own 16 columns of the display
// (mute 144..159, call 128..143), on and off.
TEST_F(CmdTest, MuteAndCallIconsStayInTheirPlaces) {
    struct icon_case {
        char item;
        int first_col, last_col;
    } cases[] = {{2, 144, 159}, {4, 128, 143}};
    cmd('T', "disp\n<MIcons\n");
    fflush(stderr);
    testing::internal::CaptureStderr();
    for (const icon_case &c : cases) {
        std::string before = panel();
        // Braces make this the two bytes item and state. Parentheses would select the count and
        // character constructor, and item 2 would become two bytes of value 1.
        cmd('B', std::string{c.item, 1});
        std::string on = panel();
        cmd('B', std::string{c.item, 0});
        std::string off = panel();
        // Both steps, on and off, must change something. That the picture after off equals the
        // first one is not required.
        for (const auto &[a, b] : {std::pair{&before, &on}, std::pair{&on, &off}}) {
            ASSERT_EQ(a->size(), b->size());
            EXPECT_NE(*a, *b) << int(c.item);
            for (size_t i = 0; i < a->size(); i++) {
                // The panel string has three bytes per pixel and 160 pixels per row: byte 912 is
                // pixel 304, which is column 144 of the second row.
                int col = int(i / 3 % 160);
                if ((*a)[i] != (*b)[i]) {
                    EXPECT_GE(col, c.first_col) << int(c.item);
                    EXPECT_LE(col, c.last_col) << int(c.item);
                }
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

// A negative volume draws nothing: the frame written is the one before.
TEST_F(CmdTest, NegativeVolumeDrawsNothing) {
    cmd('T', "disp\n<MVolume\n");
    std::string picture = panel();
    fflush(stderr);
    testing::internal::CaptureStderr();
    cmd('B', std::string("\x03\xff", 2));
    std::string drawn_nothing = panel();
    // The counterpart: a level of 3 takes the same path and does change the picture, so the
    // equality expected below is not met merely because volume never shows.
    cmd('B', std::string("\x03\x03", 2));
    std::string drawn = panel();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(drawn_nothing, picture);
    EXPECT_NE(drawn, picture);
}

TEST_F(CmdTest, WallpaperDoesNotWriteTheDisplay) {
    cmd('T', "disp\n<MWallpaper\n");
    // cmd_W changes the frame buffer without calling sync_fb, so the count of display writes must
    // stand still.
    int writes = frame_writes();
    cmd('W', "");
    EXPECT_EQ(frame_writes(), writes);
    EXPECT_STREQ(conn->screen_text, "disp\n<MWallpaper\n");
}

TEST_F(CmdTest, OtherLettersAreReadAndIgnored) {
    cmd('T', "disp\n<MKeep\n");
    uiconn_record before = *conn;
    for (char letter : {'A', 'x', 'Z', '\0', '\x7f'})
        cmd(letter, "disp\n<MIgnored\n");
    // A letter above 127 is looked up as an unsigned byte and matches no table entry. The literal
    // is split because the hex escape would otherwise swallow the digits after it.
    send_bytes(peer, std::string("\xc8", 1) + "0003abc");
    pump();
    // The reader's progress lives in the uiconn_io beside the record, so reading the ignored
    // frames does not disturb this comparison.
    EXPECT_TRUE(before == *conn);
    cmd('S', "ALPHABET");  // the stream is still in step
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
}

}  // namespace
