// Navigation records from messages built field by field: BeiDou D1 and D2
// words placed at the bit positions of the BeiDou open-service ICD, GLONASS
// strings 1-4 at the positions of the GLONASS ICD, the Galileo decoded
// ephemeris in its published log layout, and GPS week cases from a real
// RAWEPHEM message of the OEMV recording.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/rinex_test_support.h"
#include "tests/test_support.h"
#include "tools/oemsim/sim_gloraw.h"

using namespace rinextest;

namespace {

// ---- Reading records back ---------------------------------------------------

// The records of a navigation file (lines after the header), each as its
// epoch line followed by the values of all its lines.
struct NavRecord {
    std::string first;
    std::vector<double> values;  // clock values, then the orbit lines
};

std::vector<NavRecord> NavRecords(const std::string &text, bool v3, int orbitLines)
{
    std::vector<std::string> lines = Lines(text);
    size_t i = 0;
    while (i < lines.size() && lines[i].find("END OF HEADER") == std::string::npos)
        ++i;
    ++i;
    std::vector<NavRecord> records;
    while (i + orbitLines < lines.size() + 1 && i < lines.size()) {
        NavRecord r;
        r.first = lines[i];
        size_t start = v3 ? 23 : 22;
        std::vector<double> clock = NavValues(lines[i], start, 19);
        r.values.insert(r.values.end(), clock.begin(), clock.end());
        for (int k = 1; k <= orbitLines && i + k < lines.size(); ++k) {
            std::vector<double> v = NavValues(lines[i + k], v3 ? 4 : 3, 19);
            v.resize(4, 0.0);
            r.values.insert(r.values.end(), v.begin(), v.end());
        }
        records.push_back(r);
        i += orbitLines + 1;
    }
    return records;
}

// Values as written: 12 significant digits in RINEX 2.10 records, 13 in 3.02,
// 5 in the header's ionospheric lines.
void ExpectValues(const std::vector<double> &expected, const std::vector<double> &actual, double relative = 1e-11)
{
    ASSERT_GE(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        double tolerance = std::fabs(expected[k]) * relative + 1e-300;
        EXPECT_NEAR(expected[k], actual[k], tolerance) << "value " << k;
    }
}

// ---- BeiDou -------------------------------------------------------------------

// A field at 1-based ICD bit positions of a 300-bit subframe or page, split
// into parts written most significant part first.
struct Part {
    int start, length;
};

void PutField(BitWriter &frame, std::initializer_list<Part> parts, int64_t value)
{
    int total = 0;
    for (const Part &p : parts)
        total += p.length;
    uint64_t bits = static_cast<uint64_t>(value) & ((total == 64 ? 0 : (1ULL << total)) - 1);
    int left = total;
    for (const Part &p : parts) {
        left -= p.length;
        frame.put(p.start - 1, p.length, (bits >> left) & ((1ULL << p.length) - 1));
    }
}

BitWriter BdsFrame(int fraId, uint32_t sow)
{
    BitWriter f(38);
    PutField(f, {{1, 11}}, 0x712);
    PutField(f, {{16, 3}}, fraId);
    PutField(f, {{19, 8}, {31, 12}}, sow);
    return f;
}

// Ten 30-bit words (ICD bits 1-30, 31-60, ...) right-aligned in big-endian
// 32-bit words; the parity bits stay zero.
std::vector<uint8_t> BdsWords(const BitWriter &frame)
{
    std::vector<uint8_t> out;
    for (int w = 0; w < 10; ++w) {
        uint32_t word = Rinex_GetBits(frame.buf.data(), 30 * w, 30);
        for (int k = 3; k >= 0; --k)
            out.push_back((word >> (8 * k)) & 0xFF);
    }
    return out;
}

// Raw values of one BeiDou ephemeris and what they mean by the ICD's scales.
struct BdsRaw {
    uint32_t sow = 345600;
    int sath1 = 0, aodc = 13, urai = 2, week = 800, aode = 17;
    uint32_t toc = 43200, toe = 43200;  // units of 8 s
    int tgd1 = 25, tgd2 = -12;
    int alpha[4] = {10, -3, 5, -1}, beta[4] = {100, -50, 20, -7};
    int a2 = -5, a0 = -1234567, a1 = 54321;
    int dn = 1234, cuc = -23456, cus = 54321, crc = -12345, crs = 23456, cic = -3000, cis = 2500;
    int32_t m0 = 1234567890, i0 = 700000000, omega0 = -1500000000, omega = 987654321;
    uint32_t ecc = 12345678, sqrt_a = 3500000000u;
    int omega_dot = -4000000, idot = -1000;

