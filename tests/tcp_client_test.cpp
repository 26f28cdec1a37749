// TCP links in client mode, started and stopped by the manager's passes,
// pushing their stream to a test server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/network_manage.h"
#include "net/network_trans.h"
#include "net/tcp_client.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

using namespace nettest;

namespace {

class TcpLinkClient : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        NetworkTrans_ManageInit();
        TcpClientTrans_ResetBackoff(0);
    }
    void TearDown() override
    {
        SetTcpLinkEnable(0, 0);
        NetworkTrans_ManagePass();
        TcpClientTimes = TcpClientTiming{};
        for (int fd : fds_)
            ::close(fd);
        SharedMemoryTest::TearDown();
    }
    void Configure(int port)
    {
        SetTcpLink(0, 1, DS_GROUP_R32, {{kSeqMsgId, 1}}, 1, "127.0.0.1", port);
    }
    static uint32_t Connected()
    {
        pthread_mutex_lock(&tc_web_info[0].mutex);
        uint32_t connected = tc_web_info[0].connected;
        pthread_mutex_unlock(&tc_web_info[0].mutex);
        return connected;
    }
    static uint32_t Fill()
    {
        pthread_mutex_lock(&tc_web_info[0].mutex);
        uint32_t fill = tc_web_info[0].fill;
        pthread_mutex_unlock(&tc_web_info[0].mutex);
        return fill;
    }
    // Feeds a frame; false when the link buffer had no room for it.
    static bool Feed(uint32_t seq, size_t payload = 200)
    {
        auto msg = Message(kSeqMsgId, SeqFrame(seq, payload));
        return NetworkTrans_TCPHandle(msg.get(), nullptr, 1) == 0;
    }
    // Runs manager passes every 10 ms until done() or the timeout.
    template <class Predicate>
    static bool PassUntil(Predicate done, int timeout_ms)
    {
        return WaitUntil(
            [&] {
                NetworkTrans_ManagePass();
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
                return done();
            },
            timeout_ms);
    }
    int Keep(int fd)
    {
        if (fd >= 0)
            fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
};

}  // namespace

// The selected stream reaches the server; when the server drops the
// connection the client asks for a restart and the next passes reconnect.
TEST_F(TcpLinkClient, PushesTheStreamAndReconnectsAfterTheServerDropsIt)
{
    Listener server;
    ASSERT_GE(server.fd, 0);
    Configure(server.port);
    NetworkTrans_ManagePass();
    EXPECT_EQ(tcpclient_flag[0].load(), 1);
    int first = Keep(server.Accept(5000));
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));

    std::string expected;
    for (uint32_t seq = 0; seq < 20; ++seq) {
        ASSERT_TRUE(Feed(seq));
        expected += SeqFrame(seq);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string received;
    ASSERT_TRUE(ReadAtLeast(first, &received, expected.size(), 5000));
    EXPECT_TRUE(received == expected);

    ::close(first);
    fds_.pop_back();
    ASSERT_TRUE(WaitUntil([] { return flag_tcpclient_reconnect[0].load() == 1; }, 5000));
    EXPECT_EQ(Connected(), 0u);
    NetworkTrans_ManagePass();  // stops the finished thread
    NetworkTrans_ManagePass();  // starts a new one
    int second = Keep(server.Accept(5000));
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    ASSERT_TRUE(Feed(100));
    std::string again;
    ASSERT_TRUE(ReadAtLeast(second, &again, SeqFrame(100).size(), 5000));
    EXPECT_EQ(again, SeqFrame(100));
}

TEST_F(TcpLinkClient, ClearingTheEnableByteStopsTheClientWithinOnePass)
{
    Listener server;
    Configure(server.port);
    NetworkTrans_ManagePass();
    Keep(server.Accept(5000));
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    SetTcpLinkEnable(0, 0);
    NetworkTrans_ManagePass();
    EXPECT_EQ(TcpClient_Thread[0], 0u);
    EXPECT_EQ(tcpclient_flag[0].load(), 0);
    EXPECT_EQ(Connected(), 0u);

    // Leaving client mode stops it the same way.
    Configure(server.port);
    NetworkTrans_ManagePass();
    Keep(server.Accept(5000));
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    SetTcpLink(0, 0, DS_GROUP_R32, {{kSeqMsgId, 1}}, 1, "127.0.0.1", server.port);
    NetworkTrans_ManagePass();
    EXPECT_EQ(tcpclient_flag[0].load(), 0);
    EXPECT_EQ(Connected(), 0u);
}

