// Display and radio firmware over UART2: a scripted loader at the far end of
// the panel line's pseudo-terminal, a reader passing its answers on as the
// panel link's reader does, the frames it sees and the chain's steps.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "command/com1.h"
#include "core/share_memory.h"
#include "serial/uart.h"
#include "tests/pty_peer.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/panel_firmware.h"
#include "update/update_install.h"

namespace {

// A scripted far end of the panel line. One thread plays the loader on the pseudo-terminal: it
// answers probes with the given model and acknowledges each data frame. A second thread passes
// whatever UART2 receives to Update_LoaderAnswer. Both threads check stop_ at least every 5 ms, so
// the destructor's joins return promptly.
class PanelLoader {
public:
    PanelLoader(const PtyPeer &line, std::string model) : line_(line), model_(std::move(model))
    {
        thread_ = std::thread([this] { Run(); });
        reader_ = std::thread([this] { Read(); });
    }
    ~PanelLoader()
    {
        stop_ = true;
        thread_.join();
        reader_.join();
    }
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    int probes() const { return probes_; }

private:
    void Run()
    {
        std::string in;
        while (!stop_) {
            in += line_.read_bytes(512, std::chrono::milliseconds(5));
            for (;;) {
                size_t at = in.find("$$");
                if (at == std::string::npos) {
                    in = !in.empty() && in.back() == '$' ? "$" : "";
                    break;
                }
                in.erase(0, at);
                bool sx = in.size() >= 4 && in.compare(2, 2, "SX") == 0;
                size_t end = in.find("\r\n");
                // SX data frames are taken as a fixed 142 bytes rather than up to "\r\n", so CR LF
                // bytes inside the binary payload cannot cut one short. That is an 11-byte header,
                // 128 data bytes, the XOR byte at 139 and two more bytes. A need of 0 means a text
                // frame's "\r\n" has not arrived yet.
                size_t need = sx ? 142 : end == std::string::npos ? 0 : end + 2;
                if (in.size() < 4 || need == 0 || in.size() < need)
                    break;
                std::string f = in.substr(0, need);
                in.erase(0, need);
                // The probe answer carries the model, which Update_LoaderAnswer maps to start_flag
                // (see AnswersSetWhatTheChainWaitsFor).
                if (f.compare(2, 2, "SS") == 0) {
                    ++probes_;
                    line_.send("$$SS " + model_ + "\r\n");
                } else if (sx) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        frames_.push_back(f);
                    }
                    line_.send("$$SX ok\r\n");
                    // Type byte 0x11 at offset 4 marks the end frame, which is also answered with
                    // "$$SC".
                    if (f[4] == 0x11)
                        line_.send("$$SC\r\n");
                } else if (f.find("radioreset") != std::string::npos) {
                    ++resets_;
                }
            }
        }
    }
    // The panel link's reader: whatever arrives on UART2 goes to the chain.
    void Read()
    {
        while (!stop_) {
            pollfd p{Uart2Info.fd, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0)
                continue;
            uint8_t buffer[256];
            ssize_t n = ::read(Uart2Info.fd, buffer, sizeof buffer);
            if (n > 0)
                Update_LoaderAnswer(buffer, static_cast<int>(n));
        }
    }
    const PtyPeer &line_;
    std::string model_;
    std::atomic<bool> stop_{false};
    std::atomic<int> probes_{0}, resets_{0};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_, reader_;
};

