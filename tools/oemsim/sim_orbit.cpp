#include "tools/oemsim/sim_orbit.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kPi = 3.1415926535898;  // the value the GPS user algorithm uses
constexpr double kMuGps = 3.986005e14;
constexpr double kWeek = 604800.0;

// Glonass PZ-90 constants of the ICD.
constexpr double kMuGlo = 3.9860044e14;
constexpr double kJ2Glo = 1.0826257e-3;
constexpr double kReGlo = 6378136.0;
constexpr double kOmegaGlo = 7.292115e-5;

// Bit of a subframe: word w (1-10), data bit b (1-24), most significant first.
int At(int word, int bit) { return (word - 1) * 24 + (bit - 1); }

uint64_t GetBits(const uint8_t *s, int pos, int len)
{
    uint64_t v = 0;
    for (int i = 0; i < len; ++i)
        v = (v << 1) | ((s[(pos + i) / 8] >> (7 - (pos + i) % 8)) & 1u);
    return v;
}

int64_t GetSigned(const uint8_t *s, int pos, int len)
{
    uint64_t v = GetBits(s, pos, len);
    if (v >> (len - 1))
        return static_cast<int64_t>(v) - (int64_t{1} << len);
    return static_cast<int64_t>(v);
}

void SetBits(uint8_t *s, int pos, int len, uint64_t v)
{
    for (int i = 0; i < len; ++i) {
        int p = pos + i;
        uint8_t mask = static_cast<uint8_t>(0x80u >> (p % 8));
        if ((v >> (len - 1 - i)) & 1u)
            s[p / 8] |= mask;
        else
            s[p / 8] &= static_cast<uint8_t>(~mask);
    }
}

// A value scaled to its broadcast unit, rounded and clamped into a signed
// (or unsigned) field of len bits.
uint64_t Quantise(double value, double unit, int len, bool is_signed)
{
    double q = std::round(value / unit);
    double hi = is_signed ? std::ldexp(1.0, len - 1) - 1 : std::ldexp(1.0, len) - 1;
    double lo = is_signed ? -std::ldexp(1.0, len - 1) : 0;
    q = std::fmin(hi, std::fmax(lo, q));
    int64_t i = static_cast<int64_t>(q);
    return static_cast<uint64_t>(i) & ((len == 64) ? ~0ULL : ((uint64_t{1} << len) - 1));
}

double WrapPi(double a)
{
    a = std::fmod(a + kPi, 2 * kPi);
    if (a < 0)
        a += 2 * kPi;
    return a - kPi;
}

void GloDerivatives(const double x[6], const double acc[3], double dx[6])
{
    double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    double r3 = r2 * std::sqrt(r2);
    double omg2 = kOmegaGlo * kOmegaGlo;
    double a = 1.5 * kJ2Glo * kMuGlo * kReGlo * kReGlo / r2 / r3;
    double b = 5.0 * x[2] * x[2] / r2;
    double c = -kMuGlo / r3 - a * (1.0 - b);
    dx[0] = x[3];
    dx[1] = x[4];
    dx[2] = x[5];
    dx[3] = (c + omg2) * x[0] + 2.0 * kOmegaGlo * x[4] + acc[0];
    dx[4] = (c + omg2) * x[1] - 2.0 * kOmegaGlo * x[3] + acc[1];
    dx[5] = (c - 2.0 * a) * x[2] + acc[2];
}

void GloStep(double x[6], const double acc[3], double h)
{
    double k1[6], k2[6], k3[6], k4[6], w[6];
    GloDerivatives(x, acc, k1);
    for (int i = 0; i < 6; ++i)
        w[i] = x[i] + k1[i] * h / 2;
    GloDerivatives(w, acc, k2);
    for (int i = 0; i < 6; ++i)
        w[i] = x[i] + k2[i] * h / 2;
    GloDerivatives(w, acc, k3);
    for (int i = 0; i < 6; ++i)
        w[i] = x[i] + k3[i] * h;
    GloDerivatives(w, acc, k4);
    for (int i = 0; i < 6; ++i)
        x[i] += (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]) * h / 6;
}

}  // namespace

