// The demo set-up of ./run --demo (the controller, the simulated board at the
// PC's time, scripts/demo.sh as the web server) records RINEX 3.02 files that
// RTKLIB's rnx2rtkp positions at the recording's site from nothing but the
// file set itself, in every epoch: in the first minutes, and with the board's
// clock an hour and two hours on (a little more, to record across a new
// GLONASS and a new GPS ephemeris issue; the board as if switched on that
// long ago: its ephemerides reissued, its clock steered, its satellites risen
// and set).
// The controller's own GGA on its NMEA port agrees with those positions.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/share_memory.h"
#include "tests/demo_run.h"
#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;
using namespace rinextest;

namespace {

const std::string kShmtool = BinaryPath("tools/shmtool");
const char kStr2str[] = "/usr/bin/str2str";

constexpr double kPi = 3.14159265358979323846;

struct Xyz {
    double x, y, z;
};

double Distance(const Xyz &a, const Xyz &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

Xyz FromGeodetic(double lat_deg, double lon_deg, double hgt)
{
    const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
    double lat = lat_deg * kPi / 180, lon = lon_deg * kPi / 180;
    double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    return {(n + hgt) * std::cos(lat) * std::cos(lon), (n + hgt) * std::cos(lat) * std::sin(lon),
            (n * (1 - e2) + hgt) * std::sin(lat)};
}

template <typename T> T Get(const std::vector<uint8_t> &b, size_t at)
{
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The recording's site: the mean of its computed positions (BESTPOS,
// ellipsoidal height = height + undulation).
Xyz RecordingSite()
{
    double lat = 0, lon = 0, hgt = 0;
    int n = 0;
    for (const Frame &f : ScanFrames(ReadFile(SourcePath("data/oemv_200911218.gps")))) {
        if (f.id != 42 || f.bytes.size() < 28 + 72 + 4 || Get<uint32_t>(f.bytes, 28) != 0)
            continue;
        double la = Get<double>(f.bytes, 36), lo = Get<double>(f.bytes, 44);
        if (la == 0 && lo == 0)
            continue;
        lat += la;
        lon += lo;
        hgt += Get<double>(f.bytes, 52) + Get<float>(f.bytes, 60);
        ++n;
    }
    EXPECT_GT(n, 10);
    return FromGeodetic(lat / n, lon / n, hgt / n);
}

// The GGA sentences with a fix, as positions.
std::vector<Xyz> GgaPositions(const std::string &nmea)
{
    std::vector<Xyz> out;
    for (const std::string &line : Lines(nmea)) {
        size_t at = line.find("GGA,");
        if (at == std::string::npos)
            continue;
        std::vector<std::string> f = NmeaFields(line.substr(at));
        if (f.size() < 12 || f[6].empty() || f[6] == "0" || f[2].size() < 4 || f[4].size() < 5)
            continue;
        double lat = std::atof(f[2].substr(0, 2).c_str()) + std::atof(f[2].substr(2).c_str()) / 60;
        double lon = std::atof(f[4].substr(0, 3).c_str()) + std::atof(f[4].substr(3).c_str()) / 60;
        if (f[3] == "S")
            lat = -lat;
        if (f[5] == "W")
            lon = -lon;
        out.push_back(FromGeodetic(lat, lon, std::atof(f[9].c_str()) + std::atof(f[11].c_str())));
    }
    return out;
}

struct Case {
    const char *name;
    int offset_s;  // the board's clock at least this far ahead of the PC's
    // When set, further ahead, to stand 20 s before the next time that is
    // `phase` s into a period of `period` s of GPS time: a new ephemeris
    // issue of the system `issue` ('G' GPS, 'R' GLONASS) falls into the file.
    int period, phase;
    char issue;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name << " (board clock " << c.offset_s << " s ahead";
    if (c.issue)
        *os << ", across a new " << c.issue << " ephemeris issue";
    *os << ")";
}

constexpr int64_t kLeadMs = 20000;

// The offset for the simulator, and the GPS time (ms) of the new issue.
std::string OffsetFor(const Case &c, int64_t *issue_ms)
{
    *issue_ms = 0;
    if (!c.period)
        return std::to_string(c.offset_s);
    auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    int64_t now = unix_ms - 315964800000LL + 18000;
    int64_t from = now + c.offset_s * 1000LL - c.phase * 1000LL;
    *issue_ms = (from / (c.period * 1000LL) + 1) * c.period * 1000LL + c.phase * 1000LL;
    return std::to_string((*issue_ms - kLeadMs - now) / 1000.0);
}

// Satellites of a navigation file with records of more than one epoch.
int ReissuedSatellites(const std::string &nav)
{
    std::map<std::string, std::set<std::string>> epochs;
    for (const std::string &line : Lines(nav))
        if (line.size() > 23 && std::isupper(static_cast<unsigned char>(line[0])) && std::isdigit(static_cast<unsigned char>(line[1])))
            epochs[line.substr(0, 3)].insert(line.substr(4, 19));
    int n = 0;
    for (const auto &[sat, e] : epochs)
        n += e.size() > 1;
    return n;
}

class DemoPositions : public ::testing::TestWithParam<Case>, protected DemoRun {
protected:
    void SetUp() override
    {
        if (!HaveProgram("rnx2rtkp") || ::access(kStr2str, X_OK) != 0)
            GTEST_SKIP() << "RTKLIB is not installed";
        StartDemo({"--time-offset", OffsetFor(GetParam(), &issue_ms_)});
    }
    void TearDown() override { StopDemo(); }
    // REC2's files with the given last letter of their name (O, N, G).
    std::vector<fs::path> Files(char letter)
    {
        std::vector<fs::path> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_.at("/mnt/mmc/mmcblk0/REC2"), ec);
             !ec && it != fs::end(it); it.increment(ec))
            if (it->is_regular_file() && it->path().string().back() == letter)
                found.push_back(it->path());
        std::sort(found.begin(), found.end());
        return found;
    }

    TempDir dir_;
    int64_t issue_ms_ = 0;  // GPS time of the new ephemeris issue, if any
};

}  // namespace

