// The inertial RTK link: rings, decoding with the sample marks, the library
// set-up from the pole offset file, the calibration walk, the tilt frames
// and their 10 Hz queueing, and the output at the controller's send boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command/com1_ins.h"
#include "core/config_file.h"
#include "core/device_table.h"
#include "gnss/checksum.h"
#include "ins/inrtk.h"
#include "ins/ins_decode.h"
#include "ins/ins_output.h"
#include "ins/ins_ring.h"
#include "tests/oem_line_fixture.h"
#include "tools/oemsim/sim_ins.h"

namespace {

// Appends the CRC of the whole frame as four bytes in host order, so CalCRC over the sealed result
// comes to 0, which is how every reader in these tests checks a frame.
std::string Seal(std::string f)
{
    uint32_t crc = CalCRC(f.data(), f.size());
    f.append(reinterpret_cast<const char *>(&crc), 4);
    return f;
}

// Builds the 28-byte header: sync in bytes 0 to 2, the header length 28 in byte 3, the id and body
// length little-endian in bytes 4-5 and 8-9, week 2300 in 14-15 and the milliseconds in 16-19.
// Every other byte stays 0.
std::string Header(int id, int body_length, uint32_t ms)
{
    std::string h(28, '\0');
    h[0] = static_cast<char>(0xAA);
    h[1] = 0x44;
    h[2] = 0x12;
    h[3] = 28;
    h[4] = static_cast<char>(id & 0xFF);
    h[5] = static_cast<char>(id >> 8);
    h[8] = static_cast<char>(body_length & 0xFF);
    h[9] = static_cast<char>(body_length >> 8);
    h[14] = static_cast<char>(2300 & 0xFF);
    h[15] = static_cast<char>(2300 >> 8);
    std::memcpy(&h[16], &ms, 4);
    return h;
}

// Copies in host byte order with no alignment needed; the caller keeps at plus sizeof v inside the
// string.
template <typename T> void Put(std::string &s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

// An inertial sample frame built byte by byte: 36-byte body (no interval) or
// 40 (with it).
std::string ImuFrame(uint32_t counter, uint32_t ms, uint8_t status, const int acc[3], const int gyro[3],
                     int body_length = 40, uint32_t interval_ns = 10000000)
{
    std::string body(static_cast<size_t>(body_length), '\0');
    // The body starts at frame offset 28, so the counter at body offset 1 sits at frame offset 29,
    // where the ring tests read it back.
    body[0] = static_cast<char>(status);
    Put<uint32_t>(body, 1, counter);
    for (int i = 0; i < 3; ++i) {
        // The accelerometer words go in high byte first at body offsets 21, 23 and 25, while the
        // gyro words at 29, 31 and 33 go in host order. The decoding test checks that both byte
        // orders are read.
        uint16_t a = static_cast<uint16_t>(static_cast<int16_t>(acc[i]));
        body[21 + 2 * i] = static_cast<char>(a >> 8);
        body[22 + 2 * i] = static_cast<char>(a & 0xFF);
        Put<int16_t>(body, 29 + 2 * static_cast<size_t>(i), static_cast<int16_t>(gyro[i]));
    }
    // The raw accelerometer temperature, high byte first; the decoder turns 5635 into 5635 / 18.9
    // - 273.15 degrees.
    body[27] = static_cast<char>(5635 >> 8);
    body[28] = static_cast<char>(5635 & 0xFF);
    body[35] = 2;
    // Only a 40-byte body has room for the sample interval at offset 36; a 36-byte body makes the
    // decoder fall back to 0.56 ms per count.
    if (body_length >= 40)
        Put<uint32_t>(body, 36, interval_ns);
    return Seal(Header(2364, body_length, ms) + body);
}

// A sensor at rest and level: 2700 counts on z decode to 1 g. With a 40-byte body the sealed frame
// is 72 bytes, the size the ring reads return.
std::string Level(uint32_t counter, uint32_t ms, uint8_t status = 1)
{
    const int acc[3] = {0, 0, 2700}, gyro[3] = {0, 0, 0};
    return ImuFrame(counter, ms, status, acc, gyro);
}

// Returns the number of bytes stored, or 0 when the ring refuses the frame.
int Write(InsRingBuffer *ring, const std::string &frame)
{
    return write_rbuff(ring, reinterpret_cast<const uint8_t *>(frame.data()), static_cast<uint32_t>(frame.size()));
}

int Handle(const std::string &frame)
{
    return InsRtk_HandleFrame(reinterpret_cast<const uint8_t *>(frame.data()), static_cast<int>(frame.size()));
}

// Position callback for SimIns_Tick: it ignores the time and always reports the same point with
// fix 4.
void FixedAt35N139E(int64_t, double *lat, double *lon, double *hgt, int *fix)
{
    *lat = 35.0;
    *lon = 139.0;
    *hgt = 40.0;
    *fix = 4;
}

class InsLinkTest : public OemLineTest {
protected:
    // The factory config must be installed and read before the link state is reset. rtk_freq 2,
    // rtk_dyn 2, device type 107 and a rod of 1800 mm are the baseline that the expected rates,
    // mountings and tip distances below rely on.
    void SetUp() override
    {
        OemLineTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        InsRtk_ResetForTest();
        rtk_freq = 2;
        rtk_dyn = 2;
        DevTypeNum = 107;
        SetItem(1, 1800);
    }
    void TearDown() override
    {
        // The link state and the device type are globals, so they are reset here to keep one test
        // from leaking into the next.
        InsRtk_ResetForTest();
        DevTypeNum = 0;
        OemLineTest::TearDown();
    }
    void SetItem(int sw, int rod)
    {
        int32_t item[2] = {sw, rod};
        // Item 56 holds the switch and the rod length; InsRtk_Start takes rod_mm from it, as the
        // missing-file test shows with 1800.
        SetReceiverConfigParaToShareMemory(56, item);
    }
    // Writes x at byte 0 and y at byte 64 as raw doubles in a 128-byte file. A smaller size
    // truncates it, and a size of 100 still holds both values yet is refused, so the file length
    // itself is checked.
    void WritePole(double x, double y, size_t size = 128)
    {
        std::string file(128, '\0');
        std::memcpy(&file[0], &x, 8);
        std::memcpy(&file[64], &y, 8);
        root_.write("/app/Pole_XY.ini", file.substr(0, size));
    }
    // The library calls InsRtk_Start made, in order, taken from the journal the library keeps.
    std::vector<std::string> Journal()
    {
        std::vector<std::string> calls;
        for (int i = 0; i < InsLib.journal_count; ++i)
            calls.emplace_back(InsLib.journal[i]);
        return calls;
    }
};

// ---- rings ----

TEST_F(InsLinkTest, FullRingDropsTheNewFrameReportsItAndStillDrainsTheOlderOnes)
{
    // One slot stays empty to tell a full ring from an empty one, so INS_RING_SLOTS - 1 writes
    // fill it; at that point the message shows head 255 and tail 0.
    for (int i = 0; i < INS_RING_SLOTS - 1; ++i)
        ASSERT_GT(Write(&InsrtkImu, Level(static_cast<uint32_t>(i), 0)), 0) << i;
    testing::internal::CaptureStdout();
    // A refused write returns 0, prints the full message and adds to dropped, and the frame
    // already in the ring is kept.
    EXPECT_EQ(Write(&InsrtkImu, Level(999, 0)), 0);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("---insrtk buff is full head 255 tail 0"), std::string::npos) << said;
    EXPECT_EQ(InsrtkImu.dropped.load(), 1u);

    testing::internal::CaptureStdout();
    // The CMPT ring fills the same way and prints its own full message.
    EXPECT_EQ(Write(&Insrtk_CMPT, Level(1, 0)), 72);
    for (int i = 1; i < INS_RING_SLOTS - 1; ++i)
        Write(&Insrtk_CMPT, Level(1, 0));
    EXPECT_EQ(Write(&Insrtk_CMPT, Level(1, 0)), 0);
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("M177 CMPT buff is full head 255 tail 0"), std::string::npos) << said;

