#include "tools/oemsim/sim_clock.h"

#include <time.h>

namespace {

// GPS time of the Unix epoch offset: 1980-01-06 is 315964800 s after 1970-01-01.
constexpr int64_t kGpsEpochUnixMs = 315964800000LL;

int64_t g_start_gps_ms;
int64_t g_start_mono_ms;

int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Leap seconds inserted since 1980, as (UTC day the new offset starts, offset).
struct Leap {
    int64_t unix_s;
    int offset;
};
const Leap kLeaps[] = {
    {362793600, 1},  {394329600, 2},  {425865600, 3},  {489024000, 4},  {567993600, 5},
    {631152000, 6},  {662688000, 7},  {709948800, 8},  {741484800, 9},  {773020800, 10},
    {820454400, 11}, {867715200, 12}, {915148800, 13}, {1136073600, 14}, {1230768000, 15},
    {1341100800, 16}, {1435708800, 17}, {1483228800, 18},
};

int LeapAtUnix(int64_t unix_s)
{
    int offset = 0;
    for (const Leap &l : kLeaps)
        if (unix_s >= l.unix_s)
            offset = l.offset;
    return offset;
}

}  // namespace

void SimClock_Start(int64_t gps_ms)
{
    g_start_gps_ms = gps_ms;
    g_start_mono_ms = MonotonicMs();
}

int64_t SimClock_Now()
{
    return g_start_gps_ms + (MonotonicMs() - g_start_mono_ms);
}

int64_t SimClock_Elapsed()
{
    return MonotonicMs() - g_start_mono_ms;
}

int64_t SimClock_HostGpsMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t unix_ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return unix_ms - kGpsEpochUnixMs + LeapAtUnix(unix_ms / 1000) * 1000LL;
}

int SimClock_LeapSeconds(int64_t gps_ms)
{
    // The offset in force at the UTC second this GPS time falls in.
    int64_t unix_s = (gps_ms + kGpsEpochUnixMs) / 1000;
    int guess = LeapAtUnix(unix_s);
    return LeapAtUnix(unix_s - guess);
}

SimUtc SimClock_ToUtc(int64_t gps_ms)
{
    int64_t unix_ms = gps_ms + kGpsEpochUnixMs - SimClock_LeapSeconds(gps_ms) * 1000LL;
    time_t secs = static_cast<time_t>(unix_ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    SimUtc u{};
    u.year = t.tm_year + 1900;
    u.month = t.tm_mon + 1;
    u.day = t.tm_mday;
    u.hour = t.tm_hour;
    u.minute = t.tm_min;
    u.millisecond = t.tm_sec * 1000 + static_cast<int>(unix_ms % 1000);
    return u;
}
