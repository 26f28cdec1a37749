// Observation epochs from compressed range messages built record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/rinex_test_support.h"
#include "tests/test_support.h"

using namespace rinextest;

namespace {

// kMs / 1000 is 515220 s into GPS week 1562, so every expected epoch line below reads 2009 12 18
// 23 07 with 0 seconds, or 1 s more for kMs + 1000.
constexpr uint16_t kWeek = 1562;
constexpr uint32_t kMs = 515220000;  // 2009-12-18 23:07:00 GPS

// Gives PRNs 1..count in message order, each with pseudorange basePsr + prn × 1000.123 m and C/No
// 30 + prn % 20. For example, PRN 3 gets 21003000.369 m and C/No 33. All of them stay above the
// 1e7 m floor tested below.
std::vector<RangeObs> GpsSats(int count, double basePsr = 2.1e7)
{
    std::vector<RangeObs> obs;
    for (int prn = 1; prn <= count; ++prn)
        obs.push_back(GpsL1(prn, basePsr + prn * 1000.123, 30 + prn % 20));
    return obs;
}

// Returns the lines after the first line holding END OF HEADER, with carriage returns already
// stripped by Lines. If no header line exists, find_if yields end and the result is empty, not the
// whole text.
std::vector<std::string> EpochLines(const std::string &text)
{
    std::vector<std::string> lines = Lines(text);
    auto end = std::find_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("END OF HEADER") != std::string::npos; });
    if (end != lines.end())
        ++end;
    return std::vector<std::string>(end, lines.end());
}

// All three Galileo records carry PRN 1 and differ only in signal (2, 17, 12), so the writer has
// to merge them into one E01 row rather than three.
TEST(RinexObservation, GalileoPrn1IsWrittenAsE01InBothVersions)
{
    std::vector<RangeObs> obs = GpsSats(4);
    // Each phase is pseudorange divided by a wavelength plus a small cycle offset. The offset
    // shows that the phase is written as measured and not recomputed from the pseudorange.
    obs.push_back(RangeObs{3, 2, 1, 2.4e7, 2.4e7 / 0.19029367279836487 + 7.5, 321.25, 44, 100});
    obs.push_back(RangeObs{3, 17, 1, 2.4e7 + 1.5, (2.4e7 + 1.5) / 0.2483493695843067 + 3.5, 250.5, 41, 100});
    obs.push_back(RangeObs{3, 12, 1, 2.4e7 + 2.5, (2.4e7 + 2.5) / 0.25482804879085386 + 9.5, 240.5, 40, 100});
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        // Feed returns 1 when the range message is accepted as an epoch.
        ASSERT_EQ(1, r.Feed(RangeCmp(kWeek, kMs, obs)));
        ObsEpochs epochs = v3 ? ParseObs3(r.text(RINEX_FILE_OBS)) : ParseObs2(r.text(RINEX_FILE_OBS));
        ASSERT_EQ(1u, epochs.size());
        const auto &sats = epochs.begin()->second;
        ASSERT_TRUE(sats.count("E01")) << r.text(RINEX_FILE_OBS);
        const auto &e = sats.at("E01");
        EXPECT_NEAR(2.4e7, e.at("C1").value, 1e-3);
        // The phase is about 1.26e8 cycles. The 2e-3 tolerance allows for the ADR being carried in
        // 1/256-cycle units and written with three decimals.
        EXPECT_NEAR(2.4e7 / 0.19029367279836487 + 7.5, e.at("L1").value, 2e-3);
        EXPECT_NEAR(321.25, e.at("D1").value, 1e-3);
        // C/No travels as cno − 20 in 5 bits, so 44 (stored as 24) comes back exact and can be
        // compared with EXPECT_EQ.
        EXPECT_EQ(44.0, e.at("S1").value);
        if (v3) {
            EXPECT_NEAR(2.4e7 + 1.5, e.at("C7").value, 1e-3);   // E5b
            EXPECT_NEAR(2.4e7 + 2.5, e.at("C5").value, 1e-3);   // E5a
            EXPECT_NEAR((2.4e7 + 2.5) / 0.25482804879085386 + 9.5, e.at("L5").value, 2e-3);
        } else {
            // RINEX 2.10 has no C7 or C5 column, so the signal-17 pseudorange is expected in the
            // P2 column.
            EXPECT_NEAR(2.4e7 + 1.5, e.at("P2").value, 1e-3);
        }
    }
}