    uint8_t out[INS_RING_SLOT_SIZE];
    // Reads come back oldest first; the counter at frame offset 29 tells the frames apart.
    for (int i = 0; i < INS_RING_SLOTS - 1; ++i) {
        ASSERT_EQ(read_rbuff(&InsrtkImu, out), 72) << i;
        uint32_t counter;
        std::memcpy(&counter, out + 29, 4);
        ASSERT_EQ(counter, static_cast<uint32_t>(i)) << "oldest first, the refused one never appears";
    }
    EXPECT_EQ(read_rbuff(&InsrtkImu, out), 0);
    EXPECT_EQ(Write(&InsrtkImu, Level(7, 0)), 72) << "room again once drained";
}

TEST_F(InsLinkTest, BadCrcBlocksTheRingUntilTheReaderSkipsIt)
{
    std::string bad = Level(1, 0);
    // Flipping one bit at frame byte 40, inside the body, breaks the CRC.
    bad[40] ^= 0x01;
    Write(&InsrtkImu, bad);
    Write(&InsrtkImu, Level(2, 0));
    uint8_t out[INS_RING_SLOT_SIZE];
    testing::internal::CaptureStdout();
    // A failed CRC makes read_rbuff return 0 without moving the tail, so every later read hits the
    // same frame and the count stays 2.
    EXPECT_EQ(read_rbuff(&InsrtkImu, out), 0);
    EXPECT_EQ(read_rbuff(&InsrtkImu, out), 0) << "the tail stays on the damaged frame";
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("crc ERR!!!!!!!!!"), std::string::npos);
    EXPECT_EQ(InsRing_Count(&InsrtkImu), 2);
    EXPECT_EQ(InsrtkImu.tail.load(), 0);
    // The worker and the output thread skip it, so one damaged frame does
    // not stop the link for good.
    InsRing_Skip(&InsrtkImu);
    ASSERT_EQ(read_rbuff(&InsrtkImu, out), 72);
    EXPECT_EQ(out[29], 2);
}

