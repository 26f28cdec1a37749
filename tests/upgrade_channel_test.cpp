// The network upgrade channel's frames as the server reads them from TCP:
// split anywhere, a restart in the middle, a wrong end CRC, the selection
// bytes and the block bound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/share_memory.h"
#include "platform/platform.h"
#include "tests/net_support.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/upgrade_channel.h"

namespace {

// Collects each action code and every reply frame parsed from the reply bytes, in the order the
// channel produced them.
struct Seen {
    std::vector<int> actions;
    std::vector<ToolReply> replies;
};

void Collect(int action, const std::vector<uint8_t> &reply, void *context)
{
    // The context passed to UpgradeChannel_Feed is always a Seen.
    auto *seen = static_cast<Seen *>(context);
    seen->actions.push_back(action);
    for (auto &r : ParseToolReplies(std::string(reply.begin(), reply.end())))
        seen->replies.push_back(r);
}

// Feeds bytes in chunks of `piece` bytes, the last possibly shorter; 0 means one chunk. E.g. 97
// cuts frames at arbitrary points, so the channel must buffer partial frames.
Seen Feed(const std::string &bytes, size_t piece = 0)
{
    Seen seen;
    if (piece == 0)
        piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        std::string part = bytes.substr(at, piece);
        UpgradeChannel_Feed(reinterpret_cast<const uint8_t *>(part.data()), part.size(), Collect, &seen);
    }
    return seen;
}

// Concatenates frames[from, to), the end excluded.
std::string Join(const std::vector<std::string> &frames, size_t from, size_t to)
{
    std::string all;
    for (size_t i = from; i < to; ++i)
        all += frames[i];
    return all;
}

class UpgradeChannelTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Platform_InitWithRoot(root_.path());
        // /usrdata is where the finished package J6.zip is written.
        std::filesystem::create_directories(root_.at("/usrdata"));
        // The channel keeps state between calls, so each test starts and ends with a reset.
        UpgradeChannel_Reset();
        // No write wait, so finishing a transfer does not slow the tests.
        g_upgrade_timing.write_wait_ms = 0;
    }
    void TearDown() override
    {
        UpgradeChannel_Reset();
        // Restores default timing for later tests.
        g_upgrade_timing = UpgradeTiming{};
        Platform_InitWithRoot("");
        SharedMemoryTest::TearDown();
    }
};

}  // namespace

TEST_F(UpgradeChannelTest, FramesCutAnywhereAreAnsweredOnceEach)
{
    std::vector<uint8_t> package(2500);
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<uint8_t>(i * 31);
    const uint8_t selection[4] = {1, 0, 0, 1};
    auto frames = WebToolFrames(package, selection);
    // Leading noise must be skipped; 2500 bytes give three 1024-byte blocks, and the end frame is
    // held back.
    std::string stream = "noise" + WebToolFrame("SS") + WebToolFrame("AT") + Join(frames, 0, frames.size() - 1);
    Seen seen = Feed(stream, 97);
    // One reply per frame: SS, AT and one SX per block.
    ASSERT_EQ(seen.replies.size(), 2u + frames.size() - 1);
    EXPECT_EQ(seen.replies[0].kind, "SS");
    EXPECT_EQ(seen.replies[0].payload.size(), 64u);
    EXPECT_EQ(seen.replies[1].kind, "AT");
    for (size_t i = 2; i < seen.replies.size(); ++i)
        EXPECT_EQ(seen.replies[i].kind + seen.replies[i].payload, std::string("SX\x01"));
    EXPECT_EQ(UpgradeChannel_BlockCount(), 3);
    // 1 marks a transfer in progress.
    EXPECT_EQ(flag_file_trans.load(), 1);

    // The end frame: "SC", the package, selection bits 0 and 3, operation 45.
    seen = Feed(frames.back());
    ASSERT_EQ(seen.actions, std::vector<int>{UPGRADE_COMPLETE});
    EXPECT_EQ(seen.replies[0].kind + seen.replies[0].payload, std::string("SC\0", 3));
    ASSERT_EQ(Upgrade_FinishTransfer(), 0);
    std::string written = ReadFile(root_.at("/usrdata/J6.zip"));
    // 3 blocks × 1024 = 3072 bytes, padding included.
    ASSERT_EQ(written.size(), 3072u);  // whole blocks: the tool pads the last
    EXPECT_EQ(written.substr(0, package.size()), UpdateBytes(package));
    uint32_t word = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
    // Selection {1,0,0,1} sets bits 0 and 3, giving 0x9.
    EXPECT_EQ(word, 0x9u);
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 45);
    // 2 marks a finished transfer.
    EXPECT_EQ(flag_file_trans.load(), 2);
}

