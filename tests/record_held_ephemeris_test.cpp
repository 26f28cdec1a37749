// Ephemerides that reached the controller before a file set opened.  The
// board sends an ephemeris again only when it changes, so every new set (a
// start, a split) must begin with the latest one of each satellite: in the
// raw file as whole frames, in the RINEX navigation files as records, each
// issue once, the same records RTKLIB's convbin converts from the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "record/held_ephemeris.h"
#include "tests/record_test_support.h"
#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace recordtest;
using namespace rinextest;

namespace {

const std::string kRecording = SourcePath("data/oemv_200911218.gps");

// The recording holds GPS RAWEPHEM (41) and GLONASS GLOEPHEMERIS (723).
bool IsEphemeris(const Frame &f)
{
    return f.id == 41 || f.id == 723;
}

// Log and satellite of an ephemeris frame: the body's first field.
std::pair<int, int> KeyOf(const Frame &f)
{
    const uint8_t *b = f.bytes.data() + 28;
    int sat = f.id == 723 ? b[0] | (b[1] << 8) : b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24);
    return {f.id, sat};
}

std::string Bytes(const Frame &f)
{
    return std::string(f.bytes.begin(), f.bytes.end());
}

// Records of a navigation file after its header, by their first line: each
// ephemeris issue must be there once.
std::map<std::string, int> RecordLines(const std::string &text)
{
    std::map<std::string, int> lines;
    size_t end = text.find("END OF HEADER");
    if (end == std::string::npos)
        return lines;
    for (const std::string &line : Lines(text.substr(text.find('\n', end) + 1)))
        if (!line.empty() && line[0] != ' ')
            ++lines[line.substr(0, 22)];
    return lines;
}

struct SetFiles {
    std::string raw;
    std::string rinex[RINEX_FILE_COUNT];
};

class RecordHeldEphemeris : public RecordTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        std::string data = ReadAll(kRecording);
        ASSERT_GT(data.size(), 200000u);
        frames_ = ScanFrames(data);
    }

    // The names of the open sets of REC1 (raw) and REC2 (RINEX).
    SetFiles Names() const
    {
        SetFiles names;
        names.raw = root_.at(User(1).TVBRecInfo.FileName);
        for (int i = 0; i < RINEX_FILE_COUNT; ++i)
            names.rinex[i] = root_.at(User(2).Rinex[i].FileName);
        return names;
    }

    static SetFiles Read(const SetFiles &names)
    {
        SetFiles files;
        files.raw = ReadFile(names.raw);
        for (int i = 0; i < RINEX_FILE_COUNT; ++i)
            files.rinex[i] = ReadFile(names.rinex[i]);
        return files;
    }

    static void FeedAndStep(const std::vector<Frame> &frames)
    {
        for (const Frame &f : frames) {
            Feed(f.bytes);
            StepAfter(1, 300);
            Step(2);
        }
    }

    std::vector<Frame> frames_;
    TempDir dir_;
};

}  // namespace