double SimOrbit_OfWeek(double t)
{
    double w = std::fmod(t, kWeek);
    return w < 0 ? w + kWeek : w;
}

bool SimOrbit_DecodeGps(const uint8_t sub[90], double week_start, SimGpsEph *eph)
{
    const uint8_t *s1 = sub, *s2 = sub + 30, *s3 = sub + 60;
    if (GetBits(s1, At(2, 20), 3) != 1 || GetBits(s2, At(2, 20), 3) != 2 || GetBits(s3, At(2, 20), 3) != 3)
        return false;
    SimGpsEph &e = *eph;
    const double sc = kPi;
    e.l2_codes = static_cast<int>(GetBits(s1, At(3, 11), 2));
    e.ura = static_cast<int>(GetBits(s1, At(3, 13), 4));
    e.health = static_cast<int>(GetBits(s1, At(3, 17), 6));
    e.iodc = static_cast<int>((GetBits(s1, At(3, 23), 2) << 8) | GetBits(s1, At(8, 1), 8));
    e.l2p_flag = static_cast<int>(GetBits(s1, At(4, 1), 1));
    e.tgd = std::ldexp(static_cast<double>(GetSigned(s1, At(7, 17), 8)), -31);
    e.toc = week_start + GetBits(s1, At(8, 9), 16) * 16.0;
    e.af2 = std::ldexp(static_cast<double>(GetSigned(s1, At(9, 1), 8)), -55);
    e.af1 = std::ldexp(static_cast<double>(GetSigned(s1, At(9, 9), 16)), -43);
    e.af0 = std::ldexp(static_cast<double>(GetSigned(s1, At(10, 1), 22)), -31);

    e.iode = static_cast<int>(GetBits(s2, At(3, 1), 8));
    e.crs = std::ldexp(static_cast<double>(GetSigned(s2, At(3, 9), 16)), -5);
    e.delta_n = std::ldexp(static_cast<double>(GetSigned(s2, At(4, 1), 16)), -43) * sc;
    e.m0 = std::ldexp(static_cast<double>(GetSigned(s2, At(4, 17), 32)), -31) * sc;
    e.cuc = std::ldexp(static_cast<double>(GetSigned(s2, At(6, 1), 16)), -29);
    e.e = std::ldexp(static_cast<double>(GetBits(s2, At(6, 17), 32)), -33);
    e.cus = std::ldexp(static_cast<double>(GetSigned(s2, At(8, 1), 16)), -29);
    e.sqrt_a = std::ldexp(static_cast<double>(GetBits(s2, At(8, 17), 32)), -19);
    e.toe = week_start + GetBits(s2, At(10, 1), 16) * 16.0;
    e.fit = static_cast<int>(GetBits(s2, At(10, 17), 1));

    e.cic = std::ldexp(static_cast<double>(GetSigned(s3, At(3, 1), 16)), -29);
    e.omega0 = std::ldexp(static_cast<double>(GetSigned(s3, At(3, 17), 32)), -31) * sc;
    e.cis = std::ldexp(static_cast<double>(GetSigned(s3, At(5, 1), 16)), -29);
    e.i0 = std::ldexp(static_cast<double>(GetSigned(s3, At(5, 17), 32)), -31) * sc;
    e.crc = std::ldexp(static_cast<double>(GetSigned(s3, At(7, 1), 16)), -5);
    e.omega = std::ldexp(static_cast<double>(GetSigned(s3, At(7, 17), 32)), -31) * sc;
    e.omega_dot = std::ldexp(static_cast<double>(GetSigned(s3, At(9, 1), 24)), -43) * sc;
    e.idot = std::ldexp(static_cast<double>(GetSigned(s3, At(10, 9), 14)), -43) * sc;
    return true;
}

