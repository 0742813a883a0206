// uiphone's screens driven in-process: packets in, command frames out, on a
// manual clock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "phone.h"
#include "sim_harness.h"

namespace {

// The fake connection: every frame the app sends, as "K payload".
struct fake_conn {
    std::vector<std::string> frames;
};

void record(void *ctx, char kind, std::string_view payload) {
    static_cast<fake_conn *>(ctx)->frames.push_back(std::string(1, kind) + " " + std::string(payload));
}

struct PhoneTest : ::testing::Test {
    fake_conn conn;
    phone_state ph;
    int64_t now = 1000;
    int64_t wall = 12 * 3600 + 34 * 60;  // 12:34:00
    const int64_t start_ms = now, start_wall = wall;

    void SetUp() override {
        phone_init(&ph, now, wall);
        ph.version = "9.8.7";
        ph.sink = {record, &conn};
        phone_redraw(&ph);
    }
    // Feeds packets written "K5", "Iabc", "C3"; returns the frames the last one produced.
    std::vector<std::string> feed(const std::vector<std::string> &packets) {
        for (const std::string &p : packets) {
            conn.frames.clear();
            EXPECT_TRUE(phone_packet(&ph, p[0], std::string_view(p).substr(1))) << p;
        }
        return conn.frames;
    }
    std::vector<std::string> advance(int64_t ms) {
        conn.frames.clear();
        now += ms;
        wall = start_wall + (now - start_ms) / 1000;
        phone_tick(&ph, now, wall);
        return conn.frames;
    }
    void add_contacts(int n) {
        for (int i = 0; i < n; i++)
            ph.contacts.push_back({"Name" + std::to_string(i), std::to_string(100 + i)});
    }
};

using frames = std::vector<std::string>;

const std::string call_off("B \x04\x00", 4);
const std::string mute_off("B \x02\x00", 4);

const std::string back_strip = "T notify\n<M                      Back\n";

TEST_F(PhoneTest, IdleShowsTimeReadyAndSoftKeys) {
    EXPECT_EQ(conn.frames, (frames{"B \x03\xff", call_off, mute_off,
                                   "T disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n"}));
}

// Menu keys: the frames after the last packet of each sequence.
struct key_case {
    const char *name;
    std::vector<std::string> packets;
    frames want;
};

TEST_F(PhoneTest, MenuKeysResendTheMenuAndPlaceTheServiceLine) {
    const key_case cases[] = {
        {"soft 1 opens the menu", {"KB"}, {back_strip, "M Menu\n<RCall history\nContacts\nSettings\nAbout"}},
        {"OK opens it too", {"KS"}, {back_strip, "M Menu\n<RCall history\nContacts\nSettings\nAbout"}},
        {"down one", {"KB", "Kw"}, {"M Menu\nCall history\n<RContacts\nSettings\nAbout", "t 1"}},
        {"down three",
         {"KB", "Kw", "Kw", "Kw"},
         {"M Menu\nCall history\nContacts\nSettings\n<RAbout", "t 3"}},
        {"down wraps to the top",
         {"KB", "Kw", "Kw", "Kw", "Kw"},
         {"M Menu\n<RCall history\nContacts\nSettings\nAbout"}},
        {"up wraps to the bottom",
         {"KB", "KW"},
         {"M Menu\nCall history\nContacts\nSettings\n<RAbout", "t 3"}},
        {"up from the bottom",
         {"KB", "KW", "KW"},
         {"M Menu\nCall history\nContacts\n<RSettings\nAbout", "t 2"}},
        {"soft 2 goes back",
         {"KB", "Kw", "KY"},
         {"T disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n"}},
        {"contacts from idle go back to idle",
         {"KY", "KY"},
         {"T disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n"}},
        {"contacts from the menu go back to the menu",
         {"KB", "C2", "KY"},
         {back_strip, "M Menu\nCall history\n<RContacts\nSettings\nAbout", "t 1"}},
        {"the highlight is kept on return",
         {"KB", "Kw", "KY", "KB"},
         {back_strip, "M Menu\nCall history\n<RContacts\nSettings\nAbout", "t 1"}},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.name);
        phone_init(&ph, now, wall);
        ph.menu_sel[PHONE_MENU] = 0;
        EXPECT_EQ(feed(c.packets), c.want);
    }
}

