// Loading OEM board firmware: answer evaluation, the frames a loader sees,
// refusals and retries against a scripted loader on the board's line, and a
// whole upload into the board simulator's loader.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "tests/oem_line_fixture.h"
#include "tests/update_test_support.h"
#include "update/gnss_update.h"

namespace {

std::string Answer(const std::string &kind, const std::string &payload)
{
    std::string f = "$$" + kind + '\0' + static_cast<char>(payload.size()) + payload;
    f += static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, f.size() - 2));
    return f + "\r\n";
}

const std::string kFinished("$$SC\x01\x01\x8e\x9e\r\n", 10);

// The loader at the far end of the board's line, answering by script.
class ScriptedLoader {
public:
    explicit ScriptedLoader(const PtyPeer &line) : line_(line), thread_([this] { Run(); }) {}
    ~ScriptedLoader()
    {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> nak_blocks{0};      // data blocks answered with byte 6 = 0
    std::atomic<bool> silent_blocks{false};
    std::atomic<bool> finish{false};     // "$$SC" after the end frame, among other bytes
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    void Run()
    {
        std::string in;
        while (!stop_) {
            in += line_.read_bytes(256, std::chrono::milliseconds(5));
            for (;;) {
                size_t at = in.find("$$");
                if (at == std::string::npos) {
                    in = !in.empty() && in.back() == '$' ? "$" : "";
                    break;
                }
                in.erase(0, at);
                size_t need = in.size() >= 4 && in.compare(2, 2, "SX") == 0 ? 142 : in.find("\r\n") + 2;
                if (in.size() < 4 || need == std::string::npos + 2 || in.size() < need)
                    break;
                std::string f = in.substr(0, need);
                in.erase(0, need);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(f);
                }
                std::string kind = f.substr(2, 2);
                if (kind == "SS")
                    line_.send(Answer("SS", "LOADER"));
                else if (kind == "AT")
                    line_.send(Answer("AT", "\x09"));
                else if (f[4] == 0x15 && silent_blocks) {
                } else if (f[4] == 0x15 && nak_blocks > 0) {
                    --nak_blocks;
                    line_.send(Answer("SX", std::string(1, '\0')));
                } else if (f[4] == 0x15) {
                    line_.send(Answer("SX", "\x01"));
                } else if (f[4] == 0x11 && finish) {
                    line_.send("xx$$S" + kFinished + "noise");
                }
            }
        }
    }
    const PtyPeer &line_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

class GnssUpdateTest : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        // Answers are waited for as on the module (a loaded machine is slow).
        g_gnss_update_timing = {0, 10, 1000, 1, 0};
        std::filesystem::create_directories(root_.at("/usrdata/update"));
    }
    void TearDown() override
    {
        // A failed update gave the port back; nobody else may release it.
        EXPECT_EQ(pthread_mutex_trylock(&GNSSUartInfo.write_mutex), 0);
        pthread_mutex_unlock(&GNSSUartInfo.write_mutex);
        g_gnss_update_timing = GnssUpdateTiming{};
        OemLineTest::TearDown();
    }
    std::vector<std::string> DataFrames(const std::vector<std::string> &frames)
    {
        std::vector<std::string> out;
        for (auto &f : frames)
            if (f.compare(0, 4, "$$SX") == 0)
                out.push_back(f);
        return out;
    }
};

}  // namespace

