// Client connections: the list and its owner of the screen, packets and the
// outgoing queue, frame gathering, closing. In this process over socket
// pairs, and over the real socket against the running service.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handset_fixture.h"
#include "nv_window/nv_window.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"
#include "uisvr/uisvr_conn_io.h"

namespace {

// Connections accepted on the started service in this process, each client
// one end of a socket pair.
struct ConnTest : simtest::HandsetTest {
    // A new client; returns its end of the socket pair.
    int connect_client() { return peer(connect()); }
    // The connection at this place in the list (newest first).
    uiconn_record *conn_at(int newest_index) {
        uiconn_record *c = server->active_conn;
        for (int i = 0; c && i < newest_index; i++)
            c = c->next;
        return c;
    }
    int list_length() const {
        int n = 0;
        for (uiconn_record *c = server->active_conn; c; c = c->next)
            n++;
        return n;
    }
    // Fills the service's end of a socket until it takes no byte more (a
    // client that does not read); returns the number of bytes it took.
    static size_t fill_socket(int fd) {
        static const std::string junk(4096, 'j');
        size_t total = 0;
        for (size_t size : {size_t(4096), size_t(256), size_t(16), size_t(1)}) {
            ssize_t n;
            while ((n = send(fd, junk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
                total += size_t(n);
        }
        return total;
    }
    // What the client reads while the loop runs until conn's queue is empty.
    static std::string read_until_drained(uiconn_record *conn, int peer) {
        std::string got;
        for (int round = 0; round < 5000 && !dataqueue_is_empty(&conn->out_queue); round++) {
            app_poll_once(0);
            got += drain(peer);
        }
        return got + drain(peer);
    }
    // True when the service has closed its end of peer (a reset when it
    // left bytes of the client unread).
    static bool closed_by_service(int peer) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        char c;
        ssize_t n = recv(peer, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// A packet as the service puts it on the wire.
std::string packet_bytes(char kind, const std::string &text) { return simtest::frame_bytes(kind, text); }

// fill_packet, then uiconn_write_to_user; returns the latter's result.
int send_packet(uiconn_record *conn, char kind, const std::string &text) {
    char *p = nullptr;
    int n = fill_packet(kind, text.c_str(), &p);
    if (n <= 0)
        return -1;
    return uiconn_write_to_user(conn, p, n);
}

struct packet_case {
    char kind;
    size_t len;
    const char *digits;
};

TEST(FillPacket, FourDigitLengthAndTrailingZero) {
    const packet_case cases[] = {
        {'K', 1, "0001"}, {'I', 5, "0005"}, {'C', 0, "0000"}, {'I', 123, "0123"}, {'I', 4089, "4089"},
    };
    for (const packet_case &c : cases) {
        std::string text(c.len, 'a');
        for (size_t i = 0; i < c.len; i++)
            text[i] = char('a' + i % 26);
        char *p = nullptr;
        int n = fill_packet(c.kind, text.c_str(), &p);
        ASSERT_EQ(n, int(c.len) + 5) << c.digits;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, size_t(n)), std::string(1, c.kind) + c.digits + text);
        EXPECT_EQ(p[n], 0);
        free(p);
    }
}

TEST(FillPacket, TextOf4090OrMoreGivesNoPacket) {
    for (size_t len : {size_t(4090), size_t(4091), size_t(9000)}) {
        std::string text(len, 'x');
        char *p = reinterpret_cast<char *>(&len);  // must stay untouched
        EXPECT_EQ(fill_packet('I', text.c_str(), &p), -1) << len;
        EXPECT_EQ(p, reinterpret_cast<char *>(&len));
    }
}

TEST_F(ConnTest, NewestIsActiveFirstIsPrimary) {
    connect_client();
    uiconn_record *a = server->active_conn;
    connect_client();
    uiconn_record *b = server->active_conn;
    connect_client();
    uiconn_record *c = server->active_conn;
    EXPECT_EQ(server->primary_conn, a);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(a->server, server);
    EXPECT_EQ(list_length(), 3);
}

TEST_F(ConnTest, ClosingUnlinksFromAnyPlace) {
    for (int i = 0; i < 4; i++)
        connect_client();
    uiconn_record *d = conn_at(0), *c = conn_at(1), *b = conn_at(2), *a = conn_at(3);

    uiconn_close(b);  // in the middle
    EXPECT_EQ(server->active_conn, d);
    EXPECT_EQ(c->next, a);
    uiconn_close(a);  // the tail, which is primary
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(server->primary_conn, nullptr);
    uiconn_close(d);  // the head
    EXPECT_EQ(server->active_conn, c);
    EXPECT_EQ(list_length(), 1);
}

TEST_F(ConnTest, RecordNotInTheListLeavesItUnchanged) {
    connect_client();
    connect_client();
    uiconn_record *b = server->active_conn, *a = b->next;
    auto *block = static_cast<uiconn_block *>(calloc(1, sizeof(uiconn_block)));
    uiconn_record *stray = &block->conn;
    stray->server = server;
    stray->fd = -1;
    uiconn_close(stray);
    EXPECT_EQ(server->active_conn, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(server->primary_conn, a);
}

// The primary closing while others remain: cleared, and the next accepted
// connection becomes primary (never a dangling pointer).
TEST_F(ConnTest, PrimaryClosingLeavesNoneUntilTheNextAccepted) {
    connect_client();
    uiconn_record *a = server->active_conn;
    connect_client();
    uiconn_close(a);
    EXPECT_EQ(server->primary_conn, nullptr);
    connect_client();
    EXPECT_EQ(server->primary_conn, server->active_conn);
}

TEST_F(ConnTest, LastCloseClearsPrimaryAndKeepsThePicture) {
    int peer = connect_client();
    send_frame(peer, 'T', "disp\n<MHello\n");
    pump();
    int writes = frame_writes();
    std::string picture = panel();
    hang_up(peer);
    pump();
    EXPECT_EQ(server->active_conn, nullptr);
    EXPECT_EQ(server->primary_conn, nullptr);
    EXPECT_EQ(frame_writes(), writes);
    EXPECT_EQ(panel(), picture);
    connect_client();
    EXPECT_EQ(server->primary_conn, server->active_conn);
}

// A pending multi-tap letter is left uncommitted by a new connection and by a close.
TEST_F(ConnTest, AcceptAndCloseStopTheCommitTimer) {
    connect_client();
    start_timer(server->char_timer, 1);
    connect_client();
    EXPECT_FALSE(timer_is_running(server->char_timer));
    start_timer(server->char_timer, 1);
    uiconn_close(server->active_conn);
    EXPECT_FALSE(timer_is_running(server->char_timer));
}

// A socket with room takes each packet at once; one without room gets them
// from the queue, in the same order, once the client reads.
TEST_F(ConnTest, PacketsReachTheClientInOrder) {
    int peer = connect_client();
    uiconn_record *conn = server->active_conn;
    const std::string three = packet_bytes('K', "5") + packet_bytes('I', "12345") + packet_bytes('C', "2");
    ASSERT_EQ(send_packet(conn, 'K', "5"), 0);
    ASSERT_EQ(send_packet(conn, 'I', "12345"), 0);
    ASSERT_EQ(send_packet(conn, 'C', "2"), 0);
    EXPECT_EQ(uiconn_io_of(conn)->out_items, 0);
    EXPECT_EQ(drain(peer), three);

    size_t filled = fill_socket(conn->fd);
    ASSERT_EQ(send_packet(conn, 'K', "5"), 0);
    ASSERT_EQ(send_packet(conn, 'I', "12345"), 0);
    ASSERT_EQ(send_packet(conn, 'C', "2"), 0);
    EXPECT_EQ(uiconn_io_of(conn)->out_items, 3);
    // The item holds the length low byte first, then the packet.
    auto *item = static_cast<unsigned char *>(dataqueue_peek(&conn->out_queue));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item[0] | item[1] << 8, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(item) + 2, 6), "K00015");
    std::string got = read_until_drained(conn, peer);
    ASSERT_EQ(got.size(), filled + three.size());
    EXPECT_EQ(got.substr(filled), three);
    EXPECT_TRUE(dataqueue_is_empty(&conn->out_queue));
    EXPECT_EQ(uiconn_io_of(conn)->out_bytes, 0);
}

// A packet that the socket takes at once leaves the connection readable: the
// client's next command is read in the same pass. While packets are queued
// the connection is watched for writability only: the command waits until
// the queue has drained.
TEST_F(ConnTest, CommandsWaitWhilePacketsAreQueued) {
    int peer = connect_client();
    uiconn_record *conn = server->active_conn;
    ASSERT_EQ(send_packet(conn, 'K', "0"), 0);
    send_frame(peer, 'S', "ALPHABET");
    app_poll_once(0);
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    EXPECT_EQ(drain(peer), packet_bytes('K', "0"));

    size_t filled = fill_socket(conn->fd);
    send_frame(peer, 'S', "DTMF");
    ASSERT_EQ(send_packet(conn, 'K', "1"), 0);
    ASSERT_EQ(send_packet(conn, 'K', "2"), 0);
    pump();  // no room: nothing written, nothing read
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    std::string got = read_until_drained(conn, peer);
    pump();
    EXPECT_EQ(conn->input_method, INPUT_DTMF);
    ASSERT_EQ(got.size(), filled + 12);
    EXPECT_EQ(got.substr(filled), packet_bytes('K', "1") + packet_bytes('K', "2"));
}

// A socket that takes a packet only in part keeps the rest for the next
// writable event: the stream the client reads is every packet, whole.
TEST_F(ConnTest, ShortWritesKeepTheRest) {
    int peer = connect_client();
    uiconn_record *conn = server->active_conn;
    int small = 1;  // the least the kernel allows
    setsockopt(conn->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    std::string expected;
    for (int i = 0; i < 12; i++) {
        std::string text(4000 + i, char('A' + i));
        ASSERT_EQ(send_packet(conn, 'I', text), 0);
        expected += packet_bytes('I', text);
    }
    // The client reads in small bites and the writable handler runs whether
    // or not poll would report room, so the socket often takes part of a
    // packet only.
    std::string got;
    bool saw_partial = false;
    for (int round = 0; round < 20000 && got.size() < expected.size(); round++) {
        if (!dataqueue_is_empty(&conn->out_queue))
            uiconn_callback(conn, EV_WRITE);
        saw_partial = saw_partial || uiconn_io_of(conn)->out_written > 0;
        char bite[700];
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            ssize_t n = read(peer, bite, sizeof(bite));
            if (n > 0)
                got.append(bite, size_t(n));
        }
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

// A client that never reads holds at most the queue bound; later packets are
// dropped with a log line, and what was queued still arrives whole.
TEST_F(ConnTest, QueueOfAClientThatNeverReadsIsBounded) {
    connect_client();
    uiconn_record *conn = server->active_conn;
    fill_socket(conn->fd);
    std::string text(1000, 'q');
    int accepted = 0, refused = 0;
    fflush(stderr);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; i++) {
        if (send_packet(conn, 'I', text) == 0)
            accepted++;
        else
            refused++;
        EXPECT_LE(uiconn_io_of(conn)->out_bytes, UICONN_QUEUE_MAX_BYTES);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted, UICONN_QUEUE_MAX_BYTES / 1005);
    EXPECT_EQ(refused, 200 - accepted);
    EXPECT_NE(err.find("uiconn_write_to_user (uisvr:1230): queue full, packet dropped"), std::string::npos)
        << err;

    // Small packets are bounded by count as well.
    uiconn_close(conn);
    connect_client();
    conn = server->active_conn;
    size_t filled = fill_socket(conn->fd);
    testing::internal::CaptureStderr();
    int small = 0;
    for (int i = 0; i < UICONN_QUEUE_MAX_ITEMS + 50; i++)
        small += send_packet(conn, 'K', "x") == 0;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(small, UICONN_QUEUE_MAX_ITEMS);
    EXPECT_EQ(uiconn_io_of(conn)->out_items, UICONN_QUEUE_MAX_ITEMS);

    // Once the client reads, the queue drains and takes packets again.
    std::string got = read_until_drained(conn, peer(conn));
    std::string expected;
    for (int i = 0; i < UICONN_QUEUE_MAX_ITEMS; i++)
        expected += packet_bytes('K', "x");
    ASSERT_EQ(got.size(), filled + expected.size());
    EXPECT_TRUE(got.substr(filled) == expected);
    EXPECT_EQ(send_packet(conn, 'K', "y"), 0);
}

// A packet to a client that has gone: the write fails at once and is logged
// as a failed write, the packet is lost, and the connection stays usable to
// its caller until the loop sees the hang-up and closes it.
TEST_F(ConnTest, PacketToAClientGoneIsLostAndTheLoopCloses) {
    connect_client();
    uiconn_record *conn = server->active_conn;
    hang_up(peer(conn));
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_packet(conn, 'K', "1"), 0);
    EXPECT_EQ(send_packet(conn, 'I', "12"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("uiconn_callback (uisvr:901): SYS ERROR: "), std::string::npos) << err;
    EXPECT_EQ(uiconn_io_of(conn)->out_items, 0);
    EXPECT_EQ(server->active_conn, conn);
    EXPECT_GE(conn->fd, 0);
    testing::internal::CaptureStderr();
    pump();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->active_conn, nullptr);
}

// A frame that comes in pieces is gathered and run once, whole.
TEST_F(ConnTest, FrameInPiecesIsOneCommand) {
    int peer = connect_client();
    uiconn_record *conn = server->active_conn;
    const std::string text = "disp\n<MSplit frame\n";
    const std::string frame = simtest::frame_bytes('T', text);
    for (size_t cut : {size_t(1), size_t(3), size_t(5), size_t(9)}) {
        send_bytes(peer, frame.substr(0, cut));
        pump();
        EXPECT_EQ(conn->screen_text, nullptr) << cut;
        send_bytes(peer, frame.substr(cut));
        pump();
        ASSERT_NE(conn->screen_text, nullptr) << cut;
        EXPECT_EQ(std::string(conn->screen_text), text);
        // The next command starts cleanly after it.
        send_frame(peer, 'T', "");
        pump();
        EXPECT_STREQ(conn->screen_text, "");
        uiconn_set_screen(conn, nullptr, MODE_TEXT);
    }
}

TEST_F(ConnTest, HalfAFrameDoesNotStallOthers) {
    int slow = connect_client();
    uiconn_record *a = server->active_conn;
    send_bytes(slow, "T0012disp\n");
    int fast = connect_client();
    uiconn_record *b = server->active_conn;
    send_frame(fast, 'S', "ALPHABET");
    pump();
    EXPECT_EQ(b->input_method, INPUT_ALPHABET);
    EXPECT_EQ(a->screen_text, nullptr);
    EXPECT_EQ(uiconn_io_of(a)->in_have, 10);
    // The rest arrives late and completes the slow client's frame.
    send_bytes(slow, "<MLate\n");
    pump();
    ASSERT_NE(a->screen_text, nullptr);
    EXPECT_STREQ(a->screen_text, "disp\n<MLate\n");
}

TEST_F(ConnTest, SeveralFramesInOneWriteAreEachRun) {
    int peer = connect_client();
    uiconn_record *conn = server->active_conn;
    send_bytes(peer, simtest::frame_bytes('i', "disp\n<i1\n") + simtest::frame_bytes('S', "ALPHABET") +
                         simtest::frame_bytes('m', "42"));
    pump();
    EXPECT_EQ(conn->mode, MODE_ENTRY);
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    EXPECT_STREQ(conn->input, "42");
}

// A length field that is not four digits: the stream cannot be followed, so
// the connection is closed; nothing of the frame runs.
TEST_F(ConnTest, MalformedLengthClosesTheConnection) {
    const char *heads[] = {"T-001", "T 12x", "T+012", "T12ab", "T0x10", "T\xff\xff\xff\xff"};
    for (const char *head : heads) {
        connect_client();
        uiconn_record *keep = server->active_conn;
        int peer = connect_client();
        send_bytes(peer, std::string(head) + "disp\n<MX\n");
        fflush(stderr);
        testing::internal::CaptureStderr();
        pump();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(closed_by_service(peer)) << head;
        EXPECT_EQ(server->active_conn, keep) << head;
        EXPECT_EQ(keep->screen_text, nullptr) << head;
        EXPECT_NE(err.find("bad length field"), std::string::npos) << head;
        uiconn_close(keep);
    }
}

// Readable and error bits in one event: the command runs, then the close.
TEST_F(ConnTest, ReadableAndErrorTogether) {
    connect_client();
    uiconn_record *a = server->active_conn;
    int peer = connect_client();
    uiconn_record *b = server->active_conn;
    send_frame(peer, 'B', "\x03\x02");
    fflush(stderr);
    testing::internal::CaptureStderr();
    uiconn_callback(b, EV_READ | EV_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(show_vol_state, 2);
    EXPECT_NE(err.find("vol state=2"), std::string::npos);
    EXPECT_EQ(server->active_conn, a);
    EXPECT_TRUE(closed_by_service(peer));
}

// A client that goes away is seen as the end of its stream and closed and
// freed, whatever it was doing: idle, in the middle of a frame, or with
// packets queued that it never read.
TEST_F(ConnTest, ClientGoneIsClosedWhateverItWasDoing) {
    enum doing { idle, inside_a_frame, packets_queued };
    for (doing d : {idle, inside_a_frame, packets_queued}) {
        SCOPED_TRACE(d == idle ? "idle" : d == inside_a_frame ? "inside a frame" : "packets queued");
        restart();
        uiconn_record *older = connect();
        uiconn_record *conn = connect();
        int peer = HandsetTest::peer(conn);
        if (d == inside_a_frame) {
            send_bytes(peer, "T0100disp\n");
            pump();
            EXPECT_GT(uiconn_io_of(conn)->in_have, 0);
        }
        if (d == packets_queued) {
            fill_socket(conn->fd);
            ASSERT_EQ(send_packet(conn, 'K', "1"), 0);
            ASSERT_EQ(send_packet(conn, 'K', "2"), 0);
            EXPECT_EQ(uiconn_io_of(conn)->out_items, 2);
        }
        hang_up(peer);
        fflush(stderr);
        testing::internal::CaptureStderr();
        pump();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server->active_conn, older);
        EXPECT_EQ(list_length(), 1);
    }
}

// The active client closing: the older client's own screen is drawn at once.
TEST_F(ConnTest, OlderScreenRedrawnWhenActiveCloses) {
    int a = connect_client();
    send_frame(a, 'T', "disp\n<MFirst client\n");
    pump();
    std::string first = panel();
    int b = connect_client();
    send_frame(b, 'w', "disp\n<MSecond client\n<LAll of the screen\n");
    pump();
    std::string second = panel();
    int writes = frame_writes();
    hang_up(b);
    pump();
    EXPECT_EQ(frame_writes(), writes + 1);
    EXPECT_EQ(panel(), first);
    EXPECT_NE(first, second);
}

// A client that is not active closing: the active screen is drawn again,
// unchanged.
TEST_F(ConnTest, ActiveScreenRedrawnWhenAnOlderClientCloses) {
    int a = connect_client();
    send_frame(a, 'T', "disp\n<MOlder client\n");
    pump();
    int b = connect_client();
    send_frame(b, 'T', "disp\n<MNewer client\n");
    pump();
    uiconn_record *active = server->active_conn;
    std::string picture = panel();
    int writes = frame_writes();
    hang_up(a);
    pump();
    EXPECT_EQ(server->active_conn, active);
    EXPECT_EQ(list_length(), 1);
    EXPECT_EQ(frame_writes(), writes + 1);
    EXPECT_EQ(panel(), picture);
}

// Over the real socket against the running service.

struct ClientProcess : testing::Test {
    simtest::handset h;
    void SetUp() override {
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(h.wait_frames(1));  // the start-up picture
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The next n bytes the client receives, as they come on the wire.
    static std::string raw_bytes(simtest::client &c, size_t n, int timeout_ms = 3000) {
        std::string got = c.buffered;
        for (int waited = 0; got.size() < n && waited < timeout_ms; waited += 10) {
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            char buf[256];
            ssize_t r = recv(c.fd, buf, sizeof(buf), 0);
            if (r <= 0)
                break;
            got.append(buf, size_t(r));
        }
        return got;
    }

    // Waits until the display has been written more than `after` times, then
    // a little longer for nothing more.
    int frames_after(int after) {
        h.wait_frames(after + 1, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return h.frame_count();
    }
};

TEST_F(ClientProcess, NewestClientOwnsTheScreenAndOlderGetsItBack) {
    simtest::client a(h.socket_path());
    ASSERT_TRUE(a.connected());
    int n = h.frame_count();
    a.send('T', "disp\n<MClient A\n");
    n = frames_after(n);
    auto frame_a = h.frame();

    simtest::client b(h.socket_path());
    b.send('T', "disp\n<MClient B\n<SSecond line\n");
    n = frames_after(n);
    auto frame_b = h.frame();
    EXPECT_NE(frame_a, frame_b);

    // A, not active, changes its own record only: the display is not touched.
    a.send('T', "disp\n<MA again\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.frame_count(), n);
    EXPECT_EQ(h.frame(), frame_b);

    // B closes: A's latest screen is drawn at once.
    b.close_now();
    n = frames_after(n);
    auto frame_a2 = h.frame();
    EXPECT_NE(frame_a2, frame_b);
    EXPECT_NE(frame_a2, frame_a);

    // The same screen from a fresh client draws the same picture.
    simtest::client c(h.socket_path());
    c.send('T', "disp\n<MA again\n");
    frames_after(n);
    EXPECT_EQ(h.frame(), frame_a2);
}

TEST_F(ClientProcess, LastClientClosingKeepsThePictureAndNextIsPrimary) {
    {
        simtest::client a(h.socket_path());
        int n = h.frame_count();
        a.send('T', "disp\n<MGoing away\n");
        frames_after(n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int n = h.frame_count();
    auto picture = h.frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.frame_count(), n);
    EXPECT_EQ(h.frame(), picture);

    // The next client is primary: the R key (Fcn, then #) goes to it even
    // when a newer client owns the screen.
    simtest::client p(h.socket_path());
    p.send('T', "disp\n<MPrimary\n");
    simtest::client q(h.socket_path());
    q.send('T', "disp\n<MNewer\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.keys({0x73, 0x21});
    auto kz = q.packet(3000);
    ASSERT_TRUE(kz.has_value());
    EXPECT_EQ(kz->first, 'K');
    EXPECT_EQ(kz->second, "z");
    auto kr = p.packet(3000);
    ASSERT_TRUE(kr.has_value());
    EXPECT_EQ(kr->first, 'K');
    EXPECT_EQ(kr->second, "R");
}

// The length field both ways: a command of 123 bytes is taken whole, and
// the key packet has four digits.
TEST_F(ClientProcess, FourDigitLengthBothWays) {
    simtest::client c(h.socket_path());
    std::string text = "disp\n<S";
    while (text.size() < 122)
        text += char('a' + text.size() % 26);
    text += "\n";
    ASSERT_EQ(text.size(), 123u);
    ASSERT_EQ(simtest::frame_bytes('T', text).substr(0, 5), "T0123");
    int n = h.frame_count();
    c.send('T', text);
    frames_after(n);
    h.keys({0x61});  // W: forwarded
    EXPECT_EQ(raw_bytes(c, 6), "K0001W");
}

TEST_F(ClientProcess, SplitFrameAndStalledClient) {
    simtest::client stalled(h.socket_path());
    ASSERT_TRUE(stalled.send_raw("T0050disp\n<M"));  // and nothing more

    simtest::client c(h.socket_path());
    std::string frame = simtest::frame_bytes('T', "disp\n<MIn pieces\n");
    int n = h.frame_count();
    for (size_t i = 0; i < frame.size(); i += 4) {
        ASSERT_TRUE(c.send_raw(frame.substr(i, 4)));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    int after = frames_after(n);
    EXPECT_EQ(after, n + 1);  // drawn once, as one command
    auto pieces = h.frame();

    simtest::client d(h.socket_path());
    d.send('T', "disp\n<MIn pieces\n");
    frames_after(after);
    EXPECT_EQ(h.frame(), pieces);
}

TEST_F(ClientProcess, VolumeStateNegativeWritesTheFrameAndDrawsNothing) {
    simtest::client c(h.socket_path());
    int n = h.frame_count();
    c.send('T', "disp\n<MVolume\n");
    n = frames_after(n);
    auto before = h.frame();
    c.send('B', std::string("\x03\xff", 2));
    ASSERT_TRUE(h.wait_err("vol state=-1"));
    ASSERT_TRUE(h.wait_err("uisvr:uiconn_process_cmd:1052: sync fb"));
    n = frames_after(n);
    EXPECT_EQ(h.frame(), before);
    c.send('B', std::string("\x03\x02", 2));
    ASSERT_TRUE(h.wait_err("vol state=2"));
    frames_after(n);
    EXPECT_NE(h.frame(), before);
}

}  // namespace