void SimOrbit_EncodeGps(const SimGpsEph &e, double tx, int base_week, uint8_t sub[90])
{
    std::memset(sub, 0, 90);
    // The week of the reference times, so that toe and week never disagree.
    int week = base_week + static_cast<int>(std::floor(e.toe / kWeek));
    // Subframe 1 goes out on a 30 s frame boundary; the hand-over word holds
    // the time of week of the next subframe in 6 s counts.
    double tow = std::floor(SimOrbit_OfWeek(tx) / 30.0) * 30.0;
    for (int k = 0; k < 3; ++k) {
        uint8_t *s = sub + 30 * k;
        SetBits(s, At(1, 1), 8, 0x8B);
        uint64_t count = static_cast<uint64_t>((tow + 6.0 * (k + 1)) / 6.0) % 100800;
        SetBits(s, At(2, 1), 17, count);
        SetBits(s, At(2, 20), 3, static_cast<uint64_t>(k + 1));
    }
    const double sc = kPi;
    uint8_t *s1 = sub, *s2 = sub + 30, *s3 = sub + 60;
    SetBits(s1, At(3, 1), 10, static_cast<uint64_t>(week % 1024));
    SetBits(s1, At(3, 11), 2, static_cast<uint64_t>(e.l2_codes));
    SetBits(s1, At(3, 13), 4, static_cast<uint64_t>(e.ura));
    SetBits(s1, At(3, 17), 6, static_cast<uint64_t>(e.health));
    SetBits(s1, At(3, 23), 2, static_cast<uint64_t>(e.iodc >> 8));
    SetBits(s1, At(4, 1), 1, static_cast<uint64_t>(e.l2p_flag));
    SetBits(s1, At(7, 17), 8, Quantise(e.tgd, std::ldexp(1, -31), 8, true));
    SetBits(s1, At(8, 1), 8, static_cast<uint64_t>(e.iodc & 0xFF));
    SetBits(s1, At(8, 9), 16, static_cast<uint64_t>(std::lround(SimOrbit_OfWeek(e.toc) / 16.0)));
    SetBits(s1, At(9, 1), 8, Quantise(e.af2, std::ldexp(1, -55), 8, true));
    SetBits(s1, At(9, 9), 16, Quantise(e.af1, std::ldexp(1, -43), 16, true));
    SetBits(s1, At(10, 1), 22, Quantise(e.af0, std::ldexp(1, -31), 22, true));

    SetBits(s2, At(3, 1), 8, static_cast<uint64_t>(e.iode & 0xFF));
    SetBits(s2, At(3, 9), 16, Quantise(e.crs, std::ldexp(1, -5), 16, true));
    SetBits(s2, At(4, 1), 16, Quantise(e.delta_n / sc, std::ldexp(1, -43), 16, true));
    SetBits(s2, At(4, 17), 32, Quantise(WrapPi(e.m0) / sc, std::ldexp(1, -31), 32, true));
    SetBits(s2, At(6, 1), 16, Quantise(e.cuc, std::ldexp(1, -29), 16, true));
    SetBits(s2, At(6, 17), 32, Quantise(e.e, std::ldexp(1, -33), 32, false));
    SetBits(s2, At(8, 1), 16, Quantise(e.cus, std::ldexp(1, -29), 16, true));
    SetBits(s2, At(8, 17), 32, Quantise(e.sqrt_a, std::ldexp(1, -19), 32, false));
    SetBits(s2, At(10, 1), 16, static_cast<uint64_t>(std::lround(SimOrbit_OfWeek(e.toe) / 16.0)));
    SetBits(s2, At(10, 17), 1, static_cast<uint64_t>(e.fit));

    SetBits(s3, At(3, 1), 16, Quantise(e.cic, std::ldexp(1, -29), 16, true));
    SetBits(s3, At(3, 17), 32, Quantise(WrapPi(e.omega0) / sc, std::ldexp(1, -31), 32, true));
    SetBits(s3, At(5, 1), 16, Quantise(e.cis, std::ldexp(1, -29), 16, true));
    SetBits(s3, At(5, 17), 32, Quantise(WrapPi(e.i0) / sc, std::ldexp(1, -31), 32, true));
    SetBits(s3, At(7, 1), 16, Quantise(e.crc, std::ldexp(1, -5), 16, true));
    SetBits(s3, At(7, 17), 32, Quantise(WrapPi(e.omega) / sc, std::ldexp(1, -31), 32, true));
    SetBits(s3, At(9, 1), 24, Quantise(e.omega_dot / sc, std::ldexp(1, -43), 24, true));
    SetBits(s3, At(10, 1), 8, static_cast<uint64_t>(e.iode & 0xFF));
    SetBits(s3, At(10, 9), 14, Quantise(e.idot / sc, std::ldexp(1, -43), 14, true));
}

