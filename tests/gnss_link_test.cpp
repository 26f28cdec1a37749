#include <termios.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/config_file.h"
#include "gnss/gnss_link.h"
#include "platform/platform.h"
#include "platform/serial_device.h"
#include "serial/uart.h"
#include "tests/oem_line_fixture.h"

namespace {

class GnssLink : public OemLineTest {
protected:
    void LoadFactory()
    {
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    }
};

// Lines of what the board received, one command per line.
std::vector<std::string> Commands(const std::string &received)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < received.size()) {
        size_t end = received.find("\r\n", start);
        if (end == std::string::npos)
            end = received.size();
        lines.push_back(received.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace

TEST_F(GnssLink, HandlersServeOnlyTheirPorts)
{
    LoadFactory();
    Received();
    EXPECT_EQ(GNSS_RadioTransferHandle(2), -1);
    EXPECT_EQ(GNSS_NtripServerTransferHandle(3), -1);
    EXPECT_EQ(GNSS_SerialPortTransferHandle(3), -1);
    EXPECT_EQ(Received(), "") << "a refused port sends nothing";
    Config()->COM[0].DS.hdr.Type = 11;
    EXPECT_EQ(GNSS_SerialPortTransferHandle(1), -1) << "unknown group type";
    EXPECT_EQ(Received(), "");
}

TEST_F(GnssLink, OnlyEnabledEntriesAreLoggedOrUnlogged)
{
    LoadFactory();
    DSConfigFull &ds = Config()->COM[0].DS;
    ds.hdr.Type = DS_GROUP_CMR;
    ds.CMR[0] = DSMsgEntry{147, -1, 0, 0, 1, {}};
    ds.CMR[1] = DSMsgEntry{391, -1, 0, 0, 0, {}};
    Received();
    ds.hdr.Enable = 1;
    EXPECT_EQ(GNSS_SerialPortTransferHandle(1), 0);
    EXPECT_EQ(Received(), "log com1 cmrobsb ontime 1.00\r\n");
    ds.hdr.Enable = 0;
    GNSS_SerialPortTransferHandle(1);
    EXPECT_EQ(Received(), "unlog com1 cmrobsb\r\n");

    // The NTRIP server's and COM2's selections are part of the merged port-2
    // list: their handlers send that list, never their own logs or unlogs.
    auto has = [](const std::vector<std::string> &commands, const std::string &c) {
        return std::find(commands.begin(), commands.end(), c) != commands.end();
    };
    EXPECT_EQ(GNSS_NtripServerTransferHandle(2), 20) << "the R32 group's capacity";
    auto commands = Commands(Received());
    EXPECT_TRUE(has(commands, "log com2 gpgga ontime 1.00")) << "the system list";
    EXPECT_FALSE(has(commands, "log com2 rtcm1074b ontime 1.00")) << "the factory NTRIP server stream is off";
    EXPECT_FALSE(has(commands, "unlog com2 rtcm1074b")) << "nothing to unlog that was never logged";
    Config()->NtripServer.DS.hdr.Enable = 1;
    GNSS_NtripServerTransferHandle(2);
    EXPECT_TRUE(has(Commands(Received()), "log com2 rtcm1074b ontime 1.00"));
    Config()->TCP[0].DS.hdr = {1, DS_GROUP_R32, {}};
    for (DSMsgEntry &e : Config()->TCP[0].DS.R32)
        e.Enable = 0;
    Config()->TCP[0].DS.R32[0] = DSMsgEntry{1074, 5, 0, 0, 1, {}};
    Config()->NtripServer.DS.hdr.Enable = 0;
    GNSS_NtripServerTransferHandle(2);
    commands = Commands(Received());
    EXPECT_TRUE(has(commands, "log com2 rtcm1074b ontime 0.20")) << "TCP1 still wants it";
    EXPECT_FALSE(has(commands, "unlog com2 rtcm1074b"));
    EXPECT_TRUE(has(commands, "unlog com2 rtcm1084b")) << "nobody wants the server's others";
    Config()->COM[1].DS.hdr = {1, DS_GROUP_R32, {}};
    Config()->COM[1].DS.R32[0] = DSMsgEntry{1074, 10, 0, 0, 1, {}};
    EXPECT_EQ(GNSS_SerialPortTransferHandle(2), 0);
    EXPECT_TRUE(has(Commands(Received()), "log com2 rtcm1074b ontime 0.10")) << "COM2 is merged too";
    EXPECT_EQ(GNSS_RadioTransferHandle(3), 20);
    EXPECT_EQ(Commands(Received())[0], "log com3 rtcm1074b ontime 1.00");
}

TEST_F(GnssLink, StartUpConfiguresTheBoardInOrder)
{
    LoadFactory();
    Received();
    GNSS_SystemInit(&TolvanConfig);
    auto commands = Commands(Received());
    auto at = [&](const std::string &c) {
        auto it = std::find(commands.begin(), commands.end(), c);
        return it == commands.end() ? -1 : static_cast<int>(it - commands.begin());
    };
    ASSERT_GE(commands.size(), 9u);
    EXPECT_EQ(commands[0], "fix none") << "work mode 0 cancels the base station first";
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 1, commands.begin() + 5),
              (std::vector<std::string>{"log versiona", "log versiona", "log versionb", "log versionb"}));
    int sampled = at("log com2 gpgga ontime 1.00");
    int com1 = at("log com1 gpgga ontime 1.00");
    int defaults = at("log m925b ontime 1");
    EXPECT_GT(sampled, 3) << "the sampling list follows the version logs";
    EXPECT_GT(com1, sampled) << "COM1's selection follows the sampling list";
    EXPECT_GT(defaults, com1) << "the default log set comes last";
    EXPECT_GE(at("log com2 gpzda ontime 1.00"), 0);
    EXPECT_LT(at("undulation user 0"), static_cast<int>(commands.size()) - 1)
        << "the work mode is started after the default log set";
}

