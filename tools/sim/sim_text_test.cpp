// The panel's text read back from screens that the production drawing code
// draws in-process, whose text is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_testkit.h"
#include "window/window_text_test.h"

namespace {

using namespace screen_model;

struct want_line {
    std::string region;
    bool reversed;
    std::string text;
    const char *font = nullptr;  // the font's name as the reader reports it; null: any
};

int total_read, total_unread;

// Every line as wanted; a cell may be '?' (listed unread) only where covered
// is set, and then every other cell must still be right.
void expect_lines(const sim_screen_text &got, const std::vector<want_line> &want, bool covered) {
    total_read += got.cells_read;
    total_unread += got.cells_unread;
    ASSERT_EQ(got.lines.size(), want.size()) << sim_text_listing(got);
    int unread = 0;
    for (size_t i = 0; i < want.size(); i++) {
        const sim_text_line &l = got.lines[i];
        EXPECT_EQ(l.region, want[i].region) << "line " << i;
        EXPECT_EQ(l.reversed, want[i].reversed) << "line " << i;
        if (want[i].font) {
            EXPECT_STREQ(l.font, want[i].font) << "line " << i;
        }
        unread += int(l.unread.size());
        if (!covered) {
            EXPECT_EQ(l.text, want[i].text) << "line " << i;
            EXPECT_TRUE(l.unread.empty()) << "line " << i;
            continue;
        }
        // Covered cells may extend the line past its text (the icon places).
        ASSERT_GE(l.text.size(), want[i].text.size()) << l.text;
        for (size_t k = 0; k < l.text.size(); k++) {
            bool is_unread = std::find(l.unread.begin(), l.unread.end(), int(k)) != l.unread.end();
            if (is_unread)
                EXPECT_EQ(l.text[k], '?');
            else
                EXPECT_EQ(l.text[k], want[i].text[k]) << "line " << i << " cell " << k << ": " << l.text;
        }
    }
    EXPECT_EQ(got.cells_unread, unread);
    EXPECT_EQ(got.unexplained, 0) << "every pixel belongs to the layout read";
    EXPECT_EQ(got.cells_unread > 0, covered) << sim_text_listing(got);
}

using PanelText = ScreenTest;

struct screen_case {
    const char *name;
    std::function<void(PanelText &)> draw;
    std::vector<want_line> lines;
    bool covered;  // an icon or the volume indicator lies over text
};

void text_screen(const char *markup, int full = 0) { show_string(markup, nullptr, full); }

TEST_F(PanelText, ReadsScreensDrawnByTheService) {
    const screen_case cases[] = {
        {"one line per font",
         [](PanelText &) {
             text_screen("disp\n<MABCDEFGHIJKL\n<Mabcdefghijklm\n<Mthe quick brown fox, 26!\n");
         },
         {{"display", false, "ABCDEFGHIJKL", "SUN12x22"},
          {"display", false, "abcdefghijklm", "SUN8x16"},
          {"display", false, "the quick brown fox, 26!", "ProFont6x11"}},
         false},
        {"spaces inside a line, digits and punctuation",
         [](PanelText &) { text_screen("disp\n<M12:45  (ok)\n<M[a-z] {0-9} <=> #$%&*\n"); },
         {{"display", false, "12:45  (ok)"}, {"display", false, "[a-z] {0-9} <=> #$%&*"}},
         false},
        {"title bar with the extension, over the wallpaper",
         [](PanelText &t) {
             t.set_extension("4711");
             load_wallpaper();
             text_screen("disp\n<MReady\n");
         },
         {{"title", false, "Extension 4711", "SUN8x16"}, {"display", false, "Ready"}},
         false},
        {"notification strip of two lines",
         [](PanelText &) { text_screen("disp\n<MCalling 123\nnotify\n<MMenu    Contacts\n<MHold\n"); },
         {{"display", false, "Calling 123"},
          {"notify", false, "Menu    Contacts", "ProFont6x11"},
          {"notify", false, "Hold"}},
         false},
        {"whole-screen text over the start-up picture",
         [](PanelText &) { text_screen("disp\n<MNo title bar\n<MSecond\n<MThird line of text here\n", 1); },
         {{"display", false, "No title bar"},
          {"display", false, "Second"},
          {"display", false, "Third line of text here"}},
         false},
        {"menu with a reversed line, left-aligned lines and a strip",
         [](PanelText &) {
             text_screen("notify\n<MSelect\n");
             show_menu("<RCall back\nContacts\n<ZSettings\n<Z<RAbout", nullptr);
         },
         {{"display", true, "Call back"},
          {"display", false, "Contacts"},
          {"display", false, "Settings"},
          {"display", true, "About"},
          {"notify", false, "Select"}},
         false},
        {"entry text appended to its line",
         [](PanelText &) { show_string("disp\n<MNumber:\n<M\n<i1\n", "0301234", 0); },
         {{"display", false, "Number:"}, {"display", false, "0301234"}},
         false},
        {"call and mute icons over the title text",
         [](PanelText &t) {
             t.set_extension("1234");
             text_screen("disp\n<MConnected\n");
             show_call_icon(1);
             show_mute_icon(1);
         },
         {{"title", false, "Extension 123"}, {"display", false, "Connected"}},
         true},
        // Five small-font lines: the fourth (rows 48 to 58) lies wholly in
        // the indicator's rows, the third partly.
        {"volume indicator over the lines",
         [](PanelText &) {
             text_screen(
                 "disp\n<Mabcdefghijklmnopqrstuvwxyz\n<MABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
                 "<M0123456789 the third one\n<Mthe fourth line, covered!\n<Mand the fifth line here\n");
             show_vol_state = 3;
             show_vol_icon(3);
         },
         {{"display", false, "abcdefghijklmnopqrstuvwxyz"},
          {"display", false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
          {"display", false, "0123456789 the third one"},
          {"display", false, "the fourth line, covered!"},
          {"display", false, "and the fifth line here"}},
         true},
    };
    for (const screen_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.draw(*this);
        expect_lines(sim_read_text(shadow_fb, sim_load_pictures(dir)), c.lines, c.covered);
    }
    printf("panel text: %d cells read exactly, %d refused\n", total_read, total_unread);
}

// Bytes above 127 select the upper half of the fonts and are reported as they
// are; glyphs drawn alike (the blank ones) read as a space.
TEST_F(PanelText, UpperHalfGlyphsAndEscapes) {
    text_screen("disp\n<M\xb0\\\xdb\n");
    sim_screen_text t = sim_read_text(shadow_fb, sim_load_pictures(dir));
    ASSERT_EQ(t.lines.size(), 1u) << sim_text_listing(t);
    EXPECT_EQ(t.lines[0].text, "\xb0\\\xdb");
    EXPECT_EQ(sim_text_escaped(t.lines[0]), "\\xb0\\\\\\xdb");
    EXPECT_NE(sim_text_json(t).find("\"text\": \"\\u00b0\\\\\\u00db\""), std::string::npos)
        << sim_text_json(t);
}

// A cell drawn over by something that is no glyph is refused, and an unread
// cell matches no expected text.
TEST_F(PanelText, ForeignPixelsAreRefusedNotGuessed) {
    text_screen("disp\n<MHello\n");
    // Hello: the 12 x 22 font from column 50, rows 59 to 80. One pixel of the
    // second cell (columns 62 to 73) set to red.
    {
        size_t at = (size_t(SCREEN_HEIGHT - 1 - 70) * SCREEN_WIDTH + 66) * 3;
        shadow_fb[at] = 63;
        shadow_fb[at + 1] = 0;
        shadow_fb[at + 2] = 0;
    }
    sim_screen_text t = sim_read_text(shadow_fb, sim_load_pictures(dir));
    ASSERT_EQ(t.lines.size(), 1u) << sim_text_listing(t);
    EXPECT_EQ(t.lines[0].text, "H?llo");
    EXPECT_EQ(t.lines[0].unread, std::vector<int>{1});
    EXPECT_EQ(t.cells_unread, 1);
    EXPECT_EQ(t.cells_read, 4);
    EXPECT_EQ(t.unexplained, 1) << "the red pixel";
    EXPECT_TRUE(sim_text_shows(t, "llo"));
    EXPECT_FALSE(sim_text_shows(t, "H?llo"));
    EXPECT_FALSE(sim_text_shows(t, "Hello"));
}

TEST_F(PanelText, StartupPictureAloneHasNoText) {
    sim_screen_text t = sim_read_text(shadow_fb, sim_load_pictures(dir));
    EXPECT_TRUE(t.lines.empty()) << sim_text_listing(t);
    EXPECT_EQ(t.background, "startup");
}

// Black fits a solid block glyph wherever a cell is cut by the screen's edge
// (and, over the strip, everywhere): neither the empty panel nor black
// along an edge is text.
TEST_F(PanelText, BlackIsNoBlockGlyphs) {
    memset(shadow_fb, 0, FB_SIZE);
    sim_screen_text t = sim_read_text(shadow_fb, sim_load_pictures(dir));
    EXPECT_TRUE(t.lines.empty()) << "the empty panel: " << sim_text_listing(t);
    EXPECT_EQ(t.cells_read + t.cells_unread + t.unexplained, 0);
    EXPECT_NE(sim_text_json(t).find("\"complete\": true"), std::string::npos);

    // The start-up picture with a black band four columns wide at the left
    // edge, as high as a large-font line: a cell cut by the edge is not read.
    restart();
    for (int row = 30; row < 52; row++)
        for (int x = 0; x < 4; x++)
            memset(shadow_fb + (size_t(row) * SCREEN_WIDTH + size_t(x)) * 3, 0, 3);
    t = sim_read_text(shadow_fb, sim_load_pictures(dir));
    EXPECT_EQ(t.cells_read, 0) << sim_text_listing(t);
    EXPECT_GT(t.cells_unread + t.unexplained, 0) << "the band is not explained away";
}

}  // namespace

namespace {

// Screens of random lines (a fixed seed): text screens with and without a
// strip, title and wallpaper, and menus; every line is read back exactly.
TEST_F(PanelText, RandomScreensReadBackExactly) {
    uint32_t seed = 12345;
    auto rnd = [&](int n) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 16) % uint32_t(n));
    };
    // Printable ASCII, no blank at the ends (they do not show) and no "<"
    // first (a menu prefix).
    auto random_text = [&](int len) {
        std::string s;
        for (int k = 0; k < len; k++)
            s += char(k == 0 || k == len - 1 ? '!' + rnd(94) : ' ' + rnd(95));
        if (!s.empty() && s[0] == '<')
            s[0] = '>';
        return s;
    };
    int read = 0;
    for (int round = 0; round < 24; round++) {
        restart();
        if (rnd(2))
            load_wallpaper();
        if (rnd(2))
            set_extension(std::to_string(100 + rnd(90000)));
        std::vector<want_line> want;
        std::string notify;
        int strip = rnd(3);
        for (int i = 0; i < strip; i++) {
            std::string t = random_text(1 + rnd(26));
            notify += "<M" + t + "\n";
        }
        const bool menu = rnd(3) == 0;
        std::string markup;
        std::vector<want_line> disp;
        int rows = 0, height = (menu ? 128 : 110) - (strip ? strip * 13 + 2 : 0);
        for (int i = 0, n = 1 + rnd(menu ? 7 : 5); i < n; i++) {
            int len = 1 + rnd(26);
            int fh = menu || len >= 20 ? 11 : len >= 13 ? 16 : 22;
            if (rows + fh > height)
                break;
            rows += fh;
            std::string t = random_text(len);
            bool rev = menu && rnd(3) == 0;
            markup +=
                std::string(menu && rnd(2) ? "<Z" : "") + (rev ? "<R" : "") + (menu ? "" : "<M") + t + "\n";
            disp.push_back({"display", rev, t});
        }
        if (menu) {
            if (strip)
                text_screen(("notify\n" + notify).c_str());
            markup.pop_back();
            show_menu(markup.c_str(), nullptr);
        } else {
            text_screen(("disp\n" + markup + (strip ? "notify\n" + notify : "")).c_str());
            if (getsyscfg("SIP_LOCAL_PHONE_NUM"))
                want.push_back(
                    {"title", false, std::string("Extension ") + getsyscfg("SIP_LOCAL_PHONE_NUM")});
        }
        want.insert(want.end(), disp.begin(), disp.end());
        std::istringstream ns(notify);
        for (std::string l; std::getline(ns, l);)
            want.push_back({"notify", false, l.substr(2)});
        SCOPED_TRACE("round " + std::to_string(round) + ": " + markup);
        sim_screen_text got = sim_read_text(shadow_fb, sim_load_pictures(dir));
        expect_lines(got, want, false);
        read += got.cells_read;
    }
    printf("random screens: %d cells read exactly\n", read);
}

}  // namespace
