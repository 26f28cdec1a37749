// Position stability: the controller's ring of positions (one a second) as
// east and north around their mean, height against time, and the standard
// deviations that say whether a base station is steady enough to average.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gnss/position_ring.h"

struct ConsoleStability {
    int count = 0;
    double mean_latitude = 0, mean_longitude = 0, mean_height = 0;  // degrees, metres
    double sd_east = 0, sd_north = 0, sd_height = 0;                // metres, sample (n - 1)
    uint32_t first_utc_ms = 0, last_utc_ms = 0;
};

// East and north in metres of a position from a reference latitude and
// longitude (WGS 84 radii of curvature at the reference latitude).
void Console_EastNorth(double latitude, double longitude, double ref_latitude, double ref_longitude, double *east,
                       double *north);
// The statistics of the entries (all of them; the caller picks the window).
ConsoleStability Console_Stability(const std::vector<PositionRingEntry> &entries);
// The entries of the last span_ms before now_ms.
std::vector<PositionRingEntry> Console_LastPositions(const std::vector<PositionRingEntry> &entries, int64_t now_ms,
                                                     int64_t span_ms);
// The scatter and the height plot, with the figures printed under them.
std::string Console_StabilityHtml(const std::vector<PositionRingEntry> &entries, const ConsoleStability &stats,
                                  int64_t now_ms, int64_t span_ms);
// hh:mm:ss.s of a time of day in ms.
std::string Console_TimeOfDay(uint32_t ms);
