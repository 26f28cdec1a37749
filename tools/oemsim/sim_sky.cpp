#include "tools/oemsim/sim_sky.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "tools/oemsim/sim_board.h"
#include "tools/oemsim/sim_checksum.h"
#include "tools/oemsim/sim_clock.h"
#include "tools/oemsim/sim_gloraw.h"
#include "tools/oemsim/sim_orbit.h"

namespace {

constexpr int64_t kWeekMs = 604800000;
constexpr int kIdRawEphem = 41;
constexpr int kIdBestpos = 42;
constexpr int kIdRangecmp = 140;
constexpr int kIdGloEphemeris = 723;
constexpr int kIdGloRawEphem = 792;
constexpr double kPi = 3.14159265358979323846;
constexpr double kGpsIssue = 7200.0;  // a new GPS ephemeris every two hours
constexpr double kGloIssue = 1800.0;  // a new GLONASS ephemeris every 30 minutes
constexpr double kL1 = 1575.42e6, kL2 = 1227.60e6;
// Frequency channels of GLONASS slots 1-24.
constexpr int kGloChannel[24] = {1, -4, 5, 6, 1, -4, 5, 6, -2, -7, 0, -1, -2, -7, 0, -1, 4, -3, 3, 2, 4, -3, 3, 2};

template <typename T> T Get(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void Put(std::string &s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

// Little-endian bit field of a range record (bit 0 = lowest bit of byte 0).
void PutBits(std::string &r, size_t first, int width, uint64_t value)
{
    for (int b = 0; b < width; ++b) {
        size_t bit = first + static_cast<size_t>(b);
        uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if ((value >> b) & 1)
            r[bit / 8] = static_cast<char>(r[bit / 8] | mask);
        else
            r[bit / 8] = static_cast<char>(r[bit / 8] & ~mask);
    }
}

struct GpsSat {
    int prn;
    SimGpsEph truth;  // the orbit, valid at any time
};

struct GloSat {
    int slot, channel, health;
    double t0;  // continuous time of the recorded state
    SimGloState s0;
    double acc[3];
    double tau0, gamma;
    std::string frame;                   // recorded GLOEPHEMERIS, the template of new ones
    std::map<int64_t, SimGloState> grid;  // state at each issue time
};

struct Track {
    bool on = false;
    double lock_start = 0;
    int channel = 0;
    double ambiguity[2] = {0, 0};
};

struct Observation {
    int system, prn, channel;
    int glo_k;
    double el, az;
    double psr[2], adr[2], doppler[2];
    int cn0[2];
    double lock;
};

struct Sky {
    bool active = false;
    int base_week = 0;       // GPS week at continuous time 0
    int64_t base_ms = 0;     // its GPS ms
    double power_on = 0;     // continuous
    SimPosition site{};
    double site_xyz[3] = {}, site_lat = 0, site_lon = 0, site_hgt = 0;
    std::vector<GpsSat> gps;
    std::vector<GloSat> glo;
    double gps_grid = 0;  // a GPS issue time (continuous)
    std::map<int, Track> tracks;  // system * 1000 + prn
    bool seen_epoch = false;
    std::string range_header, eph_header, glo_header, bestpos_frame;
    // Receiver clock, integrated in whole seconds.
    double clock_t = 0, clock_bias = 0, clock_drift = 0;
    int64_t epoch_ms = INT64_MIN;
    std::vector<Observation> epoch;
    std::vector<SimSatellite> tracked;
};

Sky g_sky;

double Cont(int64_t gps_ms)
{
    return static_cast<double>(gps_ms - g_sky.base_ms) / 1000.0;
}

int64_t GpsMs(double cont)
{
    return g_sky.base_ms + std::llround(cont * 1000.0);
}

void Ecef(double lat, double lon, double hgt, double xyz[3])
{
    const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
    double n = a / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    xyz[0] = (n + hgt) * std::cos(lat) * std::cos(lon);
    xyz[1] = (n + hgt) * std::cos(lat) * std::sin(lon);
    xyz[2] = (n * (1 - e2) + hgt) * std::sin(lat);
}

// Saastamoinen's zenith delays for a standard atmosphere at the site's
// height (70 % humidity), mapped with 1/cos(zenith).
double Troposphere(double el)
{
    if (el <= 0)
        return 0;
    double h = std::max(0.0, std::min(g_sky.site_hgt, 10000.0));
    double pressure = 1013.25 * std::pow(1 - 2.2557e-5 * h, 5.2568);
    double temperature = 15.0 - 6.5e-3 * h + 273.16;
    double humidity = 0.7 * 6.108 * std::exp((17.15 * temperature - 4684.0) / (temperature - 38.45));
    double z = kPi / 2 - el;
    double dry = 0.0022768 * pressure / (1 - 0.00266 * std::cos(2 * g_sky.site_lat) - 0.00028 * h / 1e3) / std::cos(z);
    double wet = 0.002277 * (1255.0 / temperature + 0.05) * humidity / std::cos(z);
    return dry + wet;
}

// ---- GLONASS: a chain of broadcast states, one per issue time ----

double GloIssueTime(int64_t j)
{
    // tb on xx:15 and xx:45 UTC, which are whole 15-minute intervals of the
    // Moscow day too.
    int leap = SimClock_LeapSeconds(g_sky.base_ms);
    return 900.0 + kGloIssue * static_cast<double>(j) + leap;
}

int64_t GloIssueIndex(double t)
{
    int leap = SimClock_LeapSeconds(g_sky.base_ms);
    return static_cast<int64_t>(std::llround((t - leap - 900.0) / kGloIssue));
}

// The state at issue j: carried issue by issue from the nearest one known,
// or from the recorded state for the first.
const SimGloState &GloGrid(GloSat &s, int64_t j)
{
    auto it = s.grid.find(j);
    if (it != s.grid.end())
        return it->second;
    if (s.grid.empty()) {
        SimGloState state = s.s0;
        SimOrbit_GloPropagate(&state, s.acc, GloIssueTime(j) - s.t0);
        return s.grid[j] = state;
    }
    auto above = s.grid.lower_bound(j);
    int64_t from = above == s.grid.begin() ? above->first : std::prev(above)->first;
    SimGloState state = s.grid[from];
    int64_t step = from < j ? 1 : -1;
    for (int64_t m = from + step;; m += step) {
        SimOrbit_GloPropagate(&state, s.acc, GloIssueTime(m) - GloIssueTime(m - step));
        s.grid[m] = state;
        if (m == j)
            return s.grid[m];
    }
}

void GloAt(GloSat &s, double t, double pos[3], double *clock)
{
    int64_t j = GloIssueIndex(t);
    double tb = GloIssueTime(j);
    SimGloState state = GloGrid(s, j);
    SimOrbit_GloPropagate(&state, s.acc, t - tb);
    std::memcpy(pos, state.pos, sizeof state.pos);
    double tau = s.tau0 - s.gamma * (tb - s.t0);
    *clock = -tau + s.gamma * (t - tb);
}

// ---- GPS ----

int64_t GpsIssueIndex(double t)
{
    return static_cast<int64_t>(std::llround((t - g_sky.gps_grid) / kGpsIssue));
}

SimGpsEph GpsIssue(const GpsSat &s, int64_t k)
{
    double toe = g_sky.gps_grid + kGpsIssue * static_cast<double>(k);
    SimGpsEph e = SimOrbit_ShiftGps(s.truth, toe - s.truth.toe);
    int64_t step = GpsIssueIndex(toe) - GpsIssueIndex(s.truth.toe);
    e.iode = static_cast<int>(((s.truth.iode + step) % 256 + 256) % 256);
    e.iodc = (s.truth.iodc & 0x300) | e.iode;
    return e;
}

// ---- The receiver ----

void SatAt(int system, size_t index, double t, double pos[3], double *clock)
{
    if (system == SIM_GPS)
        SimOrbit_GpsAt(g_sky.gps[index].truth, t, pos, clock);
    else
        GloAt(g_sky.glo[index], t, pos, clock);
}

// Range from the satellite at transmission to the site at reception time t
// with the Earth's rotation during the signal's flight; the satellite's
// clock and elevation.
double RangeAt(int system, size_t index, double t, double *clock, double *el, double *az = nullptr)
{
    const double *rr = g_sky.site_xyz;
    double rs[3], tau = 0.07, r = 0;
    for (int i = 0; i < 4; ++i) {
        SatAt(system, index, t - tau, rs, clock);
        double d[3] = {rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2]};
        r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        tau = r / SIM_LIGHT;
    }
    double up[3] = {std::cos(g_sky.site_lat) * std::cos(g_sky.site_lon), std::cos(g_sky.site_lat) * std::sin(g_sky.site_lon),
                    std::sin(g_sky.site_lat)};
    double d[3] = {rs[0] - rr[0], rs[1] - rr[1], rs[2] - rr[2]};
    *el = std::asin((d[0] * up[0] + d[1] * up[1] + d[2] * up[2]) / r);
    if (az) {
        double east[3] = {-std::sin(g_sky.site_lon), std::cos(g_sky.site_lon), 0};
        double north[3] = {-std::sin(g_sky.site_lat) * std::cos(g_sky.site_lon),
                           -std::sin(g_sky.site_lat) * std::sin(g_sky.site_lon), std::cos(g_sky.site_lat)};
        double a = std::atan2(d[0] * east[0] + d[1] * east[1] + d[2] * east[2],
                              d[0] * north[0] + d[1] * north[1] + d[2] * north[2]);
        *az = a < 0 ? a + 2 * kPi : a;
    }
    return r + SIM_OMEGA_E * (rs[0] * rr[1] - rs[1] * rr[0]) / SIM_LIGHT;
}

// The oscillator drifts with its temperature; the board steers its clock
// towards GPS time, no faster than 2 us/s.
double FreeDrift(double t)
{
    return 4e-8 + 1.5e-8 * std::sin(2 * kPi * (t - g_sky.power_on) / 2700.0);
}

// The drift the board sets at the end of a second that began with this
// offset and drift.
double NextDrift(double t, double bias, double drift)
{
    return FreeDrift(t + 1.0) + std::clamp(-(bias + drift) / 60.0, -2e-6, 2e-6);
}

// The drift changes linearly over each second, so that the offset's rate
// (the Doppler's clock part) is continuous and the offset follows it.
void ClockAt(double t, double *bias, double *drift)
{
    Sky &k = g_sky;
    while (k.clock_t + 1.0 <= t) {
        double next = NextDrift(k.clock_t, k.clock_bias, k.clock_drift);
        k.clock_bias += (k.clock_drift + next) / 2;
        k.clock_drift = next;
        k.clock_t += 1.0;
    }
    double next = NextDrift(k.clock_t, k.clock_bias, k.clock_drift);
    double x = t - k.clock_t;
    *drift = k.clock_drift + (next - k.clock_drift) * x;
    *bias = k.clock_bias + k.clock_drift * x + (next - k.clock_drift) * x * x / 2;
}

int FreeChannel()
{
    std::set<int> used;
    for (const auto &[key, tr] : g_sky.tracks)
        if (tr.on)
            used.insert(tr.channel);
    int c = 0;
    while (used.count(c))
        ++c;
    return c;
}

// When a satellite up at time t rose above the mask (to the minute), or the
// power-on when it was already up then; no pass lasts eight hours.
double RiseTime(int system, size_t index, double t, double cutoff)
{
    double clock, el;
    double at = t;
    double earliest = std::max(g_sky.power_on, t - 8 * 3600.0);
    while (at - 60.0 > earliest) {
        RangeAt(system, index, at - 60.0, &clock, &el);
        if (el < cutoff)
            return at;
        at -= 60.0;
    }
    return earliest;
}

const std::vector<Observation> &EpochAt(int64_t gps_ms)
{
    Sky &k = g_sky;
    int64_t ms = gps_ms - ((gps_ms % 1000) + 1000) % 1000;
    if (ms == k.epoch_ms)
        return k.epoch;
    k.epoch_ms = ms;
    k.epoch.clear();
    double tr = Cont(ms);  // the receiver's time of the epoch
    double bias, drift;
    ClockAt(tr, &bias, &drift);
    double t = tr - bias;  // its GPS time
    double cutoff = g_board.now.cutoff * kPi / 180.0;
    auto one = [&](int system, size_t index, int prn, int glo_k, bool healthy) {
        int key = system * 1000 + prn;
        Track &track = k.tracks[key];
        double clock, el, az;
        double rho = RangeAt(system, index, t, &clock, &el, &az);
        if (!healthy || el < cutoff) {
            track.on = false;
            return;
        }
        double c_minus, c_plus, e_unused;
        double rate = RangeAt(system, index, t + 0.5, &c_plus, &e_unused) -
                      RangeAt(system, index, t - 0.5, &c_minus, &e_unused);
        double clock_rate = c_plus - c_minus;
        if (!track.on) {
            track.on = true;
            track.lock_start = k.seen_epoch ? tr : RiseTime(system, index, t, cutoff);
            track.channel = FreeChannel();
            // Whole-cycle offsets of the carrier from the code, new at every lock.
            uint64_t h = static_cast<uint64_t>(key) * 2654435761u + static_cast<uint64_t>(std::llround(track.lock_start));
            track.ambiguity[0] = static_cast<double>(static_cast<int64_t>(h % 200001) - 100000);
            track.ambiguity[1] = static_cast<double>(static_cast<int64_t>((h / 200001) % 200001) - 100000);
        }
        double f[2];
        double tgd = 0;
        if (system == SIM_GPS) {
            f[0] = kL1;
            f[1] = kL2;
            tgd = k.gps[index].truth.tgd;
        } else {
            f[0] = 1602e6 + glo_k * 562500.0;
            f[1] = 1246e6 + glo_k * 437500.0;
        }
        double code = rho + SIM_LIGHT * (bias - clock) + Troposphere(el);
        Observation o{};
        o.system = system;
        o.prn = prn;
        o.channel = track.channel;
        o.glo_k = glo_k;
        o.el = el;
        o.az = az;
        o.lock = tr - track.lock_start;
        for (int b = 0; b < 2; ++b) {
            double lambda = SIM_LIGHT / f[b];
            double gamma = (f[0] / f[b]) * (f[0] / f[b]);
            // Group delay: the broadcast clock is that of the L1/L2
            // ionosphere-free combination.
            o.psr[b] = code + SIM_LIGHT * tgd * gamma;
            o.adr[b] = o.psr[b] / lambda + track.ambiguity[b];
            o.doppler[b] = -(rate + SIM_LIGHT * (drift - clock_rate)) / lambda;
            double cn0 = 32.0 + 18.0 * std::sin(el) - (b ? 6.0 : 0.0);
            o.cn0[b] = static_cast<int>(std::lround(std::clamp(cn0, 20.0, 51.0)));
        }
        k.epoch.push_back(o);
    };
    for (size_t i = 0; i < k.gps.size(); ++i)
        one(SIM_GPS, i, k.gps[i].prn, 0, k.gps[i].truth.health == 0);
    for (size_t i = 0; i < k.glo.size(); ++i)
        one(SIM_GLONASS, i, k.glo[i].slot + 37, k.glo[i].channel, k.glo[i].health == 0);
    k.seen_epoch = true;
    k.tracked.clear();
    for (const Observation &o : k.epoch)
        k.tracked.push_back(SimSatellite{o.prn, o.system, {o.cn0[0], o.cn0[1]}, o.lock, o.psr[0], -o.adr[0],
                                         o.el * 180 / kPi, o.az * 180 / kPi});
    return k.epoch;
}

// ---- Frames ----

std::string Seal(const std::string &header, int id, const std::string &body, int64_t gps_ms)
{
    std::string f = header.substr(0, 28);
    Put<uint16_t>(f, 4, static_cast<uint16_t>(id));
    Put<uint16_t>(f, 8, static_cast<uint16_t>(body.size()));
    Put<uint16_t>(f, 14, static_cast<uint16_t>(SimClock_Week(gps_ms)));
    Put<uint32_t>(f, 16, SimClock_WeekMs(gps_ms));
    f += body;
    f.append(4, '\0');
    Put<uint32_t>(f, f.size() - 4, SimSum_Crc32(reinterpret_cast<const uint8_t *>(f.data()), f.size() - 4));
    return f;
}

std::string RangeFrame(int64_t gps_ms)
{
    const std::vector<Observation> &obs = EpochAt(gps_ms);
    std::string body(4, '\0');
    uint32_t count = 0;
    for (const Observation &o : obs) {
        for (int b = 0; b < 2; ++b) {
            // Tracking status: phase-locked, parity and code known, with the
            // signal type and grouping of the recorded ones.
            uint32_t status;
            if (o.system == SIM_GPS)
                status = b == 0 ? 0x18109C04u : 0x11309C0Bu;
            else
                status = b == 0 ? 0x18119C04u : 0x10B19C0Bu;
            status |= static_cast<uint32_t>(o.channel & 31) << 5;
            std::string r(24, '\0');
            PutBits(r, 0, 32, status);
            PutBits(r, 32, 28, static_cast<uint64_t>(std::llround(o.doppler[b] * 256.0)) & 0xFFFFFFFu);
            PutBits(r, 60, 36, static_cast<uint64_t>(std::llround(o.psr[b] * 128.0)));
            // The board's accumulated Doppler range counts the other way.
            PutBits(r, 96, 32, static_cast<uint64_t>(std::llround(-o.adr[b] * 256.0)) & 0xFFFFFFFFu);
            PutBits(r, 128, 4, b ? 3 : 1);
            PutBits(r, 132, 4, 2);
            PutBits(r, 136, 8, static_cast<uint64_t>(o.prn));
            PutBits(r, 144, 21, static_cast<uint64_t>(std::min(o.lock * 32.0, 2097151.0)));
            PutBits(r, 165, 5, static_cast<uint64_t>(o.cn0[b] - 20));
            PutBits(r, 170, 6, o.system == SIM_GLONASS ? static_cast<uint64_t>(o.glo_k + 7) : 0);
            body += r;
            ++count;
        }
    }
    Put<uint32_t>(body, 0, count);
    return Seal(g_sky.range_header, kIdRangecmp, body, gps_ms);
}

std::vector<std::string> GpsFrames(int64_t gps_ms)
{
    std::vector<std::string> out;
    double t = Cont(gps_ms);
    int64_t k = GpsIssueIndex(t);
    for (const GpsSat &s : g_sky.gps) {
        SimGpsEph e = GpsIssue(s, k);
        std::string body(12 + 90, '\0');
        uint8_t sub[90];
        SimOrbit_EncodeGps(e, t, g_sky.base_week, sub);
        Put<uint32_t>(body, 0, static_cast<uint32_t>(s.prn));
        Put<uint32_t>(body, 4, static_cast<uint32_t>(g_sky.base_week + static_cast<int>(std::floor(e.toe / 604800.0))));
        Put<uint32_t>(body, 8, static_cast<uint32_t>(std::lround(SimOrbit_OfWeek(e.toe))));
        std::memcpy(&body[12], sub, 90);
        out.push_back(Seal(g_sky.eph_header, kIdRawEphem, body, gps_ms));
    }
    return out;
}

std::vector<std::string> GloFrames(int id, int64_t gps_ms)
{
    std::vector<std::string> out;
    double t = Cont(gps_ms);
    int64_t j = GloIssueIndex(t);
    double tb = GloIssueTime(j);
    int64_t tb_ms = GpsMs(tb);
    int leap = SimClock_LeapSeconds(tb_ms);
    // Time of day and day number (of the four-year interval) in Moscow.
    int64_t moscow = (tb_ms + 315964800000LL) / 1000 - leap + 10800;
    uint32_t moscow_tod = static_cast<uint32_t>(moscow % 86400);
    int64_t days_1996 = moscow / 86400 - 9496;  // 1996-01-01 is day 9496 of Unix time
    for (GloSat &s : g_sky.glo) {
        const SimGloState &state = GloGrid(s, j);
        std::string f = s.frame;
        std::string body = f.substr(28, f.size() - 32);
        Put<uint16_t>(body, 0, static_cast<uint16_t>(s.slot + 37));
        Put<uint16_t>(body, 2, static_cast<uint16_t>(s.channel + 7));
        Put<uint16_t>(body, 6, static_cast<uint16_t>(SimClock_Week(tb_ms)));
        Put<uint32_t>(body, 8, SimClock_WeekMs(tb_ms));
        Put<uint32_t>(body, 12, static_cast<uint32_t>(10800 - leap));
        Put<uint16_t>(body, 16, static_cast<uint16_t>(days_1996 % 1461 + 1));
        Put<uint32_t>(body, 20, moscow_tod / 900);
        for (int i = 0; i < 3; ++i) {
            Put<double>(body, 28 + 8 * i, state.pos[i]);
            Put<double>(body, 52 + 8 * i, state.vel[i]);
            Put<double>(body, 76 + 8 * i, s.acc[i]);
        }
        Put<double>(body, 100, s.tau0 - s.gamma * (tb - s.t0));
        Put<double>(body, 116, s.gamma);
        // The frame carrying it started ten minutes before tb.
        Put<uint32_t>(body, 124, (moscow_tod + 86400 - 600) % 86400);
        std::string frame = Seal(g_sky.glo_header, kIdGloEphemeris, body, gps_ms);
        if (id == kIdGloRawEphem) {
            frame = SimGloRaw_FromDecoded(reinterpret_cast<const uint8_t *>(frame.data()), frame.size());
            if (frame.empty())
                continue;
        }
        out.push_back(frame);
    }
    return out;
}

std::string BestposFrame(int64_t gps_ms)
{
    const std::vector<Observation> &obs = EpochAt(gps_ms);
    std::string f = g_sky.bestpos_frame;
    std::string body = f.substr(28, f.size() - 32);
    Put<double>(body, 8, g_sky.site.lat);
    Put<double>(body, 16, g_sky.site.lon);
    Put<double>(body, 24, g_sky.site.hgt);
    uint8_t n = static_cast<uint8_t>(std::min<size_t>(obs.size(), 255));
    body[64] = static_cast<char>(n);
    body[65] = static_cast<char>(n);
    body[66] = static_cast<char>(n);
    body[67] = static_cast<char>(n);
    return Seal(f, kIdBestpos, body, gps_ms);
}

// ---- Set-up ----

void AddGpsCopies()
{
    // The recording's satellites alone leave the sky empty within hours:
    // each orbit also carries two copies a third of a revolution apart,
    // under the PRNs nobody uses.
    std::set<int> used;
    for (const GpsSat &s : g_sky.gps)
        used.insert(s.prn);
    size_t real = g_sky.gps.size();
    int next = 1;
    for (int copy = 1; copy <= 2; ++copy) {
        for (size_t i = 0; i < real; ++i) {
            while (next <= 32 && used.count(next))
                ++next;
            if (next > 32)
                return;
            GpsSat s = g_sky.gps[i];
            s.prn = next;
            used.insert(next);
            s.truth.prn = next;
            s.truth.m0 += copy * 2 * kPi / 3;
            s.truth.iode = (s.truth.iode + 17 * copy) % 256;
            s.truth.iodc = (s.truth.iodc & 0x300) | s.truth.iode;
            g_sky.gps.push_back(s);
        }
    }
}

void Rotate(double v[3], const double axis[3], double angle)
{
    double c = std::cos(angle), s = std::sin(angle);
    double d = axis[0] * v[0] + axis[1] * v[1] + axis[2] * v[2];
    double x[3] = {axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2], axis[0] * v[1] - axis[1] * v[0]};
    for (int i = 0; i < 3; ++i)
        v[i] = v[i] * c + x[i] * s + axis[i] * d * (1 - c);
}

void AddGloCopies()
{
    std::set<int> used;
    for (const GloSat &s : g_sky.glo)
        used.insert(s.slot);
    size_t real = g_sky.glo.size();
    int next = 1;
    for (int copy = 1; copy <= 2; ++copy) {
        for (size_t i = 0; i < real; ++i) {
            while (next <= 24 && used.count(next))
                ++next;
            if (next > 24)
                return;
            GloSat s = g_sky.glo[i];
            s.grid.clear();
            s.slot = next;
            s.channel = kGloChannel[next - 1];
            used.insert(next);
            // Move the state along its orbit in inertial axes.
            double *r = s.s0.pos, *v = s.s0.vel;
            const double w = 7.292115e-5;
            double vi[3] = {v[0] - w * r[1], v[1] + w * r[0], v[2]};
            double h[3] = {r[1] * vi[2] - r[2] * vi[1], r[2] * vi[0] - r[0] * vi[2], r[0] * vi[1] - r[1] * vi[0]};
            double hn = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
            for (double &x : h)
                x /= hn;
            Rotate(r, h, copy * 2 * kPi / 3);
            Rotate(vi, h, copy * 2 * kPi / 3);
            v[0] = vi[0] + w * r[1];
            v[1] = vi[1] - w * r[0];
            v[2] = vi[2];
            g_sky.glo.push_back(s);
        }
    }
}

// The recorded frames of a log (sets and per-epoch frames), latest last.
std::vector<SimFrameRef> Frames(int id)
{
    std::vector<SimFrameRef> out;
    if (const auto *set = SimRec_Set(id))
        out = *set;
    for (const SimEpoch &e : g_recording.epochs)
        for (const auto &[fid, ref] : e.frames)
            if (fid == id)
                out.push_back(ref);
    std::sort(out.begin(), out.end(), [](const SimFrameRef &a, const SimFrameRef &b) { return a.offset < b.offset; });
    return out;
}

}  // namespace

