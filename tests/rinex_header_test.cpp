// RINEX headers: the parameters taken from the configuration when a file set
// opens, and the fixed-column layout of every header line written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace rinextest;

namespace {

// Labels that ExpectHeaderLayout accepts; a line passes when its text from column 61 starts with
// one of them, so a label padded out to 80 characters still matches.
const char *const kLabels[] = {
    "RINEX VERSION / TYPE", "PGM / RUN BY / DATE", "MARKER NAME", "OBSERVER / AGENCY", "REC # / TYPE / VERS",
    "ANT # / TYPE", "APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N", "WAVELENGTH FACT L1/2", "# / TYPES OF OBSERV",
    "SYS / # / OBS TYPES", "INTERVAL", "TIME OF FIRST OBS", "END OF HEADER", "LEAP SECONDS", "IONOSPHERIC CORR",
    "SENSOR POS XYZ/H",
};

// Every header line carries a known label from column 61 and is at most 80
// characters long; the header ends with END OF HEADER.
void ExpectHeaderLayout(const std::string &text)
{
    // Only the lines up to and including END OF HEADER are checked, because the loop stops there;
    // data records after the header carry no label and would fail the column test.
    std::vector<std::string> lines = Lines(text);
    bool ended = false;
    for (const std::string &l : lines) {
        // An ASSERT in this void helper returns from the helper only, so one bad line ends the
        // layout check but the calling test still runs its remaining checks.
        ASSERT_LE(l.size(), 80u) << l;
        ASSERT_GE(l.size(), 61u) << l;
        // Index 60 is column 61; the length check above guarantees the substring exists.
        std::string label = l.substr(60);
        bool known = false;
        for (const char *k : kLabels)
            known |= label.rfind(k, 0) == 0;
        EXPECT_TRUE(known) << "label not at column 61: " << l;
        if (label.rfind("END OF HEADER", 0) == 0) {
            ended = true;
            break;
        }
    }
    // Fails when the text has no END OF HEADER line at all, since that line sets the flag.
    EXPECT_TRUE(ended);
}

// Returns the first frame with the given ID in the stored recording, or an empty vector when none
// has it; callers assert against the empty case.
std::vector<uint8_t> RecordingFrame(uint16_t id)
{
    for (const Frame &f : ScanFrames(ReadAll(SourcePath("data/oemv_200911218.gps"))))
        if (f.id == id)
            return f.bytes;
    return {};
}

std::vector<uint8_t> BdsFrameWithIono()
{
    // A D1 message whose words are all zero except the headers: enough for
    // a record and the ionospheric lines of the header.
    std::vector<uint8_t> groups(400, 0);
    // Each pass packs one 30-bit-word block: the loop value 1..3 goes into the 3 bits from bit 15,
    // then the ten words are copied out as 4 bytes each, high byte first, into a 40-byte slot at
    // offset (sf - 1) * 40; for example word 2 of the second pass lands in bytes 48..51, and bytes
    // 120..399 stay zero.
    for (int sf = 1; sf <= 3; ++sf) {
        BitWriter f(38);
        f.put(0, 11, 0x712);
        f.put(15, 3, sf);
        for (int w = 0; w < 10; ++w) {
            uint32_t word = Rinex_GetBits(f.buf.data(), 30 * w, 30);
            // A word has only 30 bits, so the first of its four bytes keeps at most two set bits.
            for (int k = 0; k < 4; ++k)
                groups[(sf - 1) * 40 + 4 * w + k] = (word >> (24 - 8 * k)) & 0xFF;
        }
    }
    Body b;
    // Three 32-bit fields ahead of the 400 packed bytes form the body of the ID 412 frame.
    b.u32(11).u32(0).u32(0).bytes(groups.data(), groups.size());
    return BuildFrame(412, 2156, 345610000, b.b);
}

TEST(RinexHeaders, EveryHeaderLineKeepsTheFixedColumns)
{
    // Set before any frame is fed, so the headers written below can carry the LEAP SECONDS line
    // checked at the end of each pass.
    Rinex_SetLeapSeconds(15);
    std::vector<uint8_t> range = RecordingFrame(140), gps = RecordingFrame(41), glo = RecordingFrame(723);
    ASSERT_FALSE(range.empty() || gps.empty() || glo.empty());
    // The gal body is packed field by field and sent as an ID 1122 frame.
    Body gal;
    gal.u32(3).u32(1).u32(1);
    for (int i = 0; i < 8; ++i)
        gal.u8(0);
    gal.u32(1).u32(300000);
    for (int i = 0; i < 15; ++i)
        gal.f64(1.0 + i);
    gal.u32(300000).f64(0).f64(0).f64(0).u32(300000).f64(0).f64(0).f64(0).f64(0).f64(0);
    Body met;
    met.u16(0).u32(20240207).u32(112030).u32(7).f32(20.0f).u16(50).f32(1000.0f);
    // Both versions run with a fresh recorder each, fed the same frames in the same order.
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        r.Feed(range);
        r.Feed(gps);
        r.Feed(glo);
        r.Feed(BdsFrameWithIono());
        r.Feed(BuildFrame(1122, 2300, 300000000, gal.b));
        r.Feed(BuildFrame(106, 2300, 300030000, met.b));
        // Every one of the RINEX_FILE_COUNT files must hold text; an empty file stops the current
        // version's pass before its layout is checked.
        for (int file = 0; file < RINEX_FILE_COUNT; ++file) {
            SCOPED_TRACE(file);
            ASSERT_FALSE(r.text(file).empty());
            ExpectHeaderLayout(r.text(file));
        }
        EXPECT_NE(std::string::npos, r.text(RINEX_FILE_BDS_NAV).find("IONOSPHERIC CORR"));
        EXPECT_NE(std::string::npos, r.text(RINEX_FILE_GLO_NAV).find("LEAP SECONDS"));
    }
}

