// Display markup, screen composition and menus, pixel for pixel against the
// model of window_text_test.h.
#include "window/window_text_test.h"

#include <cstring>

namespace {

using namespace screen_model;

// Draws screens with show_string and show_menu and compares shadow_fb, pixel by pixel, with a
// frame painted by the model. A typical test copies the current frame into want, makes the call,
// then paints the areas that should change, so the rest of want proves that nothing else moved.
// The parsed tables are read through lines_of, which stops at the first empty entry and so hides
// later ones. The frame and notify_height last from one call to the next, so the order of calls
// within a test matters.
std::vector<std::string> lines_of(const text_line *table) {
    std::vector<std::string> out;
    for (int i = 0; i < LINE_TABLE_SIZE && table[i].len != 0; i++)
        out.emplace_back(table[i].text, size_t(table[i].len));
    return out;
}

// Every entry stays inside its buffer: len within 0..63 and the text ends there.
void expect_sound(const text_line *table) {
    // Unlike lines_of, this goes through the whole table, so text left behind an empty entry is
    // checked too.
    for (int i = 0; i < LINE_TABLE_SIZE; i++) {
        EXPECT_GE(table[i].len, 0) << "entry " << i;
        EXPECT_LE(table[i].len, LINE_TEXT_SIZE - 1) << "entry " << i;
        // strnlen stops at the buffer's end: a text without a terminator gives 64, which no len
        // within the limit can equal.
        EXPECT_EQ(strnlen(table[i].text, LINE_TEXT_SIZE), size_t(table[i].len)) << "entry " << i;
    }
}

using ScreenText = ScreenTest;

TEST_F(ScreenText, ResetFailedScreen) {
    frame want = current();
    // The log is kept to show that show_string only changes shadow_fb; show_menu, by contrast,
    // ends with a write to the display.
    std::string log_before = glcd_log();
    show_string("disp\n<MReset Failed\n\nnotify\n<M \n", nullptr, 0);

    // A strip of n lines is 13 * n + 2 rows high: 15 for one line, 28 for two, 106 for eight. The
    // line holding a single space counts as a line.
    EXPECT_EQ(notify_height, 15);
    EXPECT_EQ(lines_of(line_disp), std::vector<std::string>{"Reset Failed"});
    EXPECT_EQ(lines_of(line_notify), std::vector<std::string>{" "});
    EXPECT_EQ(line_disp[0].font, large_font);

    fill(want, 0, 14, 0);  // the strip; its one blank cell is black too
    fill_title(want);      // no extension number: the picture alone
    fill_root(want, 15, 109);
    // Twelve characters of 12 pixels take 144 of 160 columns, so the line starts at (160 - 144) /
    // 2 = 8. The area has 95 rows; a third of the 95 - 22 left over is 24, so the top row is 109 -
    // 24 = 85.
    text_over_root(want, large_font, "Reset Failed", 8, 85);
    EXPECT_TRUE(same_frame(want));
    EXPECT_EQ(glcd_log(), log_before) << "composing a screen does not reach the display";
}

// Font by length; one line in the 110-row display area. The first columns
// and top rows follow from the fonts' cells (6 x 11, 8 x 16, 12 x 22), so
// they check those as well.
TEST_F(ScreenText, FontChosenByLength) {
    struct row {
        const char *markup;
        const char *entry;
        const font_def *font;
        std::string shown;
        int first, top;
    };
    const row rows[] = {
        {"disp\n<MABCDEFGHIJKL\n", nullptr, large_font, "ABCDEFGHIJKL", 8, 80},
        {"disp\n<MABCDEFGHIJKLM\n", nullptr, middle_font, "ABCDEFGHIJKLM", 28, 78},
        {"disp\n<MABCDEFGHIJKLMNOPQRS\n", nullptr, middle_font, "ABCDEFGHIJKLMNOPQRS", 4, 78},
        {"disp\n<MABCDEFGHIJKLMNOPQRST\n", nullptr, small_font, "ABCDEFGHIJKLMNOPQRST", 20, 76},
        // Entry line 0 never takes the entry text: still 10 characters.
        {"disp\n<MABCDEFGHIJ\n<i0\n", "xyz", large_font, "ABCDEFGHIJ", 20, 80},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.markup);
        // want still holds the previous row's screen, but fill_title and fill_root together cover
        // all 128 rows, so nothing of it is left in the comparison.
        frame want = current();
        show_string(r.markup, r.entry, 0);
        // Stops here on a wrong font, since every pixel position below is worked out from that
        // font's cell.
        ASSERT_EQ(line_disp[0].font, r.font);
        fill_title(want);
        fill_root(want, 0, 109);
        text_over_root(want, r.font, r.shown, r.first, r.top);
        EXPECT_TRUE(same_frame(want));
    }
}