TEST_F(PhoneTest, LongListScrollsPastTheSeventhRow) {
    add_contacts(9);  // "Add contact" and nine names: ten items
    feed({"KY"});
    for (int i = 0; i < 6; i++)
        feed({"Kw"});
    // The seventh item is the last row shown; the eighth scrolls the list by one.
    EXPECT_EQ(feed({"Kw"}),
              (frames{"M Contacts\n<ZName0\n<ZName1\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<Z<RName6", "t 6"}));
    EXPECT_EQ(feed({"Kw", "Kw"}),
              (frames{"M Contacts\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<ZName6\n<ZName7\n<Z<RName8", "t 6"}));
    // Wrapping down returns to the top of the list; up from there to its end.
    EXPECT_EQ(feed({"Kw"}),
              (frames{"M Contacts\n<Z<RAdd contact\n<ZName0\n<ZName1\n<ZName2\n<ZName3\n<ZName4\n<ZName5"}));
    EXPECT_EQ(feed({"KW"}),
              (frames{"M Contacts\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<ZName6\n<ZName7\n<Z<RName8", "t 6"}));
    // Moving up inside the shown rows keeps the window.
    EXPECT_EQ(feed({"KW"}),
              (frames{"M Contacts\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<ZName6\n<Z<RName7\n<ZName8", "t 5"}));
    // The service's line number counts from the first row shown: line 2 is Name3.
    EXPECT_EQ(feed({"C2"}),
              (frames{"T disp\n<MCalling 103\nnotify\n<MMute                   End\n", "B \x04\x01"}));
}

TEST_F(PhoneTest, TheServiceChoiceDecidesWhatOpens) {
    feed({"KB", "Kw"});  // highlight on Contacts
    // The service reports line 3 (Settings): that is what opens.
    EXPECT_EQ(feed({"C3"}),
              (frames{back_strip, "M Settings\n<RVolume: 3\nMute: off\nDisplay off\nLock display: off"}));
    EXPECT_EQ(ph.screen, PHONE_SETTINGS);
    // Line 0 is the title and never a choice; lines beyond the items are not either.
    for (const char *bad : {"0", "5", "", "x", "-1", "99999"}) {
        conn.frames.clear();
        EXPECT_FALSE(phone_packet(&ph, 'C', bad)) << bad;
        EXPECT_TRUE(conn.frames.empty()) << bad;
    }
}

TEST_F(PhoneTest, DialFlowAndCallTimer) {
    EXPECT_EQ(feed({"K5"}),
              (frames{"i disp\n<MNumber\n<i1\nnotify\n<MCall                  Back\n", "S DTMF", "m 5"}));
    EXPECT_EQ(feed({"K5", "K1"}), frames{});  // the service types them
    EXPECT_EQ(feed({"I551"}),
              (frames{"T disp\n<MCalling 551\nnotify\n<MMute                   End\n", "B \x04\x01"}));
    EXPECT_EQ(advance(1999), frames{});
    EXPECT_EQ(phone_next_tick(&ph), now + 1);
    EXPECT_EQ(advance(1),
              (frames{"T disp\n<MConnected\n<M551\n<M00:00\nnotify\n<MMute                   End\n",
                      "B \x04\x01"}));
    EXPECT_EQ(advance(999), frames{});
    EXPECT_EQ(advance(1),
              (frames{"T disp\n<MConnected\n<M551\n<M00:01\nnotify\n<MMute                   End\n",
                      "B \x04\x01"}));
    // Mute: the icon follows, the soft key says what it does next.
    EXPECT_EQ(feed({"KB"}),
              (frames{"T disp\n<MConnected\n<M551\n<M00:01\nnotify\n<MUnmute                 End\n",
                      "B \x04\x01", "B \x02\x01"}));
    advance(64000);
    EXPECT_EQ(conn.frames.front(),
              "T disp\n<MConnected\n<M551\n<M01:05\nnotify\n<MUnmute                 End\n");
    EXPECT_EQ(feed({"KY"}), (frames{"T disp\n<MCall ended 01:05\nnotify\n<M                          \n",
                                    call_off, mute_off}));
    EXPECT_EQ(advance(1000), frames{});
    EXPECT_EQ(advance(1000), (frames{"T disp\n<M12:35\n<MReady\nnotify\n<MMenu              Contacts\n"}));
    ASSERT_EQ(ph.history.size(), 1u);
    // The history lists it newest first and dials it again.
    EXPECT_EQ(feed({"KB", "C1"}), (frames{back_strip, "M Call history\n<Z<R551        01:05 12:34"}));
    EXPECT_EQ(feed({"C1"}),
              (frames{"T disp\n<MCalling 551\nnotify\n<MMute                   End\n", "B \x04\x01"}));
}

