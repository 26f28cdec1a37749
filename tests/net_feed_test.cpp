// The feed of framed messages into the TCP link buffers and the NTRIP server
// ring, without server threads: the tests mark a link as having a client.
#include <gtest/gtest.h>

#include <cstring>

#include "core/counters.h"
#include "gnss/dispatch.h"
#include "net/network_trans.h"
#include "net/ntrip_feed.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "tests/framing_support.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

using namespace nettest;

namespace {

class NetFeed : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        NetworkTrans_InitTCPServerTransInfo();
        NetworkTrans_InitNtripServerTransInfo();
        ResetClientBuffer(0);
        ResetClientBuffer(1);
    }
    void TearDown() override
    {
        SetClients(0, 0);
        SetClients(1, 0);
        NetworkTrans_InitTCPServerTransInfo();
        SharedMemoryTest::TearDown();
    }
    static void SetClients(int link, int count)
    {
        pthread_mutex_lock(&TCPServerInfo[link].mutex);
        TCPServerInfo[link].connected = count;
        pthread_mutex_unlock(&TCPServerInfo[link].mutex);
    }
    static uint32_t ServerFill(int link)
    {
        pthread_mutex_lock(&TCPServerInfo[link].mutex);
        uint32_t fill = TCPServerInfo[link].buffer.fill;
        pthread_mutex_unlock(&TCPServerInfo[link].mutex);
        return fill;
    }
    static std::string ServerBytes(int link)
    {
        pthread_mutex_lock(&TCPServerInfo[link].mutex);
        std::string bytes(reinterpret_cast<const char *>(TCPServerInfo[link].buffer.data),
                          TCPServerInfo[link].buffer.fill);
        pthread_mutex_unlock(&TCPServerInfo[link].mutex);
        return bytes;
    }
    static void ResetClientBuffer(int link)
    {
        pthread_mutex_lock(&tc_web_info[link].mutex);
        tc_web_info[link].fill = 0;
        pthread_mutex_unlock(&tc_web_info[link].mutex);
    }
    static uint32_t ClientFill(int link)
    {
        pthread_mutex_lock(&tc_web_info[link].mutex);
        uint32_t fill = tc_web_info[link].fill;
        pthread_mutex_unlock(&tc_web_info[link].mutex);
        return fill;
    }
    // A frame of exactly `length` bytes under message ID 9001 (custom group).
    static std::unique_ptr<DecodedOEMMsg> SizedFrame(size_t length)
    {
        return Message(9001, std::string(length, 'x'));
    }
    // Appends frames of at most 5000 bytes until `total` bytes are in.
    static void FillWith(int link, size_t total)
    {
        while (total > 0) {
            size_t n = total < 5000 ? total : 5000;
            ASSERT_EQ(NetworkTrans_TCPHandle(SizedFrame(n).get(), nullptr, link), 0);
            total -= n;
        }
    }
};

}  // namespace

TEST_F(NetFeed, BothRecordsMissingOrBothGivenIsRefused)
{
    EXPECT_EQ(NetworkTrans_DataHandle(nullptr, nullptr), -1);
    auto msg = Message(kSeqMsgId, SeqFrame(1));
    NMEASentence sentence{};
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), &sentence, 1), -1);
    EXPECT_EQ(NetworkTrans_TCPHandle(nullptr, nullptr, 1), -1);
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 3), -1);
}

TEST_F(NetFeed, ServerLinkWithoutClientDropsTheMessage)
{
    SetTcpLink(0, 0, DS_GROUP_R32, {{kSeqMsgId, 1}});
    auto msg = Message(kSeqMsgId, SeqFrame(1));
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), -1);
    EXPECT_EQ(ServerFill(0), 0u);
    SetClients(0, 1);
    EXPECT_EQ(NetworkTrans_TCPHandle(msg.get(), nullptr, 1), 0);
    EXPECT_EQ(ServerBytes(0), SeqFrame(1));
}

// The link buffer takes a frame that fills it exactly and refuses one byte
// more, whole, with the buffer-full message.
TEST_F(NetFeed, ServerBufferExactFillAcceptedOneByteMoreRefused)
{
    SetTcpLink(0, 0, DS_GROUP_CUSTOM, {{9001, 1}});
    SetClients(0, 1);
    struct Case {
        size_t first, second;
        int expected;
        uint32_t fill_after;
    } cases[] = {
        {8192, 2048, 0, 10240},   // exactly full
        {8192, 2049, -1, 8192},   // one byte over: the second frame is dropped whole
        {10239, 1, 0, 10240},
        {10240, 1, -1, 10240},
    };
    for (const auto &c : cases) {
        NetworkTrans_InitTCPServerTransInfo();
        SetClients(0, 1);
        FillWith(1, c.first);
        testing::internal::CaptureStdout();
        int result = NetworkTrans_TCPHandle(SizedFrame(c.second).get(), nullptr, 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.expected) << c.first << "+" << c.second;
        EXPECT_EQ(ServerFill(0), c.fill_after) << c.first << "+" << c.second;
        EXPECT_EQ(out.find("ERR TCP1 buff is full!") != std::string::npos, c.expected != 0) << out;
    }
}