TEST(GnssUpdateAnswers, EvaluationOfWhatTheLoaderSent)
{
    std::string bad_check = Answer("AT", "\x09");
    bad_check[6] ^= 1;
    struct Case {
        std::string bytes;
        int expected;
    } cases[] = {
        {"", 0},
        {"garbage without a frame", 0},
        {"$$SX\0\x01", 3},                          // only the start
        {Answer("SS", "any identity"), 1},          // any well-formed answer to the probe
        {Answer("AT", "\x09"), 1},
        {"junk" + Answer("SX", "\x01"), 1},
        {Answer("SX", std::string(1, '\0')), 2},    // byte 6 = 0
        {Answer("SX", "\x02"), 2},
        {bad_check, 2},
    };
    for (auto &c : cases)
        EXPECT_EQ(WaitGnssResMsg(reinterpret_cast<const uint8_t *>(c.bytes.data()), static_cast<int>(c.bytes.size())),
                  c.expected)
            << c.bytes;
    std::string mixed = "abc" + kFinished + "def";
    EXPECT_TRUE(GNSS_UpdateFinished(reinterpret_cast<const uint8_t *>(mixed.data()), static_cast<int>(mixed.size())));
    std::string cut = kFinished.substr(0, 9);
    EXPECT_FALSE(GNSS_UpdateFinished(reinterpret_cast<const uint8_t *>(cut.data()), 9));
}

TEST_F(GnssUpdateTest, A200ByteFirmwareGoesOutAsTwoBlocksAndTheCrcCoversBoth)
{
    std::string firmware(200, '\0');
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<char>(i + 1);
    root_.write("/usrdata/update/GNSS.bin", firmware);
    ScriptedLoader loader(*board_);
    // No "$$SC" at the end: the last block was accepted, so 0 without a reboot.
    EXPECT_EQ(GNSS_Update(), 0);
    auto frames = DataFrames(loader.frames());
    ASSERT_EQ(frames.size(), 3u);
    std::string padded = firmware + std::string(56, '\0');
    EXPECT_EQ(frames[0].substr(0, 11), std::string("$$SX\x15\x85\0\0\0\0\x80", 11));
    EXPECT_EQ(frames[0].substr(11, 128), padded.substr(0, 128));
    EXPECT_EQ(frames[1].substr(11, 128), padded.substr(128, 128));
    for (auto &f : frames) {
        EXPECT_EQ(static_cast<uint8_t>(f[139]), Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, 137));
        EXPECT_EQ(f.substr(140), "\r\n");
    }
    uint32_t crc = Update_CrcChain(0, reinterpret_cast<const uint8_t *>(padded.data()), 128);
    crc = Update_CrcChain(crc, reinterpret_cast<const uint8_t *>(padded.data()) + 128, 128);
    EXPECT_EQ(frames[2][4], 0x11);
    EXPECT_EQ(Update_Le32(reinterpret_cast<const uint8_t *>(frames[2].data()) + 11), crc);
    EXPECT_EQ(frames[2].substr(15, 124), std::string(124, '\0'));
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/GNSS.bin")));
    EXPECT_EQ(get_web_update_state(), 6);
}

TEST_F(GnssUpdateTest, ElevenRefusalsOfABlockEndTheTransfer)
{
    root_.write("/usrdata/update/GNSS.bin", std::string(300, 'g'));
    ScriptedLoader loader(*board_);
    loader.nak_blocks = 1000;
    EXPECT_EQ(GNSS_Update(), -1);
    auto frames = DataFrames(loader.frames());
    ASSERT_EQ(frames.size(), 11u);  // the first block, sent eleven times; no end frame
    for (auto &f : frames)
        EXPECT_EQ(f, frames[0]);
    EXPECT_TRUE(std::filesystem::exists(root_.at("/usrdata/update/GNSS.bin")));
}

TEST_F(GnssUpdateTest, ARefusedBlockGoesOutAgainAndTheTransferGoesOn)
{
    root_.write("/usrdata/update/GNSS.bin", std::string(256, 'h'));
    ScriptedLoader loader(*board_);
    loader.nak_blocks = 3;
    EXPECT_EQ(GNSS_Update(), 0);
    EXPECT_EQ(DataFrames(loader.frames()).size(), 3u + 2u + 1u);
}