TEST_F(PhoneTest, DialDeleteAndCancel) {
    feed({"K7", "K8"});
    EXPECT_EQ(feed({"KC", "KC"}), frames{});  // two digits deleted by the service
    EXPECT_EQ(feed({"KC"}), (frames{"T disp\n<M12:34\n<MReady\nnotify\n<MMenu              Contacts\n"}));
    feed({"K7"});
    EXPECT_EQ(feed({"KB"}), (frames{"G "}));  // Soft 1 fetches the number
    EXPECT_EQ(ph.screen, PHONE_DIAL);
    feed({"KC"});
    EXPECT_EQ(feed({"KY"}).size(), 1u);  // Soft 2 on the empty entry: back to idle
    EXPECT_EQ(ph.screen, PHONE_IDLE);
    // A number too long to share a line with "Calling" gets a line of its own.
    EXPECT_EQ(feed({"K1", "I12345678901"}).front(),
              "T disp\n<MCalling 12345678901\nnotify\n<MMute                   End\n");
    feed({"KY"});
    advance(2000);
    EXPECT_EQ(feed({"K1", "I123456789012"}).front(),
              "T disp\n<MCalling\n<M123456789012\nnotify\n<MMute                   End\n");
}

TEST_F(PhoneTest, AddContactSavesTheFile) {
    simtest::temp_dir dir;
    ph.contacts_path = dir.path + "/cfg/uiphone/contacts";
    add_contacts(1);
    EXPECT_EQ(feed({"KY", "C1"}),
              (frames{"i disp\n<MName\n<i1\nnotify\n<M                      Back\n", "S ALPHABET"}));
    EXPECT_EQ(
        feed({"IBob Ray"}),
        (frames{"i disp\n<MNumber for\n<MBob Ray\n<i2\nnotify\n<M                      Back\n", "S DTMF"}));
    EXPECT_EQ(feed({"I0123*4"}),
              (frames{back_strip, "M Contacts\n<ZAdd contact\n<ZName0\n<Z<RBob Ray", "t 2"}));
    EXPECT_EQ(simtest::read_file(ph.contacts_path), "Name0\t100\nBob Ray\t0123*4\n");
    std::vector<phone_contact> back;
    ASSERT_TRUE(phone_contacts_load(ph.contacts_path, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "Bob Ray");
    // Soft 2 on an empty name entry leaves without saving.
    feed({"KW", "KW", "C1"});
    EXPECT_EQ(ph.screen, PHONE_ADD_NAME);
    feed({"KY"});
    EXPECT_EQ(ph.screen, PHONE_CONTACTS);
    EXPECT_EQ(ph.contacts.size(), 2u);
}

// Contacts files uiphone did not write: reading takes what it can use, and
// adding a contact keeps every byte it did not parse, writes through a link to
// its target, and leaves alone a file it could not read whole, saying so.
struct hostile_file {
    const char *name;
    void (*make)(const std::string &dir);  // creates dir/contacts
    bool read_ok;
    std::string why;      // what reading reports
    size_t contacts;      // contacts read
    std::string after;    // dir/contacts after adding "Zed 9"; empty: refused, left as it was
    std::string refusal;  // the reason's lines on the screen when refused
};

const std::string big_comment = "#" + std::string(100 * 1024, 'x') + "\n";

std::string many_contacts(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "P" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    return s;
}

std::string dir_listing(const std::string &dir) {
    std::string names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            names += std::string(e->d_name) + " ";
        closedir(d);
    }
    return names;
}

