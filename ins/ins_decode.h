// Decoding of the OEM board's inertial sample (2364) and inertial GNSS
// solution (2365) frames, with the sample marks the test commands set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ins/insrtk_lib.h"

// Sample marks ("tst ins stat", "tst ins sam"): the static-survey stage
// (0..3) with the sensor counter it was set at, and the sampling mark
// (0, 1, 2) with its counter.
extern std::atomic<int> SampleRecord;
extern std::atomic<uint32_t> SampleStageCounter;
extern std::atomic<int> SampleMode;
extern std::atomic<uint32_t> SampleCounterMark;
// Sensor counts a sampling mark stays in the status byte.
constexpr uint32_t INS_MARK1_COUNTS = 5357, INS_MARK2_COUNTS = 700;

// Frame lengths that carry the sensor's own sample interval.
constexpr int INS_IMU_BODY_WITH_INTERVAL = 40;
constexpr int INS_GNSS_BODY_WITH_INTERVAL = 126;
constexpr double INS_COUNTER_SECONDS = 0.00056;

// Decoder state: the interval of the first sample seen since start, and the
// latest sensor counter.
struct InsDecodeState {
    uint32_t interval_ns;
    int have_interval;
    uint32_t last_counter;
    int have_counter;
};
extern InsDecodeState InsDecode;
void InsDecode_Reset();

// Folds the marks into a sample's status byte; clears an expired sampling mark.
uint8_t InsMarks_Apply(uint8_t status, uint32_t counter);

// Both: 0, or -1 for a frame of 27 bytes or less or too short for its fields.
int MSG2InsrtkImu(const uint8_t *frame, size_t length, InsImuSample *out);
int MSG2InsrtkGnss(const uint8_t *frame, size_t length, InsGnssSolution *out);
