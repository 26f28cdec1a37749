// BeiDou broadcast ephemeris from raw B1I navigation words (BeiDou open
// service ICD: D1 subframes 1-3 for IGSO/MEO satellites, D2 subframe 1 pages
// 1-10 for GEO satellites).
//
// Each word arrives as 30 bits right-aligned in a big-endian 32-bit value, in
// the ICD's bit order: word 1 holds 26 information bits then 4 parity bits,
// words 2-10 hold 22 information bits then 8 parity bits.  The decoder drops
// the parity and reads the 224 remaining bits of a subframe or page, in which
// every parameter is contiguous.
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "record/rinex_nav.h"

static int debug = 1;

namespace {

constexpr double kBdsPi = 3.1415926535898;
constexpr uint32_t kPreamble = 0x712;  // 11100010010
constexpr int kGroupBytes = 40;
constexpr int kInfoBytes = 28;  // 224 information bits

struct InfoBits {
    uint8_t bits[kInfoBytes];
};

void PutBits(uint8_t *out, int position, uint32_t value, int length)
{
    for (int i = 0; i < length; ++i) {
        int bit = position + i;
        uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((value >> (length - 1 - i)) & 1u)
            out[bit / 8] |= mask;
        else
            out[bit / 8] &= static_cast<uint8_t>(~mask);
    }
}

InfoBits StripParity(const uint8_t *group)
{
    InfoBits info{};
    int position = 0;
    for (int w = 0; w < 10; ++w) {
        const uint8_t *p = group + 4 * w;
        uint32_t word = ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                         (static_cast<uint32_t>(p[2]) << 8) | p[3]) &
                        0x3FFFFFFF;
        int keep = w == 0 ? 26 : 22;
        PutBits(info.bits, position, word >> (30 - keep), keep);
        position += keep;
    }
    return info;
}

uint32_t U(const InfoBits &info, int position, int length)
{
    return Rinex_GetBits(info.bits, position, length);
}

int32_t S(const InfoBits &info, int position, int length)
{
    return Rinex_GetBitsSigned(info.bits, position, length);
}