// A buffer that stays full logs one line when it fills and one with the
// count when it takes frames again, not one per refused frame.
TEST_F(NetFeed, FullBufferLogsOncePerEpisodeWithTheCount)
{
    SetTcpLink(0, 0, DS_GROUP_CUSTOM, {{9001, 1}});
    NetworkTrans_InitTCPServerTransInfo();
    SetClients(0, 1);
    Counters_Reset();
    FillWith(1, 10000);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(NetworkTrans_TCPHandle(SizedFrame(1000).get(), nullptr, 1), -1);
    std::string full = testing::internal::GetCapturedStdout();
    NetworkTrans_InitTCPServerTransInfo();
    SetClients(0, 1);
    FillWith(1, 10000);
    for (int i = 0; i < 7; ++i)
        NetworkTrans_TCPHandle(SizedFrame(1000).get(), nullptr, 1);
    pthread_mutex_lock(&TCPServerInfo[0].mutex);
    TCPServerInfo[0].buffer.fill = 0;
    TCPServerInfo[0].buffer.frame_count = 0;
    pthread_mutex_unlock(&TCPServerInfo[0].mutex);
    testing::internal::CaptureStdout();
    EXPECT_EQ(NetworkTrans_TCPHandle(SizedFrame(1000).get(), nullptr, 1), 0);
    std::string again = testing::internal::GetCapturedStdout();

    size_t at = full.find("ERR TCP1 buff is full!");
    ASSERT_NE(at, std::string::npos) << full;
    EXPECT_EQ(full.find("buff is full", at + 10), std::string::npos) << full;
    EXPECT_NE(again.find("TCP1 buffer has room again: 7 frames dropped"), std::string::npos) << again;
    EXPECT_EQ(g_counters.output[COUNTER_OUTPUT_TCP_SERVER1].frames_dropped.load(), 57u);
}

TEST_F(NetFeed, ClientModeAppendsOnlyBelowTheBufferSize)
{
    SetTcpLink(1, 1, DS_GROUP_CUSTOM, {{9001, 1}});
    FillWith(2, 8192);
    EXPECT_EQ(NetworkTrans_TCPHandle(SizedFrame(2048).get(), nullptr, 2), -1) << "fill would reach 10240";
    EXPECT_EQ(NetworkTrans_TCPHandle(SizedFrame(2047).get(), nullptr, 2), 0);
    EXPECT_EQ(ClientFill(1), 10239u);
    EXPECT_EQ(ServerFill(1), 0u);
}

TEST_F(NetFeed, GroupRulesDecideWhatIsCopied)
{
    SetClients(0, 1);
    // Not selected, or selected but disabled.
    SetTcpLink(0, 0, DS_GROUP_R32, {{1005, 1}});
    EXPECT_EQ(NetworkTrans_TCPHandle(Message(kSeqMsgId, SeqFrame(1)).get(), nullptr, 1), -1);
    EXPECT_EQ(ServerFill(0), 0u);

    // NMEA group: the sentence text; an OEM message there carries nothing.
    SetTcpLink(0, 0, DS_GROUP_NMEA, {{218, 1}});
    NMEASentence gga{};
    std::string text = Sentence("GPGGA,000000.00,,,,,0,00,,,M,,M,,");
    std::memcpy(gga.text, text.data(), text.size());
    gga.length = static_cast<uint16_t>(text.size());
    gga.msg_id = 218;
    EXPECT_EQ(NetworkTrans_TCPHandle(nullptr, &gga, 1), 0);
    EXPECT_EQ(NetworkTrans_TCPHandle(Message(218, "binary").get(), nullptr, 1), 1);
    EXPECT_EQ(ServerBytes(0), text);
}

TEST_F(NetFeed, BinexPayloadAndPadCount)
{
    SetClients(0, 1);
    SetTcpLink(0, 0, DS_GROUP_BINEX, {{140, 1}});
    std::string body = "0123456789abcdefghij";
    for (int pad : {0, 3, 4}) {
        NetworkTrans_InitTCPServerTransInfo();
        SetClients(0, 1);
        std::string frame = BinaryFrame(140, body);
        frame[25] = static_cast<char>(pad);
        int result = NetworkTrans_TCPHandle(Message(140, frame).get(), nullptr, 1);
        if (pad <= 3) {
            EXPECT_EQ(result, 0) << pad;
            EXPECT_EQ(ServerBytes(0), frame.substr(28, frame.size() - 32 - pad)) << pad;
        } else {
            EXPECT_EQ(result, 1) << "pad count 4 is skipped";
            EXPECT_EQ(ServerFill(0), 0u);
        }
    }
    std::string too_short(31, 'b');
    EXPECT_EQ(NetworkTrans_TCPHandle(Message(140, too_short).get(), nullptr, 1), 1);
}

