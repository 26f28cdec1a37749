// The OEMV recording replayed through the framing into two record users,
// one raw and one RINEX, and the files checked against the admitted frames,
// against the RINEX writers' own output and against RTKLIB.
#include <gtest/gtest.h>

#include <memory>

#include "gnss/dispatch.h"
#include "tests/record_test_support.h"
#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace recordtest;
using namespace rinextest;

namespace {

const std::string kRecording = SourcePath("data/oemv_200911218.gps");

struct Replayed {
    std::string raw;                          // the raw file
    std::string rinex[RINEX_FILE_COUNT];      // the RINEX files
    std::string rinex_names[RINEX_FILE_COUNT];
};

class RecordReplay : public RecordTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        file_type_ = GetParam();
        data_ = ReadAll(kRecording);
        ASSERT_GT(data_.size(), 200000u);
        Configure(1, 1, 24.0f, 1, "REC1");
        Configure(2, file_type_, 24.0f, 1, "REC2");
        double position[4] = {-3961904.9, 3348993.8, 3698211.8, 1.0};
        SetGNSSInfoToShareMemory(9, position);
        SetTime(2009, 12, 18, 230710.0);
        Start(1);
        Start(2);
        ASSERT_EQ(0, Step(1));
        ASSERT_EQ(0, Step(2));
        auto state = std::make_unique<GNSSFramerState>();
        GNSS_FramerInit(state.get());
        // Fed in pieces that cut frames anywhere, with record steps between.
        for (size_t at = 0; at < data_.size(); at += 3001) {
            size_t n = std::min<size_t>(3001, data_.size() - at);
            GNSS_DispatchBytes(state.get(), reinterpret_cast<const uint8_t *>(data_.data()) + at, n);
            Step(1);
            Step(2);
        }
        std::string raw_name = root_.at(User(1).TVBRecInfo.FileName);
        for (int i = 0; i < RINEX_FILE_COUNT; ++i)
            out_.rinex_names[i] = root_.at(User(2).Rinex[i].FileName);
        Stop(1);
        Stop(2);
        Step(1);
        Step(2);
        out_.raw = ReadFile(raw_name);
        for (int i = 0; i < RINEX_FILE_COUNT; ++i)
            out_.rinex[i] = ReadFile(out_.rinex_names[i]);
    }

    // What the recording gives a record user: recordable frames with a good
    // CRC, observations on the whole second.
    std::vector<Frame> Admitted() const
    {
        std::vector<Frame> out;
        for (const Frame &f : ScanFrames(data_)) {
            uint32_t ms = f.bytes[16] | (f.bytes[17] << 8) | (f.bytes[18] << 16) |
                          (static_cast<uint32_t>(f.bytes[19]) << 24);
            if (Record_IsRecordableMsg(f.id) && (f.id != 140 || ms % 1000 == 0))
                out.push_back(f);
        }
        return out;
    }

    std::string AfterHeader(const std::string &text) const
    {
        size_t end = text.find("END OF HEADER");
        return end == std::string::npos ? "" : text.substr(text.find('\n', end) + 1);
    }

    int file_type_ = 2;
    std::string data_;
    Replayed out_;
    TempDir dir_;
};

}  // namespace

TEST_P(RecordReplay, RawFileHoldsExactlyTheAdmittedFramesBehindItsHeader)
{
    std::vector<Frame> admitted = Admitted();
    std::string expected;
    int ranges = 0;
    for (const Frame &f : admitted) {
        expected.append(f.bytes.begin(), f.bytes.end());
        ranges += f.id == 140;
    }
    EXPECT_EQ(46, ranges);
    ASSERT_EQ(0u, out_.raw.rfind("COMPASS COLLECTED DATA FILE\r\n", 0));
    size_t header = 29 + 10 + 11 + 32 + std::strlen("\r\nDate:2009/12/18\r\n") + 11 + 10 + 10 + 32;
    ASSERT_GE(out_.raw.size(), header);
    EXPECT_EQ(expected.size(), out_.raw.size() - header);
    EXPECT_TRUE(expected == out_.raw.substr(header)) << "frames differ";
}