TEST_P(DemoPositions, RnxToRtkpPositionsEveryEpochAtTheSiteAndTheGgaAgrees)
{
    std::string out;
    ASSERT_EQ(RunWithRoot(SourcePath("scripts/demo.sh"), {kShmtool}, root_.path(), &out), 0) << out;
    std::string nmea_path = root_.at("/tcp2.nmea");
    Spawn(kStr2str, {"-in", "tcpcli://127.0.0.1:" + std::to_string(tcp2_), "-out", "file://" + nmea_path},
          "/var/log/str2str.log");

    // Fifteen epochs into a file set, and past the new ephemeris issue when
    // the set began before it, then the recording is stopped, which closes
    // the set at once.
    const char system = GetParam().issue;
    int64_t first_epoch = INT64_MAX;
    auto issue_seen = [&] {
        if (!system)
            return true;
        int n = 0;
        for (const fs::path &file : Files(system == 'G' ? 'N' : 'G'))
            n += ReissuedSatellites(ReadFile(file.string()));
        return n >= 5;
    };
    ASSERT_TRUE(Eventually(
        [&] {
            int whole = 0;
            for (const fs::path &file : Files('O')) {
                std::string text = ReadFile(file.string());
                ObsEpochs parsed = ParseObs3(text);
                if (!parsed.empty())
                    first_epoch = std::min<int64_t>(first_epoch, parsed.begin()->first);
                whole = std::max(whole, WholeObs3Epochs(text));
            }
            return whole >= 15 && (first_epoch >= issue_ms_ - 1000 || issue_seen());
        },
        60000))
        << ReadFile(root_.at("/var/log/controller.log"));
    std::string nmea = ReadFile(nmea_path);
    ASSERT_EQ(RunWithRoot(kShmtool, {"set", "monitor", "Rec2UserState", "0"}, root_.path(), &out), 0) << out;
    std::vector<fs::path> obs, nav, gnav;
    ASSERT_TRUE(Eventually(
        [&] {
            obs = Files('O');
            nav = Files('N');
            gnav = Files('G');
            return !obs.empty() && nav.size() == obs.size() && gnav.size() == obs.size();
        },
        10000));

    Xyz site = RecordingSite();
    std::vector<Xyz> solutions;
    int epochs = 0, reissued = 0, checked = 0;
    for (size_t i = 0; i < obs.size(); ++i) {
        SCOPED_TRACE(obs[i].string());
        // Only the set's own files: the observations and the GPS and
        // GLONASS navigation files beside them.
        ASSERT_EQ(obs[i].stem(), nav[i].stem());
        ASSERT_EQ(obs[i].stem(), gnav[i].stem());
        int in_file = WholeObs3Epochs(ReadFile(obs[i].string()));
        epochs += in_file;
        std::string name = "set" + std::to_string(i);
        dir_.write(name + ".conf",
                   "pos1-posmode       =single\npos1-navsys        =5\npos1-tropopt       =saas\n"
                   "pos1-ionoopt       =off\nout-solformat      =xyz\n");
        ASSERT_EQ(0, RunProgram({"rnx2rtkp", "-k", dir_.at(name + ".conf"), "-o", dir_.at(name + ".pos"),
                                 obs[i].string(), nav[i].string(), gnav[i].string()},
                                dir_.at(name + ".log")));
        int positioned = 0;
        for (const std::string &line : Lines(ReadAll(dir_.at(name + ".pos")))) {
            if (line.empty() || line[0] == '%')
                continue;
            int y, mo, d, h, mi, q, ns;
            double s;
            Xyz p{};
            if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%lf %lf %lf %lf %d %d", &y, &mo, &d, &h, &mi, &s, &p.x, &p.y,
                            &p.z, &q, &ns) != 11)
                continue;
            ++positioned;
            EXPECT_GE(ns, 5) << line;
            EXPECT_LT(Distance(p, site), 5.0) << line;
            solutions.push_back(p);
        }
        EXPECT_EQ(positioned, in_file) << "epochs without a position";

        // GPS carrier phases keep their offset from the code (no slips, no
        // jumps; whole cycles) and move as their Doppler says.
        const double lambda = 299792458.0 / 1575.42e6;
        ObsEpochs parsed = ParseObs3(ReadFile(obs[i].string()));
        std::map<std::string, double> offset;
        std::map<std::string, std::pair<long long, ObsValue[2]>> last;
        for (const auto &[key, sats] : parsed) {
            for (const auto &[sat, v] : sats) {
                if (sat[0] != 'G' || !v.count("L1") || !v.count("C1") || !v.count("D1"))
                    continue;
                double phase = v.at("L1").value, doppler = v.at("D1").value;
                double diff = phase * lambda - v.at("C1").value;
                if (!offset.count(sat))
                    offset[sat] = diff;
                EXPECT_NEAR(diff, offset[sat], 0.05) << sat << " at " << key;
                EXPECT_NEAR(diff / lambda, std::round(diff / lambda), 0.05) << sat << " at " << key;
                auto it = last.find(sat);
                if (it != last.end() && key - it->second.first == 1000) {
                    double moved = phase - it->second.second[0].value;
                    EXPECT_NEAR(moved, -(doppler + it->second.second[1].value) / 2, 0.5) << sat << " at " << key;
                    ++checked;
                }
                auto &l = last[sat];
                l.first = key;
                l.second[0] = v.at("L1");
                l.second[1] = v.at("D1");
            }
        }
        reissued += ReissuedSatellites(ReadFile((GetParam().issue == 'G' ? nav[i] : gnav[i]).string()));
    }
    if (system && first_epoch < issue_ms_ - 1000) {
        EXPECT_GE(reissued, 5) << "no new ephemeris issue reached the files";
    } else if (system) {
        // A slow start: the set began after the new issue, which it holds
        // from its first record.
        std::printf("%s: recording began %.1f s after the new issue\n", GetParam().name,
                    (first_epoch - issue_ms_) / 1000.0);
    }
    EXPECT_GE(epochs, 15);
    EXPECT_GT(checked, 20) << "phases compared with their Doppler";
    ASSERT_FALSE(solutions.empty());
    Xyz mean{0, 0, 0};
    double worst = 0;
    for (const Xyz &p : solutions) {
        worst = std::max(worst, Distance(p, site));
        mean.x += p.x / solutions.size();
        mean.y += p.y / solutions.size();
        mean.z += p.z / solutions.size();
    }
    std::vector<Xyz> gga = GgaPositions(nmea);
    EXPECT_GE(gga.size(), 10u) << nmea.substr(0, 400);
    double gga_worst = 0;
    for (const Xyz &p : gga) {
        gga_worst = std::max(gga_worst, Distance(p, mean));
        EXPECT_LT(Distance(p, mean), 3.0) << "the controller's GGA is not where RTKLIB puts the receiver";
    }
    std::printf("%s: %zu positions, mean %.3f m and at most %.3f m from the site; GGA at most %.3f m from the mean\n",
                GetParam().name, solutions.size(), Distance(mean, site), worst, gga_worst);
}

INSTANTIATE_TEST_SUITE_P(Clock, DemoPositions,
                         // GPS issues change on odd hours, GLONASS ones on
                         // xx:00 and xx:30 UTC (18 s later in GPS time).
                         ::testing::Values(Case{"FirstMinutes", 0, 0, 0, 0},
                                           Case{"AfterAnHour", 3600, 1800, 18, 'R'},
                                           Case{"AfterTwoHours", 7200, 7200, 3600, 'G'}),
                         [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });
