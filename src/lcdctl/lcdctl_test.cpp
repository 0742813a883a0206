// Character grid, paging and menu navigation.
#include "lcdctl/lcdctl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "handset_fixture.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace {

// Checks the character model behind menus and paging, from single grid rows up to key presses on a
// simulated handset. The Grid tests call the layout functions on local buffers, while the
// MenuNavigation tests drive a connected client's record through menu, paging and key calls and
// then compare its cursor, view and grid. Printed traces are captured as evidence too: a "text"
// line shows that the grid was laid out, and an lcd_set_cursor line shows where the cursor was
// placed. The shared menu_line_no is checked apart from the choice, which is derived from the
// cursor offset, since the two can differ.
std::string pad(const std::string &s) { return s + std::string(GRID_COLS - s.size(), ' '); }

// The commands release their payload with free(), so the copy has to come from the C heap, and the
// caller must not touch it after passing it on. calloc zeroes the PAYLOAD_EXTRA bytes behind the
// text, which end the string.
char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(calloc(s.size() + PAYLOAD_EXTRA, 1));
    memcpy(p, s.data(), s.size());
    return p;
}

// Builds the string from a fixed length, not up to a terminator, so zero bytes in cells that were
// not written take part in comparisons.
std::string grid_row(const char *grid, int r) { return std::string(grid + r * GRID_COLS, GRID_COLS); }

// Offset just after the n-th newline (the start of line n).
int line_begin(const std::string &text, int n) {
    size_t p = 0;
    // n must not exceed the number of newlines: a failed find gives npos, and adding 1 wraps it to
    // 0, which restarts the search at the top. In "L0\nL1\nL2", n = 2 goes 0, 3, 6.
    for (int i = 0; i < n; i++)
        p = text.find('\n', p) + 1;
    return int(p);
}
// Offset of the newline that ends line n.
int line_newline(const std::string &text, int n) { return int(text.find('\n', size_t(line_begin(text, n)))); }

std::string join(const std::vector<std::string> &lines) {
    std::string t;
    for (size_t i = 0; i < lines.size(); i++)
        t += (i ? "\n" : "") + lines[i];
    return t;
}

// The cursor traces ("y=%d %s") written since capture began, as y values.
std::vector<int> cursor_traces(const std::string &err) {
    std::vector<int> ys;
    for (size_t p = err.find("lcd_set_cursor"); p != std::string::npos;
         p = err.find("lcd_set_cursor", p + 1)) {
        // The value is looked for after the function name, so a "y=" printed earlier by something
        // else is not taken. atoi stops at the space that separates the number from the row text.
        size_t y = err.find("y=", p);
        if (y != std::string::npos)
            ys.push_back(atoi(err.c_str() + y + 2));
    }
    return ys;
}

// Menus and paging of a client connected to the service started in this
// process: the menu refreshes draw into the real windows.
struct MenuNavigation : simtest::HandsetTest {
    uiconn_record *conn = nullptr;

    // The base set-up has to come first, because the connection is made to the service that it
    // starts.
    void SetUp() override {
        HandsetTest::SetUp();
        conn = connect();
    }
    void menu(const std::string &text) { lcd_menu_command(conn, heap_copy(text)); }
    void text_screen(const std::string &text) { screen(conn, MODE_TEXT, text); }
    // Counts the newlines before the cursor, so the result is a line number from 0 even where a
    // long line takes several rows.
    int choice() const { return menu_choice(conn->screen_text, conn->cursor_offset); }
};

// ---- The row rule ----

TEST(Grid, RowRuleExample) {
    // Lines of 8, 30, 3, 26 and 1 characters.
    std::string l0(8, 'a'), l1 = std::string(26, 'b') + "cdef", l2(3, 'g'), l3(26, 'h'), l4 = "i";
    // The 30-character line is the one that wraps: 26 characters fill row 1 and "cdef" goes to row
    // 2. The 26-character line fills row 4 exactly, and its newline is consumed with it, so no
    // blank row follows.
    std::string text = join({l0, l1, l2, l3, l4});
    char grid[GRID_CELLS];
    // The filler makes unwritten cells visible. The text ends after "i" in row 5, so the other 25
    // cells of that row and the whole of row 6 must still hold it.
    memset(grid, '#', sizeof(grid));
    testing::internal::CaptureStdout();
    SCR_writebuf(text.c_str(), 0, grid);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "text " + text + ", pos 0 \n");

    const std::string rows[GRID_ROWS] = {pad(l0), l1.substr(0, 26),           pad("cdef"),         pad(l2),
                                         l3,      "i" + std::string(25, '#'), std::string(26, '#')};
    for (int r = 0; r < GRID_ROWS; r++)
        EXPECT_EQ(grid_row(grid, r), rows[r]) << "row " << r;
    // Four newlines and one wrap make 5. The final "i" has neither, so it adds nothing.
    EXPECT_EQ(line_count(text.c_str()), 5);
}

