/*
 * Exercises the client library from both ends: frames are built in both forms and compared byte
 * for byte, parsers are fed split, incomplete and malformed streams, and the write functions run
 * against real socket pairs. The tests share no state: parsers, sockets and buffers are local to
 * the test that uses them. Where a peer must read while the test writes, a forked child plays it
 * and reports through its exit status.
 */
#include "client/uiclient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// head is the expected first five bytes, written out by hand so that the check does not lean on
// the encoder it tests.
struct frame_case {
    char kind;
    std::string payload;
    std::string head;
};

TEST(UiclientFrame, LengthIsFourZeroPaddedDigits) {
    const frame_case cases[] = {
        {'T', "", "T0000"},
        {'K', "5", "K0001"},
        {'I', "12345", "I0005"},
        {'T', std::string(123, 'a'), "T0123"},
        {'w', std::string(9999, 'b'), "w9999"},
        {'B', std::string("\x03\xff", 2), "B0002"},
    };
    for (const frame_case &c : cases) {
        // The text already there shows that the string form appends rather than replaces.
        std::string s = "pre";
        ASSERT_TRUE(uiclient_frame(c.kind, c.payload, &s)) << c.head;
        EXPECT_EQ(s, "pre" + c.head + c.payload);

        // Exactly head plus payload, with no room for a terminator, so a size check that asked for
        // one byte more would fail here.
        std::vector<char> buf(c.payload.size() + UICLIENT_HEAD);
        int n = uiclient_frame(c.kind, c.payload.data(), c.payload.size(), buf.data(), buf.size());
        ASSERT_EQ(n, int(buf.size()));
        EXPECT_EQ(std::string(buf.data(), buf.size()), c.head + c.payload);
    }
}

TEST(UiclientFrame, RefusesWhatFourDigitsOrTheBufferCannotHold) {
    std::string big(10000, 'x');
    std::string s = "keep";
    EXPECT_FALSE(uiclient_frame('T', big, &s));
    EXPECT_EQ(s, "keep");

    char buf[16];
    EXPECT_EQ(uiclient_frame('T', big.data(), big.size(), buf, sizeof(buf)), -1);
    EXPECT_EQ(uiclient_frame('T', "0123456789ab", 12, buf, sizeof(buf)), -1);  // 17 needed
    // 5 + 11 = 16 fills the buffer exactly, the largest payload it can take.
    EXPECT_EQ(uiclient_frame('T', "0123456789a", 11, buf, sizeof(buf)), 16);
}

TEST(UiclientParser, PacketsFedOneByteAtATimeComeOutWhole) {
    // The empty payload completes with the fifth byte of its head, while the 4089-byte one stays
    // incomplete over thousands of feeds.
    const std::vector<uiclient_packet> sent = {
        {'K', "5"}, {'I', "0123456789"}, {'C', "2"}, {'K', ""}, {'I', std::string(4089, 'z')}};
    std::string stream;
    for (const uiclient_packet &p : sent)
        ASSERT_TRUE(uiclient_frame(p.kind, p.payload, &stream));

    uiclient_parser parser;
    uiclient_packet got;
    std::vector<uiclient_packet> received;
    for (char c : stream) {
        uiclient_feed(&parser, &c, 1);
        int r;
        while ((r = uiclient_next(&parser, &got)) == 1)
            received.push_back(got);
        ASSERT_EQ(r, 0);
    }
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(received[i].kind, sent[i].kind) << i;
        EXPECT_EQ(received[i].payload, sent[i].payload) << i;
    }
    EXPECT_EQ(uiclient_pending(&parser), 0u);
}

TEST(UiclientParser, IncompletePacketWaitsAndIsCounted) {
    uiclient_parser parser;
    uiclient_packet got;
    uiclient_feed(&parser, "K0003ab", 7);
    EXPECT_EQ(uiclient_next(&parser, &got), 0);
    EXPECT_EQ(uiclient_pending(&parser), 7u);
    // One feed both ends a packet and starts another: "c" completes "abc", and "K00" stays behind
    // as the three pending bytes.
    uiclient_feed(&parser, "cK00", 4);
    ASSERT_EQ(uiclient_next(&parser, &got), 1);
    EXPECT_EQ(got.payload, "abc");
    EXPECT_EQ(uiclient_next(&parser, &got), 0);
    EXPECT_EQ(uiclient_pending(&parser), 3u);
}

