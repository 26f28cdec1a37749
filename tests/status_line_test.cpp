// The status line a person reads every few seconds, the counters file
// shmtool shows, and the shortened fixed waits of a host run.
#include <pthread.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "core/counters.h"
#include "app/status_line.h"
#include "core/event_loop.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// A sample taken at at_ms whose GGA is copied with snprintf, cut to fit s.gga and always
// terminated.
StatusSample Sample(uint32_t at_ms, const char *gga = "")
{
    StatusSample s{};
    s.taken_ms = at_ms;
    std::snprintf(s.gga, sizeof s.gga, "%s", gga);
    return s;
}

// Formats into a buffer of size bytes. Status_FormatLine must return the length actually written,
// which the size-20 case below shows as 19.
std::string Line(const StatusSample &before, const StatusSample &now, size_t size = 1024)
{
    std::vector<char> line(size);
    size_t n = Status_FormatLine(before, now, line.data(), line.size());
    EXPECT_EQ(n, std::strlen(line.data()));
    return line.data();
}

// The fix-quality fields 4 and 2 give RTK-fixed and DGPS, and the satellite fields 12 and 09 print
// as 12 and 9.
const char kGgaRtk[] = "$GPGGA,050056.00,3552.3796,N,13823.3797,E,4,12,0.8,964.5,M,39.2,M,1.0,0129*4C\r\n";
const char kGgaDgps[] = "$GPGGA,050057.00,3552.3796,N,13823.3797,E,2,09,0.8,964.5,M,39.2,M,5.0,0129*4D\r\n";

// g_counters is global, so it is reset both before and after each test.
class StatusCounters : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Counters_Reset();
    }
    void TearDown() override
    {
        Counters_Reset();
        SharedMemoryTest::TearDown();
    }
};

}  // namespace

TEST(StatusLine, FixComesFromTheLatestGgaAndAnUnchangedOneIsStale)
{
    const struct {
        const char *before;
        const char *now;
        const char *expected;
    } cases[] = {
        {"", "", "status: fix none (no GGA yet) |"},
        {"", kGgaRtk, "status: fix RTK-fixed sats 12 |"},
        {kGgaRtk, kGgaDgps, "status: fix DGPS sats 9 |"},
        {kGgaDgps, kGgaDgps, "status: fix stale (no new GGA for 5 s) |"},
        {"", "$GPGGA,050056.00,,,,,0,00,,,,,,,*66\r\n", "status: fix none sats 0 |"},
        {"", "$GPGGA,cut", "status: fix unknown sats 0 |"},
    };
    // Samples are 5000 ms apart, so an unchanged GGA reads as "stale ... for 5 s"; only the line's
    // prefix is compared. Fix quality 0 gives "none", and a sentence cut short gives "unknown",
    // both with sats 0.
    for (const auto &c : cases)
        EXPECT_EQ(Line(Sample(1000, c.before), Sample(6000, c.now)).rfind(c.expected, 0), 0u) << c.expected;
}