// While the server is not there the client retries every second; what was
// produced in the meantime is not sent when the connection comes up.
TEST_F(TcpLinkClient, DataQueuedWhileConnectingIsDiscarded)
{
    int port;
    {
        Listener probe;
        port = probe.port;
    }
    Configure(port);
    NetworkTrans_ManagePass();
    ASSERT_TRUE(Feed(1));
    ASSERT_TRUE(Feed(2));
    EXPECT_GT(Fill(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Listener server(port);
    ASSERT_GE(server.fd, 0);
    int fd = Keep(server.Accept(5000));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    ASSERT_TRUE(Feed(3));
    std::string received;
    ASSERT_TRUE(ReadAtLeast(fd, &received, SeqFrame(3).size(), 5000));
    ReadQuiet(fd, &received, 100);
    EXPECT_EQ(received, SeqFrame(3));
}

// A server that reads slowly gets whole frames only: what a send did not take
// goes first next time, and frames that find no room are dropped whole.
TEST_F(TcpLinkClient, SlowServerGetsOnlyWholeFrames)
{
    Listener server(0, 4096);
    Configure(server.port);
    NetworkTrans_ManagePass();
    int fd = Keep(server.Accept(5000));
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    std::string received;
    uint32_t fed = 0, seq = 0;
    char buffer[512];
    int64_t end = NowMs() + 1500;
    while (NowMs() < end) {
        for (int i = 0; i < 8; ++i, ++seq)
            fed += Feed(seq, 700) ? 1 : 0;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            received.append(buffer, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(fed, seq) << "some frames found the buffer full";
    ReadQuiet(fd, &received, 500);
    std::vector<std::string> frames;
    ASSERT_TRUE(SplitFrames(received, &frames)) << "only whole frames";
    ASSERT_GT(frames.size(), 10u);
    EXPECT_EQ(frames.size(), fed);
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_LT(FrameSeq(frames[i - 1]), FrameSeq(frames[i]));
    EXPECT_EQ(flag_tcpclient_reconnect[0].load(), 0) << "a slow server is not a failed one";
}

// A server that accepts and never reads: once the window is full, eleven
// failed send periods end the connection and the manager reconnects.
TEST_F(TcpLinkClient, ServerThatNeverReadsIsReconnected)
{
    Listener server(0, 4096);
    Configure(server.port);
    NetworkTrans_ManagePass();
    int stuck = Keep(server.Accept(5000));
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(WaitUntil([] { return Connected() == 1; }, 5000));
    uint32_t seq = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            Feed(seq++, 1000);
            return flag_tcpclient_reconnect[0].load() == 1;
        },
        20000));
    ASSERT_TRUE(PassUntil([] { return Connected() == 1; }, 5000));
    int second = Keep(server.Accept(5000));
    EXPECT_GE(second, 0);

    // What the first connection carried is whole frames in order, the last
    // one possibly cut by the end of that connection.
    std::string first;
    EXPECT_TRUE(ReadToClose(stuck, &first, 10000));
    std::vector<std::string> frames;
    EXPECT_TRUE(SplitFrames(first, &frames, true));
    for (size_t i = 1; i < frames.size(); ++i)
        ASSERT_LT(FrameSeq(frames[i - 1]), FrameSeq(frames[i]));
}

// A server that takes the connection and closes it at once is tried again
// after pauses that double; a new server address is tried at once, whatever
// pause the old one had earned.
TEST_F(TcpLinkClient, AServerThatClosesAtOnceIsRetriedAfterGrowingPausesAndANewOneAtOnce)
{
    TcpClientTimes.retry_first_ms = 200;
    TcpClientTimes.retry_max_ms = 5000;
    TcpClientTrans_ResetBackoff(0);
    Listener closing, next;
    Configure(closing.port);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        while (!stop) {
            NetworkTrans_ManagePass();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<int64_t> accepted;
    for (int i = 0; i < 4; ++i) {
        int fd = closing.Accept(3000);
        if (fd < 0)
            break;
        accepted.push_back(NowMs());
        ::close(fd);
    }
    // The pause before the next attempt on the old server is now 1600 ms.
    Configure(next.port);
    int fd = Keep(next.Accept(3000));
    int64_t moved = NowMs();
    stop = true;
    manager.join();

    ASSERT_EQ(accepted.size(), 4u);
    const int expected_pause_ms[] = {200, 400, 800};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(accepted[i + 1] - accepted[i], expected_pause_ms[i] - 15) << "attempt " << i + 1;
        EXPECT_LT(accepted[i + 1] - accepted[i], expected_pause_ms[i] + 300) << "attempt " << i + 1;
    }
    ASSERT_GE(fd, 0) << "the new server was reached";
    EXPECT_LT(moved - accepted[3], 600) << "the new server at once";
    EXPECT_EQ(closing.Accept(0), -1) << "no further attempt on the old server";
}
