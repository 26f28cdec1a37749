// The manager's smart base supervision: what it decides from the work mode,
// the station state, the satellites in use and the cloud switch.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "device/device_table.h"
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
    }
    void TearDown() override
    {
        NetworkTrans_SuperviseBase(0);  // leaves the base stopped, the cloud thread joined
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
    static uint8_t PostedOperation()
    {
        uint8_t pair[2];
        GetMonitorOperate(pair);
        return pair[1] == OPERATE_STATE_PENDING ? pair[0] : 0;
    }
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
    EXPECT_EQ(PostedOperation(), 0);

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
    EXPECT_EQ(PostedOperation(), 56);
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
        EXPECT_EQ(PostedOperation(), 0);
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
    EXPECT_EQ(PostedOperation(), 0) << "ten satellites are not enough";
    EXPECT_EQ(StationState(), 2);

    Given(2, 11, 1);
    NetworkTrans_SuperviseBase(3);
    EXPECT_EQ(PostedOperation(), 12);
    EXPECT_EQ(StationState(), 1);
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