TEST(RinexObservation, SatelliteBelowTenThousandKilometresIsDropped)
{
    std::vector<RangeObs> obs = GpsSats(5);
    // obs[2] is PRN 3, so G03 sits just under the 1e7 m floor that the test name describes. Its
    // phase is moved with it so that only the range is out of bounds.
    obs[2].psr = 9.9e6;
    obs[2].phase = 9.9e6 / 0.19029367279836487;
    RinexRecorder r(true);
    r.Feed(RangeCmp(kWeek, kMs, obs));
    ObsEpochs epochs = ParseObs3(r.text(RINEX_FILE_OBS));
    ASSERT_EQ(1u, epochs.size());
    const auto &sats = epochs.begin()->second;
    EXPECT_EQ(4u, sats.size());
    EXPECT_FALSE(sats.count("G03"));
    // The epoch header must count 4, not 5, so a dropped satellite is also left out of the count
    // field.
    EXPECT_NE(std::string::npos, r.text(RINEX_FILE_OBS).find("> 2009 12 18 23 07  0.0000000  0  4\r\n"));
}

TEST(RinexObservation, ThirteenSatellitesContinueTheIdListIn210)
{
    // The counts cover one full 12-ID line, one ID spilling onto a second line, and three lines.
    for (int count : {12, 13, 25}) {
        SCOPED_TRACE(count);
        RinexRecorder r(false);
        r.Feed(RangeCmp(kWeek, kMs, GpsSats(count)));
        std::vector<std::string> lines = EpochLines(r.text(RINEX_FILE_OBS));
        ASSERT_FALSE(lines.empty());
        // Rounds up to whole lines of 12 IDs: 12 → 1, 13 → 2, 25 → 3.
        int id_lines = (count + 11) / 12;
        for (int i = 0; i < id_lines; ++i) {
            // Each ID line is padded out to 80 characters, and continuation lines start with 32
            // blanks so that the IDs stay in the same columns.
            EXPECT_EQ(80u, lines[i].size()) << lines[i];
            if (i > 0) {
                EXPECT_EQ(std::string(32, ' '), lines[i].substr(0, 32));
            }
        }
        // The first 29 characters hold the date, the seconds and a flag of 0. The count takes the
        // last three of the 32 columns, so any count under 100 gets a leading blank: " 12", " 13",
        // " 25".
        EXPECT_EQ(" 09 12 18 23  7  0.0000000  0" + std::string(count < 100 ? " " : "") + std::to_string(count),
                  lines[0].substr(0, 32));
        // Then two observation lines per satellite.
        EXPECT_EQ(static_cast<size_t>(id_lines + 2 * count), lines.size());
        ObsEpochs epochs = ParseObs2(r.text(RINEX_FILE_OBS));
        ASSERT_EQ(1u, epochs.size());
        EXPECT_EQ(static_cast<size_t>(count), epochs.begin()->second.size());
    }
}

