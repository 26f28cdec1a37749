/*
 * Checks main-loop helpers against the host setup: the watchdog divider's cycle, the beeper's GPIO
 * writes under a host root, automatic recording, the operation that SystemLastExe posts, how often
 * free space is refreshed, and the message for a restored configuration. The Runtime fixture reads
 * the operation mailbox through Operation(), so each test can check whether an operation was
 * posted without clearing it.
 */
#include <filesystem>
#include <thread>

#include "app/startup.h"
#include "core/config_file.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

class Runtime : public SharedMemoryTest {
protected:
    ConfigRecord *Record() { return Config_Record(&TolvanConfig); }
    // Returns the pending operation code, or 0 when the mailbox's state byte is not
    // OPERATE_STATE_PENDING, so "nothing posted" and "posted 0" both read as 0.
    uint8_t Operation()
    {
        uint8_t pair[2];
        GetMonitorOperate(pair);
        return pair[1] == OPERATE_STATE_PENDING ? pair[0] : 0;
    }
};

}  // namespace

TEST(Watchdog, EveryTwelfthCallKicks)
{
    // 24 calls cover two full cycles: the divider reads 1 to 11 and drops to 0 on each twelfth
    // call, so call 12 gives 0 and call 13 gives 1.
    for (int call = 1; call <= 24; ++call) {
        timer_watch_dog();
        EXPECT_EQ(timer_watch_dog_divider(), call % 12 == 0 ? 0 : call % 12) << "call " << call;
    }
}

TEST(Beeper, PatternsDriveTheBuzzerPinAndOthersDoNothing)
{
    HostRoot root;
    SystemBeep(4);
    SystemBeep(-1);
    // Patterns 4 and -1 must not export the buzzer pin, so its sysfs directory under the root must
    // still be absent.
    EXPECT_FALSE(fs::exists(root.at("/sys/class/gpio/gpio79"))) << "unknown patterns touch nothing";
    auto start = std::chrono::steady_clock::now();
    SystemBeep(3);
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound is 290 ms rather than 300 ms to allow for clock granularity.
    EXPECT_GE(took, std::chrono::milliseconds(290)) << "the 300 ms beep blocks for its length";
    EXPECT_EQ(root.read("/sys/class/gpio/gpio79/value"), "0") << "the buzzer ends off";
}

TEST_F(Runtime, AutomaticRecordingStartsChannelOne)
{
    Record()->Rec[0].RecMode = 1;
    auto_rec_handle();
    EXPECT_EQ(Record()->Rec[0].DS.hdr.Enable, 1);
    // Automatic mode enables channel one's data stream, leaves operation 26 pending, sets user
    // state 1 and raises the data-stream update flag.
    EXPECT_EQ(Operation(), 26);
    EXPECT_EQ(GetReceiverRecUsrState(1), 1);
    uint8_t flag = 0;
    GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    EXPECT_EQ(flag, 1);
}

TEST_F(Runtime, ManualRecordingStaysOff)
{
    Record()->Rec[0].RecMode = 0;
    Record()->Rec[0].DS.hdr.Enable = 1;
    auto_rec_handle();
    EXPECT_EQ(Record()->Rec[0].DS.hdr.Enable, 0);
    EXPECT_EQ(Operation(), 0);
    EXPECT_EQ(GetReceiverRecUsrState(1), 0);
}

TEST_F(Runtime, SystemLastExePostsTheWlanOperationOnlyWhenEnabled)
{
    SystemLastExe(&TolvanConfig);
    EXPECT_EQ(Operation(), 0);
    Record()->Wlan.Enable = 1;
    SystemLastExe(&TolvanConfig);
    EXPECT_EQ(Operation(), 53);
}

TEST_F(Runtime, FreeSpaceIsFirstRefreshedOnThe22ndPass)
{
    MainLoopState state{};
    float sentinel = -1;
    SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &sentinel);
    // 44 passes are two periods of 22. The sentinel is written back after each refresh, so pass 44
    // proves that the refresh happens again and that the value from pass 22 did not simply
    // persist.
    for (int pass = 1; pass <= 44; ++pass) {
        MainLoop_FreeSpaceRefresh(&state);
        float value = 0;
        GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &value);
        if (pass == 22 || pass == 44) {
            EXPECT_GT(value, 0) << "pass " << pass;
            SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &sentinel);
        } else {
            EXPECT_EQ(value, -1) << "pass " << pass;
        }
    }
}

TEST_F(Runtime, ARestoredConfigurationIsSignalledEveryPass)
{
    MainLoopState state{};
    Record()->Update = 2;
    // Update 2 must print the error on this pass, and Update 0 must print nothing on the next.
    testing::internal::CaptureStdout();
    MainLoop_Steps(&state);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ConfigFile already error!!!"), std::string::npos);
    Record()->Update = 0;
    testing::internal::CaptureStdout();
    MainLoop_Steps(&state);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("ConfigFile already error!!!"), std::string::npos);
}