TEST(UiclientParser, MalformedLengthStopsTheStream) {
    const char *bad[] = {"K-001x", "K 12 abcdefghijkl", "K0x10", "K12ab"};
    for (const char *b : bad) {
        uiclient_parser parser;
        uiclient_packet got;
        // A good packet comes first ("C0001" with payload "2"), so the error must appear at the
        // bad head and not before it.
        uiclient_feed(&parser, "C00012", 6);
        uiclient_feed(&parser, b, strlen(b));
        ASSERT_EQ(uiclient_next(&parser, &got), 1) << b;
        EXPECT_EQ(uiclient_next(&parser, &got), -1) << b;
        // Well-formed on its own, yet it must not revive a parser that has lost its place.
        uiclient_feed(&parser, "K00015", 6);
        EXPECT_EQ(uiclient_next(&parser, &got), -1) << b;
    }
}

TEST(UiclientConnect, ReportsMissingAndOverlongPaths) {
    errno = 0;
    EXPECT_EQ(uiclient_connect("/nonexistent-dir/uisvr.0"), -1);
    EXPECT_EQ(errno, ENOENT);
    // 201 characters, more than the 108 bytes Linux gives sun_path.
    std::string longpath = "/" + std::string(200, 'a');
    EXPECT_EQ(uiclient_connect(longpath.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A non-blocking socket whose peer, another process, reads in small bites
// still gets every byte, in order.
TEST(UiclientWriteAllProcess, NonBlockingSocketTakesEverything) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::string data(300000, 0);
    // i * 7 alone repeats every 256 bytes; the slowly growing i / 251 changes each repeat, so a
    // lost or doubled block of 256 shows up in the comparison.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + i / 251);
    pid_t reader = fork();
    if (reader == 0) {
        // The child's copy of the writing end must go, or its read would never see end-of-file
        // after the parent closes its own.
        close(sv[0]);
        std::string got;
        char buf[1000];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0)
            got.append(buf, size_t(n));
        // _exit leaves without running the exit handlers inherited from the test process; the
        // status carries the verdict, since a failed expectation in the child would not reach the
        // parent.
        _exit(got == data ? 0 : 1);
    }
    // Without this copy, a reader that dies early makes the unbounded write fail with EPIPE
    // instead of waiting for good.
    close(sv[1]);
    EXPECT_EQ(uiclient_write_all(sv[0], data.data(), data.size()), 0);
    close(sv[0]);
    int st = -1;
    waitpid(reader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A peer that never reads: the write returns once the peer has taken nothing
// for the timeout, on a blocking descriptor too, and says how much it took.
TEST(UiclientWriteTimeout, PeerThatNeverReadsEndsTheWait) {
    for (int timeout_ms : {0, 200}) {
        SCOPED_TRACE(timeout_ms);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // 4 MiB is meant to exceed what the socket buffers hold, which the check that n is below
        // the full size confirms.
        std::string data(4 << 20, 'x');
        auto started = std::chrono::steady_clock::now();
        // Cleared so that ETIMEDOUT below can only come from this round's write.
        errno = 0;
        ssize_t n = uiclient_write_timeout(sv[0], data.data(), data.size(), timeout_ms);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(errno, ETIMEDOUT);
        ASSERT_GT(n, 0);
        ASSERT_LT(size_t(n), data.size());
        EXPECT_GE(took, std::chrono::milliseconds(timeout_ms));
        EXPECT_LT(took, std::chrono::milliseconds(timeout_ms + 5000));
        // What it says it wrote is what the peer can read.
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        size_t got = 0;
        char buf[65536];
        for (ssize_t r; (r = read(sv[1], buf, sizeof(buf))) > 0;)
            got += size_t(r);
        EXPECT_EQ(got, size_t(n));
        close(sv[0]);
        close(sv[1]);
    }
}

// A peer that reads in bites with pauses shorter than the timeout gets
// everything, however long the whole takes: each byte taken restarts the wait.
TEST(UiclientWriteTimeoutProcess, SlowReaderGetsEverything) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string data(1 << 20, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 13 + i / 509);
    pid_t reader = fork();
    if (reader == 0) {
        close(sv[0]);
        std::string got;
        char buf[32768];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof(buf))) > 0) {
            got.append(buf, size_t(n));
            // 1 MiB in reads of at most 32 KiB takes at least 32 of them, so the pauses add up to
            // 1.6 seconds or more: far beyond the 500 ms timeout, though each pause is a tenth of
            // it.
            usleep(50 * 1000);
        }
        _exit(got == data ? 0 : 1);
    }
    close(sv[1]);
    EXPECT_EQ(uiclient_write_timeout(sv[0], data.data(), data.size(), 500), ssize_t(data.size()));
    close(sv[0]);
    int st = -1;
    waitpid(reader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(UiclientWriteAll, PeerGoneIsAnErrorNotASignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    // Without MSG_NOSIGNAL in the write, SIGPIPE would end the whole test process here.
    EXPECT_EQ(uiclient_write_all(sv[0], "T0000", 5), -1);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

}  // namespace
