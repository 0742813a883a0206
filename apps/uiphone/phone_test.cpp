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
    // Grows with each frame sent. Whoever checks a step clears it first, so that only that step's
    // answer is compared.
    std::vector<std::string> frames;
};

void record(void *ctx, char kind, std::string_view payload) {
    // The payload is copied because the view need not outlive the call, while the tests compare
    // the frames later. The frame's kind, a blank and the raw bytes follow one another, so a
    // payload may hold zero bytes.
    static_cast<fake_conn *>(ctx)->frames.push_back(std::string(1, kind) + " " + std::string(payload));
}

struct PhoneTest : ::testing::Test {
    // The sink and the clock are both in the fixture's hands, so no test waits or opens a
    // connection. gtest builds a new fixture for each test, which starts with an empty conn.
    fake_conn conn;
    phone_state ph;
    int64_t now = 1000;
    int64_t wall = 12 * 3600 + 34 * 60;  // 12:34:00
    // Taken from now and wall, so these must stay declared after them: members are initialised in
    // order of declaration.
    const int64_t start_ms = now, start_wall = wall;

    void SetUp() override {
        // The sink is set only after phone_init, and phone_redraw then sends the idle screen as
        // the first recorded frames. They are not cleared here, because the first test compares
        // exactly them.
        phone_init(&ph, now, wall);
        ph.version = "9.8.7";
        ph.sink = {record, &conn};
        phone_redraw(&ph);
    }
    // Feeds packets written "K5", "Iabc", "C3"; returns the frames the last one produced.
    std::vector<std::string> feed(const std::vector<std::string> &packets) {
        // The first character is the packet's kind and the rest its payload, so a packet string
        // must not be empty. Clearing before each one drops the answers of all but the last. Each
        // packet has to be accepted; tests of refused packets call phone_packet directly.
        for (const std::string &p : packets) {
            conn.frames.clear();
            EXPECT_TRUE(phone_packet(&ph, p[0], std::string_view(p).substr(1))) << p;
        }
        return conn.frames;
    }
    std::vector<std::string> advance(int64_t ms) {
        conn.frames.clear();
        // The wall clock is worked out from the whole time passed, not from ms alone. Steps of
        // 1999 and 1 ms so add up to two seconds; dividing each step by 1000 would lose one of
        // them.
        now += ms;
        wall = start_wall + (now - start_ms) / 1000;
        phone_tick(&ph, now, wall);
        return conn.frames;
    }
    void add_contacts(int n) {
        // Gives Name0 with number 100, Name1 with 101 and so on, put straight into the list
        // without a contacts file.
        for (int i = 0; i < n; i++)
            ph.contacts.push_back({"Name" + std::to_string(i), std::to_string(100 + i)});
    }
};

using frames = std::vector<std::string>;

// The length is given because the last byte is zero: built from the literal alone, the string
// would end after three bytes and the comparison would fail.
const std::string call_off("B \x04\x00", 4);
const std::string mute_off("B \x02\x00", 4);

// The strip of the menu screens, sent ahead of the menu itself. The blanks are part of what is
// compared: they push Back to the right under its key.
const std::string back_strip = "T notify\n<M                      Back\n";

TEST_F(PhoneTest, IdleShowsTimeReadyAndSoftKeys) {
    // Compares what SetUp recorded: the lights are put in their idle state before the text is
    // sent.
    EXPECT_EQ(conn.frames,
              (frames{"B \x03\xff", call_off, mute_off,
                      "T disp\n<M12:34\n<MReady (demo)\nnotify\n<MMenu              Contacts\n"}));
}

// Menu keys: the frames after the last packet of each sequence.
struct key_case {
    const char *name;
    // Sent through feed, so want holds the answer to the last packet only.
    std::vector<std::string> packets;
    frames want;
};

TEST_F(PhoneTest, MenuKeysResendTheMenuAndPlaceTheServiceLine) {
    // "<R" marks the highlighted item, and a "t" frame gives its place counted from 0: "t 1" is
    // the second item. With the first item highlighted there is no "t" frame, as the rows that end
    // at the top show.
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
         {"T disp\n<M12:34\n<MReady (demo)\nnotify\n<MMenu              Contacts\n"}},
        {"contacts from idle go back to idle",
         {"KY", "KY"},
         {"T disp\n<M12:34\n<MReady (demo)\nnotify\n<MMenu              Contacts\n"}},
        {"contacts from the menu go back to the menu",
         {"KB", "C2", "KY"},
         {back_strip, "M Menu\nCall history\n<RContacts\nSettings\nAbout", "t 1"}},
        {"the highlight is kept on return",
         {"KB", "Kw", "KY", "KB"},
         {back_strip, "M Menu\nCall history\n<RContacts\nSettings\nAbout", "t 1"}},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one phone and the highlight outlives leaving a menu, as the last row
        // shows. It is therefore set back to the first item, or a row would start where the one
        // before it stopped.
        phone_init(&ph, now, wall);
        ph.menu_sel[PHONE_MENU] = 0;
        EXPECT_EQ(feed(c.packets), c.want);
    }
}

TEST_F(PhoneTest, LongListScrollsPastTheSeventhRow) {
    add_contacts(9);  // "Add contact" and nine names: ten items
    // From idle, Soft 2 opens the contacts with "Add contact" highlighted. Six steps down reach
    // Name5 on the seventh row, the last place that needs no scrolling.
    feed({"KY"});
    for (int i = 0; i < 6; i++)
        feed({"Kw"});
    // The seventh item is the last row shown; the eighth scrolls the list by one.
    EXPECT_EQ(feed({"Kw"}),
              (frames{"M Contacts\n<ZName0\n<ZName1\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<Z<RName6", "t 6"}));
    // Two more steps reach Name8, the tenth and last item; seven rows then start at Name2.
    EXPECT_EQ(feed({"Kw", "Kw"}),
              (frames{"M Contacts\n<ZName2\n<ZName3\n<ZName4\n<ZName5\n<ZName6\n<ZName7\n<Z<RName8", "t 6"}));
    // Wrapping down returns to the top of the list; up from there to its end.
    EXPECT_EQ(feed({"Kw"}),
              (frames{"M Contacts\n<Z<RAdd contact\n<ZName0\n<ZName1\n<ZName2\n<ZName3\n<ZName4\n<ZName5"}));
    // Up from the first item wraps to the last, so the window jumps to the end of the list and the
    // highlight to its bottom row.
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
    // Leaves the highlight on the second item, so that the choice that follows differs from it.
    feed({"KB", "Kw"});  // highlight on Contacts
    // The service reports line 3 (Settings): that is what opens.
    EXPECT_EQ(feed({"C3"}),
              (frames{back_strip, "M Settings\n<RVolume: 3\nMute: off\nDisplay off\nLock display: off"}));
    // The four items of this screen set the range for the refused choices below: "5" is the first
    // line past them.
    EXPECT_EQ(ph.screen, PHONE_SETTINGS);
    // Line 0 is the title and never a choice; lines beyond the items are not either.
    for (const char *bad : {"0", "5", "", "x", "-1", "99999"}) {
        // A refused packet must both return false and send nothing, so the frames are emptied
        // before each try.
        conn.frames.clear();
        EXPECT_FALSE(phone_packet(&ph, 'C', bad)) << bad;
        EXPECT_TRUE(conn.frames.empty()) << bad;
    }
}

