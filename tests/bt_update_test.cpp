// The Bluetooth update channel driven with bytes as the Bluetooth link hands
// them over: identity, blocks cut anywhere, bad and resent blocks, a short
// last block, the manifest checks, and the second step to the reboot.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/share_memory.h"
#include "platform/platform.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/bt_update.h"
#include "update/update_install.h"
#include "update/update_package.h"

namespace {

std::mutex g_sent_mutex;
std::string g_sent;
int g_pipe = -1;  // the forked receiver's frames go to the test through it

int Capture(const void *data, int length)
{
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    g_sent.append(static_cast<const char *>(data), static_cast<size_t>(length));
    if (g_pipe >= 0 && ::write(g_pipe, data, static_cast<size_t>(length)) != length)
        return 0;
    return length;
}

std::string Sent()
{
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    std::string s;
    s.swap(g_sent);
    return s;
}

std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The phone's frames for a package: full blocks of 102400, a short last.
std::vector<std::string> PhoneFrames(const std::vector<uint8_t> &package, uint32_t *crc_out)
{
    std::vector<std::string> frames;
    uint32_t crc = 0;
    int number = 1;
    for (size_t at = 0; at < package.size(); at += BT_UPDATE_BLOCK, ++number) {
        size_t n = std::min<size_t>(BT_UPDATE_BLOCK, package.size() - at);
        crc = Update_CrcChain(crc, package.data() + at, n);
        frames.push_back(PhoneBlock(number, std::string(package.begin() + static_cast<long>(at),
                                                   package.begin() + static_cast<long>(at + n))));
    }
    *crc_out = crc;
    return frames;
}

int Feed(const std::string &bytes, size_t piece)
{
    int used = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        std::string part = bytes.substr(at, piece);
        used |= update_bt(reinterpret_cast<const uint8_t *>(part.data()), static_cast<int>(part.size()));
    }
    return used;
}

// Bluetooth replies: 9-byte header ("$$", two letters, 0, length, 0 0 0),
// payload, XOR, CR LF.
std::vector<ToolReply> BtReplies(const std::string &bytes)
{
    std::vector<ToolReply> out;
    size_t at = 0;
    while ((at = bytes.find("$$", at)) != std::string::npos && at + 9 <= bytes.size()) {
        std::string kind = bytes.substr(at + 2, 2);
        if (kind == "SE") {
            out.push_back({kind, bytes.substr(at + 9, 7)});
            at += 19;
            continue;
        }
        if (kind == "SC") {
            out.push_back({kind, bytes.substr(at + 4, 6)});
            at += 13;
            continue;
        }
        size_t n = static_cast<uint8_t>(bytes[at + 4]);
        out.push_back({kind, bytes.substr(at + 9, n)});
        at += 9 + n + 3;
    }
    return out;
}

class BtUpdateTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Platform_InitWithRoot(root_.path());
        std::filesystem::create_directories(root_.at("/usrdata"));
        BtUpdate_Reset();
        g_bt_update_write = Capture;
        g_bt_update_timing = {0, 0, 1, 1, 5000, 0};
        Sent();
    }
    void TearDown() override
    {
        BtUpdate_Reset();
        g_bt_update_write = nullptr;
        g_bt_update_timing = BtUpdateTiming{};
        Platform_InitWithRoot("");
        SharedMemoryTest::TearDown();
    }
    void Accept()
    {
        ASSERT_EQ(Feed("$$SS\r\n", 100), 1);
        ASSERT_EQ(Feed("$$AT\r\n", 100), 1);
        auto r = BtReplies(Sent());
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].kind, "SS");
        EXPECT_EQ(r[0].payload, "2001J62 03101068 2020/11/27 343");
        EXPECT_EQ(r[1].kind, "AT");
        EXPECT_EQ(EC20_upflag_bt.load(), 1);
    }
    uint32_t Word()
    {
        uint32_t word = 0;
        GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
        return word;
    }
};

std::vector<uint8_t> Filler(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

}  // namespace

TEST_F(BtUpdateTest, APackageInBlocksCutAnywhereIsCheckedAndStaged)
{
    std::vector<uint8_t> os = Update_BuildZip({{"EG_j6", Bytes("bluetooth application")}});
    std::vector<uint8_t> gnss = Filler(150000, 3);  // the package spans three blocks
    std::vector<uint8_t> package = Update_BuildBtPackage({{"os", os}, {"gnss", gnss}});
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    ASSERT_EQ(frames.size(), 2u);
    Accept();
    for (auto &f : frames)
        Feed(f, 4093);
    auto r = BtReplies(Sent());
    ASSERT_EQ(r.size(), 2u);
    for (auto &reply : r)
        EXPECT_EQ(reply.kind + reply.payload, "SX\x01");
    Feed(PhoneEnd(crc), 7);
    EXPECT_EQ(EC20_upflag_bt.load(), 2);
    // The short last block was written with exactly its own bytes.
    EXPECT_EQ(BtUpdate_ImageSize(), package.size());
    EXPECT_EQ(ReadFile(root_.at("/usrdata/GNSS.bin")), UpdateBytes(gnss));
    EXPECT_EQ(ReadFile(root_.at("/usrdata/J6.zip")), UpdateBytes(os));
    EXPECT_EQ(Word() & 0xF, 0x9u);
    EXPECT_TRUE(Update_BluetoothOrdered());
}

