// GLONASS broadcast ephemeris: the board's decoded ephemeris (GLOEPHEMERIS,
// 723) or its raw strings 1 to 4 (GLORAWEPHEM, 792) decoded by the GLONASS
// ICD.  GLONASS epochs are UTC: GPS time minus the leap seconds.
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "record/rinex_nav.h"

static int debug = 1;

namespace {

constexpr int kMoscowOffset = 10800;

// Seconds in [-43200, 43200).
long FoldDay(long seconds)
{
    seconds %= 86400;
    if (seconds >= 43200)
        seconds -= 86400;
    if (seconds < -43200)
        seconds += 86400;
    return seconds;
}

bool PlausibleLeap(int leap)
{
    return leap > 0 && leap < 60;
}

// GPS - UTC to use for an ephemeris at a GPS time: the estimate from GLONASS
// ephemerides when one was made, else the published history.
int LeapFor(int week, double seconds)
{
    int leap = Rinex_GetLeapSeconds();
    return PlausibleLeap(leap) ? leap : Rinex_LeapSecondsAt(week, seconds);
}

// The time with seconds of day `secondsOfDay` that lies within half a day of
// `near` (both counted from the same week start).
double SameDayNear(double secondsOfDay, double near)
{
    double day = std::floor(near / 86400.0) * 86400.0;
    double t = day + secondsOfDay;
    if (t - near > 43200.0)
        t -= 86400.0;
    else if (near - t > 43200.0)
        t += 86400.0;
    return t;
}

double MoscowToUtc(double secondsOfDay)
{
    double utc = secondsOfDay - kMoscowOffset;
    return utc < 0 ? utc + 86400.0 : utc;
}

// Fills the record values common to both messages.  `toeUtc` counts UTC
// seconds from the start of GPS week `week` (may lie outside the week).
void FillRecord(CNavEphemeris *eph, int slot, int channel, int week, double toeUtc, double frameUtcOfDay,
                double tauN, double gammaN, const double pos[3], const double vel[3], const double acc[3],
                double health, double age)
{
    while (toeUtc < 0) {
        toeUtc += 604800.0;
        --week;
    }
    while (toeUtc >= 604800.0) {
        toeUtc -= 604800.0;
        ++week;
    }
    eph->System = 'R';
    eph->Prn = slot;
    HMS_WEEK(week, toeUtc, &eph->Epoch);
    eph->Clock[0] = -tauN;
    eph->Clock[1] = gammaN;
    // Message frame time: of the UTC week (RINEX 3.02), of the UTC day (2.10).
    eph->Clock[2] = SameDayNear(frameUtcOfDay, toeUtc);
    eph->FrameTimeOfDay = frameUtcOfDay;
    eph->Orbit[0][0] = pos[0];
    eph->Orbit[0][1] = vel[0];
    eph->Orbit[0][2] = acc[0];
    eph->Orbit[0][3] = health;
    eph->Orbit[1][0] = pos[1];
    eph->Orbit[1][1] = vel[1];
    eph->Orbit[1][2] = acc[1];
    eph->Orbit[1][3] = channel;
    eph->Orbit[2][0] = pos[2];
    eph->Orbit[2][1] = vel[2];
    eph->Orbit[2][2] = acc[2];
    eph->Orbit[2][3] = age;
    eph->OrbitLines = 3;
    eph->HasIono = 0;
    Rinex_SetGlonassChannel(slot, channel);
}

int DecodeGloEphemeris(const OemFrame &frame, CNavEphemeris *eph)
{
    if (frame.MsgLength < 144)
        return 0;
    const uint8_t *b = frame.Body;
    int sat = Oem_U16(b);
    int slot = sat - 37;
    if (slot < 1 || slot > 62 || sat >= 200)
        return 0;
    int channel = static_cast<int>(Oem_U16(b + 2)) - 7;
    int week = Oem_U16(b + 6);
    uint32_t ref_ms = Oem_U32(b + 8);
    uint32_t issue = Oem_U32(b + 20);
    double health = Oem_U32(b + 24);
    double pos[3], vel[3], acc[3];
    for (int i = 0; i < 3; ++i) {
        pos[i] = Oem_F64(b + 28 + 8 * i) / 1000.0;
        vel[i] = Oem_F64(b + 52 + 8 * i) / 1000.0;
        acc[i] = Oem_F64(b + 76 + 8 * i) / 1000.0;
    }
    double tau_n = Oem_F64(b + 100);
    double gamma_n = Oem_F64(b + 116);
    double tk = Oem_U32(b + 124);
    double age = Oem_U32(b + 136);

    // The issue field counts the 15-minute intervals (tb) of the Moscow day;
    // the reference time is GPS time, so their difference is GPS - UTC.
    long ref_seconds = static_cast<long>(ref_ms / 1000);
    long tb = issue <= 95 ? static_cast<long>(issue) * 900 : static_cast<long>(issue);
    int estimate = static_cast<int>(FoldDay((ref_seconds + kMoscowOffset) % 86400 - tb));
    if (PlausibleLeap(estimate))
        Rinex_SetLeapSeconds(estimate);
    int leap = LeapFor(week, static_cast<double>(ref_seconds));
    double toe_utc = static_cast<double>(ref_seconds - leap);
    FillRecord(eph, slot, channel, week, toe_utc, MoscowToUtc(std::fmod(tk, 86400.0)), tau_n, gamma_n, pos, vel,
               acc, health, age);
    return 1;
}

// One 85-bit string (idle bit first) of a raw GLONASS record, MSB-aligned
// in 11 bytes.  Boards store it either MSB-aligned or right-aligned (three
// padding bits first); the string number 1-4 tells which.
bool NormaliseString(const uint8_t *raw, uint8_t out[11], int *number)
{
    int aligned = (raw[0] >> 3) & 0xF;
    if ((raw[0] & 0x80) == 0 && aligned >= 1 && aligned <= 4) {
        std::memcpy(out, raw, 11);
        *number = aligned;
        return true;
    }
    int right = raw[0] & 0xF;
    if ((raw[0] & 0xF0) == 0 && right >= 1 && right <= 4) {
        for (int i = 0; i < 11; ++i)
            out[i] = static_cast<uint8_t>((raw[i] << 3) | (i + 1 < 11 ? raw[i + 1] >> 5 : 0));
        *number = right;
        return true;
    }
    return false;
}

// Bit `icdBit` (85..1) of a string and the `length` bits after it.
uint32_t Bits(const uint8_t *s, int icdBit, int length)
{
    return Rinex_GetBits(s, 85 - icdBit, length);
}

double SignMagnitude(const uint8_t *s, int icdBit, int length)
{
    return Rinex_GetBitsSignMagnitude(s, 85 - icdBit, length);
}

int DecodeGloRawEphemeris(const OemFrame &frame, CNavEphemeris *eph)
{
    if (frame.MsgLength < 20)
        return 0;
    const uint8_t *b = frame.Body;
    int sat = Oem_U16(b);
    int slot = sat - 37;
    if (slot < 1 || slot > 62)
        return 0;
    int channel = static_cast<int>(Oem_U16(b + 2)) - 7;
    int week = static_cast<int>(Oem_U32(b + 8));
    double seconds = Oem_U32(b + 12) / 1000.0;
    if (Oem_U32(b + 16) != 4 || frame.MsgLength < 20 + 4 * 12)
        return 0;
    uint8_t strings[4][11];
    bool seen[4] = {};
    for (int i = 0; i < 4; ++i) {
        uint8_t normal[11];
        int number = 0;
        if (!NormaliseString(b + 20 + 12 * i, normal, &number) || seen[number - 1]) {
            LOG_DETAIL("R%02d: raw strings are not strings 1 to 4", slot);
            return 0;
        }
        seen[number - 1] = true;
        std::memcpy(strings[number - 1], normal, 11);
    }
    const uint8_t *s1 = strings[0], *s2 = strings[1], *s3 = strings[2], *s4 = strings[3];

    double tk = Bits(s1, 76, 5) * 3600.0 + Bits(s1, 71, 6) * 60.0 + Bits(s1, 65, 1) * 30.0;
    double pos[3], vel[3], acc[3];
    const uint8_t *xyz[3] = {s1, s2, s3};
    for (int i = 0; i < 3; ++i) {
        vel[i] = std::ldexp(SignMagnitude(xyz[i], 64, 24), -20);
        acc[i] = std::ldexp(SignMagnitude(xyz[i], 40, 5), -30);
        pos[i] = std::ldexp(SignMagnitude(xyz[i], 35, 27), -11);
    }
    int bn = static_cast<int>(Bits(s2, 80, 3));
    double tb = Bits(s2, 76, 7) * 900.0;
    double gamma_n = std::ldexp(SignMagnitude(s3, 79, 11), -40);
    double tau_n = std::ldexp(SignMagnitude(s4, 80, 22), -30);
    double age = Bits(s4, 53, 5);

    // tb is a Moscow time of day; the ephemeris lies within half a day of
    // the message time.
    int leap = LeapFor(week, seconds);
    double toe_utc = SameDayNear(MoscowToUtc(tb), seconds - leap);
    FillRecord(eph, slot, channel, week, toe_utc, MoscowToUtc(tk), tau_n, gamma_n, pos, vel, acc, (bn >> 2) & 1,
               age);
    return 1;
}

}  // namespace

int DecodeNovatelGlonassEphemeris(const OemFrame &frame, CNavEphemeris *eph)
{
    if (frame.MsgID == OEM_MSG_GLOEPHEMERIS)
        return DecodeGloEphemeris(frame, eph);
    if (frame.MsgID == OEM_MSG_GLORAWEPHEM)
        return DecodeGloRawEphemeris(frame, eph);
    return 0;
}