TEST_F(InsLinkTest, LongFramesAreCutAndTheNewestReadConsumesEverything)
{
    std::string big(300, 'x');
    // A write longer than a slot is cut: 300 bytes go in as 256.
    EXPECT_EQ(Write(&Insrtk_M177, big), 256);
    Write(&Insrtk_M177, Level(5, 0));
    Write(&Insrtk_M177, Level(6, 0));
    uint8_t out[INS_RING_SLOT_SIZE];
    uint16_t head = 0;
    // The latest read returns the newest frame (counter 6), reports the writer's head after three
    // writes, and empties the ring by bringing the tail up to it.
    EXPECT_EQ(read_rbuff_latest(&Insrtk_M177, out, &head), 72);
    EXPECT_EQ(out[29], 6);
    EXPECT_EQ(head, 3);
    EXPECT_EQ(InsRing_Count(&Insrtk_M177), 0);
    EXPECT_EQ(Insrtk_M177.head.load(), 3) << "the reader never moves the writer's head";
}

// ---- decoding ----

TEST_F(InsLinkTest, SampleScalingAndBothTimeForms)
{
    // Scaling: 2700 counts per g, so -1350 gives -0.5 g; 65.6 counts per degree per second, so 656
    // gives 10 and -328 gives -5.
    const int acc[3] = {-1350, 2700, 5400}, gyro[3] = {656, -328, 0};
    InsImuSample s{};
    std::string f = ImuFrame(1000, 500, 1, acc, gyro, 40, 2500000);
    ASSERT_EQ(MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &s), 0);
    EXPECT_DOUBLE_EQ(s.acc_g[0], -0.5);
    EXPECT_DOUBLE_EQ(s.acc_g[1], 1.0);
    EXPECT_DOUBLE_EQ(s.acc_g[2], 2.0);
    EXPECT_DOUBLE_EQ(s.gyro_dps[0], 10.0);
    EXPECT_DOUBLE_EQ(s.gyro_dps[1], -5.0);
    EXPECT_NEAR(s.acc_temp_c, 5635 / 18.9 - 273.15, 1e-9);
    EXPECT_DOUBLE_EQ(s.gyro_temp_c, 25.0);
    // The time is the counter times the interval: 1000 times 2.5 ms gives 2.5 s.
    EXPECT_DOUBLE_EQ(s.time_s, 1000.0 * 2500000 * 1e-9);
    // The interval of the first sample since start counts, not this one's.
    f = ImuFrame(2000, 510, 1, acc, gyro, 40, 9999999);
    MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &s);
    // 2000 counts at the first 2.5 ms interval give 5 s; the 9999999 ns in this frame is ignored.
    EXPECT_DOUBLE_EQ(s.time_s, 2000.0 * 2500000 * 1e-9);
    // Without the interval: 0.56 ms per count.
    f = ImuFrame(2000, 520, 1, acc, gyro, 36);
    MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &s);
    // 2000 counts times 0.56 ms give 1.12 s.
    EXPECT_DOUBLE_EQ(s.time_s, 2000 * 0.00056);
    // The sample count follows the counter of the last decoded frame.
    EXPECT_EQ(InsRtk_SampleCount(), 2000u);
    // Too short for its fields: refused, nothing read past the end.
    EXPECT_EQ(MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), 27, &s), -1);
    EXPECT_EQ(MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), 50, &s), -1);
}

TEST_F(InsLinkTest, SolutionVariancesBecomeStandardDeviations)
{
    // The time is given in milliseconds since week 0; 2300 weeks of 604800000 ms plus 1200 split
    // back into week 2300 and 1200 ms.
    std::string f = SimIns_Solution(77, 604800000LL * 2300 + 1200, 35.5, 139.25, 50.0, 4);
    InsGnssSolution g{};
    ASSERT_EQ(MSG2InsrtkGnss(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &g), 0);
    EXPECT_EQ(g.week, 2300);
    EXPECT_EQ(g.ms, 1200u);
    EXPECT_EQ(g.status[0], 4);
    EXPECT_EQ(g.counter, 77u);
    EXPECT_DOUBLE_EQ(g.value[INS_GNSS_LAT], 35.5);
    EXPECT_DOUBLE_EQ(g.value[INS_GNSS_LON], 139.25);
    // The decoder returns the square roots of the variances in the frame, for example 0.0001 gives
    // 0.01.
    EXPECT_NEAR(g.value[INS_GNSS_SD_LAT], 0.01, 1e-12);
    EXPECT_NEAR(g.value[INS_GNSS_SD_HGT], 0.02, 1e-12);
    EXPECT_DOUBLE_EQ(g.value[INS_GNSS_HEADING], 30.0);
}

