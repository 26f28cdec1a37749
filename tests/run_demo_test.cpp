// The demo set-up of ./run --demo, end to end: the controller with the
// simulated board in a root laid out by scripts/make-root.sh, scripts/demo.sh
// as the web server, str2str as the user's peer on both TCP ports, and a
// RINEX observation file on the card.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "tests/demo_run.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kShmtool = BinaryPath("tools/shmtool");
const char kStr2str[] = "/usr/bin/str2str";

// RTCM 3 message numbers of the complete frames with a good CRC-24Q.
std::vector<int> Rtcm3Messages(const std::string &bytes)
{
    std::vector<int> numbers;
    size_t at = 0;
    while (at + 6 <= bytes.size()) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data()) + at;
        size_t length = ((p[1] & 0x03u) << 8) | p[2];
        if (p[0] != 0xd3 || at + 3 + length + 3 > bytes.size()) {
            ++at;
            continue;
        }
        uint32_t crc = CalculateCRC24(p, 3 + length);
        uint32_t given = (uint32_t{p[3 + length]} << 16) | (uint32_t{p[4 + length]} << 8) | p[5 + length];
        if (crc != given || length < 2) {
            ++at;
            continue;
        }
        numbers.push_back((p[3] << 4) | (p[4] >> 4));
        at += 3 + length + 3;
    }
    return numbers;
}

template <typename Check>
bool WaitUntil(int seconds, Check check)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

class RunDemo : public ::testing::Test, protected DemoRun {
protected:
    void SetUp() override { StartDemo({}); }
    void TearDown() override { StopDemo(); }
    // The observation files REC2 wrote on the card.
    std::vector<fs::path> ObservationFiles()
    {
        std::vector<fs::path> found;
        fs::path folder = root_.at("/mnt/mmc/mmcblk0/REC2");
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_regular_file() && it->path().extension().string().back() == 'O')
                found.push_back(it->path());
        return found;
    }

};

}  // namespace

TEST_F(RunDemo, RtcmAndNmeaFlowOverTcpAndRinexReachesTheCard)
{
    std::string out;
    ASSERT_EQ(RunWithRoot(SourcePath("scripts/demo.sh"), {kShmtool}, root_.path(), &out), 0) << out;

    // The user's peers, as ./run prints them.
    std::string rtcm_path = root_.at("/tcp1.rtcm3"), nmea_path = root_.at("/tcp2.nmea");
    Spawn(kStr2str, {"-in", "tcpcli://127.0.0.1:" + std::to_string(tcp1_), "-out", "file://" + rtcm_path},
          "/var/log/str2str1.log");
    Spawn(kStr2str, {"-in", "tcpcli://127.0.0.1:" + std::to_string(tcp2_), "-out", "file://" + nmea_path},
          "/var/log/str2str2.log");

    std::vector<int> messages;
    EXPECT_TRUE(WaitUntil(20, [&] {
        messages = Rtcm3Messages(ReadFile(rtcm_path));
        return std::count(messages.begin(), messages.end(), 1004) >= 2 &&
               std::count(messages.begin(), messages.end(), 1012) >= 2;
    })) << messages.size() << " RTCM 3 frames; " << ReadFile(root_.at("/var/log/str2str1.log"));
    for (int number : messages)
        EXPECT_TRUE(number == 1002 || number == 1004 || number == 1005 || number == 1007 || number == 1008 ||
                    number == 1012 || number == 1020 || number == 1033 || number == 1104 || number == 1230)
            << "message " << number << " is not an enabled entry of TCP1's R30 group";

    EXPECT_TRUE(WaitUntil(10, [&] {
        std::string nmea = ReadFile(nmea_path);
        return nmea.find("$GPGGA,") != std::string::npos && nmea.find("$GPRMC,") != std::string::npos &&
               nmea.find("$GPZDA,") != std::string::npos;
    })) << ReadFile(nmea_path);
    EXPECT_EQ(ReadFile(nmea_path).find("\xd3"), std::string::npos) << "TCP2 carries NMEA only";

    // A RINEX set is open; stopping the recording closes it onto the card.
    ASSERT_TRUE(WaitUntil(20, [&] { return !ObservationFiles().empty(); })) << ReadFile(root_.at("/var/log/controller.log"));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few epochs into the buffers
    ASSERT_EQ(RunWithRoot(kShmtool, {"set", "monitor", "Rec2UserState", "0"}, root_.path(), &out), 0) << out;
    std::string rinex;
    EXPECT_TRUE(WaitUntil(10, [&] {
        for (const fs::path &file : ObservationFiles()) {
            rinex = ReadFile(file.string());
            if (rinex.find("END OF HEADER") != std::string::npos && rinex.find("\n> ") != std::string::npos)
                return true;
        }
        return false;
    })) << rinex;
    EXPECT_NE(rinex.find("RINEX VERSION / TYPE"), std::string::npos);
    EXPECT_EQ(rinex.substr(0, 20).find("3.02"), 5u) << rinex.substr(0, 80);

    // The settings were saved in the root's file, not in the factory file.
    std::string saved = root_.read("/app/ConfigFile.txt");
    EXPECT_NE(saved.find("TCP1-WorkMode:2\r\n"), std::string::npos);
    EXPECT_NE(saved.find("TCP1-DS-TYPE:4\r\n"), std::string::npos);
    EXPECT_NE(FactoryConfigText().find("TCP1-WorkMode:0\r\n"), std::string::npos);
}
