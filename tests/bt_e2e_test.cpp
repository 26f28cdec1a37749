// The controller program with the simulated board: a controller connects to
// the SPP socket of the running receiver, receives the board's port-2 bytes
// (the GNSS reader's copy) and its log lines reach the board and change the
// NTRIP server's output, saved in the configuration file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/share_memory.h"
#include "tests/host_run.h"
#include "tests/pty_peer.h"
#include "tests/spp_peer.h"
#include "tests/test_support.h"

namespace {

TEST(BluetoothEndToEnd, ControllerSeesTheBoardAndItsLogLinesSetTheNtripServerOutput)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    PtyPeer com1(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    std::string log = run.log();
    std::string socket = root.at("/var/run/bluetooth/SPP");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 10000)) << ReadFile(log);
    SppPeer controller(socket);
    ASSERT_TRUE(controller.connected());
    // The board's own output on port 2 arrives as it is.
    std::string raw = controller.read_through("\r\n", 10000);
    EXPECT_FALSE(raw.empty());
    controller.send("unlogall com2\r\nlog com2 rtcm1004b ontime 1\r\nlog com2 rtcm1006b ontime 10\r\n");
    std::string oem = root.at("/var/log/oem-commands.log");
    EXPECT_TRUE(WaitForText(oem, "rtcm1006b ontime 10", 10)) << ReadFile(oem);
    EXPECT_TRUE(WaitForText(root.at("/app/ConfigFile.txt"), "NRPS-DS-TYPE:4", 20));
    std::string state = ReadFile(root.at("/var/run/bluetooth/state"));
    EXPECT_NE(state.find("connected=SPP"), std::string::npos) << state << ReadFile(log);
    EXPECT_NE(state.find("name=P14260001"), std::string::npos) << state;

    // External COM: the controller and the device on COM1 talk through.
    controller.read_quiet(300);  // earlier replies
    controller.send("set external com3 start 115200\r\n");
    controller.read_through("Port: COM3.\r\n");
    controller.send("to the device\r\n");
    EXPECT_EQ(com1.read_until("device\r\n"), "to the ");
    com1.send("from the device\r\n");
    std::string back = controller.read_through("from the device\r\n", 5000);
    EXPECT_NE(back.find("from the device\r\n"), std::string::npos);
}

}  // namespace