TEST_F(ScreenText, EntryTextJoinsItsLine) {
    frame want = current();
    show_string("disp\n<MName\n<Mabcdefghij\n<i1\n", "xyz", 0);
    // The font goes by the joined length: 10 characters alone would be large, 10 + 3 = 13 are
    // middle. Each line has its own font, so "Name" stays large.
    ASSERT_EQ(lines_of(line_disp), (std::vector<std::string>{"Name", "abcdefghijxyz"}));
    EXPECT_EQ(line_disp[0].font, large_font);
    EXPECT_EQ(line_disp[1].font, middle_font);
    // 22 + 16 rows in 110: margin 24, so rows 64..85 and 48..63.
    fill_title(want);
    fill_root(want, 0, 109);
    text_over_root(want, large_font, "Name", 56, 85);
    text_over_root(want, middle_font, "abcdefghijxyz", 28, 63);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(ScreenText, WholeScreenCoversTitleBar) {
    frame want = current();
    // A title picture of a different colour would show if the title were redrawn.
    std::vector<unsigned int> red(160 * 18, 0xff0000);
    std::vector<unsigned char> bmp = sim_make_bmp(160, 18, red);
    // Replaces the picture in the test's own tree, the same file that title_picture reads.
    FILE *f = fopen(path("/usr/etc/icon/title.bmp").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bmp.data(), 1, bmp.size(), f);
    // Closing flushes the buffered bytes, so the whole picture is in the file before the screen is
    // composed.
    fclose(f);

    show_string("disp\n<MHello World\n", nullptr, 1);
    // The area is rows 0..127: margin (128 - 22) / 3 = 35, top row 92.
    fill_root(want, 0, 127);
    // No fill_title in this test: with a last argument of 1 the root picture and the text area
    // reach up to row 127.
    text_over_root(want, large_font, "Hello World", 14, 92);
    EXPECT_TRUE(same_frame(want));
}

// Parsing alone: the tables each text leaves.
TEST_F(ScreenText, MarkupTables) {
    struct row {
        const char *markup;
        const char *entry;
        std::vector<std::string> disp, notify;
    };
    const row rows[] = {
        {"disp\nHello\n", nullptr, {"llo"}, {}},
        {"disp\n<MA\n<M\n<MB\n", nullptr, {"A"}, {}},
        {"disp\n\n\n<MA\n\n<MB\n", nullptr, {"A", "B"}, {}},
        {"disp\nnotify\n<MX\n", nullptr, {}, {"X"}},
        {"notify\n<MN\ndisp\n<MD\n", nullptr, {"D"}, {"N"}},
        {"disp\n<MA\ndisp\n<MB\n", nullptr, {"B"}, {}},
        {"<i1\n<MX\ndisp\n<MY\n", "7", {"Y", "7"}, {}},
        {"disp\n<MP\n<i1\n", "123", {"P", "123"}, {}},
        {"disp\n<MP\n<i0\n", "123", {"P"}, {}},
        {"disp\n<MP\n<i1\n<i2\n", "123", {"P"}, {}},
        {"notify\n<i1\n<MN\ndisp\n<MP\n", "9", {"P", "9"}, {"N"}},
        {"disp\n<MP\n<i1\n", nullptr, {"P"}, {}},
        {"disp\n<MP\n<MQ\n<i1\n", "", {"P", "Q"}, {}},
        {"disp\n<MLast", nullptr, {"Last"}, {}},
        {"<MX\n", nullptr, {}, {}},
        {"display\n<MX\n", nullptr, {}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.markup);
        show_string(r.markup, r.entry, 0);
        EXPECT_EQ(lines_of(line_disp), r.disp);
        EXPECT_EQ(lines_of(line_notify), r.notify);
    }
}

TEST_F(ScreenText, EntryLineBeyondEmptyEntries) {
    show_string("disp\n<MP\n<i3\n", "123", 0);
    EXPECT_EQ(lines_of(line_disp), std::vector<std::string>{"P"});
    EXPECT_STREQ(line_disp[3].text, "123");
    EXPECT_EQ(line_disp[3].len, 3);
}

TEST_F(ScreenText, TwoNotificationLines) {
    frame want = current();
    show_string("disp\n<MD\nnotify\n<MOne\n<MTwo\n", nullptr, 0);
    EXPECT_EQ(notify_height, 28);
    // The strip: 22 rows of text, margin 2: rows 15..25 and 4..14.
    fill(want, 0, 27, 0);
    // Strip text is white on black, so the background is given as 0 and root_at is not used. The
    // second line's top is 25 - 11 = 14, with no gap between the lines.
    text(want, small_font, "One", 71, 25, 0xffffff, 0, root_at);
    text(want, small_font, "Two", 71, 14, 0xffffff, 0, root_at);
    // Display area rows 28..109 (82 rows): margin 20, top row 89.
    fill_title(want);
    fill_root(want, 28, 109);
    text_over_root(want, large_font, "D", 74, 89);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(ScreenText, OnlyNotificationSection) {
    // The first call leaves a strip of 28 rows, higher than the 15 rows of the next one. Rows
    // 15..27 must therefore still show the old strip, with its line "A" in rows 15..25.
    show_string("disp\n<MOld\nnotify\n<MA\n<MB\n", nullptr, 0);
    frame want = current();
    show_string("notify\n<MHi\n", nullptr, 0);
    EXPECT_EQ(notify_height, 15);
    fill(want, 0, 14, 0);
    text(want, small_font, "Hi", 74, 13, 0xffffff, 0, root_at);
    EXPECT_TRUE(same_frame(want)) << "rows above the strip keep the old screen";
}

TEST_F(ScreenText, DisplayKeepsEarlierStrip) {
    show_string("notify\n<MA\n<MB\n", nullptr, 0);
    // Taken after the strip is drawn: the fills below start at row 28, so rows 0..27 of want keep
    // the strip that the second call must not touch.
    frame want = current();
    show_string("disp\n<MX\n", nullptr, 0);
    EXPECT_EQ(notify_height, 28);
    fill_title(want);
    fill_root(want, 28, 109);
    text_over_root(want, large_font, "X", 74, 89);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(ScreenText, TextsThatDrawNothing) {
    const char *texts[] = {nullptr, "",      "<ZMenu\n<RItem\n", "Hello\n",
                           "dis",   "notif", "disp\n",           "disp\n<M\n<MA\n"};
    // Sets a screen with a strip of 15 rows, so that a wrongly cleared area or a changed
    // notify_height would show in every pass.
    show_string("disp\n<MBefore\nnotify\n<MN\n", nullptr, 0);
    for (const char *t : texts) {
        // The first text is a null pointer, which must not be given to the trace as a string.
        SCOPED_TRACE(t ? t : "(null)");
        frame want = current();
        show_string(t, "entry", 0);
        EXPECT_TRUE(same_frame(want));
        EXPECT_EQ(notify_height, 15);
    }
}

// Hostile markup: nothing outside the tables or the text (the sanitizer build
// checks the accesses), and every entry stays a terminated string of its len.
TEST_F(ScreenText, MalformedMarkup) {
    std::string many = "disp\n";
    // Twelve lines for a table of eight, so four have no entry to go to.
    for (int i = 0; i < 12; i++)
        many += "<ML" + std::to_string(i) + "\n";
    std::string wide = "disp\n<M" + std::string(200, 'W') + "\nnotify\n<M" + std::string(200, 'n') + "\n";
    // Bytes from 0x80 up are negative where char is signed, which would show in code that takes a
    // character as a glyph or line index without a conversion.
    std::string binary = "disp\n<M\x80\xff\xb0\x01\x7f\n<i\xff\n";
    std::string nine_notify = "notify\n";
    for (int i = 0; i < 9; i++)
        nine_notify += "<MN\n";
    const std::string long_entry(100, 'e');
    // The <i rows try the edges of the index: 7 is the last entry, 8 and 9 lie past the table, and
    // '/' is the character just before '0', so it would give -1. Others end in the middle of a
    // prefix, right after "<", "<M" or "<i".
    const struct {
        std::string markup;
        const char *entry;
    } rows[] = {
        {"disp", "1"},
        {"disp\n<", "1"},
        {"disp\n<M", nullptr},
        {"<i", "1"},
        {"<i1", "123"},
        {"disp\n<MP\n<i", "1"},
        {"disp\n<MP\n<i1", "123"},
        {"disp\n<MP\n<i8\n", "123"},
        {"disp\n<MP\n<i9\n", "123"},
        {"disp\n<MP\n<i7\n", "123"},
        {"disp\n<MP\n<i/\n", "123"},
        {"notify", nullptr},
        {"notify\n<MN", nullptr},
        {many, "E"},
        {wide, long_entry.c_str()},
        {"disp\n<M" + std::string(60, 'a') + "\n<i0\n<i1\n<i0\n", nullptr},
        {binary, "\x90\x91"},
        {nine_notify + "disp\n<MD\n<MD\n<MD\n", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.markup));
        show_string(r.markup.c_str(), r.entry, 0);
        expect_sound(line_disp);
        expect_sound(line_notify);
        // Eight lines are the most a strip can hold, 106 rows, even when nine are given.
        EXPECT_LE(notify_height, 8 * 13 + 2);
    }
    show_string(many.c_str(), nullptr, 0);
    EXPECT_EQ(lines_of(line_disp).size(), size_t(LINE_TABLE_SIZE)) << "a full table ends after the eighth";
    EXPECT_EQ(lines_of(line_disp).back(), "L7");
    show_string(wide.c_str(), nullptr, 0);
    // 200 characters are cut to 63, which leaves the last byte of the buffer for the terminator.
    EXPECT_EQ(lines_of(line_disp), std::vector<std::string>{std::string(63, 'W')});
    std::string near_full = "disp\n<MPrompt\n<i1\n<M" + std::string(60, 'a') + "\n";
    show_string(near_full.c_str(), long_entry.c_str(), 0);
    // The line already has 60 characters, so 3 of the entry's 100 fit. The <i1 stands before the
    // line it names, yet the entry still follows that line's text.
    EXPECT_EQ(lines_of(line_disp)[1], std::string(60, 'a') + "eee");
}

// Cells fully on the screen match the model; the rest is clipped safely.
TEST_F(ScreenText, LineWiderThanScreen) {
    std::string wide(40, 'M');  // 240 pixels in the small font: first column -40
    for (int i = 0; i < 40; i++)
        wide[size_t(i)] = char('A' + i % 26);
    frame want = current();
    show_string(("disp\n<M" + wide + "\n").c_str(), nullptr, 0);
    // Copied before want is painted, so that the pixels left out of the comparison can be taken
    // from the drawn frame.
    frame got = current();
    fill_title(want);
    fill_root(want, 0, 109);
    text_over_root(want, small_font, wide, -40, 76);
    // Cells 6 and 33 straddle the edges (columns 0..1 and 158..159): how
    // their visible part shows is the clipping's business.
    for (int y = 66; y <= 76; y++)
        for (int x : {0, 1, 158, 159})
            for (int c = 0; c < 3; c++) {
                // The same offset as in the model's put: the frame is stored from the top row
                // down, three bytes to a pixel, while y counts from the bottom.
                size_t at = (size_t(SCREEN_HEIGHT - 1 - y) * SCREEN_WIDTH + size_t(x)) * 3 + size_t(c);
                want[at] = got[at];
            }
    EXPECT_TRUE(same_frame(want));
}

TEST_F(ScreenText, NegativeMarginInShrunkArea) {
    std::string markup = "disp\n<MAAAA\n<MBBBB\n<MCCCC\nnotify\n";
    for (int i = 0; i < 8; i++)
        markup += "<MN\n";
    frame want = current();
    show_string(markup.c_str(), nullptr, 0);
    // All positions below depend on this height: it leaves rows 106..109 for the display area.
    ASSERT_EQ(notify_height, 106);
    // Three 22-row lines in 4 rows: margin -20, the first line's top at row 129.
    // The strip: eight lines from row 99 down (margin 6).
    fill(want, 0, 105, 0);
    for (int i = 0; i < 8; i++)
        text(want, small_font, "N", 77, 99 - 11 * i, 0xffffff, 0, root_at);
    // Display area 106..109, then the later lines over the strip below it.
    frame got = current();
    fill_title(want);
    fill_root(want, 106, 109);
    // The lines go on downwards from row 129 in steps of 22: tops at 107 and 85. They are painted
    // after the strip because they overwrite it, and their background is the root picture even
    // there.
    text_over_root(want, large_font, "BBBB", 56, 107);
    text_over_root(want, large_font, "CCCC", 56, 85);
    // Rows 108..127 hold the clipped first line over the title bar: compare
    // only the rows below it.
    for (size_t at = size_t(SCREEN_HEIGHT - 1 - 107) * SCREEN_WIDTH * 3; at < size_t(FB_SIZE); at++)
        ASSERT_EQ(got[at], want[at]) << "byte " << at;
}

using Menu = ScreenTest;

TEST_F(Menu, ThreeLineExample) {
    frame want = current();
    // The message goes to standard error, so capturing starts before the call, and the stream is
    // flushed before the text is fetched.
    testing::internal::CaptureStderr();
    show_menu("<R0123456789\nabcdefgh\n<Zhello", nullptr);
    fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "window:show_menu:1015: sync fb\n");
    ASSERT_EQ(lines_of(menu_line), (std::vector<std::string>{"0123456789", "abcdefgh", "hello"}));
    EXPECT_EQ(menu_line[0].style, 1);
    EXPECT_EQ(menu_line[2].left_align, 1);
    fill_root(want, 0, 127);
    // The <R line has style 1 and is drawn white on black; the others are black over the root
    // picture. Three lines of 11 rows leave 95 of 128, a third is 31, so the first top is 127 - 31
    // = 96.
    text(want, small_font, "0123456789", 50, 96, 0xffffff, 0, root_at);
    text_over_root(want, small_font, "abcdefgh", 56, 85);
    // A <Z line starts at column 0 instead of being centred.
    text_over_root(want, small_font, "hello", 0, 74);
    EXPECT_TRUE(same_frame(want));
    std::string log = glcd_log();
    // Takes the last line of the log: the search starts before the final newline, so it finds the
    // one that ends the line before. 61440 is 160 * 128 * 3, a whole frame.
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "write 61440\n");
    EXPECT_EQ(simtest::read_file(path("/dev/glcd")),
              std::string(reinterpret_cast<char *>(shadow_fb), FB_SIZE));
}

