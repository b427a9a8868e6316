// Telling a peer's close from a zero-length record on a record socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "Socket.h"

namespace {

// A connected SOCK_SEQPACKET pair, both ends closed on destruction.
class RecordPair : public testing::Test {
protected:
    // SOCK_SEQPACKET keeps record boundaries, so an empty record reads as 0 bytes, the same return
    // as end of file; these tests check that PeerClosed tells the two apart.
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds)) << errno; }
    void TearDown() override {
        sock::Close(fds[0]);
        sock::Close(fds[1]);
    }
    int& reader() { return fds[0]; }
    int& writer() { return fds[1]; }
    // sock::Receive never waits: with nothing queued it returns -1 with EAGAIN or EWOULDBLOCK, as
    // the tests below expect.
    long Read() { return sock::Receive(reader(), buffer, sizeof buffer); }

    int fds[2]{-1, -1};
    unsigned char buffer[64]{};
};

TEST_F(RecordPair, EmptyRecordFromALivePeerIsNotAClose) {
    ASSERT_TRUE(sock::Send(writer(), {}, 100));
    EXPECT_EQ(0, Read());
    EXPECT_FALSE(sock::PeerClosed(reader()));
}

TEST_F(RecordPair, CloseAfterTheReadinessCheckIsSeenWhenTheReadComesBackEmpty) {
    ASSERT_TRUE(sock::Send(writer(), {1, 2, 3}, 100));
    pollfd ready{reader(), POLLIN, 0};
    ASSERT_EQ(1, poll(&ready, 1, 1000));
    // The poll result is taken while the writer is still open, so it shows no hang-up that a later
    // read could rely on.
    ASSERT_EQ(0, ready.revents & POLLHUP) << "the close has not happened yet";
    sock::Close(writer());
    EXPECT_EQ(3, Read());
    // The queued record comes out first; only after it does a 0 mean the peer closed.
    EXPECT_EQ(0, Read());
    EXPECT_TRUE(sock::PeerClosed(reader())) << "the earlier readiness result must not be trusted";
}

TEST_F(RecordPair, NothingQueuedAndPeerThereIsNeitherARecordNorAClose) {
    EXPECT_EQ(-1, Read());
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_FALSE(sock::PeerClosed(reader()));
}

TEST_F(RecordPair, AWaitingReceiveTakesWhatIsQueuedAndEndsAtItsBoundWhenNothingIs) {
    // The bound applies only to ReceiveWaiting; Read at the end still returns at once.
    ASSERT_TRUE(sock::SetReceiveTimeout(reader(), 100));
    ASSERT_TRUE(sock::Send(writer(), {1, 2, 3}, 100));
    EXPECT_EQ(3, sock::ReceiveWaiting(reader(), buffer, sizeof buffer));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, sock::ReceiveWaiting(reader(), buffer, sizeof buffer));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 90 ms rather than 100 leaves a little slack below the bound.
    EXPECT_GE(elapsed, std::chrono::milliseconds(90));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));

    // The other calls still never wait.
    EXPECT_EQ(-1, Read());
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(RecordPair, AReceiveBoundOfZeroOrLessIsRefusedForItWouldMeanNone) {
    // For the socket's receive timeout, zero means waiting with no limit, so neither 0 nor a
    // negative bound is accepted, and each is refused with EINVAL.
    for (const int bound : {0, -1}) {
        EXPECT_FALSE(sock::SetReceiveTimeout(reader(), bound)) << bound;
        EXPECT_EQ(EINVAL, errno);
    }
}

}  // namespace