// More than 42 satellites: the weakest band-0 C/No are left out, the others
// keep their order.
TEST(RinexObservation, FortyTwoStrongestSatellitesAreWritten)
{
    // Builds 32 GPS and 13 GLONASS records, 45 in all, which is 3 more than the 42 written.
    std::vector<RangeObs> obs = GpsSats(32);
    for (int slot = 1; slot <= 13; ++slot) {
        double psr = 2.2e7 + slot * 777.5;
        int k = Rinex_GlonassChannel(slot);
        // Slot n is sent as PRN n + 37. The phase uses the frequency 1602 MHz + k × 562.5 kHz of
        // the slot's channel k, divided by the speed of light.
        obs.push_back(RangeObs{1, 0, slot + 37, psr, psr * (1602e6 + k * 562500.0) / 299792458.0 + 1.5, 10.0, 40, 50});
    }
    // C/No cycles through 30..46, so the three values set below (20, 21, 22) are the only ones
    // under 30 and must be the three left out.
    for (size_t i = 0; i < obs.size(); ++i)
        obs[i].cno = 30 + static_cast<int>(i % 17);
    obs[5].cno = 21;   // G06
    obs[20].cno = 22;  // G21
    // obs[40] is GLONASS slot 9 (index 40 − 32 = 8, so slot 9).
    obs[40].cno = 20;  // R09
    RinexRecorder r(true);
    r.Feed(RangeCmp(kWeek, kMs, obs));
    std::vector<std::string> lines = EpochLines(r.text(RINEX_FILE_OBS));
    // One epoch line plus 42 satellite lines.
    ASSERT_EQ(43u, lines.size());
    EXPECT_EQ("> 2009 12 18 23 07  0.0000000  0 42", lines[0]);
    std::vector<std::string> ids;
    for (size_t i = 1; i < lines.size(); ++i)
        ids.push_back(lines[i].substr(0, 3));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "G06"));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "G21"));
    EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "R09"));
    // Removing G06 and G21 leaves 30 GPS IDs. Checking that they are sorted shows that the
    // survivors keep message order.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.begin() + 30));  // G01..G32 in message order
    EXPECT_EQ("G01", ids.front());
    EXPECT_EQ("R13", ids.back());
}

TEST(RinexObservation, SignalStrengthCharacters)
{
    // Each case sits on one side of a boundary: 15/16 where digits begin, 25/26 between '1' and
    // '2', 71/72 where the digit becomes blank again.
    const struct {
        int cno;
        char expected;
    } cases[] = {{0, ' '}, {15, ' '}, {16, '1'}, {25, '1'}, {26, '2'}, {29, '3'}, {45, '8'},
                 {47, '9'}, {48, '9'}, {71, '9'}, {72, ' '}, {90, ' '}};
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, cSingleStrength(c.cno)) << c.cno;
}

// The observation field formatter writes exactly what "%14.3lf" writes: for
// the board's values (multiples of 1/256, ties included), for arbitrary
// doubles, and for values printf widens or spells out.
TEST(RinexObservation, FieldFormatterMatchesPrintf)
{
    // A fixed seed makes any failing value reproducible.
    std::mt19937_64 random(20091218);
    // The hand-picked values include halfway cases at the third decimal, values whose rounded text
    // reaches or passes 14 characters, very large magnitudes, infinity and NaN. The formatter must
    // give exactly what printf gives for every one of them.
    std::vector<double> values = {0.0005, -0.0005, 0.0015, 2.5e-4, -4e-4, 1e-3, 9999999999.9995, 99999999999.0,
                                  -9999999999.999, 1e15, -1e300, std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), 20213930.640625, 106224932.51171875};
    // Integers up to ±2^43 divided by 256 are multiples of 1/256 up to about ±3.4e10. Some are
    // exact thousandth ties, such as 16/256 = 0.0625.
    std::uniform_int_distribution<long long> board(-(1LL << 43), 1LL << 43);
    // Random magnitudes run from 1e-6 to 1e11 with a random sign.
    std::uniform_real_distribution<double> exponent(-6.0, 11.0);
    for (int i = 0; i < 200000; ++i) {
        values.push_back(board(random) / 256.0);
        values.push_back((random() & 1 ? 1 : -1) * std::pow(10.0, exponent(random)));
    }
    // 512 bytes holds the roughly 300-digit fixed text of -1e300.
    char buffer[512], expected[512];
    for (double v : values) {
        RinexText text;
        RinexText_Init(&text, buffer, sizeof buffer);
        // ASSERT_STREQ below relies on the formatter leaving a terminated string in buffer.
        RinexText_Fixed14_3(&text, v);
        std::snprintf(expected, sizeof expected, "%14.3lf", v);
        ASSERT_STREQ(expected, buffer) << v;
    }
}