TEST_F(InsLinkTest, SamplingMarksLastExactlyTheirCounts)
{
    struct Case {
        int mark;
        uint32_t start;
        uint32_t span;
    } cases[] = {{1, 100, 5357}, {2, 100, 700}, {1, 0xFFFFF000u, 5357}};
    for (const Case &c : cases) {
        SampleCounterMark = c.start;
        SampleMode = c.mark;
        uint32_t marked = 0, first = 0, last = 0;
        // Running 200 counts past the span shows that the mark stops and is not applied again.
        for (uint32_t n = 0; n < c.span + 200; ++n) {
            uint32_t counter = c.start + n;
            uint8_t status = InsMarks_Apply(1, counter);
            // The mark is carried in bits 4 and 5 of the returned status.
            if ((status >> 4 & 3) == c.mark) {
                if (!marked)
                    first = counter;
                last = counter;
                ++marked;
            }
        }
        EXPECT_EQ(marked, c.span) << "mark " << c.mark << " from " << c.start;
        EXPECT_EQ(first, c.start);
        EXPECT_EQ(last, c.start + c.span - 1);
        EXPECT_EQ(SampleMode.load(), 0) << "the mark clears after its span";
    }
}

TEST_F(InsLinkTest, StaticStageIsFoldedFromItsCounterOn)
{
    SampleStageCounter = 500;
    SampleRecord = 3;
    EXPECT_EQ(InsMarks_Apply(1, 499), 1);
    // From the stage counter on, with SampleRecord 3, 0xC0 is ORed into the status, so 1 becomes
    // 0xC1 and 2 becomes 0xC2; counter 499 leaves the status as it was.
    EXPECT_EQ(InsMarks_Apply(1, 500), 0xC1);
    EXPECT_EQ(InsMarks_Apply(2, 9000), 0xC2);
}

// ---- start ----

TEST_F(InsLinkTest, ZeroPoleOffsetsStartWithoutFastInitialisation)
{
    struct Case {
        const char *name;
        double x, y;
        size_t size;
        int fast;
        const char *said;
    } cases[] = {
        {"zeros", 0.0, 0.0, 128, 0, ""},
        {"below the limit", 9e-7, -9e-7, 128, 0, ""},
        {"short file", 0.2, 0.1, 100, 0, "get Pole_X&Pole_Y err!!!"},
        {"offsets", 0.012, -0.003, 128, 1, "Pole_X:0.012000"},
        {"one offset", 0.0, 2e-6, 128, 1, "Pole_Y:0.000002"},
        {"not a number", std::nan(""), 0.0, 128, 0, "no numbers"},
    };
    for (const Case &c : cases) {
        InsRtk_ResetForTest();
        WritePole(c.x, c.y, c.size);
        testing::internal::CaptureStdout();
        InsRtk_Start();
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(InsLib.fast_init, c.fast) << c.name;
        EXPECT_EQ(InsLib.pole_valid, c.fast) << c.name;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
        std::vector<std::string> calls = Journal();
        // Pole_XYConfig comes between the attitude set-up and INSRTKInitFast only when the offsets
        // are taken. Every other call happens in each case, and the library ends up ready every
        // time.
        std::vector<std::string> expected = {"CenteringRodConfigure", "RTKConfigforINSRTK", "SPAttitudeTHConfigure"};
        if (c.fast)
            expected.push_back("Pole_XYConfig");
        expected.push_back("INSRTKInitFast");
        expected.push_back("INSRTKConfigure");
        EXPECT_EQ(calls, expected) << c.name;
        EXPECT_EQ(InsRtk_LibReady(), 1);
    }
    // The loop ends on the NaN case, so a pole_x of 0 shows that the NaN was not passed on.
    EXPECT_DOUBLE_EQ(InsLib.pole_x, 0.0) << "the damaged file did not reach the library";
}

TEST_F(InsLinkTest, MissingPoleFileIsCreatedAndStartsWithoutFastInitialisation)
{
    std::filesystem::remove(root_.at("/app/Pole_XY.ini"));
    InsRtk_Start();
    // The missing file is created, and without offsets there is no fast start. rod_mm comes from
    // item 56, and rate_index comes from rtk_freq 2.
    EXPECT_TRUE(std::filesystem::exists(root_.at("/app/Pole_XY.ini")));
    EXPECT_EQ(InsLib.fast_init, 0);
    EXPECT_EQ(InsLib.rod_mm, 1800);
    EXPECT_EQ(InsLib.rate_index, 2);
}

TEST_F(InsLinkTest, DeviceTypeChoosesMountingAndThresholds)
{
    struct Case {
        int type;
        int mounting;
        double heading;
    } cases[] = {{0, 1, 1.25}, {106, 1, 1.25}, {107, 1, 1.25}, {105, 4, 1.3}, {110, 4, 1.3}, {113, 0, 1.3}, {101, 0, 1.3}};
    for (const Case &c : cases) {
        InsRtk_ResetForTest();
        DevTypeNum = static_cast<uint16_t>(c.type);
        InsRtk_Start();
        EXPECT_EQ(InsLib.words[0], 16) << c.type;
        EXPECT_EQ(InsLib.words[14], c.mounting) << c.type;
        EXPECT_DOUBLE_EQ(InsLib.heading_threshold, c.heading) << c.type;
        EXPECT_DOUBLE_EQ(InsLib.attitude_threshold, 1.5) << c.type;
    }
}