SimGpsEph SimOrbit_ShiftGps(const SimGpsEph &e, double dt)
{
    SimGpsEph s = e;
    double n = std::sqrt(kMuGps / std::pow(e.sqrt_a, 6)) + e.delta_n;
    s.toe = e.toe + dt;
    s.toc = e.toc + dt;
    s.m0 = WrapPi(e.m0 + n * dt);
    // The node's longitude is counted from the start of the toe's week.
    s.omega0 = WrapPi(e.omega0 + (e.omega_dot - SIM_OMEGA_E) * dt +
                      SIM_OMEGA_E * (SimOrbit_OfWeek(s.toe) - SimOrbit_OfWeek(e.toe)));
    s.i0 = e.i0 + e.idot * dt;
    double dtc = dt;
    s.af0 = e.af0 + e.af1 * dtc + e.af2 * dtc * dtc;
    s.af1 = e.af1 + 2 * e.af2 * dtc;
    return s;
}

void SimOrbit_GpsAt(const SimGpsEph &e, double t, double pos[3], double *clock)
{
    double a = e.sqrt_a * e.sqrt_a;
    double n = std::sqrt(kMuGps / (a * a * a)) + e.delta_n;
    double tk = t - e.toe;
    double m = e.m0 + n * tk;
    double ecc = m;
    for (int i = 0; i < 30; ++i) {
        double next = m + e.e * std::sin(ecc);
        if (std::fabs(next - ecc) < 1e-14) {
            ecc = next;
            break;
        }
        ecc = next;
    }
    double sin_e = std::sin(ecc), cos_e = std::cos(ecc);
    double v = std::atan2(std::sqrt(1 - e.e * e.e) * sin_e, cos_e - e.e);
    double phi = v + e.omega;
    double s2 = std::sin(2 * phi), c2 = std::cos(2 * phi);
    double u = phi + e.cus * s2 + e.cuc * c2;
    double r = a * (1 - e.e * cos_e) + e.crs * s2 + e.crc * c2;
    double i = e.i0 + e.cis * s2 + e.cic * c2 + e.idot * tk;
    double xp = r * std::cos(u), yp = r * std::sin(u);
    double node = e.omega0 + (e.omega_dot - SIM_OMEGA_E) * tk - SIM_OMEGA_E * SimOrbit_OfWeek(e.toe);
    double cn = std::cos(node), sn = std::sin(node), ci = std::cos(i);
    pos[0] = xp * cn - yp * ci * sn;
    pos[1] = xp * sn + yp * ci * cn;
    pos[2] = yp * std::sin(i);
    double tc = t - e.toc;
    *clock = e.af0 + e.af1 * tc + e.af2 * tc * tc - 2.0 * std::sqrt(kMuGps * a) * e.e * sin_e / (SIM_LIGHT * SIM_LIGHT);
}

void SimOrbit_GloPropagate(SimGloState *s, const double acc[3], double dt)
{
    double x[6] = {s->pos[0], s->pos[1], s->pos[2], s->vel[0], s->vel[1], s->vel[2]};
    double step = dt < 0 ? -60.0 : 60.0;
    for (double left = dt; std::fabs(left) > 1e-9; left -= step) {
        if (std::fabs(left) < 60.0)
            step = left;
        GloStep(x, acc, step);
    }
    for (int i = 0; i < 3; ++i) {
        s->pos[i] = x[i];
        s->vel[i] = x[i + 3];
    }
}
