// Battery measurement: which battery the ADC reads, the smoothing of the
// readings and the percent tables of both board families.
#pragma once

#include <atomic>
#include <cstdint>

// Battery record, each value one aligned word read everywhere without a lock.
enum BatMsgIndex {
    BAT_SOURCE = 0,     // 1 battery A, 2 battery B, 3 external power
    BAT_A_READING = 1,  // millivolts after smoothing
    BAT_A_PERCENT = 2,  // 0..100, 101 = absent
    BAT_B_READING = 3,
    BAT_B_PERCENT = 4,
    BAT_CHARGE = 5,     // 1 charging A, 2 charging B, 3 finished, 4 not charging, 6 A full, 7 B full
};
constexpr int BAT_ABSENT = 101;
constexpr int BAT_SOURCE_A = 1, BAT_SOURCE_B = 2, BAT_SOURCE_EXTERNAL = 3;
extern std::atomic<int32_t> bat_msg[6];
// Previous valid readings (0 = none).
extern std::atomic<int32_t> Last_batA_value;
extern std::atomic<int32_t> Last_batB_value;
// 1 once the battery was measured or found absent; a battery never measured
// (ADC unreadable) does not count as empty.
extern std::atomic<int> Battery_Known[2];
// Which battery the next alternation step measures (1 = A).
extern std::atomic<int> batflag;

// The reading after smoothing against the previous one (0 = none).
int Battery_Smooth(bool new_family, bool battery_b, int reading, int previous);
// Percent of a smoothed reading; `current` is returned where the table
// leaves the percent unchanged.  A higher reading is an emptier battery.
int Battery_Percent(bool new_family, bool battery_b, int reading, int current);

// One measurement each.  On the old family the multiplexer setting of one
// battery reads the other, and the result is stored as that other battery's.
void Get_BatA_Value();
void Get_BatB_Value();
// One step of the 2 s alternation: flips batflag and measures battery A when
// it became 1, else battery B.
void Get_Bat_Value();
// Runs Get_Bat_Value every 2 s on the device loop (once per process).
void Battery_StartMeasurement();