// ---- calibration state and completion ----

TEST_F(InsLinkTest, CalibrationStateWalk)
{
    struct Step {
        int in_use, state, sub;
        int expect;
    } walk[] = {
        {0, 5, 0, 255}, {1, 0, 0, 255}, {1, 1, 0, 0}, {1, 2, 0, 3}, {1, 3, 0, 2},
        {1, 3, 1, 3},    // first shake: shakes 1 = rotations 0 + 1
        {1, 3, 1, 3},    // a second shake without a rotation keeps the state
        {1, 3, 2, 3},    // rotation 1, shakes 2: keeps 3
        {1, 3, 0, 2},    // a new round resets the counters
        {1, 3, 2, 2},    // a rotation before any shake: rotations 1 != shakes 0
        {1, 9, 0, 2},    // an unknown state keeps the last value
    };
    // Each result is written back to IMUSenSt[2] as the link does, since an unknown state returns
    // the value already there.
    IMUSenSt[2] = 255;
    for (const Step &s : walk) {
        uint8_t got = configColibState(s.in_use, s.state, s.sub);
        IMUSenSt[2] = got;
        EXPECT_EQ(got, s.expect) << "state " << s.state << " sub " << s.sub;
    }
}

TEST_F(InsLinkTest, CompletionSetsTheRateOnceAndSavesTheOffsets)
{
    WritePole(0, 0);
    InsRtk_Start();
    rtk_freq = 3;
    rtk_dyn = 4;
    InsLib.completed = 1;
    InsLib.pole_valid = 1;
    InsLib.pole_x = 0.0125;
    InsLib.pole_y = -0.004;
    testing::internal::CaptureStdout();
    // With the library completed, state 5 gives 4. The second call sends nothing more, so the rate
    // command goes out once per completion.
    EXPECT_EQ(configColibState(1, 5, 0), 4);
    EXPECT_EQ(configColibState(1, 5, 0), 4);
    std::string said = testing::internal::GetCapturedStdout();
    // rtk_freq 3 maps to 10 Hz, while index 2 maps to 5 Hz in the other tests. rate_index and
    // dynamics are taken from rtk_freq and rtk_dyn at completion.
    EXPECT_EQ(Received(), "set rtkfreq 10\r\n") << "once per completion";
    EXPECT_EQ(InsLib.rate_index, 3);
    EXPECT_EQ(InsLib.dynamics, 4);
    EXPECT_EQ(InsRtk_Initialised(), 1);
    EXPECT_NE(said.find("write GetPole_X :0.012500 GetPole_Y;-0.004000"), std::string::npos) << said;
    std::string file = root_.read("/app/Pole_XY.ini");
    ASSERT_EQ(file.size(), 128u);
    double x, y;
    std::memcpy(&x, &file[0], 8);
    std::memcpy(&y, &file[64], 8);
    EXPECT_DOUBLE_EQ(x, 0.0125);
    EXPECT_DOUBLE_EQ(y, -0.004);
    // The saved file keeps its 128-byte layout: x at 0, y at 64 and zeros between them.
    EXPECT_EQ(file.substr(8, 56), std::string(56, '\0'));

    // A reset starts over; the next completion without offsets says so.
    insrtk_reset(0);
    EXPECT_EQ(IMUSenSt[2], 255);
    EXPECT_EQ(InsRtk_Initialised(), 0);
    // The reset sends 5 Hz even though rtk_freq is now 3.
    EXPECT_EQ(Received(), "set rtkfreq 5\r\n");
    // State 0 restarts the walk, so the next completion is handled again rather than counted as a
    // repeat.
    configColibState(1, 0, 0);
    InsLib.completed = 1;
    InsLib.pole_valid = 0;
    testing::internal::CaptureStdout();
    configColibState(1, 5, 0);
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("write Pole_XY_valid err:0------"), std::string::npos) << said;
}

TEST_F(InsLinkTest, InitSetsTheStaticStageOnlyWhenNoneIsSet)
{
    const int acc[3] = {0, 0, 2700}, gyro[3] = {0, 0, 0};
    InsImuSample s;
    std::string f = ImuFrame(4321, 0, 1, acc, gyro);
    MSG2InsrtkImu(reinterpret_cast<const uint8_t *>(f.data()), f.size(), &s);
    // With no stage set, Init starts one at the counter of the last decoded sample (4321) and
    // sends the 5 Hz rate for rtk_freq 2.
    InsRtk_Init();
    EXPECT_EQ(SampleRecord.load(), 1);
    EXPECT_EQ(SampleStageCounter.load(), 4321u);
    EXPECT_EQ(Received(), "set rtkfreq 5\r\n");
    SampleRecord = 2;
    InsRtk_Init();
    // An existing SampleRecord is left as it was.
    EXPECT_EQ(SampleRecord.load(), 2);
}

