// The simulated sky at the board's time: the recording's GPS and GLONASS
// orbits placed in the current week and kept fresh (new ephemerides every
// two hours for GPS, every 30 minutes for GLONASS), the observations of a
// receiver standing still at the recording's site computed from them, and
// the board's own steered clock.  Used when the board's clock is the PC's;
// with the recording's own time the recorded bytes are replayed instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/oemsim/sim_recording.h"

// Sets the sky up from the loaded recording.  power_on_ms is the GPS time
// the board was switched on (its clock state and lock times count from
// there), start_ms the board's time now.  Negative when the recording has
// no position or no ephemeris.
int SimSky_Init(int64_t power_on_ms, int64_t start_ms);
bool SimSky_Active();
// Whether the sky builds the log (message ID) rather than the recording.
bool SimSky_Builds(int id);
// A number that changes whenever the log's data changes (a new ephemeris
// issue); false for logs that change every epoch or are not built here.
bool SimSky_Issue(int id, int64_t gps_ms, int64_t *issue);
// The frames of a log at board time gps_ms (one per satellite for the
// ephemeris logs).
std::vector<std::string> SimSky_Frames(int id, int64_t gps_ms);
// What the position logs report at board time gps_ms: the site with the
// slow wander of a single-point solution (under a metre).
SimPosition SimSky_Reported(int64_t gps_ms);
// The satellites tracked at the epoch of gps_ms (whole second).
const std::vector<SimSatellite> &SimSky_Tracked(int64_t gps_ms);
// The receiver clock offset (s) and drift (s/s) at board time gps_ms.
void SimSky_Clock(int64_t gps_ms, double *bias, double *drift);
// One line: satellites, issues, clock.
std::string SimSky_Summary();
