// Inertial sample and inertial GNSS solution decoding.
#include "ins/ins_decode.h"

#include <cmath>
#include <cstring>

// A positive SampleRecord puts its low two bits into status bits 6–7 once the counter reaches
// SampleStageCounter; SampleMode 1 or 2 sets bit 4 or 5 for a span of counts from
// SampleCounterMark.
std::atomic<int> SampleRecord{0};
std::atomic<uint32_t> SampleStageCounter{0};
std::atomic<int> SampleMode{0};
std::atomic<uint32_t> SampleCounterMark{0};
InsDecodeState InsDecode;

namespace {

constexpr size_t kHeader = 28;
// Inertial sample body: status, counter, two values, accelerometer (big
// endian), gyroscope (little endian), then the optional interval.
constexpr size_t kImuStatus = 28, kImuCounter = 29, kImuValueA = 33, kImuValueB = 41, kImuAcc = 49, kImuGyro = 57,
                 kImuGyroTemp = 63, kImuInterval = 64, kImuMinimum = 64;
// GNSS solution body: two status bytes, the sensor counter, fifteen doubles.
constexpr size_t kGnssStatus = 28, kGnssCounter = 30, kGnssValues = 34, kGnssMinimum = 34;

// Reads a possibly unaligned value through memcpy in host byte order, so the bytes are read as
// little-endian only on a little-endian host.
template <typename T> T Le(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int16_t Be16(const uint8_t *p)
{
    // Example: bytes 0xFF 0x38 give -200.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
}

uint16_t BodyLength(const uint8_t *frame)
{
    return Le<uint16_t>(frame + 8);
}

double SensorTime(uint32_t counter, bool nanosecond_form)
{
    // With a known interval, time = counter × interval; for example, counter 1000 at 5,000,000 ns
    // gives 5.0 s. Otherwise INS_COUNTER_SECONDS per count is used.
    if (nanosecond_form && InsDecode.have_interval)
        return counter * static_cast<double>(InsDecode.interval_ns) * 1e-9;
    return counter * INS_COUNTER_SECONDS;
}

}  // namespace

void InsDecode_Reset()
{
    InsDecode = InsDecodeState{};
}

uint8_t InsMarks_Apply(uint8_t status, uint32_t counter)
{
    int stage = SampleRecord.load();
    // The signed difference keeps the check correct across a counter wrap: counter 2 after a stage
    // counter of 0xFFFFFFFE gives 4, so the stage bits are set.
    if (stage > 0 && static_cast<int32_t>(counter - SampleStageCounter.load()) >= 0)
        status = static_cast<uint8_t>(status | (stage & 3) << 6);
    int mark = SampleMode.load();
    if (mark == 1 || mark == 2) {
        uint32_t span = mark == 1 ? INS_MARK1_COUNTS : INS_MARK2_COUNTS;
        // Counted from the mark, so a counter that wraps keeps the span.
        uint32_t since = counter - SampleCounterMark.load();
        // Inside the span the mark is set. Once since passes the span, SampleMode returns to 0. A
        // counter behind the mark (since at or above 2^31) neither sets the mark nor ends it.
        if (since < span)
            status = static_cast<uint8_t>(status | mark << 4);
        else if (static_cast<int32_t>(since) >= 0)
            SampleMode = 0;
    }
    return status;
}

int MSG2InsrtkImu(const uint8_t *frame, size_t length, InsImuSample *out)
{
    // The frame must reach at least the interval offset of 64 bytes, which also covers the 27-byte
    // check.
    if (!frame || !out || length <= 27 || length < kImuMinimum)
        return -1;
    InsImuSample s{};
    s.week = Le<uint16_t>(frame + 14);
    s.ms = Le<uint32_t>(frame + 16);
    s.counter = Le<uint32_t>(frame + kImuCounter);
    s.value_a = Le<double>(frame + kImuValueA);
    s.value_b = Le<double>(frame + kImuValueB);
    for (int i = 0; i < 3; ++i) {
        // The byte orders differ: the accelerometer words are big-endian and the gyroscope words
        // little-endian.
        s.acc_g[i] = Be16(frame + kImuAcc + 2 * i) / 2700.0;
        s.gyro_dps[i] = Le<int16_t>(frame + kImuGyro + 2 * i) / 65.6;
    }
    s.acc_temp_c = static_cast<uint16_t>(Be16(frame + kImuAcc + 6)) / 18.9 - 273.15;
    // Example: byte 0 becomes 128, minus 80 gives 48, halved gives 24 °C.
    s.gyro_temp_c = ((frame[kImuGyroTemp] + 128) % 256 - 80) * 0.5;
    bool with_interval = BodyLength(frame) == INS_IMU_BODY_WITH_INTERVAL && length >= kImuInterval + 4;
    if (with_interval) {
        s.interval_ns = Le<uint32_t>(frame + kImuInterval);
        // Only the first interval seen is used for timing; later samples report their own interval
        // without changing it, until InsDecode_Reset.
        if (!InsDecode.have_interval) {
            InsDecode.interval_ns = s.interval_ns;
            InsDecode.have_interval = 1;
        }
    }
    s.time_s = SensorTime(s.counter, with_interval);
    s.status = InsMarks_Apply(frame[kImuStatus], s.counter);
    InsDecode.last_counter = s.counter;
    InsDecode.have_counter = 1;
    *out = s;
    return 0;
}

int MSG2InsrtkGnss(const uint8_t *frame, size_t length, InsGnssSolution *out)
{
    if (!frame || !out || length <= 27 || length < kGnssMinimum)
        return -1;
    InsGnssSolution g{};
    g.week = Le<uint16_t>(frame + 14);
    g.ms = Le<uint32_t>(frame + 16);
    g.status[0] = frame[kGnssStatus];
    g.status[1] = frame[kGnssStatus + 1];
    g.counter = Le<uint32_t>(frame + kGnssCounter);
    // Only the values the body holds (its length without the CRC); the rest stay 0.
    size_t body_end = kHeader + BodyLength(frame);
    if (body_end > length)
        body_end = length;
    for (int i = 0; i < INS_GNSS_VALUES; ++i) {
        size_t at = kGnssValues + 8 * static_cast<size_t>(i);
        if (at + 8 <= body_end)
            g.value[i] = Le<double>(frame + at);
    }
    g.time_s = SensorTime(g.counter, BodyLength(frame) == INS_GNSS_BODY_WITH_INTERVAL);
    // These fields are replaced by their square roots; 0.0004 becomes 0.02, and non-positive or
    // non-finite values become 0.
    for (int i = INS_GNSS_SD_LAT; i <= INS_GNSS_SD_VU; ++i) {
        double v = g.value[i];
        g.value[i] = v > 0 && std::isfinite(v) ? std::sqrt(v) : 0.0;
    }
    *out = g;
    return 0;
}