// ---- bodies and frames ----

TEST_F(InsLinkTest, FramesHaveTheBoardLayoutAndAShortBufferGetsNone)
{
    InsLibResult r{};
    r.status_word = 0x104;
    r.tip[0] = 35.1;
    r.tip[1] = 139.2;
    r.tip[2] = 48.3;
    r.tilt_deg = 30.0;
    r.tip_sd[0] = 0.01;
    uint8_t body[INS_CMPT_BODY];
    GetImuRtkPara(&r, 2000, body);
    double v[8];
    std::memcpy(v, body + 8, sizeof v);
    // The low and high bytes of status_word 0x104 go in body bytes 0 and 1.
    EXPECT_EQ(body[0], 4);
    EXPECT_EQ(body[1], 1);
    EXPECT_DOUBLE_EQ(v[0], 35.1);
    // Eight doubles start at body byte 8. The fourth is the horizontal tip distance, rod_mm times
    // the sine of the tilt divided by 1000: 2000 mm at 30 degrees gives 1.0 m.
    EXPECT_NEAR(v[3], 2000 * std::sin(30 * 3.1415926 / 180) * 0.001, 1e-12);
    EXPECT_DOUBLE_EQ(v[4], 30.0);
    EXPECT_DOUBLE_EQ(v[5], 0.01);
    // Bytes 72 to 79 of the 80-byte body stay zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(body) + 72, 8), std::string(8, '\0'));

    uint8_t status[INS_M177_BODY];
    GetInforM177(1, 3, 1234, 513, 2, status);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(status), 8), std::string("\x00\x01\x03\x64\x01\x02\x02\x00", 8));
    GetInforM177(1, 4, 457, 0, 0, status);
    // A third argument of 457 puts 45 in byte 3.
    EXPECT_EQ(status[3], 45);

    struct Case {
        int id, length;
    } cases[] = {{12, 112}, {177, 40}};
    for (const Case &c : cases) {
        uint8_t frame[200];
        int n = c.id == 12 ? EncodeTiltCompensationparabInfo(body, 2301, 345600, frame, sizeof frame)
                           : EncodeM177Info(status, 2301, 345600, frame, sizeof frame);
        // The frame length is the body plus 32: 80 + 32 = 112 for the tilt frame and 8 + 32 = 40
        // for the status frame.
        ASSERT_EQ(n, c.length);
        EXPECT_EQ(frame[0], 0xAA);
        EXPECT_EQ(frame[1], 0x44);
        EXPECT_EQ(frame[2], 0x12);
        EXPECT_EQ(frame[3], 28);
        EXPECT_EQ(frame[4] | frame[5] << 8, c.id);
        EXPECT_EQ(frame[8] | frame[9] << 8, c.length - 32);
        EXPECT_EQ(frame[14] | frame[15] << 8, 2301);
        uint32_t ms;
        std::memcpy(&ms, frame + 16, 4);
        EXPECT_EQ(ms, 345600u);
        EXPECT_EQ(frame[26], 3);
        EXPECT_EQ(CalCRC(frame, static_cast<size_t>(n)), 0u) << "the CRC closes the frame";
        uint8_t small[200];
        // A buffer one byte too small gets nothing at all, and the encoder returns 0.
        int none = c.id == 12 ? EncodeTiltCompensationparabInfo(body, 1, 1, small, static_cast<size_t>(c.length - 1))
                              : EncodeM177Info(status, 1, 1, small, static_cast<size_t>(c.length - 1));
        EXPECT_EQ(none, 0);
    }
}

TEST_F(InsLinkTest, QueueingFollowsTheTenthSecondGridAndTheSwitches)
{
    InsRtk_SetOutput(12, 1, 0.1);
    InsRtk_SetOutput(177, 1, 1.0);
    // The return value is the number of frames queued. The forced call queues both frames at 1000
    // ms even though that time was not reached through the grid.
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1000, 1), 2) << "forced";
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1000, 0), 0) << "the slot was sent";
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1050, 0), 0) << "between slots";
    // At 1100 ms the status frame is queued with the tilt frame despite its 1.0 s setting.
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1100, 0), 2);
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1400, 0), 2) << "after a gap the grid goes on";
    InsRtk_SetOutput(177, 1, 0.0);
    // With the status interval at 0 only the tilt frame is queued; with tilt switched off, nothing
    // is queued even on a slot.
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1500, 0), 1) << "an interval of 0 produces nothing";
    InsRtk_SetOutput(12, 0, 0.1);
    EXPECT_EQ(EncodeMSG2InsBuff(2300, 1600, 0), 0);
    // The counts tally the slots at 1000, 1100, 1400 and 1500 ms, with status frames at the first
    // three.
    EXPECT_EQ(InsRing_Count(&Insrtk_CMPT), 4);
    EXPECT_EQ(InsRing_Count(&Insrtk_M177), 3);
}