TEST(StatusLine, RatesPerFramerErrorsClientsNtripAndRecording)
{
    StatusSample before = Sample(10000, kGgaRtk), now = Sample(15000, kGgaDgps);
    before.frames[COUNTER_FRAMER_BINARY] = 100;
    now.frames[COUNTER_FRAMER_BINARY] = 115;  // 15 in 5 s
    before.frames[COUNTER_FRAMER_ASCII] = 7;
    // 7 → 32 over 5 s is 25 / 5 = 5.0; rtcm3 going 0 → 2 gives 0.4, and unset framers show 0.0.
    now.frames[COUNTER_FRAMER_ASCII] = 32;
    now.frames[COUNTER_FRAMER_RTCM3] = 2;
    // Errors, replies and skipped slots are shown as totals of the later sample, not as rates.
    now.crc_errors = 3;
    now.discarded_bytes = 1200;
    now.replies = 41;
    now.skipped_slots = 2;
    // Client counts are listed for every output in a fixed order, zeros included.
    now.clients[COUNTER_OUTPUT_TCP_SERVER1] = 2;
    now.clients[COUNTER_OUTPUT_TCP_CLIENT3] = 1;
    // An NTRIP client that is on and has data reads as "receiving"; the server at 1 reads "on".
    now.ntrip_client = 1;
    now.ntrip_client_data = 1;
    now.ntrip_server = 1;
    now.recording[0] = 1;
    // Bytes are shown for both recordings whether on or off: rec1 on 123456 B, rec2 off 9 B.
    now.record_bytes[0] = 123456;
    now.record_bytes[1] = 9;
    EXPECT_EQ(Line(before, now),
              "status: fix DGPS sats 9 | frames/s binary 3.0 rtcm3 0.4 rtcm2 0.0 cmr 0.0 ascii 5.0"
              " | errors crc 3 framing 1200 B | board replies 41 skipped slots 2"
              " | clients TCP1 2 TCP2 0 TCPClient1 0 TCPClient2 0 TCPClient3 1 TCPClient4 0 NtripServer 0 NtripClient 0"
              " | ntrip client receiving server on | rec1 on 123456 B rec2 off 9 B");

    // Counters reset under it (tests) never show as huge rates; a short
    // buffer gets a cut line, never an overrun.
    StatusSample reset = now;
    // The binary counter fell from 115 to 0. The rate shows 0.0 instead of a wrapped unsigned
    // difference.
    reset.taken_ms = 20000;
    reset.frames[COUNTER_FRAMER_BINARY] = 0;
    EXPECT_NE(Line(now, reset).find("binary 0.0 "), std::string::npos);
    // A 20-byte buffer holds 19 characters plus the terminator.
    EXPECT_EQ(Line(before, now, 20), "status: fix DGPS sa");
}

TEST_F(StatusCounters, ASampleReadsTheCountersAndTheSegments)
{
    Counter_Add(g_counters.framer[COUNTER_FRAMER_BINARY].frames, 40);
    Counter_Add(g_counters.framer[COUNTER_FRAMER_BINARY].crc_errors, 2);
    // CRC errors are summed over all framers: 2 + 1 = 3 in the sample.
    Counter_Add(g_counters.framer[COUNTER_FRAMER_RTCM3].crc_errors, 1);
    Counter_Add(g_counters.framer[COUNTER_FRAMER_ASCII].discarded_bytes, 77);
    Counter_Add(g_counters.board.replies, 5);
    Counter_Add(g_counters.board.skipped_slots, 3);
    g_counters.output[COUNTER_OUTPUT_TCP_SERVER2].clients = 3;
    g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].clients = 1;  // the upload runs
    // record[1] in the counters appears as record_bytes[1] in the sample.
    Counter_Add(g_counters.record[1].bytes_written, 4096);
    SetGNSSInfoToShareMemory(0, kGgaRtk);
    uint8_t on = 1;
    // Only the server state is set. Both ntrip_server and ntrip_server_data read 1, while the
    // client fields stay 0.
    SetMonitorParaToShareMemory(MONITOR_NTRIP_SERVER_STATE, &on);
    // Receiver recording 2 appears at index 1 of recording.
    SetReceiverRecUsrState(2, 1);

    StatusSample s;
    Status_Sample(&s, 1234);
    EXPECT_EQ(s.taken_ms, 1234u);
    EXPECT_EQ(s.frames[COUNTER_FRAMER_BINARY], 40u);
    EXPECT_EQ(s.crc_errors, 3u);
    EXPECT_EQ(s.discarded_bytes, 77u);
    EXPECT_EQ(s.replies, 5u);
    EXPECT_EQ(s.skipped_slots, 3u);
    EXPECT_EQ(s.clients[COUNTER_OUTPUT_TCP_SERVER2], 3);
    EXPECT_STREQ(s.gga, kGgaRtk);
    EXPECT_EQ(s.ntrip_client, 0);
    EXPECT_EQ(s.ntrip_client_data, 0);
    EXPECT_EQ(s.ntrip_server, 1);
    EXPECT_EQ(s.ntrip_server_data, 1);
    EXPECT_EQ(s.recording[0], 0);
    EXPECT_EQ(s.recording[1], 1);
    EXPECT_EQ(s.record_bytes[1], 4096u);
}