    std::vector<double> Record() const
    {
        const double pi = 3.1415926535898;
        return {
            std::ldexp(a0, -33), std::ldexp(a1, -50), std::ldexp(a2, -66),
            static_cast<double>(aode), std::ldexp(crs, -6), std::ldexp(dn, -43) * pi, std::ldexp(m0, -31) * pi,
            std::ldexp(cuc, -31), std::ldexp(ecc, -33), std::ldexp(cus, -31), std::ldexp(sqrt_a, -19),
            toe * 8.0, std::ldexp(cic, -31), std::ldexp(omega0, -31) * pi, std::ldexp(cis, -31),
            std::ldexp(i0, -31) * pi, std::ldexp(crc, -6), std::ldexp(omega, -31) * pi,
            std::ldexp(omega_dot, -43) * pi,
            std::ldexp(idot, -43) * pi, 0.0, static_cast<double>(week), 0.0,
            4.0, static_cast<double>(sath1), tgd1 * 1e-10, tgd2 * 1e-10,  // URAI 2: 4.0 m
            static_cast<double>(sow), static_cast<double>(aodc),
        };
    }
};

std::vector<uint8_t> BdsD1Groups(const BdsRaw &r)
{
    BitWriter sf1 = BdsFrame(1, r.sow);
    PutField(sf1, {{43, 1}}, r.sath1);
    PutField(sf1, {{44, 5}}, r.aodc);
    PutField(sf1, {{49, 4}}, r.urai);
    PutField(sf1, {{61, 13}}, r.week);
    PutField(sf1, {{74, 9}, {91, 8}}, r.toc);
    PutField(sf1, {{99, 10}}, r.tgd1);
    PutField(sf1, {{109, 4}, {121, 6}}, r.tgd2);
    PutField(sf1, {{127, 8}}, r.alpha[0]);
    PutField(sf1, {{135, 8}}, r.alpha[1]);
    PutField(sf1, {{151, 8}}, r.alpha[2]);
    PutField(sf1, {{159, 8}}, r.alpha[3]);
    PutField(sf1, {{167, 6}, {181, 2}}, r.beta[0]);
    PutField(sf1, {{183, 8}}, r.beta[1]);
    PutField(sf1, {{191, 8}}, r.beta[2]);
    PutField(sf1, {{199, 4}, {211, 4}}, r.beta[3]);
    PutField(sf1, {{215, 11}}, r.a2);
    PutField(sf1, {{226, 7}, {241, 17}}, r.a0);
    PutField(sf1, {{258, 5}, {271, 17}}, r.a1);
    PutField(sf1, {{288, 5}}, r.aode);

    BitWriter sf2 = BdsFrame(2, r.sow + 6);
    PutField(sf2, {{43, 10}, {61, 6}}, r.dn);
    PutField(sf2, {{67, 16}, {91, 2}}, r.cuc);
    PutField(sf2, {{93, 20}, {121, 12}}, r.m0);
    PutField(sf2, {{133, 10}, {151, 22}}, r.ecc);
    PutField(sf2, {{181, 18}}, r.cus);
    PutField(sf2, {{199, 4}, {211, 14}}, r.crc);
    PutField(sf2, {{225, 8}, {241, 10}}, r.crs);
    PutField(sf2, {{251, 12}, {271, 20}}, r.sqrt_a);
    PutField(sf2, {{291, 2}}, r.toe >> 15);

    BitWriter sf3 = BdsFrame(3, r.sow + 12);
    PutField(sf3, {{43, 10}, {61, 5}}, r.toe & 0x7FFF);
    PutField(sf3, {{66, 17}, {91, 15}}, r.i0);
    PutField(sf3, {{106, 7}, {121, 11}}, r.cic);
    PutField(sf3, {{132, 11}, {151, 13}}, r.omega_dot);
    PutField(sf3, {{164, 9}, {181, 9}}, r.cis);
    PutField(sf3, {{190, 13}, {211, 1}}, r.idot);
    PutField(sf3, {{212, 21}, {241, 11}}, r.omega0);
    PutField(sf3, {{252, 11}, {271, 21}}, r.omega);

    std::vector<uint8_t> groups;
    for (const BitWriter *f : {&sf1, &sf2, &sf3}) {
        std::vector<uint8_t> w = BdsWords(*f);
        groups.insert(groups.end(), w.begin(), w.end());
    }
    groups.resize(400, 0);  // subframes 4 to 10 carry nothing here
    return groups;
}

// D2 subframe 1, pages 1 to 10, in the order given.
std::vector<uint8_t> BdsD2Groups(const BdsRaw &r, const std::vector<int> &order)
{
    std::vector<BitWriter> p;
    for (int n = 1; n <= 10; ++n) {
        p.push_back(BdsFrame(1, r.sow + 3 * (n - 1) / 5));
        PutField(p.back(), {{43, 4}}, n);
    }
    PutField(p[0], {{47, 1}}, r.sath1);
    PutField(p[0], {{48, 5}}, r.aodc);
    PutField(p[0], {{61, 4}}, r.urai);
    PutField(p[0], {{65, 13}}, r.week);
    PutField(p[0], {{78, 5}, {91, 12}}, r.toc);
    PutField(p[0], {{103, 10}}, r.tgd1);
    PutField(p[0], {{121, 10}}, r.tgd2);
    PutField(p[1], {{47, 6}, {61, 2}}, r.alpha[0]);
    PutField(p[1], {{63, 8}}, r.alpha[1]);
    PutField(p[1], {{71, 8}}, r.alpha[2]);
    PutField(p[1], {{79, 4}, {91, 4}}, r.alpha[3]);
    PutField(p[1], {{95, 8}}, r.beta[0]);
    PutField(p[1], {{103, 8}}, r.beta[1]);
    PutField(p[1], {{111, 2}, {121, 6}}, r.beta[2]);
    PutField(p[1], {{127, 8}}, r.beta[3]);
    uint32_t a1 = static_cast<uint32_t>(r.a1) & 0x3FFFFF;
    PutField(p[2], {{101, 12}, {121, 12}}, r.a0);
    PutField(p[2], {{133, 4}}, a1 >> 18);
    PutField(p[3], {{47, 6}, {61, 12}}, a1 & 0x3FFFF);
    PutField(p[3], {{73, 10}, {91, 1}}, r.a2);
    PutField(p[3], {{92, 5}}, r.aode);
    PutField(p[3], {{97, 16}}, r.dn);
    uint32_t cuc = static_cast<uint32_t>(r.cuc) & 0x3FFFF;
    PutField(p[3], {{121, 14}}, cuc >> 4);
    PutField(p[4], {{47, 4}}, cuc & 0xF);
    PutField(p[4], {{51, 2}, {61, 22}, {91, 8}}, r.m0);
    PutField(p[4], {{99, 14}, {121, 4}}, r.cus);
    PutField(p[4], {{125, 10}}, r.ecc >> 22);
    PutField(p[5], {{47, 6}, {61, 16}}, r.ecc & 0x3FFFFF);
    PutField(p[5], {{77, 6}, {91, 22}, {121, 4}}, r.sqrt_a);
    uint32_t cic = static_cast<uint32_t>(r.cic) & 0x3FFFF;
    PutField(p[5], {{125, 10}}, cic >> 8);
    PutField(p[6], {{47, 6}, {61, 2}}, cic & 0xFF);
    PutField(p[6], {{63, 18}}, r.cis);
    PutField(p[6], {{81, 2}, {91, 15}}, r.toe);
    uint32_t i0 = static_cast<uint32_t>(r.i0);
    PutField(p[6], {{106, 7}, {121, 14}}, i0 >> 11);
    PutField(p[7], {{47, 6}, {61, 5}}, i0 & 0x7FF);
    PutField(p[7], {{66, 17}, {91, 1}}, r.crc);
    PutField(p[7], {{92, 18}}, r.crs);
    uint32_t od = static_cast<uint32_t>(r.omega_dot) & 0xFFFFFF;
    PutField(p[7], {{110, 3}, {121, 16}}, od >> 5);
    PutField(p[8], {{47, 5}}, od & 0x1F);
    PutField(p[8], {{52, 1}, {61, 22}, {91, 9}}, r.omega0);
    uint32_t om = static_cast<uint32_t>(r.omega);
    PutField(p[8], {{100, 13}, {121, 14}}, om >> 5);
    PutField(p[9], {{47, 5}}, om & 0x1F);
    PutField(p[9], {{52, 1}, {61, 13}}, r.idot);

    std::vector<uint8_t> groups;
    for (int n : order) {
        std::vector<uint8_t> w = BdsWords(p[n - 1]);
        groups.insert(groups.end(), w.begin(), w.end());
    }
    return groups;
}

std::vector<uint8_t> Bd2RawEphem(uint32_t prn, const std::vector<uint8_t> &groups)
{
    Body b;
    b.u32(prn).u32(2156).u32(345600).bytes(groups.data(), groups.size());
    return BuildFrame(412, 2156, 345610000, b.b);
}

struct BdsCase {
    const char *name;
    uint32_t prn;
    bool geo;
};

void PrintTo(const BdsCase &c, std::ostream *os)
{
    *os << c.name;
}

class BeiDouTest : public ::testing::TestWithParam<BdsCase> {};

TEST_P(BeiDouTest, RecordHoldsEveryFieldOfTheIcdWords)
{
    const BdsCase &c = GetParam();
    BdsRaw raw;
    std::vector<uint8_t> groups =
        c.geo ? BdsD2Groups(raw, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}) : BdsD1Groups(raw);
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        ASSERT_EQ(1, r.Feed(Bd2RawEphem(c.prn, groups)));
        const std::string &text = r.text(RINEX_FILE_BDS_NAV);
        std::vector<NavRecord> records = NavRecords(text, v3, 7);
        ASSERT_EQ(1u, records.size()) << text;
        char id[8];
        if (v3) {
            std::snprintf(id, sizeof id, "C%02u", c.prn);
            EXPECT_EQ(std::string(id) + " 2021  5  6  0  0  0", records[0].first.substr(0, 23));
        } else {
            std::snprintf(id, sizeof id, "%02u", c.prn);
            EXPECT_EQ(std::string(id) + " 21  5  6  0  0  0.0", records[0].first.substr(0, 22));
        }
        ExpectValues(raw.Record(), records[0].values);
        // The ionospheric parameters of the same words, in the header.
        std::vector<std::string> lines = Lines(text);
        bool alpha = false, beta = false;
        for (const std::string &l : lines) {
            if (l.rfind("BDSA ", 0) == 0) {
                alpha = true;
                std::vector<double> v = NavValues(l, 5, 12);
                ExpectValues({std::ldexp(10, -30), std::ldexp(-3, -27), std::ldexp(5, -24), std::ldexp(-1, -24)}, v, 1e-4);
            }
            if (l.rfind("BDSB ", 0) == 0) {
                beta = true;
                std::vector<double> v = NavValues(l, 5, 12);
                ExpectValues({std::ldexp(100, 11), std::ldexp(-50, 14), std::ldexp(20, 16), std::ldexp(-7, 16)}, v, 1e-4);
            }
        }
        EXPECT_TRUE(alpha && beta) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Bds, BeiDouTest,
                         ::testing::Values(BdsCase{"MeoD1", 11, false}, BdsCase{"IgsoD1", 8, false},
                                           BdsCase{"GeoD2", 3, true}, BdsCase{"Prn17IsGeo", 17, true}),
                         [](const ::testing::TestParamInfo<BdsCase> &param) { return std::string(param.param.name); });