TEST_F(UpgradeChannelTest, SSInTheMiddleRestartsFromBlockZero)
{
    std::vector<uint8_t> first(3000, 'a'), second(1500, 'b');
    const uint8_t selection[4] = {1, 1, 0, 0};
    auto old_frames = WebToolFrames(first, selection);
    auto frames = WebToolFrames(second, selection);
    // 3000 bytes would be three blocks; only two are sent before the restart.
    Feed(WebToolFrame("SS") + Join(old_frames, 0, 2));
    EXPECT_EQ(UpgradeChannel_BlockCount(), 2);
    Feed(WebToolFrame("SS") + Join(frames, 0, frames.size()));
    // After the second SS, only the new 1500-byte package's two blocks count, not four.
    EXPECT_EQ(UpgradeChannel_BlockCount(), 2);
    ASSERT_EQ(Upgrade_FinishTransfer(), 0);
    EXPECT_EQ(ReadFile(root_.at("/usrdata/J6.zip")).substr(0, 1500), std::string(1500, 'b'));
}

TEST_F(UpgradeChannelTest, AWrongEndCrcWritesAndRequestsNothing)
{
    root_.write("/usrdata/J6.zip", "previous");
    std::vector<uint8_t> package(1200, 'z');
    const uint8_t selection[4] = {1, 0, 0, 0};
    // crc_adjust 1 makes the end frame's CRC one off from the data's.
    auto frames = WebToolFrames(package, selection, 1);
    Seen seen = Feed(WebToolFrame("SS") + Join(frames, 0, frames.size()));
    EXPECT_EQ(seen.actions.back(), UPGRADE_NOTHING);
    EXPECT_EQ(seen.replies.back().kind, "SX");  // the last reply was the last block's
    // The earlier J6.zip stays untouched, and operation 45 is not requested.
    EXPECT_EQ(ReadFile(root_.at("/usrdata/J6.zip")), "previous");
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_NE(pair[0], 45);
}

TEST_F(UpgradeChannelTest, BadChecksAreAnsweredOnlyForDataBlocks)
{
    std::vector<uint8_t> package(1024, 'q');
    const uint8_t selection[4] = {1, 0, 0, 0};
    auto frames = WebToolFrames(package, selection);
    std::string bad_block = frames[0];
    // Byte 500 lies in the block data, so its XOR no longer matches.
    bad_block[500] ^= 1;
    std::string bad_at = WebToolFrame("AT");
    // With an empty payload, byte 6 is the XOR byte itself.
    bad_at[6] ^= 1;
    Seen seen = Feed(WebToolFrame("SS") + bad_block + bad_at);
    // Only SS and the bad block are answered; the bad AT frame gets no reply.
    ASSERT_EQ(seen.replies.size(), 2u);
    EXPECT_EQ(seen.replies[1].kind + seen.replies[1].payload, std::string("SX\x01"));
    EXPECT_EQ(UpgradeChannel_BlockCount(), 0);  // answered, not stored
}

