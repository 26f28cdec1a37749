// A link's frame ring and the per-client sending state over a socket pair
// whose reader decides when bytes are taken.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "net/frame_fanout.h"
#include "tests/net_support.h"

using namespace nettest;

namespace {

class Fanout : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        writer_ = fds[0];
        reader_ = fds[1];
        int small = 4096;
        ::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ring_ = std::make_unique<FanoutRing>();
        client_ = std::make_unique<FanoutClient>();
        FanoutRing_Reset(ring_.get());
        FanoutClient_Join(client_.get(), ring_.get());
    }
    void TearDown() override
    {
        ::close(writer_);
        ::close(reader_);
    }
    void Append(uint32_t seq, size_t payload)
    {
        std::string frame = SeqFrame(seq, payload);
        ASSERT_EQ(FanoutRing_Append(ring_.get(), reinterpret_cast<const uint8_t *>(frame.data()),
                                    static_cast<uint32_t>(frame.size())),
                  0);
    }
    // Alternates flushes and reads until the client has nothing due.
    std::string Drain()
    {
        std::string received;
        for (int i = 0; i < 100000; ++i) {
            FanoutResult r = FanoutClient_Flush(client_.get(), ring_.get(), writer_, &dropped_);
            ReadQuiet(reader_, &received, 0);
            if (r == FANOUT_DONE && !FanoutClient_Pending(client_.get(), ring_.get()))
                break;
            EXPECT_NE(r, FANOUT_ERROR);
        }
        ReadQuiet(reader_, &received, 10);
        return received;
    }
    int writer_ = -1, reader_ = -1;
    std::unique_ptr<FanoutRing> ring_;
    std::unique_ptr<FanoutClient> client_;
    uint64_t dropped_ = 0;
};

}  // namespace

// A send that stops inside a frame: the rest of that frame goes first next
// time and nothing is lost.
TEST_F(Fanout, PartialSendsDeliverEveryFrameWhole)
{
    std::string expected;
    for (uint32_t seq = 0; seq < 40; ++seq) {
        Append(seq, 1000);
        expected += SeqFrame(seq, 1000);
    }
    ASSERT_EQ(FanoutClient_Flush(client_.get(), ring_.get(), writer_), FANOUT_BLOCKED);
    EXPECT_GT(client_->tail_length, 0u) << "the socket stopped inside a frame";
    std::string received = Drain();
    EXPECT_EQ(received, expected);
    EXPECT_EQ(dropped_, 0u);
}

// A client that takes nothing while more than the ring is written loses the
// oldest whole frames; the frame it was cut in still arrives whole, and the
// rest of its stream is whole frames in order.
TEST_F(Fanout, ClientTooFarBehindLosesOnlyWholeFrames)
{
    uint32_t seq = 0;
    for (; seq < 20; ++seq)
        Append(seq, 1000);
    ASSERT_EQ(FanoutClient_Flush(client_.get(), ring_.get(), writer_), FANOUT_BLOCKED);
    ASSERT_GT(client_->tail_length, 0u);
    for (; seq < 400; ++seq)
        Append(seq, 1000);  // about three rings' worth
    std::string received = Drain();
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitFrames(received, &frames));
    EXPECT_GT(dropped_, 0u);
    EXPECT_EQ(frames.size() + dropped_, 400u) << "every frame either arrives whole or is counted as dropped";
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_LT(FrameSeq(frames[i - 1]), FrameSeq(frames[i]));
    EXPECT_EQ(FrameSeq(frames.back()), 399u);
}

TEST_F(Fanout, LateJoinerAndRepliesBeforeFrames)
{
    Append(0, 50);
    FanoutClient_Join(client_.get(), ring_.get());  // joins after frame 0
    std::string reply = "ICY 200 OK\r\n";
    ASSERT_EQ(FanoutClient_QueueText(client_.get(), reply.data(), static_cast<uint32_t>(reply.size())), 0);
    Append(1, 50);
    EXPECT_EQ(Drain(), reply + SeqFrame(1, 50));
}

TEST_F(Fanout, FrameTableBoundsTheFramesKept)
{
    for (uint32_t seq = 0; seq < FANOUT_RING_FRAMES + 10; ++seq)
        Append(seq, 6);  // 15-byte frames: the table wraps before the bytes do
    EXPECT_EQ(FanoutRing_Oldest(ring_.get()), 10u);
    std::string received = Drain();
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitFrames(received, &frames));
    EXPECT_EQ(frames.size(), static_cast<size_t>(FANOUT_RING_FRAMES));
    EXPECT_EQ(dropped_, 10u);
    EXPECT_EQ(FrameSeq(frames.front()), 10u);
}