TEST(BeiDouRejects, WrongFormatOrPrnGivesNoRecord)
{
    BdsRaw raw;
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"PRN 17 sent as D1", Bd2RawEphem(17, BdsD1Groups(raw))},
        {"PRN 11 sent as D2", Bd2RawEphem(11, BdsD2Groups(raw, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}))},
        {"GEO page missing", Bd2RawEphem(3, BdsD2Groups(raw, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9}))},
        {"PRN 0", Bd2RawEphem(0, BdsD1Groups(raw))},
        {"PRN 33", Bd2RawEphem(33, BdsD1Groups(raw))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RinexRecorder r(true);
        EXPECT_EQ(0, r.Feed(c.frame));
        EXPECT_EQ("", r.text(RINEX_FILE_BDS_NAV));
    }
}

// ---- GLONASS ------------------------------------------------------------------

// Values of strings 1-4 (GLONASS ICD, bits numbered 85..1) for slot 14 on
// channel -7: tk 02:06:30 and tb 02:15 Moscow time.
struct GloRaw {
    int tk_h = 2, tk_m = 6, tk_30 = 1, tb = 9, bn = 0, age = 3;
    int64_t pos[3] = {-29811920, 37253346, 21064254};  // 2^-11 km
    int64_t vel[3] = {-1011925, 1102443, -3385902};    // 2^-20 km/s
    int64_t acc[3] = {1, -1, -1};                       // 2^-30 km/s2
    int64_t gamma = 2;                                   // 2^-40
    int64_t tau = 14049;                                 // 2^-30 s