// Covers the boundary around a full row. With 26 characters the newline belongs to the full row
// and "b" follows directly; with 27, the last one takes a padded row of its own. With 25
// characters and two newlines, the first newline blanks cell 25 and the second yields an empty
// row.
TEST(Grid, Layouts) {
    struct layout_case {
        std::string text;
        std::vector<std::string> rows;  // the first rows laid out, from offset 0
    } cases[] = {
        {std::string(26, 'x') + "\nb", {std::string(26, 'x'), "b"}},
        {std::string(27, 'x') + "\nb", {std::string(26, 'x'), pad("x"), "b"}},
        {"a\n\nb", {pad("a"), pad(""), "b"}},
        {std::string(25, 'x') + "\n\nb", {pad(std::string(25, 'x')), pad(""), "b"}},
    };
    for (const layout_case &c : cases) {
        char grid[GRID_CELLS] = {};
        testing::internal::CaptureStdout();
        SCR_writebuf(c.text.c_str(), 0, grid);
        testing::internal::GetCapturedStdout();
        // Only as many cells as the expected string has are compared, so "b" checks a single cell.
        // Rows that a newline ends are given padded, which checks their blanks as well.
        for (size_t r = 0; r < c.rows.size(); r++)
            EXPECT_EQ(grid_row(grid, int(r)).substr(0, c.rows[r].size()), c.rows[r])
                << c.text << " row " << r;
        // A row that ends at the end of the text leaves its other cells alone.
        EXPECT_EQ(grid_row(grid, int(c.rows.size()) - 1)[1], '\0') << c.text;
    }
}

// The starts are the text's length, a negative, a value far past the end and the smallest int.
// write_rows compares as unsigned, so negatives become huge and one test rejects all four. The
// trace comes before that test and is therefore printed even though no cell changes.
TEST(Grid, WritebufOutsideTheTextChangesNothing) {
    const std::string text = "abc\ndef";
    for (int start : {7, -1, 1000, -2147483647 - 1}) {
        char grid[GRID_CELLS];
        memset(grid, '#', sizeof(grid));
        testing::internal::CaptureStdout();
        SCR_writebuf(text.c_str(), start, grid);
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "text " + text + ", pos " + std::to_string(start) + " \n");
        EXPECT_EQ(std::string(grid, sizeof(grid)), std::string(GRID_CELLS, '#')) << start;
    }
}

// line_count counts rows that were ended by a newline or passed by a wrap, so a last row with
// neither is left out: "a\nb" gives 1 and 26 characters give 0. A wrap is counted on the character
// that overflows, so 27 characters give 1, and with a newline behind them 2.
TEST(Grid, LineCountRule) {
    struct count_case {
        std::string text;
        int rows;
    } cases[] = {
        {"a\nb", 1},
        {"a\nb\n", 2},
        {"", 0},
        {std::string(26, 'a'), 0},
        {std::string(27, 'a'), 1},
        {std::string(26, 'a') + "\n", 1},
        {std::string(27, 'a') + "\n", 2},
        // After the first wrap the column restarts at 0 on the wrapping character.
        {std::string(53, 'a'), 1},
        {std::string(54, 'a'), 2},
        {"\n\n\n", 3},
    };
    for (const count_case &c : cases)
        EXPECT_EQ(line_count(c.text.c_str()), c.rows) << '"' << c.text << '"';
}