TEST_F(StatusCounters, TheTimerPrintsLinesAndReplacesTheCountersFileWhole)
{
    Counter_Add(g_counters.framer[COUNTER_FRAMER_CMR].frames, 5);
    // A per-type RTCM3 count appears in the file as "rtcm3_1004.frames 9".
    g_counters.rtcm3_by_type[1004] = 9;
    std::string file = root_.at(STATUS_COUNTERS_FILE);
    // Captures stdout, where the status line is printed.
    testing::internal::CaptureStdout();
    EventLoop *loop = EventLoop_Create();
    ASSERT_NE(loop, nullptr);
    // The file is written at once, then every period.
    ASSERT_GT(Status_Attach(loop, 100), 0);
    EXPECT_NE(ReadFile(file).find("cmr.frames 5\n"), std::string::npos);
    std::thread status(EventLoop_Run, loop);
    Counter_Add(g_counters.framer[COUNTER_FRAMER_CMR].frames, 1);
    // The 100 ms timer rewrites the file; this waits up to 5 s for the increment to show.
    EXPECT_TRUE(Eventually([&] { return ReadFile(file).find("cmr.frames 6\n") != std::string::npos; }, 5000));
    EventLoop_Stop(loop);
    status.join();
    EventLoop_Destroy(loop);
    std::string out = testing::internal::GetCapturedStdout();

    char expected[8192];
    // After the loop stops, the file must equal the full Counters_Format text of the final
    // counters.
    Counters_Format(expected, sizeof expected);
    EXPECT_EQ(ReadFile(file), expected);
    EXPECT_NE(ReadFile(file).find("rtcm3_1004.frames 9\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(file + ".tmp")) << "the temporary file is renamed, not left";
    EXPECT_EQ(out.rfind("status: fix none (no GGA yet) | frames/s", 0), 0u) << out;
    // Each printed status line ends in CRLF.
    EXPECT_NE(out.find("\r\n"), std::string::npos);
}

TEST(FixedWaits, TheModuleWaitsInFullAndAHostRunMayShortenThem)
{
    const struct {
        bool host;
        double scale;
        int expected_ms;  // of a 7000 ms wait
    } cases[] = {
        {false, 0.1, 7000}, {true, 1.0, 7000}, {true, 0.1, 700}, {true, 0.0, 0},
        {true, 2.0, 7000},  // never longer than on the module
        {true, -1.0, 7000},
    };
    for (const auto &c : cases) {
        HostRoot root;
        // The case marked not host initialises the platform through Platform_InitWithRoot with an
        // empty root, and its 0.1 scale is then ignored.
        if (!c.host)
            Platform_InitWithRoot("");
        Platform_SetTimeScale(c.scale);
        EXPECT_EQ(Platform_FixedWaitMs(7000), c.expected_ms) << c.host << " " << c.scale;
        // A negative wait always becomes 0.
        EXPECT_EQ(Platform_FixedWaitMs(-5), 0);
        // Restored so later cases and tests wait at full scale.
        Platform_SetTimeScale(1.0);
    }
}

TEST(FixedWaits, TheScaleComesFromTheEnvironmentOfAHostRun)
{
    HostRoot root;
    const struct {
        const char *value;
        double expected;
    } cases[] = {{"0.25", 0.25}, {"0", 0.0}, {"fast", 1.0}, {"0.5x", 1.0}, {"3", 1.0}, {nullptr, 1.0}};
    for (const auto &c : cases) {
        if (c.value)
            ::setenv("RECEIVER_TIME_SCALE", c.value, 1);
        else
            ::unsetenv("RECEIVER_TIME_SCALE");
        ::setenv("RECEIVER_ROOT", root.path().c_str(), 1);
        // Platform_Init reads RECEIVER_ROOT and RECEIVER_TIME_SCALE from the environment on each
        // call.
        Platform_Init();
        EXPECT_DOUBLE_EQ(Platform_TimeScale(), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("RECEIVER_TIME_SCALE");
    ::unsetenv("RECEIVER_ROOT");
    Platform_SetTimeScale(1.0);
    // Leaves the environment clear, the scale at 1 and the platform on this root for later tests.
    Platform_InitWithRoot(root.path());
}