// ---- the simulated board's inertial stream ----

TEST(SimulatedInertialStream, SamplesAtOneHundredHertzSolutionsAtTheRtkRate)
{
    struct Case {
        int hz;
        bool accepted;
        int solutions_per_second;
    } cases[] = {{5, true, 5}, {20, true, 20}, {1, true, 1}, {3, false, 1}, {0, false, 1}};  // refused: the rate stays
    // Week 2300 expressed in milliseconds, plus 5 s.
    const int64_t start = 604800000LL * 2300 + 5000;
    for (const Case &c : cases) {
        EXPECT_EQ(SimIns_SetRate(c.hz), c.accepted) << c.hz;
        SimIns_Start(start);
        int samples = 0, solutions = 0;
        uint32_t last_counter = 0;
        // 2000 ms ticked every 7 ms must still give samples at 100 Hz, so 200 samples, and 2 s of
        // solutions at the set rate.
        for (int64_t t = start; t < start + 2000; t += 7)
            SimIns_Tick(t,
                        [&](const std::string &f) {
                            ASSERT_EQ(CalCRC(f.data(), f.size()), 0u);
                            int id = static_cast<uint8_t>(f[4]) | static_cast<uint8_t>(f[5]) << 8;
                            if (id == 2364) {
                                uint32_t counter;
                                std::memcpy(&counter, f.data() + 29, 4);
                                // The first sample has no predecessor to compare with; after it
                                // the counters must run without gaps.
                                if (samples > 0) {
                                    EXPECT_EQ(counter, last_counter + 1);
                                }
                                last_counter = counter;
                                ++samples;
                            } else {
                                ASSERT_EQ(id, 2365);
                                // A solution frame is a 28-byte header, a 126-byte body and a
                                // 4-byte CRC.
                                ASSERT_EQ(f.size(), 28u + 126 + 4);
                                ++solutions;
                            }
                        },
                        FixedAt35N139E);
        SimIns_Stop();
        EXPECT_EQ(samples, 200) << c.hz;
        EXPECT_EQ(solutions, 2 * c.solutions_per_second) << c.hz;
        EXPECT_EQ(SimIns_NextDue(), INT64_MAX) << "off after tst insrtk off";
    }
    // The rate is global, so it is set back to 5 for the tests that follow.
    SimIns_SetRate(5);
}

// ---- the stream from the simulated board through the library ----

struct Captured {
    std::mutex mutex;
    std::vector<std::string> frames;
    std::vector<std::chrono::steady_clock::time_point> at;
};
Captured g_captured;

// Sender given to InsRtk_SetSender. It stores a copy of each frame and its arrival time under the
// lock and reports the whole length as sent.
int Capture(const void *data, int length)
{
    std::lock_guard<std::mutex> lock(g_captured.mutex);
    g_captured.frames.emplace_back(static_cast<const char *>(data), static_cast<size_t>(length));
    g_captured.at.push_back(std::chrono::steady_clock::now());
    return length;
}

// The GPS milliseconds from header bytes 16 to 19, in host order.
uint32_t FrameMs(const std::string &f)
{
    uint32_t ms;
    std::memcpy(&ms, f.data() + 16, 4);
    return ms;
}