TEST(Grid, CanLineDownAfterSevenRows) {
    const std::string seven = "1\n2\n3\n4\n5\n6\n7";
    struct more_case {
        std::string text;
        int start;
        int more;
    } cases[] = {
        {seven, 0, 0},
        {seven + "\n", 0, 0},
        {seven + "\n\n", 0, 0},
        {seven + "\nx", 0, 1},
        {seven + "\n\nx", 0, 1},
        {seven + "\n8", 2, 0},
        {"1\n2\n3\n4\n5\n6\n" + std::string(27, 'w'), 0, 1},  // the 7th line wraps
        {seven + "\nx", int(seven.size()) + 2, 0},
        {seven + "\nx", -1, 0},
    };
    for (const more_case &c : cases)
        EXPECT_EQ(can_line_down(c.text.c_str(), c.start), c.more) << '"' << c.text << "\" from " << c.start;
}

TEST(Grid, PrintscrAndUtilities) {
    // A zeroed record on the stack is enough here, since SCR_printscr touches only its lcd_text.
    uisvr_record server{};
    char grid[GRID_CELLS];
    SCR_clean(grid);
    EXPECT_EQ(std::string(grid, GRID_CELLS), std::string(GRID_CELLS, ' '));
    EXPECT_EQ(SCR_printcur(0, 'A', grid, 1), 1);
    EXPECT_EQ(SCR_printcur(1, 'B', grid, 0), 1);
    // Cell 181 is the last of the 7 * 26 cells, and advancing from it gives 182. From 182 nothing
    // is stored and the position stops growing, so repeated calls cannot run further past the end.
    EXPECT_EQ(SCR_printcur(181, 'Z', grid, 1), 182);
    EXPECT_EQ(SCR_printcur(182, '!', grid, 1), 182);  // beyond the grid: nothing stored
    EXPECT_EQ(SCR_printcur(-1, '!', grid, 0), -1);
    grid[2 * GRID_COLS + 3] = '\0';  // a zero byte shortens its row's string

    testing::internal::CaptureStdout();
    SCR_printscr(&server, grid);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("row 0: line AB" + std::string(24, ' ') + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("row 2: line    \n"), std::string::npos) << out;
    EXPECT_NE(out.find("row 6: line " + std::string(25, ' ') + "Z\n"), std::string::npos) << out;
    // The trace of row 2 ends at the zero byte, but the copy in lcd_text is made byte for byte and
    // keeps the zero and the cells behind it.
    EXPECT_EQ(memcmp(server.lcd_text, grid, GRID_CELLS), 0);

    testing::internal::CaptureStdout();
    // The refresh cleans the grid before laying out the text, so what the earlier calls left is
    // gone: row 6 no longer ends in Z.
    SCR_refresh(&server, "hi", 0, grid);
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("text hi, pos 0 \n"), 0u) << out;
    EXPECT_EQ(grid_row(server.lcd_text, 0), "hi" + std::string(24, ' '));
    EXPECT_EQ(grid_row(server.lcd_text, 6), std::string(26, ' '));
}

// ---- Paging steps ----