// One slot per log and satellite, the newer frame replacing the older; only
// ephemeris logs of a satellite number the table has, whole and not too long.
TEST(HeldEphemeris, OneSlotPerLogAndSatelliteForWholeEphemerisFrames)
{
    Record_ClearHeldEphemerides();
    auto body = [](uint32_t first, size_t size, uint8_t fill) {
        std::vector<uint8_t> b(size, fill);
        for (int i = 0; i < 4; ++i)
            b[i] = (first >> (8 * i)) & 0xFF;
        return b;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        int held;
        int count;
    } cases[] = {
        {"GPS RAWEPHEM G05", BuildFrame(41, 1563, 1000, body(5, 102, 1)), 1, 1},
        {"a newer G05 replaces it", BuildFrame(41, 1563, 2000, body(5, 102, 2)), 1, 1},
        {"GPSEPHEM G05 is another log", BuildFrame(712, 1563, 2000, body(5, 224, 3)), 1, 2},
        {"GLOEPHEMERIS slot 1 (ID 38)", BuildFrame(723, 1563, 2000, body(38, 144, 4)), 1, 3},
        {"GLORAWEPHEM slot 24 (ID 61)", BuildFrame(792, 1563, 2000, body(61, 68, 5)), 1, 4},
        {"BD2RAWEPHEM C30", BuildFrame(412, 1563, 2000, body(30, 412, 6)), 1, 5},
        {"GALEPHEMERIS E36", BuildFrame(1122, 1563, 2000, body(36, 220, 7)), 1, 6},
        {"GLONASS ID 37 is no slot", BuildFrame(723, 1563, 2000, body(37, 144, 4)), 0, 6},
        {"PRN 0", BuildFrame(41, 1563, 2000, body(0, 102, 1)), 0, 6},
        {"PRN 64", BuildFrame(41, 1563, 2000, body(64, 102, 1)), 0, 6},
        {"observations", BuildFrame(140, 1563, 2000, body(5, 102, 1)), 0, 6},
        {"longer than a slot", BuildFrame(412, 1563, 2000, body(3, 600, 1)), 0, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.held, Record_HoldEphemeris(c.frame.data(), c.frame.size()));
        EXPECT_EQ(c.count, Record_HeldEphemerisCount());
    }
    // A frame whose length disagrees with its header is no whole frame.
    std::vector<uint8_t> cut = BuildFrame(41, 1563, 2000, body(9, 102, 1));
    cut.pop_back();
    EXPECT_EQ(0, Record_HoldEphemeris(cut.data(), cut.size()));
    EXPECT_EQ(6, Record_HeldEphemerisCount());
    Record_ClearHeldEphemerides();
    EXPECT_EQ(0, Record_HeldEphemerisCount());
}