TEST_F(GnssLink, TheLineEndsAt921600AfterTheDoubleSwitch)
{
    Received();
    ::close(GNSSUartInfo.fd);
    Platform_SetTimeScale(0.1);  // the switch's waits; the root is a host root
    GNSS_UartInit();
    Platform_SetTimeScale(1.0);
    ASSERT_GT(GNSSUartInfo.fd, 0);
    EXPECT_EQ(Received(), "com com2 921600\r\ncom com2 921600\r\n");
    termios tio{};
    ASSERT_EQ(tcgetattr(GNSSUartInfo.fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B921600);
}

// What the simulated board follows on a PC, also where an emulated
// controller's termios speeds are lost: the speed noted beside the line.
TEST_F(GnssLink, TheSwitchedSpeedIsNotedBesideTheLine)
{
    Received();
    ::close(GNSSUartInfo.fd);
    Platform_SetTimeScale(0.1);
    GNSS_UartInit();
    Platform_SetTimeScale(1.0);
    ASSERT_GT(GNSSUartInfo.fd, 0);
    EXPECT_EQ(Received(), "com com2 921600\r\ncom com2 921600\r\n");
    char tty[256] = {};
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(GNSSUartInfo.fd)).c_str(), tty, sizeof tty - 1), 0);
    std::string note = Platform_SerialSpeedNote(tty);
    ASSERT_FALSE(note.empty()) << tty;
    std::ifstream in(note);
    int baud = 0;
    in >> baud;
    EXPECT_EQ(baud, 921600) << note;
    // A set-up at another speed replaces the note whole.
    ASSERT_EQ(Set_Uart_Port(GNSSUartInfo.fd, 115200, 8, 'N', 1), 0);
    std::ifstream again(note);
    again >> baud;
    EXPECT_EQ(baud, 115200);
}

TEST_F(GnssLink, RecordedBoardOutputReachesTheInformationSegment)
{
    volatile int running = 1;
    std::thread reader([&] {
        while (running)
            Read_UartPort(&GNSSUartInfo);
    });
    std::thread handler([&] { GNSS_MessageHandle(&GNSSUartInfo, &running); });
    std::string recording = ReadFile(SourcePath("data/oemv_200911218.gps"));
    ASSERT_GT(recording.size(), 100000u);
    board_->send(recording.substr(0, 120000));
    std::string bestpos;
    for (int i = 0; i < 100 && bestpos.find("#BESTPOSA") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        char text[257] = {};
        GetGNSSInfoFromShareMemory(3, text);
        bestpos = text;
    }
    running = 0;
    reader.join();
    handler.join();
    EXPECT_EQ(bestpos.rfind("#BESTPOSA", 0), 0u) << bestpos;
    EXPECT_NE(bestpos.find("SOL_COMPUTED"), std::string::npos) << bestpos;
}

// The line is missing at start-up (the board or its simulator comes late):
// it is tried again quietly and switched when it appears.
class GnssLateLine : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Platform_SetTimeScale(0.1);  // the switch's waits
    }
    void TearDown() override
    {
        Platform_SetTimeScale(1.0);
        SharedMemoryTest::TearDown();
    }
};

TEST_F(GnssLateLine, IsOpenedAndSwitchedWhenItAppears)
{
    testing::internal::CaptureStdout();
    GNSS_UartInit();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("open gnss uart error!"), std::string::npos) << out;
    EXPECT_LT(GNSSUartInfo.fd, 0);
    EXPECT_TRUE(GNSS_LineMissing());
    EXPECT_EQ(GNSS_RetryUartPort(), -1) << "still missing";

    PtyPeer board(root_, "/dev/ttyHSL1");
    EXPECT_EQ(GNSS_RetryUartPort(), 0);
    EXPECT_FALSE(GNSS_LineMissing());
    ASSERT_GT(GNSSUartInfo.fd, 0);
    EXPECT_EQ(board.read_bytes(34), "com com2 921600\r\ncom com2 921600\r\n");
    termios tio{};
    ASSERT_EQ(tcgetattr(GNSSUartInfo.fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B921600);
    EXPECT_EQ(GNSS_RetryUartPort(), 1) << "nothing is missing any more";
    ::close(GNSSUartInfo.fd);
    GNSSUartInfo.fd = -1;
}