TEST_F(MenuNavigation, ViewSteps) {
    // In after27 the 27 b's start at offset 2 and "c" is at offset 30. One step up from 30 finds
    // the line's start 2 and length 27, and (27 - 1) / 26 = 1 gives the wrapped row at 28. The
    // next step up starts inside the line and gives 2.
    const std::string after27 = "a\n" + std::string(27, 'b') + "\nc\nd\ne\nf\ng\nh\ni\nj";
    const int line2 = line_begin(after27, 2);
    const std::string blank25 = std::string(25, 'x') + "\n\n1\n2\n3\n4\n5\n6\n7\n8";
    const std::string one = "aaaa\nq\nrest\n1\n2\n3\n4\n5\n6\n7";
    struct view_case {
        const char *name;
        std::string text;
        int view_before;
        int cell_before;
        char step;  // 'd' line_down, 'u' line_up
        int view_after;
        bool laid_out;
    } cases[] = {
        {"27-character line, first up", after27, line2, 0, 'u', 2 + 26, true},
        {"27-character line, second up", after27, 2 + 26, 0, 'u', 2, true},
        {"one-character line above", one, 7, 0, 'u', 5, true},
        {"view_start 1", "\nabc\ndef", 1, 0, 'u', 0, false},
        {"view_start 0", "abc\ndef", 0, 0, 'u', 0, false},
        {"25 characters then an empty line", blank25, 0, 156, 'd', 26, true},
        {"cursor above row 6", blank25, 0, 130, 'd', 0, false},
        {"nothing below the grid", "1\n2\n3\n4\n5\n6\n7\n", 0, 156, 'd', 0, false},
    };
    for (const view_case &c : cases) {
        // The text is set first and the positions after it, because a new screen puts them back to
        // the start. Each case can then begin at a view and cell that no key sequence has to
        // reach.
        text_screen(c.text);
        conn->view_start = c.view_before;
        conn->cursor_cell = c.cell_before;
        memset(conn->grid, '#', sizeof(conn->grid));
        testing::internal::CaptureStdout();
        int r = c.step == 'd' ? line_down(conn) : line_up(conn);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(conn->view_start, c.view_after) << c.name;
        // write_rows prints its trace before anything else in a step, so a layout shows up at
        // output position 0. A step that leaves the view alone must print no such line and leave
        // the filler in the grid.
        EXPECT_EQ(out.find("text "), c.laid_out ? 0 : std::string::npos) << c.name;
        if (c.laid_out) {
            char first = c.text[size_t(c.view_after)];
            EXPECT_EQ(conn->grid[0], first == '\n' ? ' ' : first) << c.name;
        } else {
            EXPECT_EQ(std::string(conn->grid, GRID_CELLS), std::string(GRID_CELLS, '#')) << c.name;
        }
        // line_up returns 0 in every case. line_down returns 1 when the cursor was above grid row
        // 6 before the step, that is at cell 155 or less, and it then moves the cursor without
        // touching the view.
        if (c.step == 'u')
            EXPECT_EQ(r, 0) << c.name;
        else
            EXPECT_EQ(r, c.cell_before <= 155 ? 1 : 0) << c.name;
    }
}

TEST_F(MenuNavigation, CursorMovesByRowsThroughALongLine) {
    // Line 1 has 60 characters: three rows. Each step moves one row, and the
    // choice stays the line that row belongs to.
    const std::string text = "Menu\n" + std::string(60, 'L') + "\nNext\nLast";
    menu(text);
    struct cursor_row {
        char step;
        int cell;
        int choice;
    } rows[] = {
        {'d', 52, 1},  {'d', 78, 1}, {'d', 104, 2}, {'d', 130, 3}, {'d', 130, 3},
        {'u', 104, 2}, {'u', 78, 1}, {'u', 52, 1},  {'u', 26, 1},  {'u', 26, 1},
    };
    ASSERT_EQ(conn->cursor_cell, 26);
    ASSERT_EQ(choice(), 1);
    // The repeated last row of each direction is the limit. Five counted rows (four newlines less
    // one, plus two wraps) hold the cell at 130 going down, and 26 is the lowest cell that steps
    // up leave, so the title row is not entered again.
    for (const cursor_row &r : rows) {
        testing::internal::CaptureStdout();
        r.step == 'd' ? line_down(conn) : line_up(conn);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(conn->cursor_cell, r.cell);
        EXPECT_EQ(choice(), r.choice) << "at cell " << conn->cursor_cell;
        EXPECT_GE(conn->cursor_offset, 0);
        EXPECT_LE(conn->cursor_offset, int(text.size()));
    }
}

TEST_F(MenuNavigation, StepsStayInsideTheText) {
    // A corrupted position never makes a step read outside the text (the
    // sanitizer build checks the reads); a position outside stays outside.
    text_screen("ab\ncd\nef");
    for (int off : {-5, 100, -2147483647 - 1, 2147483647}) {
        // The cells pick different branches. Cell 0 lets only the down step move the cursor, and
        // 52 only the up step, as the text counts two rows. Cell 200 lies beyond row 6, so the
        // down step goes on to the view as well.
        for (int cell : {0, 52, 200}) {
            conn->cursor_offset = conn->view_start = off;
            conn->cursor_cell = cell;
            testing::internal::CaptureStdout();
            line_up(conn);
            // Both positions are set again, since the step up may have changed them and the step
            // down has to start from the same bad values.
            conn->cursor_offset = conn->view_start = off;
            conn->cursor_cell = cell;
            line_down(conn);
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(conn->cursor_offset == off || (conn->cursor_offset >= 0 && conn->cursor_offset <= 8));
        }
        // menu_choice stops at the text's terminator, so any offset past the end counts both
        // newlines. A negative offset never enters its loop and gives 0.
        EXPECT_EQ(menu_choice(conn->screen_text, off), off > 0 ? 2 : 0);
    }
    uiconn_set_screen(conn, nullptr, MODE_TEXT);  // no screen text
    EXPECT_EQ(line_down(conn), 0);
    EXPECT_EQ(line_up(conn), 0);
    EXPECT_EQ(menu_choice(nullptr, 5), 0);
    EXPECT_EQ(detect_if_have_menu_choice(nullptr), 0);
}