// The epoch line's fields: seconds as "%11.7lf" (binary fractions of a
// second, so true ties, and arbitrary values) and the integers as "%Nd" and
// "%0Nd".
TEST(RinexObservation, EpochFieldFormattersMatchPrintf)
{
    std::mt19937_64 random(20261214);
    // The range reaches 61 s so that leap-second values of 60.x are included.
    std::uniform_real_distribution<double> second(0.0, 61.0);
    // Counts of 2^-20 s are exact binary fractions, so seventh-decimal ties really occur.
    std::uniform_int_distribution<long long> binary_second(0, 61LL << 20);
    // 59.99999995 and 59.99999985 sit at the seventh-decimal boundary, where the rounding decides
    // whether the text carries up to 60.
    std::vector<double> seconds = {0.0, 59.99999995, 59.99999985, 0.00000005, 30.5, 1e-9, 12.34567895};
    for (int i = 0; i < 100000; ++i) {
        seconds.push_back(second(random));
        seconds.push_back(binary_second(random) / static_cast<double>(1 << 20));
    }
    char buffer[128], expected[128];
    for (double v : seconds) {
        RinexText text;
        RinexText_Init(&text, buffer, sizeof buffer);
        RinexText_Fixed(&text, v, 11, 7);
        std::snprintf(expected, sizeof expected, "%11.7lf", v);
        ASSERT_STREQ(expected, buffer) << v;
    }
    // 12345 is wider than every width tried, so printf widens the field. -3 checks the sign
    // together with zero padding.
    for (long v : {0L, 7L, 26L, 99L, 100L, 2026L, 12345L, -3L}) {
        for (int width : {1, 2, 3, 4}) {
            for (bool zero : {false, true}) {
                RinexText text;
                RinexText_Init(&text, buffer, sizeof buffer);
                RinexText_Int(&text, v, width, zero);
                std::snprintf(expected, sizeof expected, zero ? "%0*ld" : "%*ld", width, v);
                ASSERT_STREQ(expected, buffer) << v << " width " << width << " zero " << zero;
            }
        }
    }
}

// Fills e.Sats in the order given from (satellite number, lock time) pairs. Every satellite gets
// the same L1 phase, and the lock goes into LockTime[0]. With phase = 0 the satellite has no
// phase.
CRinexEpoch Epoch(double time, std::vector<std::pair<int, uint32_t>> sats, double phase = 1e8)
{
    CRinexEpoch e{};
    e.Time = time;
    e.Week = kWeek;
    for (auto [sat, lock] : sats) {
        CRinexSat &s = e.Sats[e.SatCount++];
        s.Sat = static_cast<uint16_t>(sat);
        s.L1 = phase;
        s.LockTime[0] = lock;
    }
    return e;
}

TEST(RinexObservation, LossOfLockComparesTheSameSatellite)
{
    // Position 1 holds G07 in previous but G09 in current. A lookup by position would compare two
    // different satellites, which is what the test name rules out.
    CRinexEpoch previous = Epoch(100.0, {{3, 500}, {7, 500}, {9, 500}});
    // G07 dropped out, the others moved up one place; G09 restarted its lock.
    CRinexEpoch current = Epoch(101.0, {{3, 501}, {9, 2}, {12, 40}});
    EXPECT_EQ('4', cCheckCycleSlip(0, 0, &previous, &current));  // continuous
    EXPECT_EQ('5', cCheckCycleSlip(1, 0, &previous, &current));  // lock 2 s < 10 x 1 s
    EXPECT_EQ('4', cCheckCycleSlip(2, 0, &previous, &current));  // new satellite
    // The previous epoch has no phase (L1 = 0), so the current phase is flagged even though the
    // lock looks continuous.
    CRinexEpoch no_phase = Epoch(100.0, {{3, 500}}, 0.0);
    EXPECT_EQ('5', cCheckCycleSlip(0, 0, &no_phase, &current));
    // The gap here is 41 s, so the lock threshold becomes 10 × 41 s.
    CRinexEpoch long_gap = Epoch(60.0, {{3, 500}});
    CRinexEpoch after_gap = Epoch(101.0, {{3, 150}});
    EXPECT_EQ('5', cCheckCycleSlip(0, 0, &long_gap, &after_gap));  // 150 s lock < 10 x 41 s
    CRinexEpoch old_lock = Epoch(101.0, {{3, 250}});
    EXPECT_EQ('4', cCheckCycleSlip(0, 0, &long_gap, &old_lock));  // above 199 s
}

