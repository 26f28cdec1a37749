// The controller program with the simulated board: a controller connects to
// the SPP socket of the running receiver, receives the board's port-2 bytes
// (the GNSS reader's copy) and its log lines reach the board and change the
// NTRIP server's output, saved in the configuration file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/share_memory.h"
#include "tests/caster_peer.h"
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

// The "TCP Client" exchange as a field controller meets it: the running
// receiver asks the caster for its source table once and answers with
// message 318 on the first request.  The first request follows the start;
// each later one goes to a caster of its own with its own table, so an
// answer from an earlier table cannot pass.
TEST(BluetoothEndToEnd, TcpClientRequestAnswersWithTheCastersSourceTableAtOnce)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    ASSERT_TRUE(run.StartController());
    std::string log = run.log();
    std::string socket = root.at("/var/run/bluetooth/SPP");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 10000)) << ReadFile(log);
    SppPeer controller(socket);
    ASSERT_TRUE(controller.connected());

    const std::string m318("\xAA\x44\x12\x1C\x3E\x01", 6);
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("request " + std::to_string(attempt));
        std::string mount = "MP" + std::to_string(attempt);
        // A caster answers every request with its table, as a real one
        // answers a mount point it does not have.
        ScriptedCaster caster({CasterScript({"SOURCETABLE 200 OK\r\nServer: test\r\nContent-Type: text/plain\r\n\r\n"
                                             "STR;" + mount + ";Town;RTCM 3.2;1004(1);2;GPS;NET;DEU;50.1;8.6;1;0;s;none;B;N;9600;\r\n"
                                             "ENDSOURCETABLE\r\n"},
                                            0, 0)});
        controller.read_quiet(50);
        auto began = std::chrono::steady_clock::now();
        controller.send("TCP Client a b c d 127.0.0.1 " + std::to_string(caster.port()) + "\r\n");
        std::string got = controller.read_through("STR;" + mount + "\r\n", 10000);
        auto took = std::chrono::steady_clock::now() - began;
        size_t text = got.find("STR;" + mount + "\r\n");
        ASSERT_NE(text, std::string::npos) << ReadFile(log);
        size_t header = got.rfind(m318, text);
        ASSERT_NE(header, std::string::npos);
        EXPECT_EQ(text, header + 28) << "the table is the message's text";
        // One exchange try takes up to 3 s: the answer came from the first.
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        EXPECT_EQ(caster.connections(), 1);
        EXPECT_EQ(caster.request(0).rfind("GET / HTTP/1.1\r\n", 0), 0u) << caster.request(0);
        // The exchange ends with the usual replies; then the next request.
        EXPECT_NE(controller.read_through("Port: COM3.\r\n", 5000).find("Port: COM3.\r\n"), std::string::npos);
    }
    std::string text = ReadFile(log);
    EXPECT_EQ(text.find("nothing to send after 4 tries"), std::string::npos);
    EXPECT_EQ(text.find("Could not get the requested data"), std::string::npos);
}

}  // namespace