// ---- Menus ----

TEST_F(MenuNavigation, WorkedExample) {
    const std::vector<std::string> lines = {"Main menu",
                                            "Call history",
                                            "Contacts",
                                            "Ring tones",
                                            "Display and brightness...",
                                            "Network",
                                            "Date and time",
                                            "About",
                                            "Factory reset and restart"};
    // Every line has to fit one row, so that line number, row number and cell / 26 agree and the
    // expected cells below can be read as 26 times the line.
    for (const std::string &l : lines)
        ASSERT_LE(l.size(), 25u);
    const std::string text = join(lines);

    // The same line can be reached at two offsets. Stepping down puts the cursor on a line's first
    // character, while stepping up puts it on the line's newline. Both have the same number of
    // newlines before them, so the choice is equal.
    enum offset_kind { line_start_of, newline_of };
    struct example_row {
        const char *event;
        int line_no;
        int cell;
        offset_kind at;
        int at_line;
        int first_shown;  // -1: the grid still holds zero bytes
        int traced_y;     // -1: no cursor trace
        int choice;
    } rows[] = {
        {"M", 1, 26, line_start_of, 1, -1, -1, 1},    {"d", 2, 52, line_start_of, 2, -1, 2, 2},
        {"dddd", 6, 156, line_start_of, 6, -1, 6, 6}, {"d", 7, 182, line_start_of, 7, 1, 6, 7},
        {"d", 8, 208, line_start_of, 8, 2, 6, 8},     {"d", 1, 26, newline_of, 1, 0, 1, 1},
        {"u", 8, 208, line_start_of, 8, 2, 6, 8},     {"S", 8, 208, line_start_of, 8, 2, -1, 8},
    };
    for (const example_row &row : rows) {
        std::string event = row.event;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (char e : event) {
            if (e == 'M')
                menu(text);
            else if (e == 'S')
                lcd_menu_select(server);
            else
                lcd_menu_key(server, e);
        }
        fflush(stdout);
        fflush(stderr);
        testing::internal::GetCapturedStdout();
        std::vector<int> ys = cursor_traces(testing::internal::GetCapturedStderr());

        EXPECT_EQ(menu_line_no, row.line_no) << event;
        EXPECT_EQ(conn->cursor_cell, row.cell) << event;
        int want_offset =
            row.at == line_start_of ? line_begin(text, row.at_line) : line_newline(text, row.at_line);
        EXPECT_EQ(conn->cursor_offset, want_offset) << event;
        for (int r = 0; r < GRID_ROWS; r++) {
            std::string want =
                row.first_shown < 0 ? std::string(GRID_COLS, '\0') : pad(lines[size_t(row.first_shown + r)]);
            EXPECT_EQ(grid_row(conn->grid, r), want) << event << " row " << r;
        }
        if (row.traced_y < 0) {
            EXPECT_TRUE(ys.empty()) << event;
        } else {
            // Each key places the cursor once, so "dddd" must leave four traces. The traced row is
            // capped at the last grid row, which is why cells 182 and 208 both give 6.
            ASSERT_EQ(ys.size(), event.size()) << event;
            EXPECT_EQ(ys.back(), row.traced_y) << event;
        }
        EXPECT_EQ(choice(), row.choice) << event;
        if (event == "S") {
            // The packet carries the choice taken from the cursor offset, as decimal text.
            EXPECT_EQ(take(conn), (simtest::packets{{'C', std::to_string(row.choice)}}));
        }
    }
    // The keys started the auto-scroll timer; the select key sent nothing else.
    EXPECT_TRUE(timer_is_running(server->scroll_timer));
    EXPECT_TRUE(take(conn).empty());
}