TEST_P(RecordReplay, ObservationFileIsTheWritersOutputAndMatchesConvbin)
{
    if (!HaveProgram("convbin"))
        GTEST_SKIP() << "RTKLIB's convbin is not installed";
    bool v3 = file_type_ == 2;
    const std::string &obs = out_.rinex[RINEX_FILE_OBS];
    ASSERT_NE(std::string::npos, obs.find(v3 ? "     3.02           O: GNSS OBS DATA" : "     2.10           OBSERVATION DATA"))
        << obs.substr(0, 200);

    // The epochs are exactly what the writers stage for the same frames.
    Rinex_ResetGlonassChannels();
    RinexRecorder recorder(v3);
    for (const Frame &f : Admitted())
        recorder.Feed(f.bytes);
    EXPECT_EQ(AfterHeader(recorder.text(RINEX_FILE_OBS)), AfterHeader(obs));
    EXPECT_EQ(AfterHeader(recorder.text(RINEX_FILE_GPS_NAV)), AfterHeader(out_.rinex[RINEX_FILE_GPS_NAV]));
    EXPECT_EQ(AfterHeader(recorder.text(RINEX_FILE_GLO_NAV)), AfterHeader(out_.rinex[RINEX_FILE_GLO_NAV]));

    ASSERT_EQ(0, RunProgram({"convbin", "-r", "nov", "-v", v3 ? "3.02" : "2.10", "-od", "-os", "-d", dir_.path(), "-o",
                             dir_.at("peer.obs"), "-n", dir_.at("peer.nav"), kRecording},
                            dir_.at("convbin.log")));
    ObsEpochs ours = v3 ? ParseObs3(obs) : ParseObs2(obs);
    ObsEpochs peer = v3 ? ParseObs3(dir_.read("peer.obs")) : ParseObs2(dir_.read("peer.obs"));
    ASSERT_EQ(46u, peer.size());
    ObsComparison counts = CompareObservations(ours, peer);
    EXPECT_GT(counts.codes, 1000);
    EXPECT_GT(counts.phases, 1000);

    std::string head = obs.substr(0, obs.find("END OF HEADER"));
    // The file's creation date, and a position in the header.
    std::string pgm = head.substr(head.find("PGM / RUN BY / DATE") - 60, 60);
    EXPECT_NE(std::string::npos, pgm.find("20091218 2307")) << pgm;
    std::string approx = head.substr(head.find("APPROX POSITION XYZ") - 60, 42);
    EXPECT_NE("        0.0000        0.0000        0.0000", approx);
    if (v3) {
        // L2 named by the signal the board tracked, as RTKLIB names it: GPS
        // L2 P(Y) semi-codeless is W, GLONASS L2 P is P.
        std::string peer_head = dir_.read("peer.obs");
        peer_head = peer_head.substr(0, peer_head.find("END OF HEADER"));
        EXPECT_NE(std::string::npos, peer_head.find(" C2W")) << peer_head;
        EXPECT_NE(std::string::npos, head.find("G   12 C1C L1C S1C D1C C2W L2W S2W D2W")) << head;
        EXPECT_NE(std::string::npos, head.find("R    8 C1C L1C S1C D1C C2P L2P S2P D2P")) << head;
        // Minutes with two digits.
        EXPECT_NE(std::string::npos, obs.find("\r\n> 2009 12 18 23 07 ")) << obs.substr(head.size(), 300);
    }
    // Each ephemeris once per navigation file, though the recording repeats them.
    for (int file : {RINEX_FILE_GPS_NAV, RINEX_FILE_GLO_NAV}) {
        std::map<std::string, int> records;
        std::string nav = AfterHeader(out_.rinex[file]);
        for (const std::string &line : Lines(nav))
            if (!line.empty() && line[0] != ' ')
                ++records[line.substr(0, 22)];
        EXPECT_GT(records.size(), 3u);
        for (const auto &[first, count] : records)
            EXPECT_EQ(1, count) << first;
    }
}

TEST_P(RecordReplay, RtklibReadsEveryFileWithoutComplaint)
{
    if (!HaveProgram("convbin") || !HaveProgram("rnx2rtkp"))
        GTEST_SKIP() << "RTKLIB is not installed";
    // Our raw file, header and all, converts to the same observations as the
    // recording itself.
    dir_.write("ours.tvb", out_.raw);
    for (const char *source : {"ours", "peer"}) {
        std::string input = std::string(source) == "ours" ? dir_.at("ours.tvb") : kRecording;
        ASSERT_EQ(0, RunProgram({"convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-d", dir_.path(), "-o",
                                 dir_.at(std::string(source) + "-raw.obs"), input},
                                dir_.at(std::string(source) + "-raw.log")));
    }
    std::string ours_raw = AfterHeader(dir_.read("ours-raw.obs"));
    EXPECT_GT(ours_raw.size(), 50000u);
    EXPECT_TRUE(ours_raw == AfterHeader(dir_.read("peer-raw.obs"))) << "convbin reads other observations";

    // rnx2rtkp on the RINEX set: positions for every epoch, an empty trace.
    const char *names[] = {"o.obs", "n.nav", "g.gnav"};
    const int files[] = {RINEX_FILE_OBS, RINEX_FILE_GPS_NAV, RINEX_FILE_GLO_NAV};
    for (int i = 0; i < 3; ++i)
        dir_.write(names[i], out_.rinex[files[i]]);
    dir_.write("spp.conf", "pos1-posmode       =single\npos1-navsys        =5\nout-timeform       =tow\n");
    ASSERT_EQ(0, RunProgram({"rnx2rtkp", "-k", dir_.at("spp.conf"), "-p", "0", "-e", "-x", "2", "-o", dir_.at("o.pos"),
                             dir_.at("o.obs"), dir_.at("n.nav"), dir_.at("g.gnav")},
                            dir_.at("rnx2rtkp.log")));
    EXPECT_EQ("", ReadAll(dir_.at("o.pos.trace")));
    int solutions = 0;
    for (const std::string &line : Lines(ReadAll(dir_.at("o.pos"))))
        solutions += !line.empty() && line[0] != '%';
    EXPECT_GE(solutions, 40);
    // The other navigation files and the meteorological file hold nothing
    // (no such messages in the recording) and are empty, not broken.
    for (int i : {RINEX_FILE_BDS_NAV, RINEX_FILE_GAL_NAV, RINEX_FILE_MET})
        EXPECT_EQ("", out_.rinex[i]) << out_.rinex_names[i];
}

INSTANTIATE_TEST_SUITE_P(FileTypes, RecordReplay, ::testing::Values(2, 4),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return param.param == 2 ? std::string("Rinex302") : std::string("Rinex210");
                         });
