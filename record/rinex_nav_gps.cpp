// GPS broadcast ephemeris from the raw subframes 1 to 3 (IS-GPS-200, 20.3.3).
#include <cmath>
#include <cstdlib>

#include "core/log.h"
#include "record/rinex_nav.h"

static int debug = 1;

namespace {

constexpr double kGpsPi = 3.1415926535898;

// Bits `firstBit`..`firstBit + length - 1` (1 = most significant) of a 24-bit
// data word.
uint32_t Field(uint32_t word, int firstBit, int length)
{
    return (word >> (24 - firstBit - length + 1)) & ((1u << length) - 1);
}

int32_t SignedField(uint32_t word, int firstBit, int length)
{
    uint32_t value = Field(word, firstBit, length);
    uint32_t sign = 1u << (length - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// A 32-bit parameter split as 8 bits at the end of one word and the 24 bits
// of the next.
uint32_t Joined(uint32_t high, uint32_t low)
{
    return (Field(high, 17, 8) << 24) | (low & 0xFFFFFF);
}

double Scale(double value, int exponent)
{
    return std::ldexp(value, exponent);
}

// Curve-fit interval in hours from the fit flag and IODC (Table 20-XII).
double FitInterval(int fitFlag, int iodc)
{
    if (!fitFlag)
        return 4.0;
    if (iodc >= 240 && iodc <= 247)
        return 8.0;
    if ((iodc >= 248 && iodc <= 255) || iodc == 496)
        return 14.0;
    if ((iodc >= 497 && iodc <= 503) || (iodc >= 1021 && iodc <= 1023))
        return 26.0;
    return 6.0;
}

// Whole weeks to add to the week number of `seconds` when it is counted in
// the week of `anchor` but lies more than half a week away from it.
int WeekShift(double seconds, double anchor)
{
    double dt = seconds - anchor;
    if (dt > 302400.0)
        return -1;
    if (dt < -302400.0)
        return 1;
    return 0;
}

}  // namespace

void vConvertFromHex(const uint8_t *subframe, uint32_t words[10])
{
    for (int i = 0; i < 10; ++i)
        words[i] = (static_cast<uint32_t>(subframe[3 * i]) << 16) | (static_cast<uint32_t>(subframe[3 * i + 1]) << 8) |
                   subframe[3 * i + 2];
}

double Rinex_UraMeters(int index)
{
    // Nominal accuracy of the index as RINEX states it: 2^(1 + N/2) to one
    // decimal for N = 0..6, 2^(N - 2) for N = 7..15.
    if (index < 0)
        index = 0;
    if (index > 15)
        index = 15;
    if (index <= 6)
        return std::round(std::pow(2.0, 1.0 + index / 2.0) * 10.0) / 10.0;
    return std::ldexp(1.0, index - 2);
}

int DecodeNovatelGpsEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph)
{
    if (frame.MsgLength < 102)
        return 0;
    const uint8_t *body = frame.Body;
    uint32_t prn = Oem_U32(body);
    if (prn < 1 || prn > 32)
        return 0;
    uint32_t ref_week = Oem_U32(body + 4);
    double ref_seconds = Oem_U32(body + 8);
    uint32_t s1[10], s2[10], s3[10];
    vConvertFromHex(body + 12, s1);
    vConvertFromHex(body + 42, s2);
    vConvertFromHex(body + 72, s3);
    // Words 1 and 2 (TLM, HOW) carry no ephemeris; the HOW's subframe ID
    // tells the three apart and its TOW count dates the message.
    if (Field(s1[1], 20, 3) != 1 || Field(s2[1], 20, 3) != 2 || Field(s3[1], 20, 3) != 3) {
        LOG_DETAIL("G%02u: subframes out of order", prn);
        return 0;
    }
    int iodc = static_cast<int>((Field(s1[2], 23, 2) << 8) | Field(s1[7], 1, 8));
    int iode = static_cast<int>(Field(s2[2], 1, 8));
    if (iode != static_cast<int>(Field(s3[9], 1, 8)) || iode != (iodc & 0xFF)) {
        LOG_DETAIL("G%02u: subframes of different issues (IODC %d, IODE %d/%u)", prn, iodc, iode,
                   Field(s3[9], 1, 8));
        return 0;
    }

    int wn = static_cast<int>(Field(s1[2], 1, 10));
    int ura = static_cast<int>(Field(s1[2], 13, 4));
    int health = static_cast<int>(Field(s1[2], 17, 6));
    double tgd = Scale(SignedField(s1[6], 17, 8), -31);
    double toc = Field(s1[7], 9, 16) * 16.0;
    double af2 = Scale(SignedField(s1[8], 1, 8), -55);
    double af1 = Scale(SignedField(s1[8], 9, 16), -43);
    double af0 = Scale(SignedField(s1[9], 1, 22), -31);
    double tow = Field(s1[1], 1, 17) * 6.0;  // start of the subframe after subframe 1

    double crs = Scale(SignedField(s2[2], 9, 16), -5);
    double delta_n = Scale(SignedField(s2[3], 1, 16), -43) * kGpsPi;
    double m0 = Scale(static_cast<int32_t>(Joined(s2[3], s2[4])), -31) * kGpsPi;
    double cuc = Scale(SignedField(s2[5], 1, 16), -29);
    double ecc = Scale(Joined(s2[5], s2[6]), -33);
    double cus = Scale(SignedField(s2[7], 1, 16), -29);
    double sqrt_a = Scale(Joined(s2[7], s2[8]), -19);
    double toe = Field(s2[9], 1, 16) * 16.0;
    int fit = static_cast<int>(Field(s2[9], 17, 1));

    double cic = Scale(SignedField(s3[2], 1, 16), -29);
    double omega0 = Scale(static_cast<int32_t>(Joined(s3[2], s3[3])), -31) * kGpsPi;
    double cis = Scale(SignedField(s3[4], 1, 16), -29);
    double i0 = Scale(static_cast<int32_t>(Joined(s3[4], s3[5])), -31) * kGpsPi;
    double crc = Scale(SignedField(s3[6], 1, 16), -5);
    double omega = Scale(static_cast<int32_t>(Joined(s3[6], s3[7])), -31) * kGpsPi;
    double omega_dot = Scale(SignedField(s3[8], 1, 24), -43) * kGpsPi;
    double idot = Scale(SignedField(s3[9], 9, 14), -43) * kGpsPi;

    // The message week completes the 10-bit week when both agree; toe is
    // then placed within half a week of the message's reference time.
    int week = wn;
    if (static_cast<int>(ref_week % 1024) == wn % 1024)
        week = static_cast<int>(ref_week);
    week += WeekShift(toe, ref_seconds);
    SetWeek(orbit, week);
    week = iGetWeek(orbit);
    if (week <= 1024)
        return 0;
    orbit->Seconds = frame.Milliseconds / 1000.0;

    double ttr = tow - 6.0;  // transmission of subframe 1
    ttr += WeekShift(ttr, toe) * 604800.0;
    int toc_week = week + WeekShift(toc, toe);

    eph->System = 'G';
    eph->Prn = static_cast<int>(prn);
    HMS_WEEK(toc_week, toc, &eph->Epoch);
    AdjustWeek(orbit, eph->Epoch.Year);
    eph->Clock[0] = af0;
    eph->Clock[1] = af1;
    eph->Clock[2] = af2;
    double orbit_lines[7][4] = {
        {static_cast<double>(iode), crs, delta_n, m0},
        {cuc, ecc, cus, sqrt_a},
        {toe, cic, omega0, cis},
        {i0, crc, omega, omega_dot},
        {idot, 0.0, static_cast<double>(week), 0.0},
        {Rinex_UraMeters(ura), static_cast<double>(health), tgd, static_cast<double>(iodc)},
        {ttr, FitInterval(fit, iodc), 0.0, 0.0},
    };
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 4; ++j)
            eph->Orbit[i][j] = orbit_lines[i][j];
    eph->OrbitLines = 7;
    eph->HasIono = 0;
    return 1;
}