TEST_F(InsLinkTest, SimulatedBoardStreamCalibratesAndGivesTenFramesASecond)
{
    WritePole(0, 0);
    InsRtk_Start();
    InsRtk_SetOutput(12, 1, 0.1);
    InsRtk_SetOutput(177, 1, 0.1);
    const int64_t start = 604800000LL * 2300 + 100000;
    std::vector<std::string> stream;
    SimIns_Start(start);
    // 20 s of the simulated stream is collected first and then fed through Handle on this thread,
    // so the test does not depend on thread timing.
    for (int64_t t = start; t < start + 20000; t += 10)
        SimIns_Tick(t, [&](const std::string &f) { stream.push_back(f); }, FixedAt35N139E);
    SimIns_Stop();
    std::vector<int> states = {IMUSenSt[2]};
    for (const std::string &f : stream) {
        Handle(f);
        // A state is recorded only when it changes, so the vector is the order of calibration
        // stages passed through.
        if (states.back() != IMUSenSt[2])
            states.push_back(IMUSenSt[2]);
    }
    EXPECT_EQ(states, (std::vector<int>{255, 0, 3, 2, 3, 4})) << "started, aligning, shake, stepping, ready";
    EXPECT_EQ(Received(), "set rtkfreq 5\r\n") << "the completion set the board's rate";
    EXPECT_NEAR(InsLib.tilt_deg, 3.0, 0.05) << "tilt from the accelerometer";
    EXPECT_TRUE(std::filesystem::file_size(root_.at("/app/Pole_XY.ini")) == 128);

    // 20 s of stream: 200 tilt frames, one every 100 ms of GPS time.
    uint8_t frame[INS_RING_SLOT_SIZE];
    std::vector<uint32_t> ms;
    int n;
    // Each tilt frame is 112 bytes. The loop stops on the read that returns 0, and frame still
    // holds the last frame read, which the body check below uses.
    while ((n = read_rbuff(&Insrtk_CMPT, frame)) > 0) {
        ASSERT_EQ(n, 112);
        ms.push_back(FrameMs(std::string(reinterpret_cast<char *>(frame), 112)));
    }
    ASSERT_GE(ms.size(), 200u);
    // 20 s on a 100 ms grid gives 200 slots, or 201 when the grid's first slot falls at the very
    // start.
    ASSERT_LE(ms.size(), 201u);
    for (size_t i = 1; i < ms.size(); ++i)
        ASSERT_EQ(ms[i] - ms[i - 1], 100u) << i;
    // The last frame's body: tip 1.8 m below and about 9.4 cm from the antenna.
    double v[8];
    // The doubles start 8 bytes into the body, after the 28-byte header. With a rod of 1800 mm and
    // a tilt of 3 degrees, the tip lies 1.8 times sin 3 degrees, about 0.094 m, from the antenna.
    std::memcpy(v, frame + 28 + 8, sizeof v);
    EXPECT_NEAR(v[3], 1.8 * std::sin(3.0 * 3.1415926 / 180), 0.002);
    EXPECT_NEAR(v[4], 3.0, 0.05);
    EXPECT_LT(std::fabs(v[0] - 35.0), 1e-5);
    uint8_t status[40];
    uint16_t head;
    ASSERT_EQ(read_rbuff_latest(&Insrtk_M177, status, &head), 40);
    // The status body starts at byte 28, so its bytes 1 to 3 hold 1, 4 and 100.
    EXPECT_EQ(status[28 + 1], 1);
    EXPECT_EQ(status[28 + 2], 4);
    EXPECT_EQ(status[28 + 3], 100);
}

TEST_F(InsLinkTest, WorkerAndOutputThreadsSendTiltFramesAtTenHertz)
{
    {
        std::lock_guard<std::mutex> lock(g_captured.mutex);
        g_captured.frames.clear();
        g_captured.at.clear();
    }
    InsRtk_SetSender(Capture);
    InsRtk_Start();
    InsRtk_SetOutput(12, 1, 0.1);
    InsRtk_SetOutput(177, 1, 0.1);
    // The loops run while the flag is non-zero; both threads read it through the pointer.
    volatile int running = 1;
    std::thread worker([&] { InsRtk_WorkLoop(&running); });
    std::thread output([&] { InsRtk_OutputLoop(&running); });
    // The producer side as the dispatcher does it, at the sensor's pace.
    const int64_t start = 604800000LL * 2300 + 200000;
    SimIns_Start(start);
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t t = start; t < start + 1500; t += 10) {
        // Sleeping until each tick's wall-clock time gives the loops one sample every 10 ms, the
        // sensor's pace.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t - start));
        SimIns_Tick(t, [&](const std::string &f) { Write(&InsrtkImu, f); }, FixedAt35N139E);
    }
    SimIns_Stop();
    bool all = false;
    // Waits up to 100 times 10 ms for all three rings to drain before stopping the threads, so the
    // frames already queued still get sent.
    for (int i = 0; i < 100 && !all; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        all = InsRing_Count(&InsrtkImu) == 0 && InsRing_Count(&Insrtk_CMPT) == 0 && InsRing_Count(&Insrtk_M177) == 0;
    }
    running = 0;
    // Both threads are joined before the captured frames are read, so nothing more is appended
    // while the test checks them.
    worker.join();
    output.join();
    std::lock_guard<std::mutex> lock(g_captured.mutex);
    std::vector<uint32_t> tilt_ms;
    int status_frames = 0;
    for (const std::string &f : g_captured.frames) {
        ASSERT_EQ(CalCRC(f.data(), f.size()), 0u);
        int id = static_cast<uint8_t>(f[4]) | static_cast<uint8_t>(f[5]) << 8;
        if (id == 12)
            tilt_ms.push_back(FrameMs(f));
        else if (id == 177)
            ++status_frames;
        else
            ADD_FAILURE() << "unexpected message " << id;
    }
    // 1.5 s of samples: 15 slots of the 100 ms grid, each sent once, in order.
    ASSERT_GE(tilt_ms.size(), 15u);
    ASSERT_LE(tilt_ms.size(), 16u);
    for (size_t i = 1; i < tilt_ms.size(); ++i)
        EXPECT_EQ(tilt_ms[i] - tilt_ms[i - 1], 100u);
    // Each tilt frame is matched by a status frame, since both are set to 0.1 s.
    EXPECT_EQ(status_frames, static_cast<int>(tilt_ms.size()));
    // No sample was refused, so the worker kept up with the producer.
    EXPECT_EQ(InsrtkImu.dropped.load(), 0u);
}

}  // namespace