TEST_F(MenuNavigation, MenuWithoutNewline) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    menu("Just one line");
    EXPECT_EQ(conn->mode, MODE_MENU);
    // Thirteen characters without a newline or wrap count as 0 rows. With line_total 0 there is no
    // line to step to, so the cell stays 0 through all the keys below while menu_line_no still
    // counts.
    EXPECT_EQ(conn->line_total, 0);
    EXPECT_EQ(conn->cursor_cell, 0);
    EXPECT_EQ(menu_line_no, 1);
    lcd_menu_key(server, 'd');
    EXPECT_EQ(menu_line_no, 2);
    lcd_menu_key(server, 'u');
    lcd_menu_key(server, 'u');  // 1, then 0 wraps to line_total
    EXPECT_EQ(menu_line_no, 0);
    EXPECT_EQ(conn->cursor_cell, 0);
    EXPECT_EQ(conn->view_start, 0);
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    // lcd_set_cursor prints the grid first and returns at cell 0 before its own trace. That is why
    // the row lines appear on stdout but no cursor line on stderr.
    EXPECT_TRUE(cursor_traces(testing::internal::GetCapturedStderr()).empty());
    EXPECT_EQ(out.find("text "), std::string::npos);        // never laid out
    EXPECT_NE(out.find("row 0: line"), std::string::npos);  // the grid is still printed
    lcd_menu_select(server);
    EXPECT_EQ(take(conn), (simtest::packets{{'C', "0"}}));
}

TEST_F(MenuNavigation, MenuEndingWithNewline) {
    const std::string text = "Title\nOne\nTwo\n";
    testing::internal::CaptureStdout();
    menu(text);
    EXPECT_EQ(conn->line_total, 3);
    lcd_menu_key(server, 'd');
    lcd_menu_key(server, 'd');  // onto the empty last line
    EXPECT_EQ(conn->cursor_cell, 78);
    // An offset equal to the text's length is valid here. cursor_next_row moves there only because
    // the last character is a newline; a last row without one would have kept the cursor where it
    // was.
    EXPECT_EQ(conn->cursor_offset, int(text.size()));
    lcd_menu_select(server);
    EXPECT_EQ(take(conn), (simtest::packets{{'C', "3"}}));
    lcd_menu_key(server, 'd');  // wraps to the top
    testing::internal::GetCapturedStdout();
    // Three lines make the count wrap at 4. Paging up takes the cell from 78 to 52 to 26 and the
    // offset from 14 over newline 13 to newline 9, which has one newline before it, hence choice
    // 1.
    EXPECT_EQ(menu_line_no, 1);
    EXPECT_EQ(conn->cursor_cell, 26);
    EXPECT_EQ(choice(), 1);
}

TEST_F(MenuNavigation, MenuCommandReplacesTheScreen) {
    testing::internal::CaptureStdout();
    entry(conn, MODE_ENTRY, "disp\n<Mold\n<i1\n");
    testing::internal::GetCapturedStdout();
    ASSERT_NE(conn->entry_view, nullptr);
    // Leftover positions from the earlier screen must not carry over. The menu starts again from 0
    // and takes its one step, which ends at offset 2, the start of "B".
    conn->view_start = 5;
    conn->cursor_offset = 7;
    conn->cursor_cell = 99;
    testing::internal::CaptureStdout();
    menu("A\nB\nC");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(conn->mode, MODE_MENU);
    EXPECT_EQ(conn->entry_view, nullptr);
    EXPECT_STREQ(conn->screen_text, "A\nB\nC");
    EXPECT_EQ(conn->view_start, 0);
    EXPECT_EQ(conn->cursor_offset, 2);
    EXPECT_EQ(conn->cursor_cell, 26);
    EXPECT_EQ(conn->line_total, 2);
}

