// Live RINEX from the simulated board (a real j6 with oemsim replaying the
// OEMV recording at its own time), positioned by rnx2rtkp with nothing but
// our own observation and navigation files, against RTKLIB's conversion of
// the same recording: the same single-point positions, GLONASS included.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "core/share_memory.h"
#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;
using namespace rinextest;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");
const std::string kRecording = SourcePath("data/oemv_200911218.gps");

struct Solution {
    // Earth-centred coordinates from rnx2rtkp's xyz output, and the satellite count it reports.
    double x, y, z;
    int satellites;
};

// rnx2rtkp single-point positions by GPS seconds of week.
std::map<long, Solution> Positions(TempDir &dir, const std::string &name, const std::vector<std::string> &inputs,
                                   int navsys)
{
    // The configuration asks for single-point solutions with times as seconds of week. navsys is
    // RTKLIB's system mask: 1 for GPS only, 5 for GPS plus GLONASS.
    dir.write(name + ".conf", "pos1-posmode       =single\npos1-navsys        =" + std::to_string(navsys) +
                                  "\nout-timeform       =tow\nout-solformat      =xyz\n");
    std::vector<std::string> args = {"rnx2rtkp", "-k", dir.at(name + ".conf"), "-o", dir.at(name + ".pos")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::map<long, Solution> out;
    // A failed rnx2rtkp run gives an empty map, which the later size and count checks then catch.
    if (RunProgram(args, dir.at(name + ".log")) != 0)
        return out;
    for (const std::string &line : Lines(ReadAll(dir.at(name + ".pos")))) {
        // Lines starting with % form the header of the position file.
        if (line.empty() || line[0] == '%')
            continue;
        int week = 0, q = 0, ns = 0;
        double tow = 0;
        Solution s{};
        // Each solution line holds week, seconds of week, x, y, z, quality and satellite count.
        // Keys are the seconds rounded to whole numbers, so a later line for the same second
        // overwrites an earlier one.
        if (std::sscanf(line.c_str(), "%d %lf %lf %lf %lf %d %d", &week, &tow, &s.x, &s.y, &s.z, &q, &ns) == 7) {
            s.satellites = ns;
            out[std::lround(tow)] = s;
        }
    }
    return out;
}

class RecordLiveRinex : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped when convbin or rnx2rtkp is not found, before any process is
        // spawned.
        if (!HaveProgram("convbin") || !HaveProgram("rnx2rtkp"))
            GTEST_SKIP() << "RTKLIB is not installed";
        root_.install_factory_config();
        // Both users record every 24 s, one as file type 2 and one as 4. The replay test names
        // these types RINEX 3.02 and 2.10.
        const std::vector<std::string> changes = {
            "REC1-RecMode:1",  "REC1-FileType:2", "REC1-DS-EN:1", "REC1-RecInterval:24.000000",
            "REC2-RecMode:1",  "REC2-FileType:4", "REC2-DS-EN:1", "REC2-RecInterval:24.000000",
        };
        std::string text;
        for (const std::string &line : FileLines(root_.at("/app/ConfigFile.txt"))) {
            std::string out = line;
            for (const std::string &change : changes)
                if (line.rfind(change.substr(0, change.find(':') + 1), 0) == 0)
                    out = change;
            text += out + "\r\n";
        }
        root_.write("/app/ConfigFile.txt", text);
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        fs::create_directories(root_.at("/var/log"));
        // The simulator is told to run at the recording's time, so the epochs in the live files
        // line up with the converted recording.
        sim_ = SpawnWithRoot(kSimulator, {"--root", root_.path(), "--time", "recording"}, root_.path(),
                             root_.at("/var/log/oemsim.log"));
        ASSERT_GT(sim_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
        controller_ = SpawnWithRoot(kController, {}, root_.path(), root_.at("/var/log/controller.log"));
        ASSERT_GT(controller_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), "main loop running", 90));
    }
    void TearDown() override
    {
        for (pid_t pid : {controller_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
    }
    // The file of a user with the given extension letter.
    std::string UserFile(const std::string &folder, char letter) const
    {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_.at("/mnt/mmc/mmcblk0/" + folder), ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->is_regular_file() && it->path().string().back() == letter)
                return it->path().string();
        return "";
    }

    HostRoot root_;
    TempDir dir_;
    pid_t sim_ = -1;
    pid_t controller_ = -1;
};

}  // namespace

