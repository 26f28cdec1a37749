// The RINEX writers against RTKLIB on a real OEMV recording: the same bytes
// converted by `convbin -r nov` give the reference observation and
// navigation files; `rnx2rtkp` computes single-point positions from both
// sets and must read ours without a complaint in its trace.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace rinextest;

namespace {

// The recording is taken from the source tree, so every run converts the same bytes.
const std::string kRecording = SourcePath("data/oemv_200911218.gps");

struct Recorded {
    // The texts of the observation file and the two navigation files, plus the number of range
    // frames (id 140) fed.
    std::string obs, gps_nav, glo_nav;
    int range_frames = 0;
};

Recorded RecordRecording(bool version3)
{
    // Resets the GLONASS channel state so that each recording starts the same way, whichever
    // version ran before.
    Rinex_ResetGlonassChannels();
    RinexRecorder recorder(version3);
    Recorded out;
    for (const Frame &f : ScanFrames(ReadAll(kRecording))) {
        // Only frames with ids 140, 41 and 723 go to the recorder. Every other frame in the
        // recording is skipped.
        if (f.id != 140 && f.id != 41 && f.id != 723)
            continue;
        out.range_frames += f.id == 140;
        recorder.Feed(f.bytes);
    }
    out.obs = recorder.text(RINEX_FILE_OBS);
    out.gps_nav = recorder.text(RINEX_FILE_GPS_NAV);
    out.glo_nav = recorder.text(RINEX_FILE_GLO_NAV);
    return out;
}

// Solutions of a rnx2rtkp .pos file in ECEF: GPS seconds -> x, y, z.
std::map<long long, std::vector<double>> ReadPositions(const std::string &path)
{
    // Keys are tow × 1000 rounded to whole milliseconds, so small float differences in tow between
    // the two runs still give the same key.
    std::map<long long, std::vector<double>> positions;
    for (const std::string &line : Lines(ReadAll(path))) {
        // Lines starting with '%' are header lines and are skipped.
        if (line.empty() || line[0] == '%')
            continue;
        int week;
        double tow, x, y, z;
        // Lines without all five numbers (week, tow, x, y, z) are skipped.
        if (std::sscanf(line.c_str(), "%d %lf %lf %lf %lf", &week, &tow, &x, &y, &z) == 5)
            positions[std::llround(tow * 1000)] = {x, y, z};
    }
    return positions;
}

class RinexPeerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the whole test rather than failing it.
        if (!HaveProgram("convbin") || !HaveProgram("rnx2rtkp"))
            GTEST_SKIP() << "RTKLIB (convbin, rnx2rtkp) is not installed";
        version3_ = GetParam();
        // Our three files are written to the temporary directory before convbin runs, so Solve can
        // name them next to the peer's files.
        ours_ = RecordRecording(version3_);
        dir_.write("ours.obs", ours_.obs);
        dir_.write("ours.nav", ours_.gps_nav);
        dir_.write("ours.gnav", ours_.glo_nav);
        int status = RunProgram({"convbin", "-r", "nov", "-v", version3_ ? "3.02" : "2.10", "-od", "-os", "-d",
                                 dir_.path(), "-o", dir_.at("peer.obs"), "-n", dir_.at("peer.nav"), "-g",
                                 dir_.at("peer.gnav"), kRecording},
                                dir_.at("convbin.log"));
        // A failed assertion in SetUp stops the test before its body runs.
        ASSERT_EQ(0, status);
    }

    ObsEpochs Parse(const std::string &text) const { return version3_ ? ParseObs3(text) : ParseObs2(text); }

    // Runs rnx2rtkp in single-point mode with the systems of `navsys`
    // (RTKLIB's bits: 1 GPS, 4 GLONASS); the trace at level 2 holds its
    // errors and warnings.
    std::map<long long, std::vector<double>> Solve(const std::string &name, int navsys,
                                                   const std::vector<std::string> &files, std::string *trace)
    {
        // Single-point mode with navsys as given, and time written as week plus tow, which is the
        // layout ReadPositions expects.
        dir_.write(name + ".conf", "pos1-posmode       =single\npos1-navsys        =" + std::to_string(navsys) +
                                       "\nout-timeform       =tow\n");
        std::vector<std::string> args = {"rnx2rtkp", "-k", dir_.at(name + ".conf"), "-p", "0", "-e", "-x", "2",
                                         "-o", dir_.at(name + ".pos")};
        for (const std::string &f : files)
            args.push_back(dir_.at(f));
        // A nonzero exit fails the test, but the positions are still read and compared.
        EXPECT_EQ(0, RunProgram(args, dir_.at(name + ".log")));
        // Peer runs pass nullptr because only our files must produce an empty trace.
        if (trace)
            *trace = ReadAll(dir_.at(name + ".pos.trace"));
        return ReadPositions(dir_.at(name + ".pos"));
    }

    std::vector<std::string> PeerNavFiles() const
    {
        // RINEX 3 puts all systems in one navigation file.
        if (version3_)
            return {"peer.nav"};
        return {"peer.nav", "peer.gnav"};
    }

    bool version3_ = true;
    Recorded ours_;
    TempDir dir_;
};