TEST_F(MenuNavigation, PageCommand) {
    const std::string text = "L0\nL1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9";  // line_total 9
    struct page_case {
        // The count is hexadecimal and is limited to 32 bits. Text that is no number gives 0, and
        // zero or negative counts page nothing. Larger counts end at the last line.
        const char *payload;
        int cell;
        int view_line;  // the line at the view's start
    } cases[] = {
        {"0", 26, 0},
        {"-1", 26, 0},
        {"zz", 26, 0},
        {"", 26, 0},
        {"-FFFFFFFFFF", 26, 0},
        {"2", 78, 0},
        {"6", 182, 1},
        {"8", 234, 3},
        {"FFFF", 234, 3},
        {"7FFFFFFF", 234, 3},
        {"FFFFFFFFFFFF", 234, 3},
    };
    for (const page_case &c : cases) {
        testing::internal::CaptureStdout();
        menu(text);
        menu_line_no = 5;  // paging leaves the stepping count alone
        testing::internal::CaptureStderr();
        lcd_page_command(conn, heap_copy(c.payload));
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        std::vector<int> ys = cursor_traces(testing::internal::GetCapturedStderr());
        EXPECT_EQ(conn->cursor_cell, c.cell) << c.payload;
        EXPECT_EQ(choice(), c.cell / 26) << c.payload;
        EXPECT_EQ(menu_line_no, 5) << c.payload;
        EXPECT_NE(out.find("row 6: line"), std::string::npos) << c.payload;  // cursor placed
        // The cursor is placed once per command, however many steps were taken, and also when the
        // count is 0.
        EXPECT_EQ(ys, std::vector<int>{c.cell / 26 < 6 ? c.cell / 26 : 6}) << c.payload;
        EXPECT_EQ(conn->view_start, line_begin(text, c.view_line)) << c.payload;
    }
}

// Paging through a long text: each step traces the text by its start and
// length, so the output grows with the steps taken, not with steps times the
// text.
TEST_F(MenuNavigation, PagingALongTextTracesItsStartAndLength) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; i++)
        lines.push_back(std::string(1, char('a' + i % 26)));
    const std::string text = join(lines);  // 3999 bytes, 1999 rows
    text_screen(text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    lcd_page_command(conn, heap_copy("7fffffff"));
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(conn->cursor_cell, 26 * 1999);
    EXPECT_EQ(conn->view_start, line_begin(text, 1999 - 6));
    const std::string first = "text " + text.substr(0, 256) + "... (3999 bytes), pos " +
                              std::to_string(line_begin(text, 1)) + " \n";
    EXPECT_EQ(out.find("text "), out.find(first));
    // Tracing the whole 3999 bytes at each of the nearly 2000 steps would print close to 8 million
    // bytes; the limit here is 800,000.
    EXPECT_LT(out.size(), size_t(2000 * 400));  // a bounded trace per step
}