TEST_F(PhoneTest, DialFlowAndCallTimer) {
    // The digit that opened the entry is handed on in the "m" frame, so it is not lost when the
    // service takes over the typing.
    EXPECT_EQ(feed({"K5"}),
              (frames{"i disp\n<MNumber\n<i1\nnotify\n<MCall                  Back\n", "S DTMF", "m 5"}));
    EXPECT_EQ(feed({"K5", "K1"}), frames{});  // the service types them
    EXPECT_EQ(feed({"I551"}),
              (frames{"T disp\n<MCalling 551\nnotify\n<MMute                   End\n", "B \x04\x01"}));
    // The demo call connects 2000 ms after the dial. One millisecond before that nothing is sent,
    // and the next tick is asked for exactly at the remaining one.
    EXPECT_EQ(advance(1999), frames{});
    EXPECT_EQ(phone_next_tick(&ph), now + 1);
    EXPECT_EQ(advance(1),
              (frames{"T disp\n<MConnected\n<M551\n<M00:00\nnotify\n<MMute                   End\n",
                      "B \x04\x01"}));
    // The timer screen is sent when a whole second is complete, not at each tick.
    EXPECT_EQ(advance(999), frames{});
    EXPECT_EQ(advance(1),
              (frames{"T disp\n<MConnected\n<M551\n<M00:01\nnotify\n<MMute                   End\n",
                      "B \x04\x01"}));
    // Mute: the icon follows, the soft key says what it does next.
    EXPECT_EQ(feed({"KB"}),
              (frames{"T disp\n<MConnected\n<M551\n<M00:01\nnotify\n<MUnmute                 End\n",
                      "B \x04\x01", "B \x02\x01"}));
    // One second had passed, so 64 more make 65, shown as 01:05.
    advance(64000);
    EXPECT_EQ(conn.frames.front(),
              "T disp\n<MConnected\n<M551\n<M01:05\nnotify\n<MUnmute                 End\n");
    // Ending the call puts out both lights, the mute light too, since the call was muted when it
    // ended.
    EXPECT_EQ(feed({"KY"}), (frames{"T disp\n<MCall ended 01:05\nnotify\n<M                          \n",
                                    call_off, mute_off}));
    EXPECT_EQ(advance(1000), frames{});
    // The ended screen stays for 2000 ms. By now 69 seconds have passed since 12:34:00, so the
    // idle clock shows 12:35.
    EXPECT_EQ(advance(1000),
              (frames{"T disp\n<M12:35\n<MReady (demo)\nnotify\n<MMenu              Contacts\n"}));
    // Stops the test here if there is no entry, as the steps after it open that entry and dial it.
    ASSERT_EQ(ph.history.size(), 1u);
    // The history lists it newest first and dials it again.
    EXPECT_EQ(feed({"KB", "C1"}), (frames{back_strip, "M Call history\n<Z<R551       >01:05 12:34"}));
    EXPECT_EQ(feed({"C1"}),
              (frames{"T disp\n<MCalling 551\nnotify\n<MMute                   End\n", "B \x04\x01"}));
}

TEST_F(PhoneTest, DialDeleteAndCancel) {
    // The digits are typed by the service, so the phone has to keep count of them to know when the
    // entry is empty.
    feed({"K7", "K8"});
    EXPECT_EQ(feed({"KC", "KC"}), frames{});  // two digits deleted by the service
    // The third delete finds nothing left to delete and leaves the dial screen.
    EXPECT_EQ(feed({"KC"}),
              (frames{"T disp\n<M12:34\n<MReady (demo)\nnotify\n<MMenu              Contacts\n"}));
    feed({"K7"});
    EXPECT_EQ(feed({"KB"}), (frames{"G "}));  // Soft 1 fetches the number
    EXPECT_EQ(ph.screen, PHONE_DIAL);
    // Deletes the single digit left, so that Soft 2 acts on an empty entry.
    feed({"KC"});
    EXPECT_EQ(feed({"KY"}).size(), 1u);  // Soft 2 on the empty entry: back to idle
    EXPECT_EQ(ph.screen, PHONE_IDLE);
    // A number too long to share a line with "Calling" gets a line of its own.
    EXPECT_EQ(feed({"K1", "I12345678901"}).front(),
              "T disp\n<MCalling 12345678901\nnotify\n<MMute                   End\n");
    // Ends the call and lets the ended screen pass, so that the next digit opens a new entry from
    // idle.
    feed({"KY"});
    advance(2000);
    // "Calling " and eleven digits make 19 characters and share a line; with twelve digits they
    // would make 20, and the number moves to the next line.
    EXPECT_EQ(feed({"K1", "I123456789012"}).front(),
              "T disp\n<MCalling\n<M123456789012\nnotify\n<MMute                   End\n");
}

