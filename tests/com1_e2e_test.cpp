// COM1 as a person or a test meets it on a PC: the pseudo-terminal the
// platform offers when nobody simulates the far end, and the whole
// controller with the simulated board driven through COM1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "command/com1.h"
#include "core/config_file.h"
#include "platform/serial_device.h"
#include "tests/host_run.h"
#include "tests/pty_peer.h"
#include "tests/test_support.h"

namespace {

std::string ReadFor(int fd, const std::string &until, int timeout_ms)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

void Interpret()
{
    for (int i = 0; i < 20 && Read_UartPort(&Com1Info) <= 0; ++i) {
    }
    while (Uart_RingPending(&Com1Info) > 0)
        COM1_ReadHandle_Func(&Com1Info);
}

}  // namespace

class OfferedCom1 : public SharedMemoryTest {};

TEST_F(OfferedCom1, APersonOpensTheLinkedSlaveAndTypesCommands)
{
    root_.install_factory_config();
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    std::string link = root_.at("/dev/ttyHSL0");
    ASSERT_FALSE(std::filesystem::exists(link));
    ASSERT_GT(COM1_InitUartPort(), 0);
    std::string slave = Platform_OfferedSerialSlave("/dev/ttyHSL0");
    ASSERT_NE(slave, "");
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);

    int person = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(person, 0);
    ASSERT_EQ(::write(person, "log os sn\r\n", 11), 11);
    Interpret();
    std::string got = ReadFor(person, "*HWV:P14", 2000);
    EXPECT_EQ(got, "\nEG00 command ok!\n\r\nSN:P14260001*HWV:P14");
    ::close(person);

    // A restart in the same root (a reboot on the PC) replaces its own link.
    ASSERT_GT(COM1_InitUartPort(), 0);
    std::string again = Platform_OfferedSerialSlave("/dev/ttyHSL0");
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), again);
    person = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(person, 0);
    ASSERT_EQ(::write(person, "log newfeatures\r\n", 17), 17);
    Interpret();
    EXPECT_NE(ReadFor(person, "base:support\r\n", 2000).find("radio:support"), std::string::npos);
    ::close(person);
    ::close(Com1Info.fd);
    Com1Info.fd = -1;
}

TEST_F(OfferedCom1, ALineSomebodyElseSimulatesIsOpenedNotReplaced)
{
    PtyPeer far_end(root_, "/dev/ttyHSL0");
    ASSERT_GT(COM1_InitUartPort(), 0);
    EXPECT_EQ(std::filesystem::read_symlink(root_.at("/dev/ttyHSL0")).string(), far_end.slave_path());
    EXPECT_EQ(Platform_OfferedSerialSlave("/dev/ttyHSL0"), "");
    ::close(Com1Info.fd);
    Com1Info.fd = -1;
}

// The controller with the simulated OEM board: a command typed on COM1 gets
// its reply on COM1 and its board commands reach the board.
TEST(Com1EndToEnd, CommandInReplyAndBoardCommandsOut)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    PtyPeer controller(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    controller.send("LOG OS VERSION\r\n");
    std::string reply = controller.read_until("INSRTK_V:");
    EXPECT_EQ(reply, "\nEG00 command ok!\n\r\nEG25_P14_20220125_V1.3.8.18.bin\r\n");
    controller.send("set insrtk on\r\n");
    std::string oem = root.at("/var/log/oem-commands.log");
    EXPECT_TRUE(WaitForText(oem, "tst insrtk on", 10)) << ReadFile(oem);
    EXPECT_TRUE(WaitForText(oem, "rtkdynamics foot", 10)) << ReadFile(oem);
    EXPECT_TRUE(WaitForText(root.at("/app/ConfigFile.txt"), "InsRTKSW:1", 10));
}

// The inertial library installed where the update puts it is loaded by the
// controller's own loader, and "log os version" names the one in use.
TEST(Com1EndToEnd, TheInstalledInertialLibraryIsLoadedAndNamedByTheVersion)
{
    HostRoot root;
    std::filesystem::create_directories(root.at("/usr/lib"));
    std::filesystem::copy_file(BinaryPath("tests/vendor/libINSRTK_LIB.so"), root.at("/usr/lib/libINSRTK_LIB.so"));
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    PtyPeer controller(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    ASSERT_TRUE(WaitForText(run.log(), "libINSRTK_LIB.so loaded, revision INSRTK-TEST-1.0", 10)) << ReadFile(run.log());
    controller.send("LOG OS VERSION\r\n");
    EXPECT_EQ(controller.read_until("INSRTK_V:INSRTK-TEST-1.0\r\n"),
              "\nEG00 command ok!\n\r\nEG25_P14_20220125_V1.3.8.18.bin\r\n");
}

// Without the library (as on every PC) the stand-in answers, and says so once.
TEST(Com1EndToEnd, WithoutTheInertialLibraryTheStandInAnswers)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    PtyPeer controller(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    ASSERT_TRUE(WaitForText(run.log(), "libINSRTK_LIB.so not loaded", 10)) << ReadFile(run.log());
    controller.send("LOG OS VERSION\r\n");
    EXPECT_EQ(controller.read_until("INSRTK_V:host-standin\r\n"),
              "\nEG00 command ok!\n\r\nEG25_P14_20220125_V1.3.8.18.bin\r\n");
}