// SetUp points UART2 at a pseudo-terminal in the test root and clears the flags and results the
// chain reads. TearDown restores the default timing and progress, then closes the port before
// dropping the peer and the shared memory.
class PanelFirmwareTest : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        line_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL2");
        Init_UartInfo(&Uart2Info);
        Uart2Info.fd = Open_Uart_Port(UART_LINE_DISPLAY);
        ASSERT_GT(Uart2Info.fd, 0);
        ASSERT_EQ(Set_Uart_Port(Uart2Info.fd, 115200, 8, 'N', 1), 0);
        std::filesystem::create_directories(root_.at("/usrdata/update"));
        // Short timings keep every wait, including the never-acknowledging radio's, to a few
        // seconds; TearDown puts the defaults back.
        g_panel_update_timing = {1, 10, 20, 50, 10, 1, 20, 5};
        start_flag = 0;
        Update_SetPackageRefused(false);
        lcd_update_result = 0;
        radio_update_result = 0;
    }
    void TearDown() override
    {
        g_panel_update_timing = PanelUpdateTiming{};
        UartCom1.update_progress = 0;
        ::close(Uart2Info.fd);
        Uart2Info.fd = -1;
        line_.reset();
        SharedMemoryTest::TearDown();
    }
    // The update mask decides which parts the chain updates; Word also reads back the bits the
    // chain adds.
    void Select(uint32_t word) { SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &word); }
    uint32_t Word()
    {
        uint32_t word = 0;
        GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
        return word;
    }
    std::unique_ptr<PtyPeer> line_;
};

// Byte i is (i*3+1) truncated to 8 bits, e.g. 1, 4, 7, so a shifted, swapped or missing block
// fails the comparisons; the pattern repeats only every 256 bytes.
std::string Firmware(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 3 + 1);
    return s;
}

}  // namespace

class PanelLoaderAnswers : public SharedMemoryTest {};

// Each answer sets start_flag by model; a second R714 answer moves it from 3 to 5.
TEST_F(PanelLoaderAnswers, AnswersSetWhatTheChainWaitsFor)
{
    struct Case {
        std::string bytes;
        int flag;
    } cases[] = {{"$$SS R583 radio\r\n", 1}, {"$$SS R636\r\n", 2}, {"$$SS R714\r\n", 3},
                 {"$$SS R714\r\n", 5},  // the same display answering again
                 {"$$SS R745\r\n", 4}, {"$$SS R769\r\n", 6}};
    start_flag = 0;
    for (auto &c : cases) {
        Update_LoaderAnswer(reinterpret_cast<const uint8_t *>(c.bytes.data()), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(start_flag.load(), c.flag) << c.bytes;
    }
    ack_update = 0;
    finish = 0;
    // An answer cut after "$$S" sets nothing, and the rest completes it on the next call, so
    // Update_LoaderAnswer keeps partial input between calls.
    std::string cut = "noise$$S";
    Update_LoaderAnswer(reinterpret_cast<const uint8_t *>(cut.data()), static_cast<int>(cut.size()));
    EXPECT_EQ(ack_update.load(), 0);
    std::string rest = "X\x01\r\n$$SC\r\n";
    Update_LoaderAnswer(reinterpret_cast<const uint8_t *>(rest.data()), static_cast<int>(rest.size()));
    EXPECT_EQ(ack_update.load(), 1);
    EXPECT_EQ(finish.load(), 1);
    start_flag = 0;
}

// 256 bytes fill exactly two 128-byte blocks, numbered 0 and 0x80 in header byte 10, and byte 139
// is the XOR of the 139 bytes before it. The file is moved from /usrdata into /usrdata/update.
TEST_F(PanelFirmwareTest, A256ByteDisplayFirmwareIsTwoFramesAndNoEndFrame)
{
    std::string firmware = Firmware(256);
    root_.write("/usrdata/LCD.bin", firmware);
    PanelLoader loader(*line_, "R714");
    start_flag = 3;
    ASSERT_EQ(ReadFirmwareDataForUpdate(), 0);
    auto frames = loader.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 11), std::string("$$SX\x20\x85\0\0\0\0\0", 11));
    EXPECT_EQ(frames[1].substr(0, 11), std::string("$$SX\x20\x85\0\0\0\0\x80", 11));
    EXPECT_EQ(frames[0].substr(11, 128) + frames[1].substr(11, 128), firmware);
    for (auto &f : frames)
        EXPECT_EQ(static_cast<uint8_t>(f[139]), Update_Xor(reinterpret_cast<const uint8_t *>(f.data()), 139));
    EXPECT_GE(loader.probes(), 2);  // a display is probed twice first
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/LCD.bin")));
    EXPECT_TRUE(std::filesystem::exists(root_.at("/usrdata/update/LCD.bin")));
}