TEST(RinexHeaders, DefaultPositionAndMissingNamesGiveBlankFields)
{
    RinexRecorder r(false, 0.0);
    RinexHeadPara &h = r.rec()->RinexHead;
    // A position of (6378137, 0, 0) is expected to come out as three 0.0000 fields.
    h.ApproxPos[0] = 6378137.0;
    h.ApproxPos[1] = 0.0;
    h.ApproxPos[2] = 0.0;
    // With empty antenna type and agency, those lines are expected as 60 blanks, the label padded
    // to 20 columns, then CRLF.
    h.AntennaType[0] = '\0';
    h.Agency[0] = '\0';
    r.Feed(RecordingFrame(140));
    const std::string &text = r.text(RINEX_FILE_OBS);
    EXPECT_NE(std::string::npos,
              text.find("        0.0000        0.0000        0.0000                  APPROX POSITION XYZ \r\n"));
    EXPECT_NE(std::string::npos, text.find(std::string(60, ' ') + "ANT # / TYPE        \r\n"));
    EXPECT_NE(std::string::npos, text.find(std::string(60, ' ') + "OBSERVER / AGENCY   \r\n"));
    EXPECT_EQ(std::string::npos, text.find("INTERVAL"));  // unknown interval: line left out
    // The time of the first observation comes from the range frame of the recording.
    EXPECT_NE(std::string::npos, text.find("  2009    12    18    23     7    0.000000      GPS         TIME OF FIRST OBS   \r\n"));
}

// The parameters of a new file set come from the configuration: marker and
// antenna, observer and agency (fields that are not terminated when full),
// the position of the GNSS information segment, the version of the file
// type and the interval of the range messages' data-stream entry.
class RinexHeadParaTest : public SharedMemoryTest {};