    std::vector<double> Record(bool v3) const
    {
        std::vector<double> v = {-std::ldexp(static_cast<double>(tau), -30), std::ldexp(static_cast<double>(gamma), -40),
                                 v3 ? 432000.0 + 83190.0 : 83190.0};
        const double health = bn >> 2, extra[3] = {health, -7.0, static_cast<double>(age)};
        for (int i = 0; i < 3; ++i) {
            v.push_back(std::ldexp(static_cast<double>(pos[i]), -11));
            v.push_back(std::ldexp(static_cast<double>(vel[i]), -20));
            v.push_back(std::ldexp(static_cast<double>(acc[i]), -30));
            v.push_back(extra[i]);
        }
        return v;
    }
};

// Writes bits `icdHigh` down to `icdHigh - length + 1` of an 85-bit string.
void PutGlo(BitWriter &s, int icdHigh, int length, uint64_t value)
{
    s.put(85 - icdHigh, length, value);
}

void PutGloSm(BitWriter &s, int icdHigh, int length, int64_t value)
{
    s.putSignMagnitude(85 - icdHigh, length, value);
}

std::vector<std::vector<uint8_t>> GloStrings(const GloRaw &r)
{
    std::vector<BitWriter> s(4, BitWriter(11));
    for (int m = 1; m <= 4; ++m)
        PutGlo(s[m - 1], 84, 4, m);
    PutGlo(s[0], 76, 5, r.tk_h);
    PutGlo(s[0], 71, 6, r.tk_m);
    PutGlo(s[0], 65, 1, r.tk_30);
    PutGlo(s[1], 80, 3, r.bn);
    PutGlo(s[1], 76, 7, r.tb);
    PutGloSm(s[2], 79, 11, r.gamma);
    for (int i = 0; i < 3; ++i) {
        PutGloSm(s[i], 64, 24, r.vel[i]);
        PutGloSm(s[i], 40, 5, r.acc[i]);
        PutGloSm(s[i], 35, 27, r.pos[i]);
    }
    PutGloSm(s[3], 80, 22, r.tau);
    PutGlo(s[3], 53, 5, r.age);
    PutGlo(s[3], 15, 5, 14);  // n: the slot
    std::vector<std::vector<uint8_t>> out;
    for (const BitWriter &w : s)
        out.push_back(w.buf);
    return out;
}