TEST_F(GnssUpdateTest, ASilentLoaderIsGivenUpOnInBoundedTime)
{
    root_.write("/usrdata/update/GNSS.bin", std::string(128, 's'));
    ScriptedLoader loader(*board_);
    loader.silent_blocks = true;
    g_gnss_update_timing.answer_ms = 100;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(GNSS_Update(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(DataFrames(loader.frames()).size(), 11u);
}

TEST_F(GnssUpdateTest, MissingOrOversizedFirmwareIsRefused)
{
    EXPECT_EQ(GNSS_Update(), -1);
    root_.write("/usrdata/update/GNSS.bin", std::string(GNSS_FIRMWARE_MAX + 1, 'x'));
    EXPECT_EQ(GNSS_Update(), -1);
    EXPECT_EQ(Received(), "");  // nothing was sent to the board
}

TEST_F(GnssUpdateTest, TheFinishedFrameAmongOtherBytesEndsInAReboot)
{
    root_.write("/usrdata/update/GNSS.bin", std::string(130, 'f'));
    ScriptedLoader loader(*board_);
    loader.finish = true;
    pid_t child = ::fork();
    if (child == 0) {
        int r = GNSS_Update();
        ::_exit(10 + r);  // the reboot ends the process before this
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), PLATFORM_EXIT_REBOOT);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update")));
    EXPECT_EQ(gnss_update_succ.load(), 0);  // the child's, not ours
    std::string commands = ReadFile(root_.at("/var/log/commands.log"));
    EXPECT_NE(commands.find("rm /usrdata/update/ -rf\nreboot\n"), std::string::npos) << commands;
}

// The board simulator's own loader takes the upload and checks its CRC.
TEST(GnssUpdateEndToEnd, TheSimulatedBoardsLoaderTakesTheFirmware)
{
    HostRoot root;
    InitShareMemory();
    std::string firmware(1000, '\0');
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<char>(i * 7);
    root.write("/usrdata/update/GNSS.bin", firmware);
    std::filesystem::create_directories(root.at("/var/log"));
    std::string simlog = root.at("/var/log/oemsim.out");
    pid_t sim = SpawnWithRoot(BinaryPath("tools/oemsim"), {"--root", root.path()}, root.path(), simlog);
    ASSERT_GT(sim, 0);
    ASSERT_TRUE(WaitForText(simlog, "oemsim: ready", 10)) << ReadFile(simlog);
    Init_UartInfo(&GNSSUartInfo);
    GNSSUartInfo.fd = Open_Uart_Port(UART_LINE_GNSS);
    ASSERT_GT(GNSSUartInfo.fd, 0);
    Set_Uart_Port(GNSSUartInfo.fd, 115200, 8, 'N', 1);
    g_gnss_update_timing = {100, 10, 1000, 5, 0};
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(10 + GNSS_Update());
    int status = 0;
    ::waitpid(child, &status, 0);
    g_gnss_update_timing = GnssUpdateTiming{};
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PLATFORM_EXIT_REBOOT) << status << ReadFile(simlog);
    std::string padded = firmware + std::string(24, '\0');
    EXPECT_EQ(ReadFile(root.at("/var/log/oem-firmware.bin")), padded);
    EXPECT_NE(ReadFile(root.at("/var/log/oem-commands.log")).find("image of 8 blocks installed"), std::string::npos);
    ::close(GNSSUartInfo.fd);
    GNSSUartInfo.fd = -1;
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
    RemoveAllSegments();
}

TEST_F(GnssUpdateTest, AnUnselectedBoardIsSkippedAndTheReceiverRestarts)
{
    uint32_t software_only = 0x1;
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &software_only);
    root_.write("/usrdata/update/GNSS.bin", "firmware");
    Platform_SetTimeScale(0.01);
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(10 + Update_GnssFirmwareHandle());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    Platform_SetTimeScale(1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == PLATFORM_EXIT_REBOOT) << status;
    EXPECT_EQ(get_web_update_state(), 7);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update")));
    EXPECT_EQ(Received(), "\r\nreset\r\n");
}
