// Inertial samples and inertial GNSS solutions of the simulated board.
#include "tools/oemsim/sim_ins.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "tools/oemsim/sim_checksum.h"
#include "tools/oemsim/sim_clock.h"

SimInsState g_sim_ins;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTiltDeg = 3.0, kAzimuthDeg = 30.0;
constexpr double kFirstMotionS = 3.0, kMotionEveryS = 2.0, kMotionLastsS = 0.3;
constexpr int kMotions = 6;

template <typename T> void Put(std::string &f, size_t at, T v)
{
    std::memcpy(&f[at], &v, sizeof v);
}

void PutBe16(std::string &f, size_t at, int v)
{
    uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
    f[at] = static_cast<char>(u >> 8);
    f[at + 1] = static_cast<char>(u & 0xFF);
}

std::string Frame(int id, const std::string &body, int64_t gps_ms)
{
    std::string f(28, '\0');
    f[0] = static_cast<char>(0xAA);
    f[1] = 0x44;
    f[2] = 0x12;
    f[3] = 28;
    Put<uint16_t>(f, 4, static_cast<uint16_t>(id));
    Put<uint16_t>(f, 8, static_cast<uint16_t>(body.size()));
    Put<uint16_t>(f, 14, static_cast<uint16_t>(SimClock_Week(gps_ms)));
    Put<uint32_t>(f, 16, SimClock_WeekMs(gps_ms));
    f += body;
    uint32_t crc = SimSum_Crc32(reinterpret_cast<const uint8_t *>(f.data()), f.size());
    f.append(4, '\0');
    Put<uint32_t>(f, f.size() - 4, crc);
    return f;
}

int64_t NextSlot(int64_t now, int64_t period)
{
    return (now + period - 1) / period * period;
}

}  // namespace

std::string SimIns_Sample(uint32_t counter, int64_t gps_ms, double t)
{
    std::string body(40, '\0');
    body[0] = 1;  // an ordinary sample
    Put<uint32_t>(body, 1, counter);
    Put<double>(body, 5, t);
    Put<double>(body, 13, 0.0);
    double tilt = kTiltDeg * kPi / 180, azimuth = kAzimuthDeg * kPi / 180;
    double acc[3] = {std::sin(tilt) * std::cos(azimuth), std::sin(tilt) * std::sin(azimuth), std::cos(tilt)};
    double gyro[3] = {0.02, -0.01, 0.015};  // the sensor's bias, degrees per second
    double since = t - kFirstMotionS;
    if (since >= 0) {
        int k = static_cast<int>(since / kMotionEveryS);
        if (k < kMotions && since - k * kMotionEveryS < kMotionLastsS) {
            if (k % 2 == 0)
                gyro[0] = 60.0;  // shaken about the pole's cross axis
            else
                gyro[2] = 90.0;  // turned about the pole
        }
    }
    for (int i = 0; i < 3; ++i)
        PutBe16(body, 21 + 2 * static_cast<size_t>(i), static_cast<int>(std::lround(acc[i] * 2700)));
    PutBe16(body, 27, static_cast<int>(std::lround((25.0 + 273.15) * 18.9)));
    for (int i = 0; i < 3; ++i)
        Put<int16_t>(body, 29 + 2 * static_cast<size_t>(i), static_cast<int16_t>(std::lround(gyro[i] * 65.6)));
    body[35] = 2;  // 25 °C
    Put<uint32_t>(body, 36, SIM_INS_SAMPLE_MS * 1000000u);
    return Frame(2364, body, gps_ms);
}

std::string SimIns_Solution(uint32_t counter, int64_t gps_ms, double lat, double lon, double hgt, int fix_type)
{
    std::string body(126, '\0');
    body[0] = static_cast<char>(fix_type);
    body[1] = 14;  // satellites
    Put<uint32_t>(body, 2, counter);
    const double values[15] = {lat, lon, hgt, 0, 0, 0,  // position, velocity
                               1e-4, 1e-4, 4e-4,        // position variances (1 cm, 1 cm, 2 cm)
                               1e-4, 1e-4, 1e-4,        // velocity variances
                               kAzimuthDeg, 1.0, 0.0};  // heading, age, undulation
    for (int i = 0; i < 15; ++i)
        Put<double>(body, 6 + 8 * static_cast<size_t>(i), values[i]);
    return Frame(2365, body, gps_ms);
}

void SimIns_Start(int64_t now)
{
    if (g_sim_ins.on)
        return;
    g_sim_ins.on = true;
    g_sim_ins.start_ms = NextSlot(now, SIM_INS_SAMPLE_MS);
    g_sim_ins.next_sample_ms = g_sim_ins.start_ms;
    g_sim_ins.next_solution_ms = NextSlot(now, 1000 / g_sim_ins.solution_hz);
    g_sim_ins.counter = SIM_INS_FIRST_COUNTER;
}

void SimIns_Stop()
{
    g_sim_ins.on = false;
}

bool SimIns_SetRate(int hz)
{
    if (hz != 1 && hz != 2 && hz != 5 && hz != 10 && hz != 20)
        return false;
    g_sim_ins.solution_hz = hz;
    if (g_sim_ins.on)
        g_sim_ins.next_solution_ms = NextSlot(g_sim_ins.next_sample_ms, 1000 / hz);
    return true;
}

void SimIns_Tick(int64_t now, const std::function<void(const std::string &)> &emit,
                 const std::function<void(int64_t, double *, double *, double *, int *)> &position)
{
    SimInsState &s = g_sim_ins;
    if (!s.on)
        return;
    // More than a second behind (the simulator was not scheduled): the late
    // samples are skipped, as a sensor whose output nobody read.
    if (now - s.next_sample_ms > 1000) {
        int64_t skip = (now - s.next_sample_ms) / SIM_INS_SAMPLE_MS;
        s.next_sample_ms += skip * SIM_INS_SAMPLE_MS;
        s.counter += static_cast<uint32_t>(skip);
    }
    if (now - s.next_solution_ms > 1000)
        s.next_solution_ms = NextSlot(now, 1000 / s.solution_hz);
    while (s.next_sample_ms <= now || s.next_solution_ms <= now) {
        if (s.next_solution_ms <= s.next_sample_ms) {
            double lat = 0, lon = 0, hgt = 0;
            int fix = 4;
            position(s.next_solution_ms, &lat, &lon, &hgt, &fix);
            emit(SimIns_Solution(s.counter, s.next_solution_ms, lat, lon, hgt, fix));
            ++s.solutions;
            s.next_solution_ms += 1000 / s.solution_hz;
        } else {
            double t = (s.next_sample_ms - s.start_ms) / 1000.0;
            emit(SimIns_Sample(s.counter, s.next_sample_ms, t));
            ++s.samples;
            ++s.counter;
            s.next_sample_ms += SIM_INS_SAMPLE_MS;
        }
    }
}

int64_t SimIns_NextDue()
{
    if (!g_sim_ins.on)
        return INT64_MAX;
    return std::min(g_sim_ins.next_sample_ms, g_sim_ins.next_solution_ms);
}