std::vector<uint8_t> GloRawEphem(const std::vector<std::vector<uint8_t>> &strings, bool rightAligned,
                                 uint32_t records = 4)
{
    Body b;
    b.u16(14 + 37).u16(-7 + 7).u32(3).u32(1562).u32(515220000).u32(records);
    for (const std::vector<uint8_t> &s : strings) {
        uint8_t field[11];
        for (int i = 0; i < 11; ++i)
            field[i] = rightAligned ? static_cast<uint8_t>((s[i] >> 3) | (i > 0 ? s[i - 1] << 5 : 0)) : s[i];
        b.bytes(field, 11).u8(0);
    }
    return BuildFrame(792, 1562, 515220000, b.b);
}

TEST(GlonassRawEphemeris, StringsGiveTheRecordInBothAlignments)
{
    GloRaw raw;
    std::vector<std::vector<uint8_t>> strings = GloStrings(raw);
    std::swap(strings[0], strings[2]);  // strings may come in any order
    for (bool right : {false, true}) {
        for (bool v3 : {true, false}) {
            SCOPED_TRACE(std::string(right ? "right-aligned " : "MSB-aligned ") + (v3 ? "3.02" : "2.10"));
            Rinex_SetLeapSeconds(0);  // 2009: 15 s from the published history
            RinexRecorder r(v3);
            ASSERT_EQ(1, r.Feed(GloRawEphem(strings, right)));
            std::vector<NavRecord> records = NavRecords(r.text(RINEX_FILE_GLO_NAV), v3, 3);
            ASSERT_EQ(1u, records.size()) << r.text(RINEX_FILE_GLO_NAV);
            if (v3)
                EXPECT_EQ("R14 2009 12 18 23 15  0", records[0].first.substr(0, 23));
            else
                EXPECT_EQ("14  9 12 18 23 15  0.0", records[0].first.substr(0, 22));
            ExpectValues(raw.Record(v3), records[0].values);
        }
    }
}