TEST_F(PanelFirmwareTest, AShortLastBlockIsPaddedAndFollowedByAnEndFrame)
{
    // 300 = 128 + 128 + 44: the third frame carries the last 44 bytes padded with 84 bytes of
    // 0xff, and a fourth, type 0x11 end frame follows with the next block number.
    std::string firmware = Firmware(300);
    root_.write("/usrdata/update/K31.bin", firmware);
    PanelLoader loader(*line_, "R583");
    start_flag = 1;
    ASSERT_EQ(ReadFirmwareDataForUpdate(), 0);
    auto frames = loader.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].substr(8, 3), std::string("\x01\x01\x00", 3));  // page 1, first half
    EXPECT_EQ(frames[2].substr(11, 44), firmware.substr(256));
    EXPECT_EQ(frames[2].substr(55, 84), std::string(84, '\xff'));
    EXPECT_EQ(frames[3][4], 0x11);
    EXPECT_EQ(frames[3].substr(8, 3), std::string("\x01\x01\x80", 3));  // numbering goes on
}

TEST_F(PanelFirmwareTest, ARadioThatNeverAcknowledgesFails)
{
    root_.write("/usrdata/update/K37.bin", Firmware(128));
    start_flag = 2;  // nobody at the far end
    // No loader runs, so nothing is acknowledged, and the shortened timing must make the call give
    // up within 3 seconds.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadFirmwareDataForUpdate(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    start_flag = 0;
    EXPECT_EQ(ReadFirmwareDataForUpdate(), -1);  // no loader answer: nothing to send
}

TEST_F(PanelFirmwareTest, TheChainUpdatesDisplayThenRadioThenHandsOverToTheBoard)
{
    // 130 and 129 bytes each take two data frames, the second one padded, plus an end frame. That
    // makes 3 frames per part, and each part gets its own loader answering with its model.
    root_.write("/usrdata/update/LCD.bin", Firmware(130));
    root_.write("/usrdata/K31.bin", Firmware(129));
    Select(0x6);  // display and radio
    {
        PanelLoader loader(*line_, "R714");
        UartCom1.update_progress = 3;
        // From update_progress 3, the first step updates the display and returns 4, and the second
        // updates the radio and returns 0.
        EXPECT_EQ(Update_PanelChainStep(), 4);
        EXPECT_EQ(lcd_update_result.load(), 1);
        EXPECT_EQ(loader.frames().size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/LCD.bin")));
    {
        PanelLoader loader(*line_, "R583");
        EXPECT_EQ(Update_PanelChainStep(), 0);
        EXPECT_EQ(radio_update_result.load(), 1);
        EXPECT_EQ(loader.frames().size(), 3u);
    }
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/K31.bin")));
    // After both parts the chain adds 0x20 and 0x40 to the selected 0x6, posts operation 47 and
    // sets the web update state to 4.
    EXPECT_EQ(Word(), 0x6u | 0x20u | 0x40u);
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 47);
    EXPECT_EQ(get_web_update_state(), 4);
}

TEST_F(PanelFirmwareTest, UnselectedPartsAreSkippedAndTheirFilesRemoved)
{
    root_.write("/usrdata/update/LCD.bin", "x");
    root_.write("/usrdata/update/K37.bin", "y");
    Select(0x8);  // only the OEM board
    UartCom1.update_progress = 3;
    // With only 0x8 selected, the same two steps send nothing but still delete the display and
    // radio files and post 47.
    EXPECT_EQ(Update_PanelChainStep(), 4);
    EXPECT_EQ(Update_PanelChainStep(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/LCD.bin")));
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/K37.bin")));
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 47);
}

TEST_F(PanelFirmwareTest, ARefusedPackageEndsTheChain)
{
    root_.write("/usrdata/update/LCD.bin", "x");
    // A refused package makes the first step return 0 without posting operation 47.
    Update_SetPackageRefused(true);
    UartCom1.update_progress = 3;
    EXPECT_EQ(Update_PanelChainStep(), 0);
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_NE(pair[0], 47);  // no OEM board update and no reboot
    Update_SetPackageRefused(false);
}
