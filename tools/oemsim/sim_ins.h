// The board's inertial sensor pair: after "tst insrtk on" it streams the raw
// inertial samples (message 2364, 100 per second) and the GNSS solutions for
// the inertial filter (message 2365, at the "set rtkfreq" rate, 5 Hz by
// default) on port 2, until "tst insrtk off".  The pole leans 3 degrees
// towards azimuth 30 degrees; from 3 s after the start it is shaken and
// turned six times, 2 s apart, as a surveyor calibrating it would.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct SimInsState {
    bool on = false;
    int64_t start_ms = 0;
    int64_t next_sample_ms = 0;
    int64_t next_solution_ms = 0;
    uint32_t counter = 0;
    int solution_hz = 5;
    uint64_t samples = 0, solutions = 0;
};
extern SimInsState g_sim_ins;

constexpr int SIM_INS_SAMPLE_MS = 10;
constexpr uint32_t SIM_INS_FIRST_COUNTER = 1000;

// One inertial sample frame (body length 40, interval 10 ms) for the sensor
// counter at GPS time gps_ms, t seconds after the stream started.
std::string SimIns_Sample(uint32_t counter, int64_t gps_ms, double t);
// One GNSS solution frame (body length 126) at the given position.
std::string SimIns_Solution(uint32_t counter, int64_t gps_ms, double lat, double lon, double hgt, int fix_type);

void SimIns_Start(int64_t now_gps_ms);
void SimIns_Stop();
// 1, 2, 5, 10 or 20 solutions per second; others are refused (false).
bool SimIns_SetRate(int hz);
// Emits what is due up to now: sample() for each sample time, solution()
// for each solution time.
void SimIns_Tick(int64_t now_gps_ms, const std::function<void(const std::string &)> &emit,
                 const std::function<void(int64_t, double *, double *, double *, int *)> &position);
// GPS ms of the next frame due (INT64_MAX when off).
int64_t SimIns_NextDue();