// An entry with interval code 0 still feeds the TCP links but never the NTRIP
// server; a positive code reaches the ring and stamps the entry.
TEST_F(NetFeed, IntervalZeroReachesTcpButNotTheNtripServer)
{
    SetClients(0, 1);
    SetTcpLink(0, 0, DS_GROUP_R32, {{kSeqMsgId, 0}});
    SetNtripServerSelection(DS_GROUP_R32, {{kSeqMsgId, 0}, {1005, 1}});
    auto msg = Message(kSeqMsgId, SeqFrame(7));
    msg->time_tag = 1234;
    EXPECT_EQ(NetworkTrans_DataHandle(msg.get(), nullptr), 0);
    EXPECT_EQ(ServerBytes(0), SeqFrame(7));
    EXPECT_EQ(NtripServerInfo.write_index, 0u);

    auto station = Message(1005, SeqFrame(8));
    station->msg_id = 1005;
    station->time_tag = 4321;
    EXPECT_EQ(NetworkTrans_DataHandle(station.get(), nullptr), 0);
    EXPECT_EQ(NtripServerInfo.write_index, SeqFrame(8).size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(NtripServerInfo.ring), SeqFrame(8).size()), SeqFrame(8));
    EXPECT_EQ(Config_Record(&TolvanConfig)->NtripServer.DS.R32[1].SampleTime, 4321u);
}

// The ring wraps a frame around its end; a frame that would overwrite bytes
// the server has not taken is dropped whole instead.
TEST_F(NetFeed, NtripServerRingWrapsAndNeverOverwritesUnreadBytes)
{
    SetNtripServerSelection(DS_GROUP_CUSTOM, {{9001, 1}});
    pthread_mutex_lock(&NtripServerInfo.mutex);
    NtripServerInfo.write_index = NtripServerInfo.read_index = NTRIP_SERVER_RING_SIZE - 100;
    pthread_mutex_unlock(&NtripServerInfo.mutex);
    std::string frame(300, 'a');
    for (int i = 0; i < 300; ++i)
        frame[i] = static_cast<char>(i);
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, frame).get(), &NtripServerInfo, 1), 0);
    EXPECT_EQ(NtripServerInfo.write_index, 200u);
    std::string wrapped(reinterpret_cast<char *>(NtripServerInfo.ring) + NTRIP_SERVER_RING_SIZE - 100, 100);
    wrapped.append(reinterpret_cast<char *>(NtripServerInfo.ring), 200);
    EXPECT_EQ(wrapped, frame);

    // Exactly to the end sets the write index to 0.
    NetworkTrans_InitNtripServerTransInfo();
    NtripServerInfo.write_index = NtripServerInfo.read_index = NTRIP_SERVER_RING_SIZE - 300;
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, frame).get(), &NtripServerInfo, 1), 0);
    EXPECT_EQ(NtripServerInfo.write_index, 0u);

    // The reader is still at 0: 5119 bytes fit, 5120 would catch up with it.
    NetworkTrans_InitNtripServerTransInfo();
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, std::string(5000, 'b')).get(), &NtripServerInfo, 1), 0);
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, std::string(120, 'c')).get(), &NtripServerInfo, 1), -1);
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, std::string(119, 'c')).get(), &NtripServerInfo, 1), 0);
    EXPECT_EQ(NtripServerInfo.write_index, 5119u);
    // A frame larger than the ring never fits.
    NetworkTrans_InitNtripServerTransInfo();
    EXPECT_EQ(NetworkTrans_NtripServerHandle(Message(9001, std::string(7000, 'd')).get(), &NtripServerInfo, 1), -1);
    EXPECT_EQ(NtripServerInfo.write_index, 0u);
}

// The recorded RTCM 3 stream through the framers: every frame the link
// selects reaches its buffer, in order and unchanged.
TEST_F(NetFeed, RecordingThroughTheFramersFillsTheLinkBuffer)
{
    std::string data = ReadRecording("testglo.rtcm3");
    FrameCollector reference;
    reference.feed(data);
    std::string expected;
    for (const auto &f : reference.of_kind(GNSS_FRAME_RTCM3))
        if (f.id == 1005 || f.id == 1019)
            expected += f.bytes;
    ASSERT_FALSE(expected.empty());

    SetClients(1, 1);
    SetTcpLink(1, 0, DS_GROUP_R32, {{1005, 1}, {1019, -1}});
    auto state = std::make_unique<GNSSFramerState>();
    GNSS_FramerInit(state.get());
    std::string received;
    for (size_t at = 0; at < data.size(); at += 997) {
        GNSS_DispatchBytes(state.get(), reinterpret_cast<const uint8_t *>(data.data()) + at,
                           std::min<size_t>(997, data.size() - at));
        received += ServerBytes(1);
        NetworkTrans_InitTCPServerTransInfo();
        SetClients(1, 1);
    }
    EXPECT_EQ(received, expected);
}