TEST_F(UpgradeChannelTest, MoreBlocksThanTheBufferHoldsAreRefused)
{
    // An all-zero data block with a valid XOR byte.
    std::string block(1038, '\0');
    block.replace(0, 4, "$$SX");
    block[4] = 0x15;
    block[1035] = static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(block.data()) + 2, 1033));
    block[1036] = '\r';
    block[1037] = '\n';
    Feed(WebToolFrame("SS"));
    std::vector<uint8_t> reply;
    uint32_t crc = 0;
    // One block more than the limit is fed; the CRC covers only the first UPGRADE_MAX_BLOCKS.
    for (int i = 0; i < UPGRADE_MAX_BLOCKS + 1; ++i) {
        DecodeWifiUpgrade(reinterpret_cast<const uint8_t *>(block.data()), 1038, &reply);
        if (i < UPGRADE_MAX_BLOCKS)
            crc = Update_CrcChain(crc, reinterpret_cast<const uint8_t *>(block.data()) + 11, 1024);
    }
    EXPECT_EQ(UpgradeChannel_BlockCount(), UPGRADE_MAX_BLOCKS);
    std::string end(1038, '\0');
    end.replace(0, 4, "$$SX");
    end[4] = 0x11;
    Update_PutLe32(reinterpret_cast<uint8_t *>(end.data()) + 11, crc);
    end[1035] = static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(end.data()) + 2, 1033));
    // Even with a CRC matching the stored blocks, this end frame is expected to give
    // UPGRADE_NOTHING.
    EXPECT_EQ(DecodeWifiUpgrade(reinterpret_cast<const uint8_t *>(end.data()), 1038, &reply), UPGRADE_NOTHING);
}

// The channel's thread over a real socket, with a short beat: a tool that
// falls silent in the middle of a transfer is asked to go on at each beat and
// dropped after two; an idle connection is dropped after two silent beats.
TEST_F(UpgradeChannelTest, ASilentToolIsAskedToGoOnThenDropped)
{
    // The server reads its port from RECEIVER_PORT_UPGRADE.
    int port = FreeTcpPort();
    ::setenv("RECEIVER_PORT_UPGRADE", std::to_string(port).c_str(), 1);
    // A 200 ms beat keeps the silence timeouts short.
    g_upgrade_timing.beat_ms = 200;
    std::thread(server_upgrade, nullptr).detach();
    int fd = -1;
    // Connecting is retried for up to 5000 ms while the server thread starts.
    ASSERT_TRUE(Eventually([&] { return (fd = nettest::Connect(port)) >= 0; }, 5000));

    const uint8_t selection[4] = {1, 0, 0, 0};
    auto frames = WebToolFrames(std::vector<uint8_t>(3000, 'q'), selection);
    timeval give_up{5, 0};  // a receiver that never drops the tool fails, not hangs
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    EXPECT_EQ(ExchangeToolFrame(fd, WebToolFrame("SS"), "SS").kind, "SS");
    EXPECT_EQ(ExchangeToolFrame(fd, WebToolFrame("AT"), "AT").kind, "AT");
    EXPECT_EQ(ExchangeToolFrame(fd, frames[0], "SX").payload, "\x01");
    std::string after;
    char buffer[512];
    ssize_t n;
    // Reads until the receiver closes the connection or the 5 s timeout ends the read.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        after.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);  // closed by the receiver
    auto beats = ParseToolReplies(after);
    // Two beats pass before the drop, and each repeats the last block's acknowledgement.
    ASSERT_EQ(beats.size(), 2u);
    for (auto &beat : beats)
        EXPECT_EQ(beat.kind + beat.payload, "SX\x01");
    // Dropping the tool mid-transfer resets the transfer flag to 0.
    EXPECT_EQ(flag_file_trans.load(), 0);
    ::close(fd);

    ASSERT_GE(fd = nettest::Connect(port), 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &give_up, sizeof give_up);
    // This connection sends nothing, so recv should return 0 once the receiver drops it.
    n = ::recv(fd, buffer, sizeof buffer, 0);
    EXPECT_EQ(n, 0) << "an idle tool hears nothing and is dropped";
    ::close(fd);
}