TEST_F(PhoneTest, AddContactSavesTheFile) {
    simtest::temp_dir dir;
    // Neither directory exists yet, so the save has to create both on the way.
    ph.contacts_path = dir.path + "/cfg/uiphone/contacts";
    add_contacts(1);
    EXPECT_EQ(feed({"KY", "C1"}),
              (frames{"i disp\n<MName\n<i1\nnotify\n<M                      Back\n", "S ALPHABET"}));
    EXPECT_EQ(
        feed({"IBob Ray"}),
        (frames{"i disp\n<MNumber for\n<MBob Ray\n<i2\nnotify\n<M                      Back\n", "S DTMF"}));
    EXPECT_EQ(feed({"I0123*4"}),
              (frames{back_strip, "M Contacts\n<ZAdd contact\n<ZName0\n<Z<RBob Ray", "t 2"}));
    // Name0 was added in memory only and never counted as saved, so the save writes it together
    // with the new contact, in the order of the list.
    EXPECT_EQ(simtest::read_file(ph.contacts_path), "Name0\t100\nBob Ray\t0123*4\n");
    std::vector<phone_contact> back;
    // Reading the file back shows that what the save writes also passes the loader's checks, the
    // blank inside the name included.
    ASSERT_TRUE(phone_contacts_load(ph.contacts_path, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].name, "Bob Ray");
    // Soft 2 on an empty name entry leaves without saving.
    feed({"KW", "KW", "C1"});
    // Two steps up from Bob Ray, the third item, had reached "Add contact".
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
    // A plain function pointer: the lambdas in the table capture nothing, so they convert to it,
    // and the directory comes in as an argument.
    void (*make)(const std::string &dir);  // creates dir/contacts
    bool read_ok;
    std::string why;      // what reading reports
    size_t contacts;      // contacts read
    std::string after;    // dir/contacts after adding "Zed 9"; empty: refused, left as it was
    std::string refusal;  // the reason's lines on the screen when refused
};

// Longer than the 64 KiB that are read, so reading stops inside this line and what follows it is
// never seen.
const std::string big_comment = "#" + std::string(100 * 1024, 'x') + "\n";

// Lines such as "P0<TAB>0", all valid. With 250 of them the file is read whole but holds more
// contacts than the list takes.
std::string many_contacts(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "P" + std::to_string(i) + "\t" + std::to_string(i) + "\n";
    return s;
}

// Names only, each followed by a blank, "." and ".." among them. A directory that cannot be opened
// gives an empty string.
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
             // Only Alice and Carol count: "no tab" has no number, 12a holds a letter, and Carol's
             // carriage return is dropped on reading. The last line has no newline, so the save
             // adds one before the new contact; without it the two would run together.
             simtest::write_file(d + "/contacts",
                                 "# my list\nAlice\t1\nno tab\n\nBob\t12a\nCarol\t2\r\nno newline");
         },
         true, "", 2, "# my list\nAlice\t1\nno tab\n\nBob\t12a\nCarol\t2\r\nno newline\nZed\t9\n", ""},
        {"larger than it reads",
         [](const std::string &d) {
             // Bob stands behind the cut, so only Alice is read. Writing such a part back would
             // lose the rest, hence the refusal.
             simtest::write_file(d + "/contacts", "Alice\t1\n" + big_comment + "Bob\t2\n");
         },
         true, "larger than 65536 bytes", 1, "", "larger than 65536\n<Mbytes"},
        {"a new line would take it past what is read",
         [](const std::string &d) {
             // Alice's line takes 8 bytes and the comment the rest up to 65533. That is read
             // whole, but "Zed<TAB>9" and its newline add 6 bytes and make 65539, over the limit
             // of 65536.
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
             // Set after writing, since the umask takes no part in chmod: the mode to be kept is
             // then known exactly.
             chmod((d + "/real/contacts").c_str(), 0640);
             // A relative target, which counts from the directory of the link and not from the
             // working directory. The save has to join the two to find the file.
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
        // Both start at zero. When stat finds no target, the mode stays zero, which is not a
        // regular file, and nothing is read below.
        struct stat link_before {
        }, before{};
        // lstat looks at the link itself and stat at what it points to. The first must succeed in
        // each row, the second fails for a link without a target.
        ASSERT_EQ(lstat(path.c_str(), &link_before), 0);
        bool existed = stat(path.c_str(), &before) == 0;
        // Only a regular file is read: opening the FIFO for reading would wait for a writer and
        // hang the test.
        std::string bytes = S_ISREG(before.st_mode) ? simtest::read_file(path) : "";

        // The rows share ph, so each starts from a new state. The sink is carried over, or no
        // frames would be recorded.
        phone_state fresh;
        fresh.sink = ph.sink;
        ph = fresh;
        phone_init(&ph, now, wall);
        ph.contacts_path = path;
        // A value that no row expects, so the check also proves that a load without trouble
        // overwrites it with an empty reason.
        std::string why = "unset";
        EXPECT_EQ(phone_contacts_load(path, &ph.contacts, &why), c.read_ok);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(ph.contacts.size(), c.contacts);
        // Marks the loaded contacts as already in the file. The save appends from this index on;
        // with 0 it would write Alice a second time.
        ph.contacts_saved = ph.contacts.size();

        // Opens the contacts from idle, takes "Add contact" and enters the name. The number, sent
        // next, is what triggers the save.
        feed({"KY", "C1", "IZed"});
        frames got = feed({"I9"});
        struct stat link_after {
        }, after{};
        ASSERT_EQ(lstat(path.c_str(), &link_after), 0);
        // A rename onto the path itself would replace the link by a regular file. Saving to the
        // link's target leaves the link as it was.
        EXPECT_EQ(link_after.st_mode & S_IFMT, link_before.st_mode & S_IFMT) << "the same kind of file";
        // The save writes to a file with ".tmp." in its name first, and neither a success nor a
        // refusal may leave one here.
        EXPECT_EQ(dir_listing(dir.path).find(".tmp."), std::string::npos) << dir_listing(dir.path);
        if (c.after.empty()) {
            EXPECT_EQ(got, (frames{"T disp\n<MContact not saved:\n<M" + c.refusal +
                                   "\nnotify\n<M                      Back\n"}));
            // A contact that was not saved must not stay in the list either, or the screen would
            // show what the file lacks.
            EXPECT_EQ(ph.contacts.size(), c.contacts);
            if (S_ISREG(before.st_mode)) {
                // Compared inside EXPECT_TRUE so that a failure does not print two texts of up to
                // 100 KiB.
                EXPECT_TRUE(simtest::read_file(path) == bytes) << "the file left as it was";
            }
            // The first ten characters are the frame's kind and the title. The rest differs from
            // row to row, so it is left out.
            EXPECT_EQ(feed({"KY"}).back().substr(0, 10), "M Contacts");
            continue;
        }
        // A refused save would leave another screen here, and the checks below would only repeat
        // that failure.
        ASSERT_EQ(ph.screen, PHONE_CONTACTS);
        EXPECT_EQ(ph.contacts.size(), c.contacts + 1);
        EXPECT_EQ(ph.contacts.back().name, "Zed");
        EXPECT_EQ(simtest::read_file(path), c.after);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        if (existed) {
            // The save puts a new file in place of the old one, so its mode has to be copied over;
            // for the linked file that is 0640.
            EXPECT_EQ(after.st_mode, before.st_mode) << "the mode kept";
        }
    }
}

