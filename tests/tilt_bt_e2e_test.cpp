// Tilt compensation in a host run: the controller with the simulated board,
// the inertial switch on from COM1, and a field controller on Bluetooth that
// logs the tilt output and receives it ten times a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "tests/host_run.h"
#include "tests/pty_peer.h"
#include "tests/spp_peer.h"
#include "tests/test_support.h"

namespace {

// GPS milliseconds of week of every whole, checked tilt frame (message 12) in
// the controller's stream, which also carries the board's own output.
std::vector<uint32_t> TiltFrames(const std::string &bytes)
{
    std::vector<uint32_t> times;
    size_t at = 0;
    while ((at = bytes.find("\xAA\x44\x12", at)) != std::string::npos && at + 28 <= bytes.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        size_t length = 32u + (p[8] | p[9] << 8);
        int id = p[4] | p[5] << 8;
        if (at + length <= bytes.size() && CalCRC(p, length) == 0) {
            if (id == 12)
                times.push_back(static_cast<uint32_t>(p[16] | p[17] << 8 | p[18] << 16 | static_cast<uint32_t>(p[19]) << 24));
            at += length;
        } else {
            ++at;
        }
    }
    return times;
}

TEST(TiltEndToEnd, AControllerOnBluetoothGetsTiltFramesTenTimesASecond)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    PtyPeer com1(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    std::string log = run.log();
    std::string socket = root.at("/var/run/bluetooth/SPP");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 10000)) << ReadFile(log);
    com1.send("set insrtk on\r\n");
    EXPECT_TRUE(WaitForText(root.at("/var/log/oem-commands.log"), "tst insrtk on", 10));
    SppPeer controller(socket);
    ASSERT_TRUE(controller.connected());
    controller.send("log tiltcompensationparab ontime 0.1\r\n");
    std::string stream;
    std::vector<uint32_t> times;
    Eventually(
        [&] {
            stream += controller.read_quiet(50);
            times = TiltFrames(stream);
            return times.size() >= 21;
        },
        20000);
    ASSERT_GE(times.size(), 21u) << ReadFile(log);
    // Two seconds of frames on the 100 ms grid, none missing.
    std::vector<uint32_t> last(times.end() - 21, times.end());
    for (size_t i = 1; i < last.size(); ++i)
        EXPECT_EQ(last[i] - last[i - 1], 100u) << i;
    EXPECT_EQ(last.front() % 100, 0u);
}

}  // namespace