TEST_F(Menu, PrefixesAndLines) {
    struct row {
        const char *text;
        const char *entry;
        std::vector<std::string> lines;
        int left_align0, style0;
    };
    // Prefixes are read only at the start of a line and can follow each other; a later style
    // replaces an earlier one, and an unknown letter is dropped without effect. A lone "<" stays
    // as text. Unlike in show_string, a blank line ends the list, and so does one with only
    // prefixes. The entry becomes a line of its own after the last.
    const row rows[] = {
        {"<Z<Rabc", nullptr, {"abc"}, 1, 1}, {"<Fabc", nullptr, {"abc"}, 0, 2},
        {"<R<Fabc", nullptr, {"abc"}, 0, 2}, {"<Xabc", nullptr, {"abc"}, 0, 0},
        {"a<Zb", nullptr, {"a<Zb"}, 0, 0},   {"<", nullptr, {"<"}, 0, 0},
        {"<Z<", nullptr, {"<"}, 1, 0},       {"a\nb\n", nullptr, {"a", "b"}, 0, 0},
        {"a\n\nb", nullptr, {"a"}, 0, 0},    {"a\n<Z<R\nb", nullptr, {"a"}, 0, 0},
        {" \nb", nullptr, {" ", "b"}, 0, 0}, {"a\nb", "typed", {"a", "b", "typed"}, 0, 0},
        {"a\nb", "", {"a", "b"}, 0, 0},      {"", nullptr, {}, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        show_menu(r.text, r.entry);
        EXPECT_EQ(lines_of(menu_line), r.lines);
        // Rows with flags come before rows without, so a flag left over from the previous call
        // would fail here.
        EXPECT_EQ(menu_line[0].left_align, r.left_align0);
        EXPECT_EQ(menu_line[0].style, r.style0);
    }
}

TEST_F(Menu, FlaggedAndEntryLinesDrawPlain) {
    frame want = current();
    show_menu("<Fflag", "typed");
    // Two 11-row lines in 128 rows: margin 35, top rows 92 and 81.
    fill_root(want, 0, 127);
    // The <F line has style 2 but is drawn like a plain line, and so is the entry below it.
    text_over_root(want, small_font, "flag", 68, 92);
    text_over_root(want, small_font, "typed", 65, 81);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(Menu, AboveNotificationStrip) {
    // Only the strip's height matters to the menu: it starts above row 14 and covers the title bar
    // as well.
    show_string("notify\n<MN\n", nullptr, 0);
    frame want = current();
    show_menu("item", nullptr);
    // Rows 15..127 (113): margin 34, top row 93.
    fill_root(want, 15, 127);
    text_over_root(want, small_font, "item", 68, 93);
    EXPECT_TRUE(same_frame(want));
}

TEST_F(Menu, OversizedMenus) {
    std::string many;
    for (int i = 0; i < 12; i++)
        many += "L" + std::to_string(i) + "\n";
    const std::string rows[] = {many, std::string(200, 'w'), "<R" + std::string(200, 'r') + "\n<",
                                "\x80\xff\n<\xff", std::string(300, '<')};
    for (const std::string &t : rows) {
        SCOPED_TRACE(testing::PrintToString(t));
        // Both temporary strings live until the end of the statement, so the entry's pointer is
        // valid for the whole call.
        show_menu(t.c_str(), std::string(100, 'e').c_str());
        expect_sound(menu_line);
    }
    // Without an entry this time, so the eighth line must come from the menu text itself.
    show_menu(many.c_str(), nullptr);
    EXPECT_EQ(lines_of(menu_line).size(), size_t(LINE_TABLE_SIZE));
    EXPECT_EQ(lines_of(menu_line).back(), "L7");
    show_menu(std::string(200, 'w').c_str(), nullptr);
    EXPECT_EQ(menu_line[0].len, LINE_TEXT_SIZE - 1);
}

}  // namespace