TEST_F(PhoneTest, SettingsVolumeMuteDisplay) {
    feed({"KB", "C3"});
    EXPECT_EQ(feed({"C1"}),
              (frames{"B \x03\x03", "T disp\n<MVolume 3 of 5\nnotify\n<M< > change            Back\n"}));
    // Only the first frame is compared, because the screen text follows it.
    EXPECT_EQ(feed({"Kr"}).front(), "B \x03\x04");
    EXPECT_EQ(feed({"Kr"}).front(), "B \x03\x05");
    // At 5 of 5 the key is accepted but nothing is sent again.
    EXPECT_EQ(feed({"Kr"}), frames{});  // at the top already
    EXPECT_EQ(feed({"Kl"}).front(), "B \x03\x04");
    // Leaving hides the bars with 0xff, the same frame the idle screen starts with, and the menu
    // shows the new volume.
    EXPECT_EQ(feed({"KS"}), (frames{"B \x03\xff", back_strip,
                                    "M Settings\n<RVolume: 4\nMute: off\nDisplay off\nLock display: off"}));
    // The highlight moves to Mute first, so the menu that comes back has it on the line that was
    // chosen.
    EXPECT_EQ(
        feed({"Kw", "C2"}),
        (frames{"B \x02\x01", "M Settings\nVolume: 4\n<RMute: on\nDisplay off\nLock display: off", "t 1"}));
    // Switching the display off sends that order alone; the menu does not change and is not sent
    // again.
    EXPECT_EQ(feed({"Kw", "C3"}), (frames{"o disoff"}));
    EXPECT_EQ(feed({"Kw", "C4"}),
              (frames{"o lock", "M Settings\nVolume: 4\nMute: on\nDisplay off\n<RLock display: on", "t 3"}));
    // The same line toggles, so choosing it again sends the opposite order.
    EXPECT_EQ(feed({"C4"}).front(), "o unlock");
}

TEST_F(PhoneTest, AboutShowsVersionAndUptime) {
    // 3723 seconds are one hour, two minutes and three seconds.
    advance(3723000);
    EXPECT_EQ(feed({"KB", "KW", "C4"}),
              (frames{"T disp\n<Muiphone 9.8.7\n<MUp 01:02:03\n<Mdemo\n<Mno real calls\nnotify\n<M       "
                      "               Back\n"}));
    // The uptime is redrawn when a second passes, without a key being pressed.
    EXPECT_NE(advance(1000).front().find("\n<MUp 01:02:04\n"), std::string::npos);
}