TEST_F(BtUpdateTest, ABadBlockIsAnsweredZeroAndItsResendRepairsTheSlot)
{
    std::vector<uint8_t> package = Update_BuildBtPackage({{"gnss", Filler(120000, 9)}});
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    Accept();
    std::string bad = frames[0];
    bad[5000] ^= 0x21;
    Feed(bad, 60000);
    Feed(frames[0], 60000);
    Feed(frames[1], 60000);
    auto r = BtReplies(Sent());
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].payload, std::string(1, '\0'));
    EXPECT_EQ(r[1].payload, "\x01");
    EXPECT_EQ(r[2].payload, "\x01");
    Feed(PhoneEnd(crc), 100);
    EXPECT_EQ(EC20_upflag_bt.load(), 2);
    EXPECT_TRUE(std::filesystem::exists(root_.at("/usrdata/GNSS.bin")));
}

TEST_F(BtUpdateTest, AWrongEndCrcWritesNothing)
{
    std::vector<uint8_t> package = Update_BuildBtPackage({{"gnss", Filler(1000, 1)}});
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    Accept();
    Feed(frames[0], 300);
    Feed(PhoneEnd(crc ^ 1), 300);
    EXPECT_EQ(EC20_upflag_bt.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/EC20FIRMWARE")));
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/GNSS.bin")));
}

TEST_F(BtUpdateTest, ABlockNumberBeyondTheBufferIsRefused)
{
    Accept();
    Feed(PhoneBlock(BT_UPDATE_MAX_BLOCKS + 1, "data"), 100);
    Feed(PhoneBlock(0, "data"), 100);
    auto r = BtReplies(Sent());
    ASSERT_EQ(r.size(), 2u);
    for (auto &reply : r)
        EXPECT_EQ(reply.kind + reply.payload, std::string("SX\0", 3));
}

// The last of the 82 slots holds what is left of the 8 MiB image.
TEST_F(BtUpdateTest, TheLastSlotTakesOnlyWhatFitsTheImage)
{
    const size_t room = UPDATE_IMAGE_SIZE - static_cast<size_t>(BT_UPDATE_MAX_BLOCKS - 1) * BT_UPDATE_BLOCK;
    struct Case {
        size_t length;
        char answer;
    } cases[] = {{room, 1}, {room + 1, 0}, {BT_UPDATE_BLOCK, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        Accept();
        Feed(PhoneBlock(BT_UPDATE_MAX_BLOCKS, std::string(c.length, 'z')), 60000);
        auto r = BtReplies(Sent());
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind + r[0].payload, std::string("SX") + c.answer);
        BtUpdate_Reset();
    }
}

// Slots a new transfer leaves out read as zeros, whatever an earlier
// transfer wrote into them: the CRC the phone computes over them checks.
TEST_F(BtUpdateTest, ASlotAnEarlierTransferFilledIsEmptyInTheNext)
{
    Accept();
    Feed(PhoneBlock(2, std::string(5000, 'x')), 4000);
    Feed(PhoneBlock(1, std::string(BT_UPDATE_BLOCK, 'y')), 60000);
    BtUpdate_Abandon();
    Sent();
    std::vector<uint8_t> first(BT_UPDATE_BLOCK, 0), empty(BT_UPDATE_BLOCK, 0), last(100, 'b');
    std::fill(first.begin(), first.begin() + 100, 'a');
    uint32_t crc = Update_CrcChain(0, first.data(), first.size());
    crc = Update_CrcChain(crc, empty.data(), empty.size());
    crc = Update_CrcChain(crc, last.data(), last.size());
    Accept();
    Feed(PhoneBlock(1, std::string(100, 'a')), 1000);
    Feed(PhoneBlock(3, std::string(100, 'b')), 1000);
    Feed(PhoneEnd(crc), 100);
    EXPECT_EQ(BtUpdate_ImageSize(), 2 * static_cast<size_t>(BT_UPDATE_BLOCK) + 100);
}

TEST_F(BtUpdateTest, AComponentWhoseMd5DoesNotCheckRefusesThePackage)
{
    root_.write("/usrdata/J6.zip", "an older archive");
    std::string manifest = "{\"OS_EG25.bin\":\"OS_EG25.bin\",\"OS_EG25.md5\":\"" +
                           Update_Md5Hex(reinterpret_cast<const uint8_t *>("zip"), 3) +
                           "\",\"Gnss_Q415.bin\":\"Gnss_Q415.bin\",\"Gnss_Q415.md5\":\"" +
                           Update_Md5Hex(reinterpret_cast<const uint8_t *>("other"), 5) + "\"}\n";
    std::vector<uint8_t> package = Update_BuildZip(
        {{"cfg.ini", Bytes(manifest)}, {"OS_EG25.bin", Bytes("zip")}, {"Gnss_Q415.bin", Bytes("firmware")}});
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    Accept();
    Feed(frames[0], 1000);
    Feed(PhoneEnd(crc), 100);
    EXPECT_EQ(EC20_upflag_bt.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/GNSS.bin")));
    EXPECT_EQ(ReadFile(root_.at("/usrdata/J6.zip")), "an older archive");  // nothing moved
    EXPECT_EQ(Word() & 0xF, 0u);
    auto r = BtReplies(Sent());
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().kind, "SE");
    EXPECT_EQ(r.back().payload[2], 2);  // failed
}

// A package refused after its image was written ends the transfer; frames the
// phone sent behind it in the same write wait for a new "$$AT".
TEST_F(BtUpdateTest, FramesBehindARefusedPackageInTheSameWriteAreDropped)
{
    std::vector<uint8_t> package = Bytes("not a zip archive at all");
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    Accept();
    Feed(frames[0] + PhoneEnd(crc) + frames[0] + PhoneEnd(crc), 100000);
    EXPECT_EQ(EC20_upflag_bt.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update")));
    auto r = BtReplies(Sent());
    ASSERT_EQ(r.size(), 2u);  // the first block's answer and the failure
    EXPECT_EQ(r[0].kind + r[0].payload, "SX\x01");
    EXPECT_EQ(r[1].kind, "SE");
    ASSERT_EQ(Feed("$$AT\r\n", 100), 1);  // the phone starts again
    EXPECT_EQ(EC20_upflag_bt.load(), 1);
    Feed(frames[0] + PhoneEnd(crc), 100000);
    EXPECT_EQ(BtReplies(Sent()).back().kind, "SE");
}

TEST(BtUpdateManifest, NamesThatAreNotPlainFileNamesAreRefused)
{
    HostRoot root;
    InitShareMemory();
    std::filesystem::create_directories(root.at("/usrdata/update"));
    root.write("/usrdata/update/cfg.ini", "{\"Gnss_Q415.bin\":\"../../app/j6\",\"Gnss_Q415.md5\":\"x\"}\n");
    EXPECT_EQ(BtUpdate_StageComponents(), -1);
    root.write("/usrdata/update/cfg.ini", "");
    EXPECT_EQ(BtUpdate_StageComponents(), -1);
    std::filesystem::remove(root.at("/usrdata/update/cfg.ini"));
    EXPECT_EQ(BtUpdate_StageComponents(), -1);
    RemoveAllSegments();
    EXPECT_TRUE(BtUpdate_PanelBrandOk("J6 panel V2.1"));
    EXPECT_TRUE(BtUpdate_PanelBrandOk("LOGO Lumetrix V2.1"));
    EXPECT_FALSE(BtUpdate_PanelBrandOk("LOGO Other V2.1"));
}

// The second step in a receiver of its own (it ends in a reboot): the main
// loop's stand-in runs operation 45, the phone sees progress and completion.
TEST_F(BtUpdateTest, TheSecondStepInstallsReportsAndReboots)
{
    root_.write("/app/j6", "old");
    root_.install_factory_config();
    std::vector<uint8_t> os = Update_BuildZip({{"EG_j6", Bytes("bluetooth application")}});
    std::vector<uint8_t> package = Update_BuildBtPackage({{"os", os}});
    uint32_t crc = 0;
    auto frames = PhoneFrames(package, &crc);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        g_pipe = fds[1];
        Platform_SetTimeScale(0.01);
        std::thread main_loop([] {
            for (;;) {
                uint8_t pair[2] = {};
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING && pair[0] == 45) {
                    SetMonitorOperateState(0);
                    update_ec20_web();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        main_loop.detach();
        Feed("$$SS\r\n$$AT\r\n", 100);
        Feed(frames[0], 100000);
        Feed(PhoneEnd(crc), 100);
        Feed("next", 4);  // the second step runs on the next chunk
        ::_exit(3);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PLATFORM_EXIT_REBOOT) << status;
    auto r = BtReplies(got);
    std::vector<std::string> kinds;
    for (auto &reply : r)
        kinds.push_back(reply.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"SS", "AT", "SX", "SE", "SE", "SC"}));
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[3].payload, std::string("\x02\x01\x00\xd2\x07\x00\x00", 7));  // step 2, started, 2002
    EXPECT_EQ(r[4].payload, std::string("\x02\x02\x01\xd2\x07\x00\x00", 7));  // done
    EXPECT_EQ(ReadFile(root_.at("/app/j6")), "bluetooth application");
    EXPECT_NE(ReadFile(root_.at("/app/update.txt")).find("os.code :2002\r\n"), std::string::npos);
    EXPECT_NE(ReadFile(root_.at("/var/log/commands.log")).find("reboot\n"), std::string::npos);
}