TEST_F(RecordLiveRinex, OwnFilesGiveRtklibsPositionsWithGlonass)
{
    // RTKLIB's conversion of the recording, and its positions.
    ASSERT_EQ(0, RunProgram({"convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-d", dir_.path(), "-o",
                             dir_.at("peer.obs"), "-n", dir_.at("peer.nav"), "-g", dir_.at("peer.gnav"), kRecording},
                            dir_.at("convbin.log")));
    std::map<long, Solution> peer =
        Positions(dir_, "peer", {dir_.at("peer.obs"), dir_.at("peer.nav"), dir_.at("peer.gnav")}, 5);
    std::map<long, Solution> peer_gps =
        Positions(dir_, "peer-gps", {dir_.at("peer.obs"), dir_.at("peer.nav"), dir_.at("peer.gnav")}, 1);
    ASSERT_GE(peer.size(), 40u);
    // The last positioned second of week sets the epoch the live files must reach.
    long last = peer.rbegin()->first;

    // The live files, once the board has replayed the recording's last epoch.
    char last_epoch[32];
    // Turns seconds of week into the time of day as written in a RINEX epoch line; 429430 gives
    // "23 17 10.0000000".
    std::snprintf(last_epoch, sizeof last_epoch, "%02ld %02ld%11.7f", last % 86400 / 3600, last % 3600 / 60,
                  static_cast<double>(last % 60));
    auto holds_last = [&] {
        std::string obs = UserFile("REC1", 'O');
        return !obs.empty() && ReadFile(obs).find(last_epoch) != std::string::npos;
    };
    // Polls up to 900 times at 100 ms intervals, about 90 s in all, for the REC1 observation file
    // to hold that epoch.
    for (int i = 0; i < 900 && !holds_last(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Once the last epoch is there, the controller is stopped with SIGTERM so its files are closed
    // before positioning.
    ASSERT_TRUE(holds_last()) << "no epoch " << last_epoch << " in REC1";
    ::kill(controller_, SIGTERM);
    ::waitpid(controller_, nullptr, 0);
    controller_ = -1;

    for (const char *folder : {"REC1", "REC2"}) {
        SCOPED_TRACE(folder);
        std::string obs = UserFile(folder, 'O'), nav = UserFile(folder, 'N'), gnav = UserFile(folder, 'G');
        ASSERT_FALSE(obs.empty());
        ASSERT_FALSE(nav.empty());
        ASSERT_FALSE(gnav.empty()) << "no GLONASS navigation file";
        std::map<long, Solution> ours = Positions(dir_, folder, {obs, nav, gnav}, 5);
        int compared = 0, glonass_mattered = 0;
        // Only seconds positioned from both sets are compared. Each must agree within 1 cm per
        // axis and use the same number of satellites.
        for (const auto &[tow, p] : peer) {
            auto it = ours.find(tow);
            if (it == ours.end())
                continue;
            ++compared;
            const Solution &o = it->second;
            EXPECT_NEAR(p.x, o.x, 0.01) << tow;
            EXPECT_NEAR(p.y, o.y, 0.01) << tow;
            EXPECT_NEAR(p.z, o.z, 0.01) << tow;
            EXPECT_EQ(p.satellites, o.satellites) << tow;
            auto gps = peer_gps.find(tow);
            // A GPS-only position more than 5 cm away, summed over x and z, shows that GLONASS
            // changed that solution.
            if (gps != peer_gps.end() && std::fabs(gps->second.x - p.x) + std::fabs(gps->second.z - p.z) > 0.05)
                ++glonass_mattered;
        }
        EXPECT_GE(compared, 15) << "epochs positioned from both";
        // At least half of the compared epochs must show this, or there is no proof that the
        // GLONASS navigation file was used.
        EXPECT_GE(glonass_mattered, compared / 2) << "GLONASS did not change the positions";
    }
}