TEST(GlonassRawEphemeris, OnlyFourDistinctStringsAreAccepted)
{
    GloRaw raw;
    std::vector<std::vector<uint8_t>> strings = GloStrings(raw);
    std::vector<std::vector<uint8_t>> twice = strings;
    twice[3] = twice[2];
    std::vector<std::vector<uint8_t>> three(strings.begin(), strings.begin() + 3);
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"string 3 twice", GloRawEphem(twice, false)},
        {"three strings", GloRawEphem(three, false, 3)},
        {"count says five", GloRawEphem(strings, false, 5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RinexRecorder r(true);
        EXPECT_EQ(0, r.Feed(c.frame));
        EXPECT_EQ("", r.text(RINEX_FILE_GLO_NAV));
    }
}

// The decoded form of the same ephemeris (the 723 layout of the recording)
// gives the same record, and its issue field the leap seconds.
TEST(GlonassEphemeris, DecodedFormMatchesRawFormAndEstimatesLeapSeconds)
{
    GloRaw raw;
    Body b;
    b.u16(14 + 37).u16(0).u8(1).u8(0).u16(1562).u32(515715000).u32(10785).u16(719).u8(0).u8(0);
    b.u32(raw.tb).u32(0);
    for (int i = 0; i < 3; ++i)
        b.f64(std::ldexp(static_cast<double>(raw.pos[i]), -11) * 1000.0);
    for (int i = 0; i < 3; ++i)
        b.f64(std::ldexp(static_cast<double>(raw.vel[i]), -20) * 1000.0);
    for (int i = 0; i < 3; ++i)
        b.f64(std::ldexp(static_cast<double>(raw.acc[i]), -30) * 1000.0);
    b.f64(std::ldexp(static_cast<double>(raw.tau), -30)).f64(0.0).f64(std::ldexp(static_cast<double>(raw.gamma), -40));
    b.u32(7590).u32(3).u32(4).u32(raw.age).u32(12);
    Rinex_SetLeapSeconds(0);
    RinexRecorder r(true);
    ASSERT_EQ(1, r.Feed(BuildFrame(723, 1562, 515205000, b.b, 200)));
    EXPECT_EQ(15, Rinex_GetLeapSeconds());
    std::vector<NavRecord> records = NavRecords(r.text(RINEX_FILE_GLO_NAV), true, 3);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("R14 2009 12 18 23 15  0", records[0].first.substr(0, 23));
    ExpectValues(raw.Record(true), records[0].values);
    EXPECT_NE(std::string::npos, r.text(RINEX_FILE_GLO_NAV).find("    15                                                      LEAP SECONDS        \n"));
}

// ---- Galileo --------------------------------------------------------------------

struct GalCase {
    const char *name;
    bool fnav, inav;
    double sources, health;
};

void PrintTo(const GalCase &c, std::ostream *os)
{
    *os << c.name;
}

class GalileoTest : public ::testing::TestWithParam<GalCase> {};