TEST_F(PhoneTest, UnusablePacketsChangeNothing) {
    const std::pair<char, std::string> bad[] = {
        {'K', ""}, {'K', "ab"}, {'C', "1"}, {'I', "123"}, {'X', "1"}, {'I', ""}, {'K', std::string(1, '\0')}};
    for (const auto &[kind, payload] : bad) {
        conn.frames.clear();
        bool used = phone_packet(&ph, kind, payload);
        // A K packet of one character is well formed, so it counts as used even when the key does
        // nothing here. One of no or two characters is refused.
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

// Real calls: the screens against a fake agent. Each op the screens ask for
// is "NAME id arg"; each screen sent is its display lines joined by "/" and
// its strip lines in brackets, runs of spaces shown as "|".
constexpr const char *op_names[] = {"DIAL", "ACCEPT", "HANGUP", "HOLD", "RESUME", "DTMF", "MUTE"};

void record_op(void *ctx, phone_op op, std::string_view id, std::string_view arg) {
    // The op is the index into op_names, so the names must stand in the order of the enum, and a
    // new op needs its name at the same position.
    std::string s = op_names[op];
    // Empty parts leave no blank behind: a dial has no id yet and gives "DIAL sip:...", a hangup
    // has no argument and gives "HANGUP c1".
    if (!id.empty())
        s += " " + std::string(id);
    if (!arg.empty())
        s += " " + std::string(arg);
    static_cast<std::vector<std::string> *>(ctx)->push_back(s);
}

std::string strip_words(std::string_view l) {
    std::string out;
    // Blanks are only counted and written out before the next word, so those at either end vanish.
    // "Mute", nineteen blanks and "End" give "Mute|End", "Call from Alice" stays as it is, and a
    // blank strip gives "".
    size_t spaces = 0;
    for (char c : l) {
        if (c == ' ') {
            spaces++;
            continue;
        }
        if (!out.empty() && spaces)
            out += spaces > 1 ? "|" : " ";
        spaces = 0;
        out += c;
    }
    return out;
}

// The screens among the frames: T frames summarised, o frames as they are.
std::vector<std::string> screens(const std::vector<std::string> &sent) {
    std::vector<std::string> out;
    for (const std::string &f : sent) {
        // An order to the display is kept because waking it is part of what a call does. Lights,
        // menus and strips sent alone are dropped.
        if (f[0] == 'o') {
            out.push_back(f);
            continue;
        }
        if (f.substr(0, 7) != "T disp\n")
            continue;
        std::string s, strip;
        bool notify = false;
        // Steps over "T disp" and its newline.
        size_t at = 7;
        while (at < f.size()) {
            // Relies on each line ending in a newline, as the frames do: with npos, at would go
            // back to 0 and the loop would not end.
            size_t end = f.find('\n', at);
            std::string line = f.substr(at, end - at);
            at = end + 1;
            if (line == "notify")
                notify = true;
            else if (notify)
                strip += "[" + strip_words(line.substr(2)) + "]";
            else
                s += (s.empty() ? "" : "/") + line.substr(2);
        }
        // A blank strip still gives "[]", which is how the ended screens are told from those with
        // keys.
        out.push_back(s + " " + strip);
    }
    return out;
}

using texts = std::vector<std::string>;

struct CallTest : PhoneTest {
    phone_settings set;
    texts ops;

    // Also a fresh start for each case of a table.
    void SetUp() override {
        // The state and both clocks go back to the start before the base's SetUp, which hands the
        // clocks to phone_init. Tables call this once a row, so nothing of the row before may
        // remain.
        ph = phone_state();
        conn.frames.clear();
        ops.clear();
        now = start_ms;
        wall = start_wall;
        set = phone_settings();
        PhoneTest::SetUp();
        // Filled after the settings were reset above. No registrar is set, so the phone is ready
        // as soon as the agent is up.
        set.routes = {{"1002", "sip:1002@127.0.0.1:5062"}, {"1001", "sip:1001@127.0.0.1:5062"}};
        // The phone keeps a pointer to the fixture's own settings, so a test that changes set
        // afterwards changes what the phone uses.
        ph.settings = &set;
        ph.agent = {record_op, &ops};
        ph.demo = false;
        ph.contacts = {{"Alice", "1001"}};
        phone_agent_up(&ph, "baresip 1.0.0");
        // Drops the screens sent while starting up, so the first frames a test sees are its own.
        conn.frames.clear();
    }
    phone_event event(const std::string &type, const std::string &id, const std::string &dir,
                      const std::string &param = "") {
        phone_event ev;
        ev.type = type;
        ev.id = id;
        ev.direction = dir;
        ev.param = param;
        // An incoming call always comes from extension 1001, the number of the contact Alice, and
        // the param passed in is replaced by its address. A test that needs another caller
        // overwrites the fields afterwards.
        if (type == "CALL_INCOMING") {
            ev.peer_uri = "sip:1001@127.0.0.1:5060";
            ev.param = ev.peer_uri;
        }
        return ev;
    }
    // Feeds the agent's events to the screens; returns the screens they sent.
    texts agent(const phone_event &ev) {
        // Cleared first, so the result holds only what this event caused, possibly nothing.
        conn.frames.clear();
        phone_agent_event(&ph, ev);
        return screens(conn.frames);
    }
    texts keys(const std::vector<std::string> &packets) { return screens(feed(packets)); }
    texts wait(int64_t ms) { return screens(advance(ms)); }
    void dial_1002() {
        feed({"K1", "I1002"});
        // Forgets the DIAL, so the tables list only the ops that follow it. The call has no id at
        // this point; it gets c1 from the first event.
        ops.clear();
    }
    // Runs steps on call c1 of the given direction: "E TYPE PARAM" an event,
    // "W MS" the clock, "K X" a key. Returns the screens sent on the way.
    texts run(const std::vector<std::string> &steps, const std::string &dir) {
        texts got;
        for (const std::string &st : steps) {
            // Skips the letter and the blank after it: "K Y" becomes the packet "KY", "W 1000" a
            // wait of 1000 ms.
            std::string arg = st.substr(2);
            texts s;
            if (st[0] == 'E') {
                // Splits at the first blank only, so the reason keeps its own: "CALL_CLOSED 486
                // Busy Here" gives the param "486 Busy Here".
                size_t sp = arg.find(' ');
                s = agent(
                    event(arg.substr(0, sp), "c1", dir, sp == std::string::npos ? "" : arg.substr(sp + 1)));
            } else if (st[0] == 'W') {
                s = wait(std::stoll(arg));
            } else {
                s = keys({"K" + arg});
            }
            // Collects the screens of all steps, unlike feed, which keeps only the last packet's
            // answer.
            got.insert(got.end(), s.begin(), s.end());
        }
        return got;
    }
};

struct call_case {
    const char *name;
    std::vector<std::string> steps;
    texts screens;
    // The ops after the dial, in order; an incoming row lists all of them.
    texts ops;
    phone_outcome outcome;
    // The length kept in the history: whole seconds since the call was established, 0 for one that
    // never was.
    int64_t seconds;
};

TEST_F(CallTest, OutgoingCallsEndWithTheirReason) {
    // Two things to know about the rows. The text of a reason can matter beside its code: "486
    // Busy Here" is busy but "486 Rejected" is declined. And a hangup needs the call's id, so in
    // the row without any event it is sent only once a late event brings that id.
    const call_case cases[] = {
        {"answered, then the far end hangs up",
         {"E CALL_LOCAL_SDP offer", "E CALL_RINGING", "E CALL_ESTABLISHED", "W 1000",
          "E CALL_CLOSED Connection reset by peer"},
         {"Ringing/1002 [Mute|End]", "Connected/1002/00:00 [Mute|End]", "Connected/1002/00:01 [Mute|End]",
          "Call ended 00:01 []"},
         {},
         PHONE_ANSWERED,
         1},
        {"busy", {"E CALL_LOCAL_SDP offer", "E CALL_CLOSED 486 Busy Here"}, {"Busy []"}, {}, PHONE_BUSY, 0},
        {"busy everywhere", {"E CALL_CLOSED 600 Busy Everywhere"}, {"Busy []"}, {}, PHONE_BUSY, 0},
        {"declined by an agent",
         {"E CALL_RINGING", "E CALL_CLOSED 486 Rejected"},
         {"Ringing/1002 [Mute|End]", "Declined []"},
         {},
         PHONE_REJECTED,
         0},
        {"declined", {"E CALL_CLOSED 603 Decline"}, {"Declined []"}, {}, PHONE_REJECTED, 0},
        {"ringing past the answer timeout",
         {"E CALL_RINGING", "W 59999", "W 1"},
         {"Ringing/1002 [Mute|End]", "No answer []"},
         {"HANGUP c1"},
         PHONE_FAILED,
         0},
        {"the network's no answer",
         {"E CALL_PROGRESS", "E CALL_CLOSED 480 Temporarily Unavailable"},
         {"Ringing/1002 [Mute|End]", "No answer []"},
         {},
         PHONE_FAILED,
         0},
        {"no ringing within the dial timeout",
         {"E CALL_LOCAL_SDP offer", "W 7999", "W 1"},
         {"Unreachable []"},
         {"HANGUP c1"},
         PHONE_FAILED,
         0},
        {"connection refused", {"E CALL_CLOSED Connection refused"}, {"Unreachable []"}, {}, PHONE_FAILED, 0},
        {"any other reason", {"E CALL_CLOSED 404 Not Found"}, {"Call failed []"}, {}, PHONE_FAILED, 0},
        {"ended while ringing",
         {"E CALL_RINGING", "K Y", "E CALL_CLOSED Connection reset by user"},
         {"Ringing/1002 [Mute|End]", "Call ended 00:00 []"},
         {"HANGUP c1"},
         PHONE_FAILED,
         0},
        {"ended when connected",
         {"E CALL_ESTABLISHED", "W 65000", "K Y"},
         {"Connected/1002/00:00 [Mute|End]", "Connected/1002/01:05 [Mute|End]", "Call ended 01:05 []"},
         {"HANGUP c1"},
         PHONE_ANSWERED,
         65},
        {"digits and mute",
         {"E CALL_ESTABLISHED", "K 1", "K #", "K B", "K B"},
         {"Connected/1002/00:00 [Mute|End]", "Connected/1002/00:00/1 [Mute|End]",
          "Connected/1002/00:00/1# [Mute|End]", "Connected/1002/00:00/1# [Unmute|End]",
          "Connected/1002/00:00/1# [Mute|End]", "Call ended 00:00 []"},
         {"DTMF c1 1", "DTMF c1 #", "MUTE c1 on", "MUTE c1 off", "HANGUP c1"},
         PHONE_ANSWERED,
         0},
        {"no event within the dial timeout, then the call shows up",
         {"W 8000", "E CALL_LOCAL_SDP offer"},
         {"Unreachable []"},
         {"HANGUP c1"},
         PHONE_FAILED,
         0},
        {"muted before the answer: muted once established",
         {"K B", "E CALL_ESTABLISHED"},
         {"Calling 1002 [Unmute|End]", "Connected/1002/00:00 [Unmute|End]", "Call ended 00:00 []"},
         {"MUTE c1 on", "HANGUP c1"},
         PHONE_ANSWERED,
         0},
        {"digits before the answer are not sent",
         {"E CALL_RINGING", "K 1"},
         {"Ringing/1002 [Mute|End]", "Call ended 00:00 []"},
         {"HANGUP c1"},
         PHONE_FAILED,
         0},
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        dial_1002();
        texts got = run(c.steps, "outgoing");
        // A row whose steps leave the call open has it ended here with Soft 2. This is where its
        // last "Call ended" screen and its HANGUP come from.
        if (ph.screen != PHONE_ENDED)
            for (const std::string &s : keys({"KY"}))
                got.push_back(s);
        EXPECT_EQ(got, c.screens);
        EXPECT_EQ(ops, c.ops);
        ASSERT_FALSE(ph.history.empty());
        // The newest call is first in the history.
        EXPECT_EQ(ph.history[0].outcome, c.outcome);
        EXPECT_EQ(ph.history[0].seconds, c.seconds);
        EXPECT_FALSE(ph.history[0].incoming);
        // The first six characters are the clock and a slash, such as "12:34/". They are cut
        // because the rows take different times and some pass into 12:35.
        EXPECT_EQ(wait(PHONE_ENDED_MS).back().substr(6), "Ready [Menu|Contacts]");
        EXPECT_TRUE(ph.calls.empty());
    }
}

TEST_F(CallTest, IncomingCallsAnsweredRejectedOrMissed) {
    // Each row starts with these two: the display is woken before the caller is shown. The loop
    // checks them once for all, so the rows list only what comes after.
    const texts ringing = {"o dison", "Incoming call/Alice/1001 [Answer|Reject]"};
    const call_case cases[] = {
        {"answered with OK, ended by the caller",
         {"E CALL_INCOMING", "K S", "E CALL_ESTABLISHED", "W 1000", "W 1000",
          "E CALL_CLOSED Connection reset by peer"},
         {"Answering/Alice [Mute|End]", "Connected/Alice/00:00 [Mute|End]",
          "Connected/Alice/00:01 [Mute|End]", "Connected/Alice/00:02 [Mute|End]", "Call ended 00:02 []"},
         {"ACCEPT c1"},
         PHONE_ANSWERED,
         2},
        {"answered with Answer, ended here",
         {"E CALL_INCOMING", "K B", "E CALL_ESTABLISHED", "K Y"},
         {"Answering/Alice [Mute|End]", "Connected/Alice/00:00 [Mute|End]", "Call ended 00:00 []"},
         {"ACCEPT c1", "HANGUP c1"},
         PHONE_ANSWERED,
         0},
        {"rejected",
         {"E CALL_INCOMING", "K Y"},
         {"12:34/Ready [Menu|Contacts]"},
         {"HANGUP c1"},
         PHONE_REJECTED,
         0},
        {"cancelled by the caller",
         {"E CALL_INCOMING", "E CALL_CLOSED Connection reset by peer"},
         {"Missed call/Alice []"},
         {},
         PHONE_MISSED,
         0},
        {"answered, never established",
         {"E CALL_INCOMING", "K S", "W 8000"},
         {"Answering/Alice [Mute|End]", "Call failed []"},
         {"ACCEPT c1", "HANGUP c1"},
         PHONE_FAILED,
         0},
    };
    for (const call_case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        texts got = run(c.steps, "incoming");
        // The ranges below start two screens in, so with fewer the iterators would pass the end.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(texts(got.begin(), got.begin() + 2), ringing);
        EXPECT_EQ(texts(got.begin() + 2, got.end()), c.screens);
        EXPECT_EQ(ops, c.ops);
        // Each incoming call leaves exactly one entry, the missed and rejected ones too.
        ASSERT_EQ(ph.history.size(), 1u);
        EXPECT_EQ(ph.history[0].outcome, c.outcome);
        EXPECT_EQ(ph.history[0].seconds, c.seconds);
        EXPECT_TRUE(ph.history[0].incoming);
        EXPECT_EQ(ph.history[0].number, "1001");
        // A rejected call is back at idle already, the others first show how they ended; after
        // this wait both must be at idle with no call left.
        wait(PHONE_ENDED_MS);
        EXPECT_EQ(ph.screen, PHONE_IDLE);
        EXPECT_TRUE(ph.calls.empty());
    }
}

// The caller: a contact's name where the number is known, else the SIP user
// part, else the display name.
TEST_F(CallTest, IncomingCallerShown) {
    const struct {
        // The address comes in several forms: bare, in angle brackets, with a quoted name and
        // parameters, without a user part, and empty. Bob's name is not shown, since his address
        // has a user part.
        const char *uri, *display;
        std::string shown;
    } cases[] = {
        {"sip:1001@127.0.0.1:5060", "", "Incoming call/Alice/1001 [Answer|Reject]"},
        {"<sip:1003@127.0.0.1:5064>", "Bob", "Incoming call/1003 [Answer|Reject]"},
        {"sip:127.0.0.1:5061", "sipp", "Incoming call/sipp [Answer|Reject]"},
        {"\"Eve\" <sips:1005@example.com;transport=tls>", "Eve", "Incoming call/1005 [Answer|Reject]"},
        {"", "", "Incoming call/Unknown [Answer|Reject]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        SetUp();
        phone_event ev = event("CALL_INCOMING", "c9", "incoming");
        // Replaces the caller that event() fills in for each incoming call.
        ev.peer_uri = ev.param = c.uri;
        ev.peer_name = c.display;
        EXPECT_EQ(agent(ev), (texts{"o dison", c.shown}));
    }
}

// A caller takes the screen from whatever the user was doing; after the call
// it is the idle screen again.
TEST_F(CallTest, IncomingCallTakesTheScreen) {
    // In order: idle, the menu, a number being typed, the volume screen and the About screen.
    const std::vector<std::string> before[] = {
        {"KC"}, {"KB"}, {"K5"}, {"KB", "C3", "C1"}, {"KB", "KW", "C4"}};
    for (const auto &keys_before : before) {
        SCOPED_TRACE(keys_before.back());
        SetUp();
        feed(keys_before);
        agent(event("CALL_INCOMING", "c1", "incoming"));
        EXPECT_EQ(ph.screen, PHONE_INCOMING);
        EXPECT_EQ(conn.frames.back(),
                  "T disp\n<MIncoming call\n<MAlice\n<M1001\nnotify\n<MAnswer              Reject\n");
        const std::string bars_hidden = "B \x03\xff";
        // The row ending in C1 is the volume screen. Its bars are a light and not text, so a new
        // screen does not remove them; they have to be hidden by a frame, sent right after the one
        // that wakes the display.
        if (keys_before.back() == "C1") {
            EXPECT_EQ(conn.frames.at(1), bars_hidden) << "the volume bars hidden";
        }
        // Rejecting leads to idle and not back to the menu or entry that was open before.
        EXPECT_EQ(keys({"KY"}), (texts{"12:34/Ready [Menu|Contacts]"}));
    }
}

TEST_F(CallTest, SecondCallWaitsInTheStripAndTheFirstIsResumed) {
    dial_1002();
    agent(event("CALL_ESTABLISHED", "c1", "outgoing"));
    // The first call keeps the screen and the second appears only in the strip, whose keys now
    // answer or reject it.
    EXPECT_EQ(agent(event("CALL_INCOMING", "c2", "incoming")),
              (texts{"o dison", "Connected/1002/00:00 [Call from Alice][Answer|Reject]"}));
    // Answer: the agent holds the first call; digits go to the second.
    EXPECT_EQ(keys({"KB"}), (texts{"Answering/Alice [Mute|End]"}));
    EXPECT_EQ(agent(event("CALL_ESTABLISHED", "c2", "incoming")),
              (texts{"Connected/Alice/00:00 [Mute|End]"}));
    // Both calls exist now; the ops below show that the digit went to c2.
    keys({"K7"});
    // The second ends: the first is resumed and shown after the reason.
    EXPECT_EQ(agent(event("CALL_CLOSED", "c2", "incoming", "Connection reset by peer")),
              (texts{"Call ended 00:00 []"}));
    // No HOLD is sent from here before the ACCEPT, only a RESUME once the second call is gone.
    EXPECT_EQ(ops, (texts{"ACCEPT c2", "DTMF c2 7", "RESUME c1"}));
    // The first call's timer went on during the second: it shows the two seconds the ended screen
    // took.
    EXPECT_EQ(wait(PHONE_ENDED_MS), (texts{"Connected/1002/00:02 [Mute|End]"}));
    // Only the finished call is in the history; c1 is still in progress.
    ASSERT_EQ(ph.history.size(), 1u);
    EXPECT_EQ(ph.history[0].number, "1001");

    // Another caller, rejected: the call in progress goes on.
    ops.clear();
    agent(event("CALL_INCOMING", "c3", "incoming"));
    // A waiting caller who is rejected leaves no ended screen, so the call in progress is shown
    // again at once.
    EXPECT_EQ(keys({"KY"}), (texts{"Connected/1002/00:02 [Mute|End]"}));
    EXPECT_EQ(ops, (texts{"HANGUP c3"}));
    EXPECT_EQ(ph.history[0].outcome, PHONE_REJECTED);
    // A caller who gives up while waiting leaves a missed call.
    agent(event("CALL_INCOMING", "c4", "incoming"));
    EXPECT_EQ(agent(event("CALL_CLOSED", "c4", "incoming", "Connection reset by peer")),
              (texts{"Connected/1002/00:02 [Mute|End]"}));
    EXPECT_EQ(ph.history[0].outcome, PHONE_MISSED);
    // The first call ends at the far end while a second waits: the caller
    // takes the screen at once.
    agent(event("CALL_INCOMING", "c5", "incoming"));
    // The ended screen of c1 is skipped in favour of the caller. The display is not woken again,
    // since that was done when c5 arrived.
    EXPECT_EQ(agent(event("CALL_CLOSED", "c1", "outgoing", "Connection reset by peer")),
              (texts{"Incoming call/Alice/1001 [Answer|Reject]"}));
}

TEST_F(CallTest, AgentGoneEndsEveryCallAndSaysWhy) {
    dial_1002();
    agent(event("CALL_ESTABLISHED", "c1", "outgoing"));
    // Gives the first call a length, which has to survive the loss of the agent.
    wait(3000);
    agent(event("CALL_INCOMING", "c2", "incoming"));
    conn.frames.clear();
    phone_agent_gone(&ph, "SIP port 127.0.0.1:5060 is taken");
    // Two calls end but only one screen is sent.
    EXPECT_EQ(screens(conn.frames), (texts{"Call failed []"}));
    EXPECT_TRUE(ph.calls.empty());
    ASSERT_EQ(ph.history.size(), 2u);
    // The waiting caller was never answered and counts as missed. The call in progress keeps its
    // outcome and its three seconds, although the screen says it failed.
    EXPECT_EQ(ph.history[0].outcome, PHONE_MISSED);
    EXPECT_EQ(ph.history[1].outcome, PHONE_ANSWERED);
    EXPECT_EQ(ph.history[1].seconds, 3);
    // The reason is too long for one line and is broken at a blank.
    EXPECT_EQ(wait(PHONE_ENDED_MS),
              (texts{"12:34/No service/SIP port 127.0.0.1:5060/is taken [Menu|Contacts]"}));
    // No service: a dial fails here, without asking the agent.
    EXPECT_EQ(keys({"K1", "I1002"}), (texts{"Call failed/No service []"}));
    // Nothing was sent to the agent, neither hangups for the lost calls nor the dial just tried.
    EXPECT_TRUE(ops.empty());
    EXPECT_EQ(ph.history[0].outcome, PHONE_FAILED);
    wait(PHONE_ENDED_MS);
    conn.frames.clear();
    phone_agent_up(&ph, "baresip 1.0.0");
    EXPECT_EQ(screens(conn.frames), (texts{"12:34/Ready [Menu|Contacts]"}));
    // Seven seconds up: three of the call and two for each of the two ended screens. The text
    // given to phone_agent_up appears as the last line.
    EXPECT_EQ(keys({"KB", "KW", "C4"}), (texts{"uiphone 9.8.7/Up 00:00:07/baresip 1.0.0 [Back]"}));
}

// With a registrar, "Ready" only while registered; without, while the agent is up.
TEST_F(CallTest, ReadyFollowsRegistration) {
    const struct {
        const char *registrar;
        std::vector<std::string> events;
        const char *status;
    } cases[] = {
        {"", {}, "Ready"},
        {"sip:127.0.0.1:5999", {}, "No service/not registered"},
        {"sip:127.0.0.1:5999", {"REGISTER_OK"}, "Ready"},
        {"sip:127.0.0.1:5999", {"REGISTER_OK", "REGISTER_FAIL"}, "No service/not registered"},
        {"sip:127.0.0.1:5999", {"REGISTER_FAIL", "REGISTER_OK"}, "Ready"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.registrar) + " " + std::to_string(c.events.size()));
        SetUp();
        // Has to follow SetUp, which resets the settings. The agent is then reported up again, now
        // with the registrar in place.
        set.registrar = c.registrar;
        phone_agent_up(&ph, "baresip 1.0.0");
        for (const std::string &e : c.events)
            agent(event(e, "", ""));
        conn.frames.clear();
        // An event may send a screen or none, so a redraw is forced and the last screen compared.
        phone_redraw(&ph);
        EXPECT_EQ(screens(conn.frames).back(), std::string("12:34/") + c.status + " [Menu|Contacts]");
    }
}

// A number becomes a SIP address by the dial plan; one it has no way for, or
// a dial the agent refuses, fails on the screen.
TEST_F(CallTest, DialUsesTheDialPlan) {
    EXPECT_EQ(keys({"K1", "I1002"}), (texts{"Calling 1002 [Mute|End]"}));
    EXPECT_EQ(ops, (texts{"DIAL sip:1002@127.0.0.1:5062"}));
    // The dial timeout of 8 seconds runs until the network gives a sign. Ringing replaces it by
    // the answer timeout of 60, counted from that event.
    EXPECT_EQ(phone_next_tick(&ph), now + 8000) << "the dial timeout";
    agent(event("CALL_RINGING", "c1", "outgoing"));
    EXPECT_EQ(phone_next_tick(&ph), now + 60000) << "the answer timeout";
    keys({"KY"});
    wait(PHONE_ENDED_MS);
    ops.clear();
    // 1003 has no route and neither domain nor registrar is set, so phone_dial_uri returns an
    // empty string and the agent is not asked.
    EXPECT_EQ(keys({"K1", "I1003"}), (texts{"Call failed/No route []"}));
    EXPECT_TRUE(ops.empty());
    wait(PHONE_ENDED_MS);
    // Takes effect at the next dial, because the phone reads the settings through its pointer.
    set.domain = "example.com";
    keys({"K1", "I1003"});
    EXPECT_EQ(ops, (texts{"DIAL sip:1003@example.com"}));
    // A dial the agent refuses at once never gets an id, so the event comes with an empty one and
    // has to be matched to the call being dialled.
    phone_event refused = event("CALL_CLOSED", "", "outgoing", "invalid address");
    EXPECT_EQ(agent(refused), (texts{"Call failed []"}));
}

TEST_F(CallTest, HistoryLinesShowDirectionAndOutcome) {
    // Each row tests one part of the layout. Long numbers are cut to ten characters, 7200 seconds
    // would be 120:00 and are shown as 99:59, ">" marks a call out and "<" a call in, and the name
    // stands in where there is no number.
    ph.history = {
        {"1002", 65, wall, false, PHONE_ANSWERED, ""},
        {"1001", 0, wall - 3600, true, PHONE_MISSED, "Alice"},
        {"0800123456789", 0, wall, false, PHONE_BUSY, ""},
        {"1001", 0, wall, true, PHONE_REJECTED, ""},
        {"1002", 0, wall, false, PHONE_FAILED, ""},
        {"1001", 7200, wall, true, PHONE_ANSWERED, ""},
        {"", 0, wall, true, PHONE_MISSED, "sipp"},
    };
    EXPECT_EQ(feed({"KB", "C1"}).back(),
              "M Call history\n<Z<R1002      >01:05 12:34\n<Z1001      <miss  11:34\n"
              "<Z0800123456>busy  12:34\n<Z1001      <rej   12:34\n"
              "<Z1002      >fail  12:34\n<Z1001      <99:59 12:34\n"
              "<Zsipp      <miss  12:34");
    // A caller without a number cannot be called back; one with a number can.
    EXPECT_EQ(feed({"C7"}), frames{});
    EXPECT_TRUE(ops.empty());
    feed({"C2"});
    // The missed call from Alice is dialled by its number, through the route for 1001.
    EXPECT_EQ(ops, (texts{"DIAL sip:1001@127.0.0.1:5062"}));
}

TEST(PhoneContacts, MalformedLinesSkippedAndSizeBounded) {
    simtest::temp_dir dir;
    std::string path = dir.path + "/contacts";
    // Three of the lines are valid. The others lack a tab, a name or a number, hold a letter in
    // the number, or are longer than 128 characters.
    std::string text = "Alice\t123\nno tab here\n\tnoname\nBob\t\nCarol\t12a\nDave\t+44*1#\r\n" +
                       std::string(300, 'x') + "\t1\nEve\t5\n";
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    std::vector<phone_contact> list;
    ASSERT_TRUE(phone_contacts_load(path, &list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name + "=" + list[0].number, "Alice=123");
    // All three signs allowed beside digits are kept, and the carriage return is not part of the
    // number.
    EXPECT_EQ(list[1].name + "=" + list[1].number, "Dave=+44*1#");
    EXPECT_EQ(list[2].name + "=" + list[2].number, "Eve=5");

    std::string huge;
    // 14 bytes a line, so the 64 KiB that are read still hold 4681 contacts, far more than the
    // list takes.
    while (huge.size() < 200 * 1024)
        huge += "Someone\t12345\n";
    f = fopen(path.c_str(), "w");
    fputs(huge.c_str(), f);
    fclose(f);
    // A file read only in part still counts as a successful load.
    ASSERT_TRUE(phone_contacts_load(path, &list));
    EXPECT_EQ(list.size(), PHONE_CONTACTS_MAX);

    // A missing file is no error either: it means no contacts yet, and the list left from the load
    // before is emptied.
    EXPECT_TRUE(phone_contacts_load(dir.path + "/missing", &list));
    EXPECT_TRUE(list.empty());
}

}  // namespace
