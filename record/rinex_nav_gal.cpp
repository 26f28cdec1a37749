// Galileo broadcast ephemeris from the board's decoded GALEPHEMERIS (1122):
// satellite ID u32, F/NAV and I/NAV received (4-byte booleans), E1B/E5a/E5b
// health, E1B/E5a/E5b data validity, SISA index, a reserved byte, IODnav u32,
// toe u32, then doubles sqrt A, delta n, M0, e, omega, Cuc, Cus, Crc, Crs,
// Cic, Cis, i0, IDOT, OMEGA0, OMEGA DOT, the F/NAV clock (toc u32, af0, af1,
// af2), the I/NAV clock (the same) and the E1-E5a and E1-E5b group delays.
#include <cstring>

#include "record/rinex_nav.h"

namespace {

constexpr int kBodyLength = 220;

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

int DecodeNovatelGalileoEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph)
{
    if (frame.MsgLength < kBodyLength)
        return 0;
    const uint8_t *b = frame.Body;
    uint32_t sat = Oem_U32(b);
    if (sat < 1 || sat > 36)
        return 0;
    bool fnav = Oem_U32(b + 4) != 0;
    bool inav = Oem_U32(b + 8) != 0;
    if (!fnav && !inav)
        return 0;
    int e1b_health = b[12], e5a_health = b[13], e5b_health = b[14];
    int e1b_dvs = b[15], e5a_dvs = b[16], e5b_dvs = b[17];
    int sisa = b[18];
    double iodnav = Oem_U32(b + 20);
    double toe = Oem_U32(b + 24);
    double v[15];
    for (int i = 0; i < 15; ++i)
        v[i] = Oem_F64(b + 28 + 8 * i);
    double sqrt_a = v[0], delta_n = v[1], m0 = v[2], ecc = v[3], omega = v[4];
    double cuc = v[5], cus = v[6], crc = v[7], crs = v[8], cic = v[9], cis = v[10];
    double i0 = v[11], idot = v[12], omega0 = v[13], omega_dot = v[14];
    const uint8_t *clock = inav ? b + 176 : b + 148;
    double toc = Oem_U32(clock);
    double af0 = Oem_F64(clock + 4), af1 = Oem_F64(clock + 12), af2 = Oem_F64(clock + 20);
    double bgd_a = Oem_F64(b + 204), bgd_b = Oem_F64(b + 212);

    int health = 0;
    if (inav)
        health |= (e1b_dvs & 1) | ((e1b_health & 3) << 1) | ((e5b_dvs & 1) << 6) | ((e5b_health & 3) << 7);
    if (fnav)
        health |= ((e5a_dvs & 1) << 3) | ((e5a_health & 3) << 4);
    double sources = inav ? 517.0 : 258.0;

    int week = frame.Week;
    double now = frame.Milliseconds / 1000.0;
    SetWeek(orbit, week);
    orbit->Seconds = now;
    int toe_week = week + WeekShift(toe, now);
    int toc_week = week + WeekShift(toc, now);
    double ttr = now + (week - toe_week) * 604800.0;

    eph->System = 'E';
    eph->Prn = static_cast<int>(sat);
    HMS_WEEK(toc_week, toc, &eph->Epoch);
    eph->Clock[0] = af0;
    eph->Clock[1] = af1;
    eph->Clock[2] = af2;
    double lines[7][4] = {
        {iodnav, crs, delta_n, m0},
        {cuc, ecc, cus, sqrt_a},
        {toe, cic, omega0, cis},
        {i0, crc, omega, omega_dot},
        {idot, sources, static_cast<double>(toe_week), 0.0},
        {GetSisaMeter(sisa), static_cast<double>(health), bgd_a, bgd_b},
        {ttr, 0.0, 0.0, 0.0},
    };
    std::memcpy(eph->Orbit, lines, sizeof lines);
    eph->OrbitLines = 7;
    eph->HasIono = 0;
    return 1;
}