TEST_P(GalileoTest, RecordFollowsTheLogLayout)
{
    const GalCase &c = GetParam();
    const double kepler[15] = {5440.62828, 3.0373e-09, 2.05, 3.211809089e-04, -1.066, 4.2263e-06, 1.03e-05,
                               119.2, 92.12, -5.9605e-08, 5.7742e-08, 0.9593394346, 5.6574e-10, -2.883,
                               -5.53880214e-09};
    Body b;
    b.u32(11).u32(c.fnav).u32(c.inav);
    b.u8(2).u8(1).u8(3).u8(1).u8(1).u8(0);  // E1B, E5a, E5b health; E1B, E5a, E5b validity
    b.u8(60).u8(0).u32(309).u32(298800);
    for (double v : kepler)
        b.f64(v);
    b.u32(298200).f64(1.1e-3).f64(2.2e-11).f64(0.0);     // F/NAV clock
    b.u32(298800).f64(1.215e-3).f64(3.9e-10).f64(1e-18);  // I/NAV clock
    b.f64(-5.355e-09).f64(-6.752e-09);
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        RinexRecorder r(v3);
        ASSERT_EQ(1, r.Feed(BuildFrame(1122, 2300, 300000000, b.b)));
        std::vector<NavRecord> records = NavRecords(r.text(RINEX_FILE_GAL_NAV), v3, 7);
        ASSERT_EQ(1u, records.size()) << r.text(RINEX_FILE_GAL_NAV);
        // GPS week 2300 began 2024-02-04; toc 298800 s is Wednesday 11:00, 298200 s 10:50.
        std::string time = c.inav ? " 11  0  0" : " 10 50  0";
        if (v3)
            EXPECT_EQ("E11 2024  2  7" + time, records[0].first.substr(0, 23));
        else
            EXPECT_EQ("11 24  2  7" + time + ".0", records[0].first.substr(0, 22));
        std::vector<double> expected = c.inav ? std::vector<double>{1.215e-3, 3.9e-10, 1e-18}
                                              : std::vector<double>{1.1e-3, 2.2e-11, 0.0};
        const double *k = kepler;
        std::vector<double> lines = {309, k[8], k[1], k[2], k[5], k[3], k[6], k[0], 298800, k[9], k[13], k[10],
                                     k[11], k[7], k[4], k[14], k[12], c.sources, 2300, 0, 0.70, c.health,
                                     -5.355e-09, -6.752e-09, 300000};
        expected.insert(expected.end(), lines.begin(), lines.end());
        ExpectValues(expected, records[0].values);
    }
}

// Health: I/NAV: E1B validity bit 0, E1B health bits 1-2, E5b validity bit 6,
// E5b health bits 7-8; F/NAV: E5a validity bit 3, E5a health bits 4-5.
INSTANTIATE_TEST_SUITE_P(Gal, GalileoTest,
                         ::testing::Values(GalCase{"InavAndFnav", true, true, 517, 1 + 4 + 384 + 8 + 16},
                                           GalCase{"InavOnly", false, true, 517, 1 + 4 + 384},
                                           GalCase{"FnavOnly", true, false, 258, 8 + 16}),
                         [](const ::testing::TestParamInfo<GalCase> &param) { return std::string(param.param.name); });

TEST(Galileo, SisaIndexToMetres)
{
    const struct {
        int index;
        double metres;
    } cases[] = {{0, 0.0}, {30, 0.30}, {49, 0.49}, {50, 0.50}, {60, 0.70}, {75, 1.0}, {99, 1.96},
                 {100, 2.0}, {125, 6.0}, {126, -1.0}, {255, -1.0}};
    for (const auto &c : cases)
        EXPECT_NEAR(c.metres, GetSisaMeter(c.index), 1e-12) << c.index;
}

// ---- GPS --------------------------------------------------------------------------

std::vector<uint8_t> FirstRawEphem()
{
    for (const Frame &f : ScanFrames(ReadAll(SourcePath("data/oemv_200911218.gps"))))
        if (f.id == 41)
            return f.bytes;
    return {};
}

// The same RAWEPHEM with another reference week and 10-bit week.
std::vector<uint8_t> WithWeeks(const std::vector<uint8_t> &frame, uint32_t refWeek, int wn)
{
    std::vector<uint8_t> body(frame.begin() + 28, frame.end() - 4);
    for (int i = 0; i < 4; ++i)
        body[4 + i] = (refWeek >> (8 * i)) & 0xFF;
    // WN: the first 10 bits of subframe 1, word 3.
    body[18] = static_cast<uint8_t>(wn >> 2);
    body[19] = static_cast<uint8_t>((body[19] & 0x3F) | ((wn & 3) << 6));
    return BuildFrame(41, static_cast<uint16_t>(refWeek), 515220000, body, 200);
}