TEST(RinexObservation, RestartedLockIsFlaggedInTheFile)
{
    RinexRecorder r(true);
    std::vector<RangeObs> obs = GpsSats(4);
    r.Feed(RangeCmp(kWeek, kMs, obs));
    // G02's lock drops to 3 s, under 10 × the 1 s interval. The pseudorange and phase jump so that
    // the restart looks like a real one.
    obs[1].lock = 3;
    obs[1].psr += 700.0;
    obs[1].phase = obs[1].psr / 0.19029367279836487 + 55.0;
    r.Feed(RangeCmp(kWeek, kMs + 1000, obs));
    ObsEpochs epochs = ParseObs3(r.text(RINEX_FILE_OBS));
    ASSERT_EQ(2u, epochs.size());
    const auto &second = epochs.rbegin()->second;
    EXPECT_EQ('5', second.at("G02").at("L1").lli);
    EXPECT_EQ('4', second.at("G01").at("L1").lli);
    // The first epoch has no earlier epoch, and G02 is still marked '4' there.
    EXPECT_EQ('4', epochs.begin()->second.at("G02").at("L1").lli);
}

TEST(RinexObservation, MalformedOrUnsteeredMessagesAreRejected)
{
    std::vector<uint8_t> good = RangeCmp(kWeek, kMs, GpsSats(3));
    // Good is 28 header bytes, 4 count bytes, 3 × 24 record bytes and 4 CRC bytes, 108 in all.
    // Dropping 30 bytes cuts into the records.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 30);
    std::vector<uint8_t> bad_sync = good;
    // Changes the second sync byte.
    bad_sync[1] = 0x45;
    auto with_count = [&](uint32_t n) {
        // Takes the count and the records without the header or CRC. BuildFrame then adds a new
        // header and a valid CRC, so the only fault left is the count.
        std::vector<uint8_t> body(good.begin() + 28, good.end() - 4);
        for (int i = 0; i < 4; ++i)
            body[i] = (n >> (8 * i)) & 0xFF;
        return BuildFrame(140, kWeek, kMs, body);
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"truncated", truncated},
        {"sync", bad_sync},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 28)},
        {"count beyond body", with_count(4)},
        {"count above 256", with_count(257)},
        {"negative count", with_count(0x80000000u)},
        {"coarse time", RangeCmp(kWeek, kMs, GpsSats(3), 100)},
        {"time beyond week", RangeCmp(kWeek, 604801000u, GpsSats(3))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RinexRecorder r(true);
        EXPECT_EQ(0, r.Feed(c.frame));
        EXPECT_EQ("", r.text(RINEX_FILE_OBS));
    }
    // The unchanged frame is accepted, so each rejection above comes from its own change.
    RinexRecorder r(true);
    EXPECT_EQ(1, r.Feed(good));
    EXPECT_NE("", r.text(RINEX_FILE_OBS));
}

TEST(RinexObservation, UnresolvedWeeksAreNotWritten)
{
    for (uint16_t week : {0, 1024}) {
        RinexRecorder r(true);
        // The frame is still accepted (1), but no text may reach the observation file for these
        // weeks.
        EXPECT_EQ(1, r.Feed(RangeCmp(week, kMs, GpsSats(4))));
        EXPECT_EQ("", r.text(RINEX_FILE_OBS)) << week;
    }
}