int SimSky_Init(int64_t power_on_ms, int64_t start_ms)
{
    Sky &k = g_sky;
    k = Sky{};
    const SimRecording &rec = g_recording;
    if (rec.epochs.empty())
        return -1;
    k.base_week = SimClock_Week(power_on_ms);
    k.base_ms = static_cast<int64_t>(k.base_week) * kWeekMs;
    k.power_on = Cont(power_on_ms);
    int rec_week = SimClock_Week(rec.epochs.front().gps_ms);
    // Recorded times move to the same time of the current week.
    auto moved = [&](int week, double seconds) { return (week - rec_week) * 604800.0 + seconds; };
    const uint8_t *bytes = rec.bytes.data();

    // The site: the average of the recorded solutions.
    double lat = 0, lon = 0, hgt = 0, und = 0;
    int n = 0;
    for (const SimEpoch &e : rec.epochs) {
        const SimPosition &p = e.position;
        if (!p.valid || p.sol_status != 0 || (p.lat == 0 && p.lon == 0))
            continue;
        lat += p.lat;
        lon += p.lon;
        hgt += p.hgt;
        und += p.undulation;
        ++n;
        if (const SimFrameRef *r = SimRec_EpochFrame(e, kIdBestpos))
            k.bestpos_frame.assign(reinterpret_cast<const char *>(bytes + r->offset), r->length);
        k.site = p;
    }
    if (n == 0 || k.bestpos_frame.size() < 28 + 72 + 4)
        return -1;
    k.site.lat = lat / n;
    k.site.lon = lon / n;
    k.site.hgt = hgt / n;
    k.site_lat = k.site.lat * kPi / 180.0;
    k.site_lon = k.site.lon * kPi / 180.0;
    k.site_hgt = k.site.hgt + und / n;
    Ecef(k.site_lat, k.site_lon, k.site_hgt, k.site_xyz);

    for (const SimFrameRef &r : Frames(kIdRangecmp)) {
        k.range_header.assign(reinterpret_cast<const char *>(bytes + r.offset), 28);
        break;
    }
    std::map<int, GpsSat> gps;
    for (const SimFrameRef &r : Frames(kIdRawEphem)) {
        const uint8_t *b = bytes + r.offset + 28;
        if (r.length < 28 + 102 + 4)
            continue;
        int prn = static_cast<int>(Get<uint32_t>(b));
        int week = static_cast<int>(Get<uint32_t>(b + 4));
        double ref = Get<uint32_t>(b + 8);
        SimGpsEph e;
        if (prn < 1 || prn > 32 || !SimOrbit_DecodeGps(b + 12, moved(week, 0), &e))
            continue;
        // toe and toc within half a week of the message's reference time.
        for (double *x : {&e.toe, &e.toc}) {
            double of_week = *x - moved(week, 0);
            if (of_week - ref > 302400)
                *x -= 604800;
            else if (ref - of_week > 302400)
                *x += 604800;
        }
        e.prn = prn;
        gps[prn] = GpsSat{prn, e};
        k.eph_header.assign(reinterpret_cast<const char *>(bytes + r.offset), 28);
    }
    for (auto &[prn, s] : gps)
        k.gps.push_back(s);
    std::map<int, GloSat> glo;
    for (const SimFrameRef &r : Frames(kIdGloEphemeris)) {
        const uint8_t *b = bytes + r.offset + 28;
        if (r.length < 28 + 144 + 4)
            continue;
        GloSat s{};
        s.slot = Get<uint16_t>(b) - 37;
        s.channel = Get<uint16_t>(b + 2) - 7;
        if (s.slot < 1 || s.slot > 24)
            continue;
        s.t0 = moved(Get<uint16_t>(b + 6), Get<uint32_t>(b + 8) / 1000.0);
        s.health = static_cast<int>(Get<uint32_t>(b + 24));
        for (int i = 0; i < 3; ++i) {
            s.s0.pos[i] = Get<double>(b + 28 + 8 * i);
            s.s0.vel[i] = Get<double>(b + 52 + 8 * i);
            s.acc[i] = Get<double>(b + 76 + 8 * i);
        }
        s.tau0 = Get<double>(b + 100);
        s.gamma = Get<double>(b + 116);
        s.frame.assign(reinterpret_cast<const char *>(bytes + r.offset), r.length);
        glo[s.slot] = s;
        k.glo_header = s.frame.substr(0, 28);
    }
    for (auto &[slot, s] : glo)
        k.glo.push_back(s);
    if (k.range_header.empty() || k.gps.empty())
        return -1;
    AddGpsCopies();
    AddGloCopies();
    k.gps_grid = std::round(k.gps.front().truth.toe / kGpsIssue) * kGpsIssue;
    // The long integration from the recorded states to now is done here,
    // not in the middle of the first output.
    for (GloSat &s : k.glo)
        GloGrid(s, GloIssueIndex(Cont(start_ms)));

    // The board's clock at power-on: a fraction of a millisecond off, then
    // steered.
    k.clock_t = k.power_on;
    k.clock_bias = 3e-4;
    k.clock_drift = FreeDrift(k.power_on);
    k.active = true;
    return 0;
}