TEST_P(RinexPeerTest, ObservationsAgreeWithConvbinForEveryEpochAndSatellite)
{
    ObsEpochs ours = Parse(ours_.obs);
    ObsEpochs peer = Parse(dir_.read("peer.obs"));
    // At least 40 range frames, so the comparison covers a meaningful number of epochs.
    ASSERT_GE(ours_.range_frames, 40);
    ASSERT_EQ(peer.size(), ours.size());

    int compared = 0, phases = 0;
    for (const auto &[epoch, peer_sats] : peer) {
        ASSERT_TRUE(ours.count(epoch)) << "epoch " << epoch << " missing";
        const auto &our_sats = ours.at(epoch);
        std::set<std::string> peer_ids, our_ids;
        for (const auto &[sat, values] : peer_sats) {
            if (sat[0] != 'S')  // SBAS is not recorded
                peer_ids.insert(sat);
        }
        for (const auto &[sat, values] : our_sats)
            our_ids.insert(sat);
        // The sets must be equal, so a satellite we write that the peer lacks also fails.
        EXPECT_EQ(peer_ids, our_ids) << "epoch " << epoch;
        for (const std::string &sat : peer_ids) {
            if (!our_sats.count(sat))
                continue;
            const auto &p = peer_sats.at(sat);
            const auto &o = our_sats.at(sat);
            // Only types the peer writes are checked; any extra types of ours are not compared.
            for (const auto &[type, pv] : p) {
                // Our second-band code is P2 in RINEX 2.10 and C2x in 3.02,
                // as is the peer's.
                if (!o.count(type)) {
                    ADD_FAILURE() << sat << " " << type << " missing at " << epoch;
                    continue;
                }
                double ov = o.at(type).value;
                switch (type[0]) {
                case 'C':
                case 'P':
                    // 1 mm, plus a little margin for the last three-decimal digit rounding the
                    // other way.
                    EXPECT_NEAR(pv.value, ov, 0.001 + 1e-9) << sat << " " << type << " at " << epoch;
                    ++compared;
                    break;
                case 'D':
                case 'S':
                    EXPECT_NEAR(pv.value, ov, 0.0015) << sat << " " << type << " at " << epoch;
                    break;
                case 'L': {
                    // The two phases may differ by any whole number of cycles. For example,
                    // 12345.001 passes and 12345.01 fails.
                    double cycles = pv.value - ov;
                    EXPECT_NEAR(0.0, cycles - std::round(cycles), 0.002) << sat << " " << type << " at " << epoch;
                    ++phases;
                    break;
                }
                default:
                    break;
                }
            }
        }
    }
    // Guards against a comparison that passes because nothing was compared.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(phases, 1000);
}

TEST_P(RinexPeerTest, SinglePointPositionsAgreeWithTheConvbinFiles)
{
    std::string trace;
    // navsys 5 is GPS and GLONASS together (1 | 4). Our GPS and GLONASS navigation files are
    // separate in both versions.
    auto ours = Solve("ours", 5, {"ours.obs", "ours.nav", "ours.gnav"}, &trace);
    std::vector<std::string> peer_files = {"peer.obs"};
    for (const std::string &f : PeerNavFiles())
        peer_files.push_back(f);
    auto peer = Solve("peer", 5, peer_files, nullptr);
    // An empty level-2 trace means rnx2rtkp reported no error or warning while reading our files.
    EXPECT_EQ("", trace) << "rnx2rtkp complained about our files";
    ASSERT_GE(peer.size(), 40u);
    ASSERT_EQ(peer.size(), ours.size());
    for (const auto &[t, p] : peer) {
        ASSERT_TRUE(ours.count(t)) << t;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(p[i], ours.at(t)[i], 0.003) << "axis " << i << " at " << t;
    }
}

// Each navigation file on its own: GPS-only positions from our GPS file,
// GLONASS-only positions from our GLONASS file, both equal to the peer's.
TEST_P(RinexPeerTest, EachNavigationFileIsReadAndGivesThePeersPositions)
{
    std::vector<std::string> peer_files = {"peer.obs"};
    for (const std::string &f : PeerNavFiles())
        peer_files.push_back(f);
    struct Case {
        const char *name;
        int navsys;
        const char *nav;
    } cases[] = {{"gps", 1, "ours.nav"}, {"glonass", 4, "ours.gnav"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string trace;
        // Ours gets only the one navigation file. The peer gets all of its own, and navsys limits
        // it to the same system.
        auto ours = Solve(std::string("ours-") + c.name, c.navsys, {"ours.obs", c.nav}, &trace);
        auto peer = Solve(std::string("peer-") + c.name, c.navsys, peer_files, nullptr);
        EXPECT_EQ("", trace);
        ASSERT_GE(peer.size(), 40u);
        ASSERT_EQ(peer.size(), ours.size());
        for (const auto &[t, p] : peer) {
            ASSERT_TRUE(ours.count(t)) << t;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(p[i], ours.at(t)[i], 0.003) << "axis " << i << " at " << t;
        }
    }
}


// Every ephemeris of the recording, GPS and GLONASS, has the same epoch and
// values as the peer's.
TEST_P(RinexPeerTest, NavigationRecordsAgreeWithConvbin)
{
    auto ours = ReadNavRecords(ours_.gps_nav, version3_, 'G');
    auto glo = ReadNavRecords(ours_.glo_nav, version3_, 'R');
    // Keys start with the system letter, so GPS and GLONASS records cannot overwrite each other.
    ours.insert(glo.begin(), glo.end());
    // In 3.02, ReadNavRecords takes the system from each line, so peer.nav gives both its GPS and
    // its GLONASS records.
    auto peer = ReadNavRecords(dir_.read("peer.nav"), version3_, 'G');
    if (!version3_) {
        auto peer_glo = ReadNavRecords(dir_.read("peer.gnav"), false, 'R');
        peer.insert(peer_glo.begin(), peer_glo.end());
    }
    // The recording holds 14 ephemerides in all.
    ASSERT_EQ(14u, peer.size());
    // Every peer record must be among ours, but ours may hold more.
    ExpectPeerNavRecords(peer, ours);
}

INSTANTIATE_TEST_SUITE_P(Versions, RinexPeerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             // Names the two instances after the RINEX version they write.
                             return param.param ? std::string("Rinex302") : std::string("Rinex210");
                         });

}  // namespace