TEST_P(RecordHeldEphemeris, SetsOpenedLaterBeginWithEveryHeldEphemerisOnce)
{
    const int file_type = GetParam();
    const bool v3 = file_type == 2;
    if (!HaveProgram("convbin"))
        GTEST_SKIP() << "RTKLIB's convbin is not installed";

    // The board answers the ephemeris requests at start-up, before anyone
    // records: the latest frame of each satellite is what a set must get.
    std::map<std::pair<int, int>, std::string> held;
    std::vector<Frame> ephemerides, ranges;
    for (const Frame &f : frames_) {
        if (IsEphemeris(f)) {
            ephemerides.push_back(f);
            held[KeyOf(f)] = Bytes(f);
        } else if (f.id == 140 &&
                   (f.bytes[16] | (f.bytes[17] << 8) | (f.bytes[18] << 16) |
                    (static_cast<uint32_t>(f.bytes[19]) << 24)) % 1000 == 0) {
            ranges.push_back(f);
        }
    }
    for (const Frame &f : ephemerides)
        Feed(f.bytes);
    // A frame the line damaged is not held: G30 with the CRC of G03.
    std::vector<uint8_t> damaged = ephemerides.front().bytes;
    damaged[28] = 30;
    Feed(damaged);
    ASSERT_EQ(14u, held.size()) << "9 GPS and 5 GLONASS satellites";
    EXPECT_EQ(14, Record_HeldEphemerisCount());
    ASSERT_GE(ranges.size(), 40u);

    Configure(1, 1, 0.01f, 1, "REC1");  // raw, a new set every minute
    Configure(2, file_type, 0.01f, 1, "REC2");
    SetTime(2009, 12, 18, 230710.0);
    Start(1);
    Start(2);
    ASSERT_EQ(0, Step(1));
    ASSERT_EQ(0, Step(2));
    SetFiles first_names = Names();
    std::vector<Frame> first_ranges(ranges.begin(), ranges.begin() + static_cast<long>(ranges.size() / 2));
    std::vector<Frame> second_ranges(ranges.begin() + static_cast<long>(ranges.size() / 2), ranges.end());
    FeedAndStep(first_ranges);

    // The split: the new set starts with the held ephemerides too, and the
    // board repeating them (a new pass) adds no second record of an issue.
    SetTime(2009, 12, 18, 230800.0);
    Step(1);
    Step(2);
    SetFiles second_names = Names();
    ASSERT_NE(first_names.raw, second_names.raw);
    ASSERT_NE(first_names.rinex[RINEX_FILE_OBS], second_names.rinex[RINEX_FILE_OBS]);
    FeedAndStep(ephemerides);
    FeedAndStep(second_ranges);
    Stop(1);
    Stop(2);
    Step(1);
    Step(2);

    // RTKLIB with every ephemeris message written: the last record of each
    // satellite is the frame held.
    ASSERT_EQ(0, RunProgram({"convbin", "-r", "nov", "-ro", "-EPHALL", "-v", v3 ? "3.02" : "2.10", "-od", "-os", "-d", dir_.path(),
                             "-o", dir_.at("peer.obs"), "-n", dir_.at("peer.nav"), "-g", dir_.at("peer.gnav"),
                             kRecording},
                            dir_.at("convbin.log")));
    auto peer = ReadNavRecords(dir_.read("peer.nav"), v3, 'G', true);
    if (!v3) {
        auto peer_glo = ReadNavRecords(dir_.read("peer.gnav"), false, 'R', true);
        peer.insert(peer_glo.begin(), peer_glo.end());
    }
    ASSERT_EQ(14u, peer.size());

    struct Case {
        const char *name;
        SetFiles names;
        std::vector<Frame> live;  // what the board sent while the set was open
        size_t epochs;
    } cases[] = {
        {"first set", first_names, first_ranges, first_ranges.size()},
        {"after the split", second_names, ephemerides, second_ranges.size()},
    };
    cases[1].live.insert(cases[1].live.end(), second_ranges.begin(), second_ranges.end());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetFiles files = Read(c.names);

        // Raw: its header, every held frame whole, then the live frames.
        size_t header = files.raw.find(std::string("\xAA\x44\x12", 3));
        ASSERT_NE(std::string::npos, header);
        EXPECT_EQ(0u, files.raw.rfind("COMPASS COLLECTED DATA FILE\r\n", 0));
        std::vector<Frame> raw_frames = ScanFrames(files.raw.substr(header));
        ASSERT_EQ(held.size() + c.live.size(), raw_frames.size());
        std::vector<std::string> start, expected_start;
        size_t bytes = 0;
        for (size_t i = 0; i < raw_frames.size(); ++i) {
            bytes += raw_frames[i].bytes.size();
            if (i < held.size())
                start.push_back(Bytes(raw_frames[i]));
            else
                EXPECT_TRUE(Bytes(raw_frames[i]) == Bytes(c.live[i - held.size()])) << "frame " << i;
        }
        EXPECT_EQ(files.raw.size(), header + bytes) << "nothing but whole frames after the header";
        for (const auto &[key, frame] : held)
            expected_start.push_back(frame);
        std::sort(start.begin(), start.end());
        std::sort(expected_start.begin(), expected_start.end());
        EXPECT_TRUE(start == expected_start) << "the set does not begin with the held ephemerides";

        // RINEX: both navigation files from their first record, each issue
        // once, RTKLIB's records of the recording.
        const std::string &gps = files.rinex[RINEX_FILE_GPS_NAV];
        const std::string &glo = files.rinex[RINEX_FILE_GLO_NAV];
        ASSERT_NE(std::string::npos, gps.find("END OF HEADER")) << "no GPS navigation file";
        ASSERT_NE(std::string::npos, glo.find("END OF HEADER")) << "no GLONASS navigation file";
        std::map<std::string, int> lines = RecordLines(gps), glo_lines = RecordLines(glo);
        EXPECT_EQ(9u, lines.size());
        EXPECT_EQ(5u, glo_lines.size());
        lines.insert(glo_lines.begin(), glo_lines.end());
        for (const auto &[line, count] : lines)
            EXPECT_EQ(1, count) << line;
        auto ours = ReadNavRecords(gps, v3, 'G');
        auto ours_glo = ReadNavRecords(glo, v3, 'R');
        ours.insert(ours_glo.begin(), ours_glo.end());
        EXPECT_EQ(14u, ours.size());
        ExpectPeerNavRecords(peer, ours);
        ObsEpochs epochs = v3 ? ParseObs3(files.rinex[RINEX_FILE_OBS]) : ParseObs2(files.rinex[RINEX_FILE_OBS]);
        EXPECT_EQ(c.epochs, epochs.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RecordHeldEphemeris, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return param.param == 2 ? std::string("Rinex302") : std::string("Rinex210");
                         });