bool SimSky_Active()
{
    return g_sky.active;
}

bool SimSky_Builds(int id)
{
    if (!g_sky.active)
        return false;
    switch (id) {
    case kIdRangecmp:
    case kIdBestpos:
    case kIdRawEphem:
        return true;
    case kIdGloEphemeris:
    case kIdGloRawEphem:
        return !g_sky.glo.empty();
    default:
        return false;
    }
}

bool SimSky_Issue(int id, int64_t gps_ms, int64_t *issue)
{
    if (!SimSky_Builds(id))
        return false;
    if (id == kIdRawEphem)
        *issue = GpsIssueIndex(Cont(gps_ms));
    else if (id == kIdGloEphemeris || id == kIdGloRawEphem)
        *issue = GloIssueIndex(Cont(gps_ms));
    else
        return false;
    return true;
}

std::vector<std::string> SimSky_Frames(int id, int64_t gps_ms)
{
    switch (id) {
    case kIdRangecmp:
        return {RangeFrame(gps_ms)};
    case kIdBestpos:
        return {BestposFrame(gps_ms)};
    case kIdRawEphem:
        return GpsFrames(gps_ms);
    case kIdGloEphemeris:
    case kIdGloRawEphem:
        return GloFrames(id, gps_ms);
    default:
        return {};
    }
}