TEST_F(PhoneTest, HostileContactsFilesLoseNothing) {
    const hostile_file cases[] = {
        {"comments and lines it cannot parse",
         [](const std::string &d) {
             simtest::write_file(d + "/contacts",
                                 "# my list\nAlice\t1\nno tab\n\nBob\t12a\nCarol\t2\r\nno newline");
         },
         true, "", 2, "# my list\nAlice\t1\nno tab\n\nBob\t12a\nCarol\t2\r\nno newline\nZed\t9\n", ""},
        {"larger than it reads",
         [](const std::string &d) {
             simtest::write_file(d + "/contacts", "Alice\t1\n" + big_comment + "Bob\t2\n");
         },
         true, "larger than 65536 bytes", 1, "", "larger than 65536\n<Mbytes"},
        {"a new line would take it past what is read",
         [](const std::string &d) {
             simtest::write_file(d + "/contacts", "Alice\t1\n#" + std::string(65536 - 8 - 2 - 3, 'x') + "\n");
         },
         true, "", 1, "", "it would be larger\n<Mthan 65536 bytes"},
        {"more contacts than the list holds",
         [](const std::string &d) { simtest::write_file(d + "/contacts", many_contacts(250)); }, true,
         "more than 200 contacts", 200, "", "the list is full"},
        {"a link to a file of mode 0640",
         [](const std::string &d) {
             mkdir((d + "/real").c_str(), 0700);
             simtest::write_file(d + "/real/contacts", "# kept\nAlice\t1\n");
             chmod((d + "/real/contacts").c_str(), 0640);
             symlink("real/contacts", (d + "/contacts").c_str());
         },
         true, "", 1, "# kept\nAlice\t1\nZed\t9\n", ""},
        {"a link to a file not there yet",
         [](const std::string &d) { symlink((d + "/store/contacts").c_str(), (d + "/contacts").c_str()); },
         true, "", 0, "Zed\t9\n", ""},
        {"a directory", [](const std::string &d) { mkdir((d + "/contacts").c_str(), 0700); }, false,
         "not a regular file", 0, "", "not a regular file"},
        {"a FIFO", [](const std::string &d) { mkfifo((d + "/contacts").c_str(), 0600); }, false,
         "not a regular file", 0, "", "not a regular file"},
    };
    for (const hostile_file &c : cases) {
        SCOPED_TRACE(c.name);
        simtest::temp_dir dir;
        std::string path = dir.path + "/contacts";
        c.make(dir.path);
        struct stat link_before {
        }, before{};
        ASSERT_EQ(lstat(path.c_str(), &link_before), 0);
        bool existed = stat(path.c_str(), &before) == 0;
        std::string bytes = S_ISREG(before.st_mode) ? simtest::read_file(path) : "";

        phone_state fresh;
        fresh.sink = ph.sink;
        ph = fresh;
        phone_init(&ph, now, wall);
        ph.contacts_path = path;
        std::string why = "unset";
        EXPECT_EQ(phone_contacts_load(path, &ph.contacts, &why), c.read_ok);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(ph.contacts.size(), c.contacts);
        ph.contacts_saved = ph.contacts.size();

        feed({"KY", "C1", "IZed"});
        frames got = feed({"I9"});
        struct stat link_after {
        }, after{};
        ASSERT_EQ(lstat(path.c_str(), &link_after), 0);
        EXPECT_EQ(link_after.st_mode & S_IFMT, link_before.st_mode & S_IFMT) << "the same kind of file";
        EXPECT_EQ(dir_listing(dir.path).find(".tmp."), std::string::npos) << dir_listing(dir.path);
        if (c.after.empty()) {
            EXPECT_EQ(got, (frames{"T disp\n<MContact not saved:\n<M" + c.refusal +
                                   "\nnotify\n<M                      Back\n"}));
            EXPECT_EQ(ph.contacts.size(), c.contacts);
            if (S_ISREG(before.st_mode)) {
                EXPECT_TRUE(simtest::read_file(path) == bytes) << "the file left as it was";
            }
            EXPECT_EQ(feed({"KY"}).back().substr(0, 10), "M Contacts");
            continue;
        }
        ASSERT_EQ(ph.screen, PHONE_CONTACTS);
        EXPECT_EQ(ph.contacts.size(), c.contacts + 1);
        EXPECT_EQ(ph.contacts.back().name, "Zed");
        EXPECT_EQ(simtest::read_file(path), c.after);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        if (existed) {
            EXPECT_EQ(after.st_mode, before.st_mode) << "the mode kept";
        }
    }
}