TEST(RinexObservation, RecordTimeIsNudgedAndSnapped)
{
    RinexRecorder r(true);
    r.Feed(RangeCmp(kWeek, kMs, GpsSats(4)));
    RecordConfig *rec = r.rec();
    // The store still holds the last epoch's values.
    ASSERT_EQ(4, WriteOneEpoch(515220.99999996, kWeek, rec));
    ASSERT_EQ(4, WriteOneEpoch(515221.11999999, kWeek, rec));
    r.Drain();
    std::string text = r.text(RINEX_FILE_OBS);
    // 515220.99999996 is written as 1.0000000 s and 515221.11999999 as 1.1200000 s, not as the raw
    // seconds.
    EXPECT_NE(std::string::npos, text.find("> 2009 12 18 23 07  1.0000000  0  4\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("> 2009 12 18 23 07  1.1200000  0  4\r\n")) << text;
}

// A record that does not fit the staging buffer is dropped whole: no part
// of a line reaches the file, and the header is still due afterwards.
TEST(RinexObservation, StagingBufferNeverTakesPartOfARecord)
{
    RinexRecorder r(true);
    RinexTmpBuf &staging = r.rec()->Rinex[RINEX_FILE_OBS].TmpBuf;
    // Leaves 600 bytes free, too few for the header plus an eight-satellite epoch. The filler ends
    // in '\n' because text without a line end is refused.
    std::string filler(RINEX_TMPBUF_SIZE - 600, 'x');
    filler.back() = '\n';
    // 0 means the text was staged.
    ASSERT_EQ(0, StorageObsEpoch2FileBuffer(&staging, filler.data(), filler.size()));
    std::vector<uint8_t> frame = RangeCmp(kWeek, kMs, GpsSats(8));
    // bProcessEpoch still returns 1 when its record does not fit.
    EXPECT_EQ(1, bProcessEpoch(frame.data(), frame.size(), r.rec()));
    EXPECT_EQ(filler.size(), staging.Length);
    EXPECT_EQ(0, std::memcmp(staging.Buffer, filler.data(), filler.size()));
    // The header stays pending because its text never reached the buffer.
    EXPECT_EQ(1u, r.rec()->RinexHead.HeadPending[RINEX_FILE_OBS]);

    // Text without a line end is never staged either.
    std::memset(&staging, 0, sizeof staging);
    EXPECT_EQ(-1, StorageObsEpoch2FileBuffer(&staging, "G01 partial", 11));
    EXPECT_EQ(0u, staging.Length);

    // Once the buffer was moved on, header and epoch go in together.
    r.Feed(RangeCmp(kWeek, kMs + 1000, GpsSats(8)));
    const std::string &text = r.text(RINEX_FILE_OBS);
    // With the buffer free, the text starts at offset 0 with the header, and only this second
    // epoch follows it.
    EXPECT_EQ(0u, text.find("     3.02           O: GNSS OBS DATA"));
    EXPECT_EQ(1u, ParseObs3(text).size());
    EXPECT_EQ(0u, r.rec()->RinexHead.HeadPending[RINEX_FILE_OBS]);
}

// Satellites of systems switched off in the configuration are neither
// listed nor counted, and a 3.02 header declares only the systems on.
class RinexObservationConfigTest : public SharedMemoryTest {};

TEST_F(RinexObservationConfigTest, DisabledGlonassIsLeftOut)
{
    // Only parameter 33 is set off. The header checks below find G, C and E type lines but no R
    // line.
    uint8_t on = 1, off = 0;
    SetReceiverConfigParaToShareMemory(31, &on);
    SetReceiverConfigParaToShareMemory(32, &on);
    SetReceiverConfigParaToShareMemory(33, &off);
    SetReceiverConfigParaToShareMemory(34, &on);
    std::vector<RangeObs> obs = GpsSats(5);
    double psr = 2.2e7;
    // Slot 38 is PRN R01, on channel 1.
    obs.push_back(RangeObs{1, 0, 38, psr, psr * (1602e6 + 562500.0) / 299792458.0, 10.0, 40, 50});
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        r.Feed(RangeCmp(kWeek, kMs, obs));
        const std::string &text = r.text(RINEX_FILE_OBS);
        EXPECT_EQ(std::string::npos, text.find("R01"));
        ObsEpochs epochs = v3 ? ParseObs3(text) : ParseObs2(text);
        ASSERT_EQ(1u, epochs.size());
        // Only the five GPS satellites are counted.
        EXPECT_EQ(5u, epochs.begin()->second.size());
        if (v3) {
            EXPECT_NE(std::string::npos, text.find("> 2009 12 18 23 07  0.0000000  0  5\r\n"));
            EXPECT_NE(std::string::npos, text.find("\r\nG   12 C1C"));
            EXPECT_NE(std::string::npos, text.find("\r\nC   12 C1I"));
            EXPECT_NE(std::string::npos, text.find("\r\nE   12 C1X"));
            EXPECT_EQ(std::string::npos, text.find("\r\nR    8"));
        }
    }
}

}  // namespace
