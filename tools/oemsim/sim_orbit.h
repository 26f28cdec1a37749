// Broadcast orbits of the simulated sky: GPS Keplerian ephemerides (the
// user algorithm of IS-GPS-200) and GLONASS state
// vectors (the PZ-90 equations of motion integrated as the GLONASS ICD
// describes).  Times are seconds of GPS time on one continuous scale that
// starts at the beginning of some GPS week (so seconds of week are the time
// modulo a week), never seconds of week, so that nothing wraps.
#pragma once

#include <cstdint>

constexpr double SIM_LIGHT = 299792458.0;
constexpr double SIM_OMEGA_E = 7.2921151467e-5;  // WGS 84 Earth rotation, rad/s

struct SimGpsEph {
    int prn = 0;
    int iode = 0, iodc = 0, health = 0, ura = 0, l2_codes = 0, l2p_flag = 0, fit = 0;
    double toe = 0, toc = 0;  // continuous seconds
    double sqrt_a = 0, e = 0, i0 = 0, omega0 = 0, omega = 0, m0 = 0, delta_n = 0, omega_dot = 0, idot = 0;
    double cuc = 0, cus = 0, crc = 0, crs = 0, cic = 0, cis = 0;
    double af0 = 0, af1 = 0, af2 = 0, tgd = 0;
};

// Decodes subframes 1-3 (ten 24-bit words each, parity removed, 30 bytes a
// subframe) into eph; week_start is the continuous time of the start of the
// GPS week its toe and toc belong to.  False when the subframe IDs are wrong.
bool SimOrbit_DecodeGps(const uint8_t sub[90], double week_start, SimGpsEph *eph);
// Encodes eph as subframes 1-3 (quantised as broadcast) for transmission at
// continuous time tx: the week number is the toe's, the hand-over words
// count from tx; base_week is the GPS week at continuous time 0.
void SimOrbit_EncodeGps(const SimGpsEph &eph, double tx, int base_week, uint8_t sub[90]);
// The same orbit and clock with the reference times moved by dt seconds.
SimGpsEph SimOrbit_ShiftGps(const SimGpsEph &eph, double dt);
// Satellite position (ECEF at time t, m) and clock offset (s, relativity
// included) at continuous time t.
void SimOrbit_GpsAt(const SimGpsEph &eph, double t, double pos[3], double *clock);
// Seconds of week of a continuous time.
double SimOrbit_OfWeek(double t);

struct SimGloState {
    double pos[3], vel[3];  // PZ-90, m and m/s
};

// Integrates the state by dt seconds (either sign) with fourth-order
// Runge-Kutta steps of at most 60 s; acc is the luni-solar acceleration.
void SimOrbit_GloPropagate(SimGloState *s, const double acc[3], double dt);