TEST_F(RinexHeadParaTest, FilledFromConfigurationAndGnssInformation)
{
    AntennaBlock antenna{};
    // Ten bytes with no terminator: MarkerName must still read as exactly these ten characters.
    std::memcpy(antenna.RinexName, "ABCDEFGHIJ", 10);
    // Twenty-one bytes are copied but only the 20 columns of the field are expected back.
    std::memcpy(antenna.Type, "TRM57971.00     NONEXY", 21);
    antenna.High = 1.5f;
    SetReceiverConfigParaToShareMemory(38, &antenna);
    char names[60];
    // Twenty 'o' then forty 'a' with no terminator are expected to split into a full Observer and
    // a full Agency.
    std::memset(names, 'o', 20);
    std::memset(names + 20, 'a', 40);
    SetReceiverConfigParaToShareMemory(37, names);
    double position[4] = {-3869295.978, 3436570.1134, 3717374.1253, 1.0};
    SetGNSSInfoToShareMemory(9, position);

    struct Case {
        uint8_t file_type;
        int8_t type;
        int8_t range_code;
        double interval;
        const char *version;
    } cases[] = {
        {2, DS_GROUP_CUSTOM, 1, 1.0, "     3.02           "},
        {4, DS_GROUP_CUSTOM, 5, 0.2, "     2.10           "},
        {2, DS_GROUP_EPH, -5, 5.0, "     3.02           "},
        {4, DS_GROUP_EPH, 20, 0.05, "     2.10           "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.range_code));
        RecordChannelBlock channel{};
        channel.FileType = c.file_type;
        channel.DS.hdr.Type = c.type;
        // The entry list comes from the group that the stream type names, with the range entry
        // second after an ID 41 entry.
        DSMsgEntry *group = c.type == DS_GROUP_EPH ? channel.DS.EPH : channel.DS.CUSTOM;
        group[0] = DSMsgEntry{41, -128, 0, 0, 1, {}};
        group[1] = DSMsgEntry{140, c.range_code, 0, 0, 1, {}};
        SetReceiverConfigParaToShareMemory(39, &channel);
        auto rec = std::make_unique<RecordConfig>();
        // The record is initialised before the header parameters are read into it.
        Storage_InitRecordConfigPara(rec.get());
        ASSERT_EQ(0, Storage_GetRinexFileHeadPara(1, rec.get()));
        const RinexHeadPara &h = rec->RinexHead;
        // Every header of a newly opened set starts out pending.
        for (uint32_t pending : h.HeadPending)
            EXPECT_EQ(1u, pending);
        EXPECT_STREQ(c.version, h.Version);
        EXPECT_DOUBLE_EQ(c.interval, h.Interval);
        EXPECT_STREQ("ABCDEFGHIJ", h.MarkerName);
        EXPECT_STREQ("TRM57971.00     NONE", h.AntennaType);  // the 20 columns of its field
        EXPECT_EQ(std::string(20, 'o'), h.Observer);
        EXPECT_EQ(std::string(40, 'a'), h.Agency);
        EXPECT_DOUBLE_EQ(-3869295.978, h.ApproxPos[0]);
        EXPECT_DOUBLE_EQ(3717374.1253, h.ApproxPos[2]);
    }
    // Called with user 3 and a null record, it reports -1.
    EXPECT_EQ(-1, Storage_GetRinexFileHeadPara(3, nullptr));
}

TEST_F(RinexHeadParaTest, ObservationHeaderUsesTheConfiguredSystemsAndAntennaHeight)
{
    uint8_t on = 1, off = 0;
    SetReceiverConfigParaToShareMemory(31, &on);
    SetReceiverConfigParaToShareMemory(32, &off);
    SetReceiverConfigParaToShareMemory(33, &on);
    SetReceiverConfigParaToShareMemory(34, &off);
    AntennaBlock antenna{};
    antenna.High = 1.8f;
    SetReceiverConfigParaToShareMemory(38, &antenna);
    RinexRecorder r(true);
    r.Feed(RecordingFrame(140));
    std::vector<std::string> lines = Lines(r.text(RINEX_FILE_OBS));
    std::vector<std::string> systems;
    for (const std::string &l : lines) {
        // A match at index 60 puts the label at column 61; the first six characters hold the
        // system letter and its observation-type count.
        if (l.find("SYS / # / OBS TYPES") == 60)
            systems.push_back(l.substr(0, 6));
        if (l.find("ANTENNA: DELTA H/E/N") == 60) {
            // The configured height 1.8 fills the first of the three 14-column fields, with east
            // and north left at zero.
            EXPECT_EQ("        1.8000        0.0000        0.0000", l.substr(0, 42));
        }
    }
    // With switches 31 and 33 on and 32 and 34 off, only a G line with 12 types and an R line with
    // 8 are expected.
    EXPECT_EQ((std::vector<std::string>{"G   12", "R    8"}), systems);
}

}  // namespace