TEST_F(MenuNavigation, SetCursorRows) {
    struct cursor_case {
        // The row is cell / 26, held between 0 and 6: 155 gives 5, 156 gives 6, and 182 would be 7
        // but is capped. Integer division takes -30 to -1, which is raised to 0. Cell 0 means that
        // no cursor is placed, though the grid is still printed.
        int cell;
        int y;  // -1: no trace
    } cases[] = {{0, -1}, {25, 0}, {26, 1}, {155, 5}, {156, 6}, {182, 6}, {100000, 6}, {-30, 0}};
    for (int r = 0; r < GRID_ROWS; r++)
        memset(conn->grid + r * GRID_COLS, 'a' + r, GRID_COLS);
    conn->grid[3 * GRID_COLS + 4] = '\0';
    for (const cursor_case &c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        set_cursor(server, c.cell);
        fflush(stdout);
        fflush(stderr);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("row 3: line dddd\n"), std::string::npos) << c.cell;
        if (c.y < 0) {
            EXPECT_EQ(err.find("lcd_set_cursor"), std::string::npos) << c.cell;
        } else {
            std::string row = c.y == 3 ? "dddd" : std::string(GRID_COLS, char('a' + c.y));
            EXPECT_NE(err.find("[4] lcd_set_cursor (lcdctl:364): "), std::string::npos) << err;
            EXPECT_NE(err.find("y=" + std::to_string(c.y) + " " + row + "\n"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(memcmp(server->lcd_text, conn->grid, GRID_CELLS), 0);
}

TEST_F(MenuNavigation, AutoScroll) {
    const std::string text = "T\n1\n2\n3\n4\n5\n6\n7\n8";  // line_total 8
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    menu(text);
    lcd_menu_key(server, 'd');
    EXPECT_EQ(menu_line_no, 2);
    size_t traces = cursor_traces(testing::internal::GetCapturedStderr()).size();
    testing::internal::CaptureStderr();
    // Stopping one millisecond short shows that a scroll step comes 200 ms after the key and not
    // earlier. The following 400 ms then hold two more steps, so the callback restarts its timer
    // each time.
    app_clock_advance(199);
    EXPECT_EQ(menu_line_no, 2);
    app_clock_advance(1);
    EXPECT_EQ(menu_line_no, 3);
    app_clock_advance(400);
    EXPECT_EQ(menu_line_no, 5);
    EXPECT_EQ(conn->cursor_cell, 5 * 26);
    EXPECT_EQ(choice(), 5);
    fflush(stderr);
    EXPECT_TRUE(
        cursor_traces(testing::internal::GetCapturedStderr()).empty());  // timer steps place no cursor
    EXPECT_EQ(traces, 1u);

    // "u" reverses the direction, wrapping from line 1 to the last line.
    lcd_menu_key(server, 'u');
    EXPECT_EQ(menu_line_no, 4);
    app_clock_advance(600);
    EXPECT_EQ(menu_line_no, 1);
    app_clock_advance(200);
    EXPECT_EQ(menu_line_no, 8);
    EXPECT_EQ(choice(), 8);

    // The active screen is no longer a menu: the next expiry stops the timer.
    text_screen("disp\n<Mhello\n");
    app_clock_advance(200);
    // menu_scrolling stops the timer before it looks at the mode and starts it again only for a
    // menu, so leaving the menu ends the scrolling at the next expiry. menu_line_no is a global
    // and keeps its 8.
    EXPECT_FALSE(timer_is_running(server->scroll_timer));
    EXPECT_EQ(menu_line_no, 8);
    EXPECT_EQ(conn->cursor_cell, 0);
    app_clock_advance(1000);
    EXPECT_EQ(menu_line_no, 8);

    // Keys outside a menu change nothing here.
    lcd_menu_key(server, 'd');
    EXPECT_FALSE(timer_is_running(server->scroll_timer));
    EXPECT_EQ(menu_line_no, 8);

    // No connection: the expiry returns without touching the timer.
    uiconn_close(conn);
    ASSERT_EQ(server->active_conn, nullptr);
    // The timer is started by hand and the callback called directly, so that a timer still running
    // afterwards proves the early return came before stop_timer.
    start_timer(server->scroll_timer, 1);
    menu_scrolling(server);
    EXPECT_TRUE(timer_is_running(server->scroll_timer));
    fflush(stdout);
    testing::internal::GetCapturedStdout();
}

TEST_F(MenuNavigation, MenuOnSecondConnectionResetsTheLineNumber) {
    testing::internal::CaptureStdout();
    menu("T\nA\nB\nC\nD");  // the first connection's menu, stepped to line 3
    lcd_menu_key(server, 'd');
    lcd_menu_key(server, 'd');
    EXPECT_EQ(menu_line_no, 3);

    uiconn_record *newer = connect();
    lcd_menu_command(newer, heap_copy("X\nY"));
    EXPECT_EQ(menu_line_no, 1);

    // Back on the older menu (the newer client has gone) the shared count
    // starts again at 1 while its cursor stays on line 3, so the next step
    // counts 2 and lands on line 4.
    uiconn_close(newer);
    ASSERT_EQ(server->active_conn, conn);
    lcd_menu_key(server, 'd');
    testing::internal::GetCapturedStdout();
    // The choice that a select would report follows the cursor, 4, and not the count, 2.
    EXPECT_EQ(menu_line_no, 2);
    EXPECT_EQ(conn->cursor_cell, 4 * 26);
    EXPECT_EQ(choice(), 4);
}

// ---- On a simulated handset ----

TEST(MenuProcess, PageAndSelect) {
    simtest::handset h;
    ASSERT_TRUE(h.start());
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send('M', "Menu\nOne\nTwo\nThree\nFour\nFive"));
    ASSERT_TRUE(c.send('t', "2"));
    // Keys and packets reach the handset by different ways, so a key sent at once could arrive
    // before the paging is done. Row 6 is the last line of the grid print that placing the cursor
    // makes, after the page steps.
    ASSERT_TRUE(h.wait_out("row 6: line")) << h.out();  // the cursor was placed
    h.keys({0x11});
    auto p = c.packet(3000);
    ASSERT_TRUE(p.has_value()) << h.out() << h.err();
    EXPECT_EQ(p->first, 'C');
    EXPECT_EQ(p->second, "3");
}

}  // namespace