TEST_F(PhoneTest, SettingsVolumeMuteDisplay) {
    feed({"KB", "C3"});
    EXPECT_EQ(feed({"C1"}),
              (frames{"B \x03\x03", "T disp\n<MVolume 3 of 5\nnotify\n<M< > change            Back\n"}));
    EXPECT_EQ(feed({"Kr"}).front(), "B \x03\x04");
    EXPECT_EQ(feed({"Kr"}).front(), "B \x03\x05");
    EXPECT_EQ(feed({"Kr"}), frames{});  // at the top already
    EXPECT_EQ(feed({"Kl"}).front(), "B \x03\x04");
    EXPECT_EQ(feed({"KS"}), (frames{"B \x03\xff", back_strip,
                                    "M Settings\n<RVolume: 4\nMute: off\nDisplay off\nLock display: off"}));
    EXPECT_EQ(
        feed({"Kw", "C2"}),
        (frames{"B \x02\x01", "M Settings\nVolume: 4\n<RMute: on\nDisplay off\nLock display: off", "t 1"}));
    EXPECT_EQ(feed({"Kw", "C3"}), (frames{"o disoff"}));
    EXPECT_EQ(feed({"Kw", "C4"}),
              (frames{"o lock", "M Settings\nVolume: 4\nMute: on\nDisplay off\n<RLock display: on", "t 3"}));
    EXPECT_EQ(feed({"C4"}).front(), "o unlock");
}

TEST_F(PhoneTest, AboutShowsVersionAndUptime) {
    advance(3723000);
    EXPECT_EQ(feed({"KB", "KW", "C4"}),
              (frames{"T disp\n<Muiphone 9.8.7\n<MUp 01:02:03\n<MA model of the\n<Mtelephony app:\n<Mno real "
                      "calls\nnotify\n<M                      Back\n"}));
    EXPECT_NE(advance(1000).front().find("\n<MUp 01:02:04\n"), std::string::npos);
}

TEST_F(PhoneTest, UnusablePacketsChangeNothing) {
    const std::pair<char, std::string> bad[] = {
        {'K', ""}, {'K', "ab"}, {'C', "1"}, {'I', "123"}, {'X', "1"}, {'I', ""}, {'K', std::string(1, '\0')}};
    for (const auto &[kind, payload] : bad) {
        conn.frames.clear();
        bool used = phone_packet(&ph, kind, payload);
        if (kind == 'K' && payload.size() == 1)
            EXPECT_TRUE(used);  // a key with no use on this screen
        else
            EXPECT_FALSE(used) << kind << payload;
        EXPECT_TRUE(conn.frames.empty()) << kind << payload;
        EXPECT_EQ(ph.screen, PHONE_IDLE);
    }
    // An I packet far longer than any entry is refused on the dial screen too.
    feed({"K1"});
    EXPECT_FALSE(phone_packet(&ph, 'I', std::string(5000, '1')));
    EXPECT_EQ(ph.screen, PHONE_DIAL);
}

TEST(PhoneContacts, MalformedLinesSkippedAndSizeBounded) {
    simtest::temp_dir dir;
    std::string path = dir.path + "/contacts";
    std::string text = "Alice\t123\nno tab here\n\tnoname\nBob\t\nCarol\t12a\nDave\t+44*1#\r\n" +
                       std::string(300, 'x') + "\t1\nEve\t5\n";
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    std::vector<phone_contact> list;
    ASSERT_TRUE(phone_contacts_load(path, &list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name + "=" + list[0].number, "Alice=123");
    EXPECT_EQ(list[1].name + "=" + list[1].number, "Dave=+44*1#");
    EXPECT_EQ(list[2].name + "=" + list[2].number, "Eve=5");

    std::string huge;
    while (huge.size() < 200 * 1024)
        huge += "Someone\t12345\n";
    f = fopen(path.c_str(), "w");
    fputs(huge.c_str(), f);
    fclose(f);
    ASSERT_TRUE(phone_contacts_load(path, &list));
    EXPECT_EQ(list.size(), PHONE_CONTACTS_MAX);

    EXPECT_TRUE(phone_contacts_load(dir.path + "/missing", &list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
