// The manager's smart base supervision: what it decides from the work mode,
// the station state, the satellites in use and the cloud switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/device_table.h"
#include "gnss/status_decoders.h"
#include "net/cloud_client.h"
#include "net/network_manage.h"
#include "platform/ql_gpio.h"
#include "tests/test_support.h"

namespace {

class BaseSupervision : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        flag_base_started = 0;
        Err_Code = 0;
        ErrCode_Timer = 0;
        DevTypeNum = 0;
        ec20_timer = 5000;
        SetOperateIdle();
        // Stands in for the main loop: takes every posted operation.
        executor_ = std::thread([this] {
            while (!stop_) {
                uint8_t pair[2];
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        executed_.push_back(pair[0]);
                    }
                    ClearMonitorOperate();
                    SetMonitorOperateState(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override
    {
        NetworkTrans_SuperviseBase(0);  // leaves the base stopped, the cloud thread joined
        stop_ = true;
        executor_.join();
        DevTypeNum = 0;
        Err_Code = 0;
        ErrCode_Timer = 0;
        SharedMemoryTest::TearDown();
    }
    void Given(uint8_t station_state, uint16_t satellites, int cloud_switch_level)
    {
        SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &station_state);
        GGAInfo gga{};
        gga.satellites = satellites;
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
        root_.write("/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(13)) + "/value",
                    std::to_string(cloud_switch_level) + "\n");
    }
    static void SetOperateIdle() { SetMonitorOperateState(0); }
    // Operations taken since the last call, once the mailbox is idle.
    std::vector<uint8_t> Executed()
    {
        for (int i = 0; i < 1000 && GetMonitorOperateState() == OPERATE_STATE_PENDING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> out;
        out.swap(executed_);
        return out;
    }
    static bool Has(const std::vector<uint8_t> &ops, uint8_t code)
    {
        return std::find(ops.begin(), ops.end(), code) != ops.end();
    }
    std::thread executor_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint8_t> executed_;
    static uint8_t StationState()
    {
        uint8_t state = 0;
        GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &state);
        return state;
    }
};

}  // namespace

// Cloud switch active (high on device type 0): the local base is started and
// the cloud is told so; nothing is repeated on the next pass.
TEST_F(BaseSupervision, ActiveCloudSwitchStartsTheLocalBase)
{
    Given(0, 12, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_EQ(flag_base_started.load(), 1);
    EXPECT_EQ(Err_Code.load(), -996);
    EXPECT_EQ(TCPThread[0], 0u) << "no cloud connection";
    EXPECT_TRUE(Has(Executed(), 12)) << "the station start applied work mode 3";

    // Station state 2 (no base) stops it again.
    Given(2, 12, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_EQ(flag_base_started.load(), 0);
}

// Cloud switch not active: the cloud connection starts, the radio is set to
// transmit and applied, the error-code timer runs; leaving work mode 3 undoes it.
TEST_F(BaseSupervision, InactiveCloudSwitchStartsTheCloudConnection)
{
    DevTypeNum = 104;  // active low on this family: level 1 is inactive
    Given(0, 10, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_EQ(flag_base_started.load(), 1);
    EXPECT_NE(TCPThread[0], 0u);
    EXPECT_EQ(Err_Code.load(), 0);
    EXPECT_EQ(ErrCode_Timer.load(), 5000u);
    EXPECT_TRUE(Has(Executed(), 56)) << "the radio settings were applied";
    EXPECT_EQ(Config_Record(&TolvanConfig)->Radio.Workmode, '0');

    SetOperateIdle();
    NetworkTrans_SuperviseBase(1);
    EXPECT_EQ(flag_base_started.load(), 0);
    EXPECT_EQ(TCPThread[0], 0u);
    EXPECT_EQ(ErrCode_Timer.load(), 0u);
}

TEST_F(BaseSupervision, NineSatellitesOrAnotherModeStartNothing)
{
    struct Case {
        int work_mode;
        uint8_t state;
        uint16_t satellites;
    } cases[] = {{3, 0, 9}, {3, 2, 20}, {1, 0, 20}};
    for (const auto &c : cases) {
        Given(c.state, c.satellites, 1);
        NetworkTrans_SuperviseBase(c.work_mode);
        EXPECT_EQ(flag_base_started.load(), 0) << c.work_mode << " " << int(c.state) << " " << c.satellites;
        EXPECT_EQ(TCPThread[0], 0u);
        EXPECT_TRUE(Executed().empty());
    }
}

// Error -2 with no base and enough satellites re-applies work mode 3.
TEST_F(BaseSupervision, StoppedCloudBaseIsReappliedWithElevenSatellites)
{
    uint8_t mode = 3;
    SetReceiverConfigParaToShareMemory(23, &mode);
    Err_Code = -2;
    Given(2, 10, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_FALSE(Has(Executed(), 12)) << "ten satellites are not enough";
    EXPECT_EQ(StationState(), 2);

    Given(2, 11, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_TRUE(Has(Executed(), 12));
    EXPECT_EQ(flag_base_started.load(), 1) << "no longer 'no base': the same pass starts the local base";
    EXPECT_EQ(StationState(), 0) << "base start pending";
}

TEST_F(BaseSupervision, ErrorCodeTimerFiresAfterTwentySeconds)
{
    ErrCode_Timer = 1000;
    ec20_timer = 21000;
    NetworkTrans_ManagePass();
    EXPECT_EQ(ErrCode_Timer.load(), 1000u) << "exactly 20000 ticks: not yet";
    ec20_timer = 21001;
    NetworkTrans_ManagePass();
    EXPECT_EQ(ErrCode_Timer.load(), 21001u) << "the timer routine ran and restarted it";
}