int32_t Signed(uint32_t value, int length)
{
    if (length >= 32)
        return static_cast<int32_t>(value);
    uint32_t sign = 1u << (length - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

double Scale(double value, int exponent)
{
    return std::ldexp(value, exponent);
}

bool Header(const InfoBits &info, int fraId)
{
    return U(info, 0, 11) == kPreamble && static_cast<int>(U(info, 15, 3)) == fraId;
}

void IonoFromBits(const InfoBits &info, const int positions[8], BdsEphemeris *bds)
{
    static constexpr int kAlphaScale[4] = {-30, -27, -24, -24};
    static constexpr int kBetaScale[4] = {11, 14, 16, 16};
    for (int i = 0; i < 4; ++i) {
        bds->Alpha[i] = Scale(S(info, positions[i], 8), kAlphaScale[i]);
        bds->Beta[i] = Scale(S(info, positions[4 + i], 8), kBetaScale[i]);
    }
}

}  // namespace

bool Rinex_IsBeiDouGeo(int prn)
{
    return (prn >= 1 && prn <= 5) || prn == 17;
}

int decode_IGSO_MEO_eph(const uint8_t *groups, BdsEphemeris *bds)
{
    InfoBits sf1 = StripParity(groups);
    InfoBits sf2 = StripParity(groups + kGroupBytes);
    InfoBits sf3 = StripParity(groups + 2 * kGroupBytes);
    if (!Header(sf1, 1) || !Header(sf2, 2) || !Header(sf3, 3))
        return 0;

    bds->Sow = U(sf1, 18, 20);
    bds->SatH1 = static_cast<int>(U(sf1, 38, 1));
    bds->Aodc = static_cast<int>(U(sf1, 39, 5));
    bds->Urai = static_cast<int>(U(sf1, 44, 4));
    bds->Week = static_cast<int>(U(sf1, 48, 13));
    bds->Toc = U(sf1, 61, 17) * 8.0;
    bds->Tgd1 = S(sf1, 78, 10) * 1e-10;
    bds->Tgd2 = S(sf1, 88, 10) * 1e-10;
    static constexpr int kIono[8] = {98, 106, 114, 122, 130, 138, 146, 154};
    IonoFromBits(sf1, kIono, bds);
    bds->A2 = Scale(S(sf1, 162, 11), -66);
    bds->A0 = Scale(S(sf1, 173, 24), -33);
    bds->A1 = Scale(S(sf1, 197, 22), -50);
    bds->Aode = static_cast<int>(U(sf1, 219, 5));

    bds->DeltaN = Scale(S(sf2, 38, 16), -43) * kBdsPi;
    bds->Cuc = Scale(S(sf2, 54, 18), -31);
    bds->M0 = Scale(S(sf2, 72, 32), -31) * kBdsPi;
    bds->Ecc = Scale(U(sf2, 104, 32), -33);
    bds->Cus = Scale(S(sf2, 136, 18), -31);
    bds->Crc = Scale(S(sf2, 154, 18), -6);
    bds->Crs = Scale(S(sf2, 172, 18), -6);
    bds->SqrtA = Scale(U(sf2, 190, 32), -19);
    uint32_t toe_high = U(sf2, 222, 2);

    bds->Toe = ((toe_high << 15) | U(sf3, 38, 15)) * 8.0;
    bds->I0 = Scale(S(sf3, 53, 32), -31) * kBdsPi;
    bds->Cic = Scale(S(sf3, 85, 18), -31);
    bds->OmegaDot = Scale(S(sf3, 103, 24), -43) * kBdsPi;
    bds->Cis = Scale(S(sf3, 127, 18), -31);
    bds->Idot = Scale(S(sf3, 145, 14), -43) * kBdsPi;
    bds->Omega0 = Scale(S(sf3, 159, 32), -31) * kBdsPi;
    bds->Omega = Scale(S(sf3, 191, 32), -31) * kBdsPi;
    return 1;
}

int decode_GEO_eph(const uint8_t *groups, BdsEphemeris *bds)
{
    InfoBits pages[10];
    bool seen[10] = {};
    for (int g = 0; g < 10; ++g) {
        InfoBits info = StripParity(groups + g * kGroupBytes);
        int pnum = static_cast<int>(U(info, 38, 4));
        if (!Header(info, 1) || pnum < 1 || pnum > 10 || seen[pnum - 1])
            return 0;
        seen[pnum - 1] = true;
        pages[pnum - 1] = info;
    }
    const InfoBits &p1 = pages[0], &p2 = pages[1], &p3 = pages[2], &p4 = pages[3], &p5 = pages[4];
    const InfoBits &p6 = pages[5], &p7 = pages[6], &p8 = pages[7], &p9 = pages[8], &p10 = pages[9];

    bds->Sow = U(p1, 18, 20);
    bds->SatH1 = static_cast<int>(U(p1, 42, 1));
    bds->Aodc = static_cast<int>(U(p1, 43, 5));
    bds->Urai = static_cast<int>(U(p1, 48, 4));
    bds->Week = static_cast<int>(U(p1, 52, 13));
    bds->Toc = U(p1, 65, 17) * 8.0;
    bds->Tgd1 = S(p1, 82, 10) * 1e-10;
    bds->Tgd2 = S(p1, 92, 10) * 1e-10;
    static constexpr int kIono[8] = {42, 50, 58, 66, 74, 82, 90, 98};
    IonoFromBits(p2, kIono, bds);
    bds->A0 = Scale(S(p3, 80, 24), -33);
    bds->A1 = Scale(Signed((U(p3, 104, 4) << 18) | U(p4, 42, 18), 22), -50);
    bds->A2 = Scale(S(p4, 60, 11), -66);
    bds->Aode = static_cast<int>(U(p4, 71, 5));
    bds->DeltaN = Scale(S(p4, 76, 16), -43) * kBdsPi;
    bds->Cuc = Scale(Signed((U(p4, 92, 14) << 4) | U(p5, 42, 4), 18), -31);
    bds->M0 = Scale(S(p5, 46, 32), -31) * kBdsPi;
    bds->Cus = Scale(S(p5, 78, 18), -31);
    bds->Ecc = Scale((U(p5, 96, 10) << 22) | U(p6, 42, 22), -33);
    bds->SqrtA = Scale(U(p6, 64, 32), -19);
    bds->Cic = Scale(Signed((U(p6, 96, 10) << 8) | U(p7, 42, 8), 18), -31);
    bds->Cis = Scale(S(p7, 50, 18), -31);
    bds->Toe = U(p7, 68, 17) * 8.0;
    bds->I0 = Scale(Signed((U(p7, 85, 21) << 11) | U(p8, 42, 11), 32), -31) * kBdsPi;
    bds->Crc = Scale(S(p8, 53, 18), -6);
    bds->Crs = Scale(S(p8, 71, 18), -6);
    bds->OmegaDot = Scale(Signed((U(p8, 89, 19) << 5) | U(p9, 42, 5), 24), -43) * kBdsPi;
    bds->Omega0 = Scale(S(p9, 47, 32), -31) * kBdsPi;
    bds->Omega = Scale(Signed((U(p9, 79, 27) << 5) | U(p10, 42, 5), 32), -31) * kBdsPi;
    bds->Idot = Scale(S(p10, 47, 14), -43) * kBdsPi;
    return 1;
}

int bDecodeCompassMsg412(const uint8_t *body, size_t length, BdsEphemeris *bds)
{
    if (length < 12 + 10 * kGroupBytes)
        return 0;
    uint32_t prn = Oem_U32(body);
    if (prn < 1 || prn > 32)
        return 0;
    *bds = BdsEphemeris{};
    bds->Prn = static_cast<int>(prn);
    const uint8_t *groups = body + 12;
    int ok = Rinex_IsBeiDouGeo(bds->Prn) ? decode_GEO_eph(groups, bds) : decode_IGSO_MEO_eph(groups, bds);
    if (!ok)
        LOG_DETAIL("C%02u: navigation words without the expected subframes", prn);
    return ok;
}

void save_eph(const BdsEphemeris &bds, COrbit *orbit, CNavEphemeris *eph)
{
    SetWeek(orbit, bds.Week + 1356);
    // BDT week 0 began with GPS week 1356, so the BDT calendar date comes
    // from the GPS-week conversion; the record keeps the BDT week.
    int epoch_week = bds.Week < 1356 ? bds.Week + 1356 : bds.Week;
    eph->System = 'C';
    eph->Prn = bds.Prn;
    HMS_WEEK(epoch_week, bds.Toc, &eph->Epoch);
    AdjustWeek(orbit, eph->Epoch.Year);
    double ttr = bds.Sow;
    if (ttr - bds.Toe > 302400.0)
        ttr -= 604800.0;
    else if (ttr - bds.Toe < -302400.0)
        ttr += 604800.0;
    eph->Clock[0] = bds.A0;
    eph->Clock[1] = bds.A1;
    eph->Clock[2] = bds.A2;
    double lines[7][4] = {
        {static_cast<double>(bds.Aode), bds.Crs, bds.DeltaN, bds.M0},
        {bds.Cuc, bds.Ecc, bds.Cus, bds.SqrtA},
        {bds.Toe, bds.Cic, bds.Omega0, bds.Cis},
        {bds.I0, bds.Crc, bds.Omega, bds.OmegaDot},
        {bds.Idot, 0.0, static_cast<double>(bds.Week), 0.0},
        {Rinex_UraMeters(bds.Urai), static_cast<double>(bds.SatH1), bds.Tgd1, bds.Tgd2},
        {ttr, static_cast<double>(bds.Aodc), 0.0, 0.0},
    };
    std::memcpy(eph->Orbit, lines, sizeof lines);
    eph->OrbitLines = 7;
    eph->HasIono = 1;
    std::memcpy(eph->IonoAlpha, bds.Alpha, sizeof eph->IonoAlpha);
    std::memcpy(eph->IonoBeta, bds.Beta, sizeof eph->IonoBeta);
}

int DecodeCompassEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph)
{
    BdsEphemeris bds;
    if (!bDecodeCompassMsg412(frame.Body, frame.MsgLength, &bds))
        return 0;
    save_eph(bds, orbit, eph);
    return 1;
}