TEST(GpsEphemeris, WeekIsExtendedPast1024AndWeek1024IsNotWritten)
{
    std::vector<uint8_t> real = FirstRawEphem();
    ASSERT_FALSE(real.empty());
    struct Case {
        uint32_t ref;
        int wn;
        int written_week;  // 0: no record
        const char *epoch;
    } cases[] = {
        {1562, 1562 % 1024, 1562, "G11 2009 12 19  0  0  0"},
        {1023, 1023, 2047, "G11 2019  4  6  0  0  0"},
        {1024, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref);
        RinexRecorder r(true);
        r.Feed(WithWeeks(real, c.ref, c.wn));
        std::vector<NavRecord> records = NavRecords(r.text(RINEX_FILE_GPS_NAV), true, 7);
        if (!c.written_week) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.epoch, records[0].first.substr(0, 23));
        EXPECT_EQ(c.written_week, records[0].values[3 + 4 * 4 + 2]);
        EXPECT_EQ(c.written_week, iGetWeek(&r.rec()->Orbit));
    }
}

TEST(GpsEphemeris, SubframesOfDifferentIssuesAreRejected)
{
    std::vector<uint8_t> real = FirstRawEphem();
    ASSERT_FALSE(real.empty());
    std::vector<uint8_t> body(real.begin() + 28, real.end() - 4);
    body[12 + 30 + 6] ^= 0x01;  // subframe 2 IODE changed
    RinexRecorder r(true);
    EXPECT_EQ(0, r.Feed(BuildFrame(41, 1562, 515220000, body, 200)));
    EXPECT_EQ("", r.text(RINEX_FILE_GPS_NAV));
}

// Every exponent of every navigation record is written with D.
TEST(NavigationFiles, ExponentsAreWrittenWithD)
{
    std::vector<uint8_t> gps = FirstRawEphem();
    BdsRaw raw;
    for (bool v3 : {true, false}) {
        RinexRecorder r(v3);
        r.Feed(gps);
        r.Feed(Bd2RawEphem(11, BdsD1Groups(raw)));
        r.Feed(GloRawEphem(GloStrings(GloRaw{}), false));
        for (int file : {RINEX_FILE_GPS_NAV, RINEX_FILE_BDS_NAV, RINEX_FILE_GLO_NAV}) {
            const std::string &t = r.text(file);
            ASSERT_FALSE(t.empty()) << file;
            size_t header_end = t.find("END OF HEADER");
            int exponents = 0;
            for (size_t i = 0; i + 1 < t.size(); ++i) {
                if ((t[i] == 'e' || t[i] == 'E') && (t[i + 1] == '+' || t[i + 1] == '-'))
                    ADD_FAILURE() << "E exponent in file " << file << " at " << i;
                if (t[i] == 'D' && (t[i + 1] == '+' || t[i + 1] == '-') && i > header_end)
                    ++exponents;
            }
            EXPECT_GT(exponents, 10) << file;
        }
    }
}

}  // namespace

// ---- GLONASS raw ephemerides from the simulated board --------------------------

// The simulated board answers "log glorawephemb" with strings 1 to 4 made from
// the recording's GLOEPHEMERIS: decoded by the navigation writer they give the
// very records the decoded ephemerides give.
TEST(GlonassEphemeris, SimulatorRawStringsDecodeToTheSameRecords)
{
    int count = 0;
    for (bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "3.02" : "2.10");
        Rinex_ResetGlonassChannels();
        RinexRecorder decoded(v3), raw(v3);
        count = 0;
        for (const Frame &f : ScanFrames(ReadAll(SourcePath("data/oemv_200911218.gps")))) {
            if (f.id != 723 || (f.bytes[14] | f.bytes[15]) == 0)
                continue;
            std::string made = SimGloRaw_FromDecoded(f.bytes.data(), f.bytes.size());
            ASSERT_FALSE(made.empty());
            std::vector<uint8_t> frame(made.begin(), made.end());
            ASSERT_EQ(1u, ScanFrames(made).size()) << "a whole frame with its CRC";
            EXPECT_EQ(792, frame[4] | (frame[5] << 8));
            decoded.Feed(f.bytes);
            raw.Feed(frame);
            ++count;
        }
        decoded.Drain();
        raw.Drain();
        std::string a = decoded.text(RINEX_FILE_GLO_NAV), b = raw.text(RINEX_FILE_GLO_NAV);
        a = a.substr(a.find("END OF HEADER"));
        b = b.substr(b.find("END OF HEADER"));
        EXPECT_GT(count, 5);
        EXPECT_GT(a.size(), 500u);
        EXPECT_EQ(a, b);
    }
}