SimPosition SimSky_Reported(int64_t gps_ms)
{
    // A few sines of periods between 47 s and 5 min: decimetres east and
    // north, twice that up, the same at the same board time.
    const double t = static_cast<double>(gps_ms) / 1000.0, two_pi = 2 * M_PI;
    double east = 0.25 * std::sin(two_pi * t / 47 + 0.3) + 0.15 * std::sin(two_pi * t / 173 + 1.1);
    double north = 0.20 * std::sin(two_pi * t / 61 + 2.0) + 0.15 * std::sin(two_pi * t / 211);
    double up = 0.45 * std::sin(two_pi * t / 83 + 0.7) + 0.30 * std::sin(two_pi * t / 307 + 2.5);
    SimPosition p = g_sky.site;
    const double radius = 6378137.0, to_deg = 180 / M_PI;
    p.lat += north / radius * to_deg;
    p.lon += east / (radius * std::cos(p.lat / to_deg)) * to_deg;
    p.hgt += up;
    return p;
}

const std::vector<SimSatellite> &SimSky_Tracked(int64_t gps_ms)
{
    EpochAt(gps_ms);
    return g_sky.tracked;
}

void SimSky_Clock(int64_t gps_ms, double *bias, double *drift)
{
    ClockAt(Cont(gps_ms), bias, drift);
}

std::string SimSky_Summary()
{
    char b[200];
    std::snprintf(b, sizeof b, "%zu GPS and %zu GLONASS orbits, site %.7f %.7f %.2f m", g_sky.gps.size(), g_sky.glo.size(),
                  g_sky.site.lat, g_sky.site.lon, g_sky.site_hgt);
    return b;
}
