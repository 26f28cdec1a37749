// The simulated board's clock: GPS time in milliseconds since the GPS epoch
// (1980-01-06), advancing with the host's monotonic clock.
#pragma once

#include <cstdint>

struct SimUtc {
    int year, month, day, hour, minute;
    int millisecond;  // of the minute, 0..59999
};

// Starts the clock at the given GPS time (ms).
void SimClock_Start(int64_t gps_ms);
// GPS time now.
int64_t SimClock_Now();
// GPS time of the host's real-time clock at this moment.
int64_t SimClock_HostGpsMs();
// Milliseconds since SimClock_Start, for log lines.
int64_t SimClock_Elapsed();

// GPS minus UTC in whole seconds at a GPS time (leap seconds since 1980).
int SimClock_LeapSeconds(int64_t gps_ms);
SimUtc SimClock_ToUtc(int64_t gps_ms);
inline int SimClock_Week(int64_t gps_ms) { return static_cast<int>(gps_ms / 604800000); }
inline uint32_t SimClock_WeekMs(int64_t gps_ms) { return static_cast<uint32_t>(gps_ms % 604800000); }
