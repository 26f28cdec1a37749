// Battery measurement, source selection, the low-battery warnings and
// shutdown, the charge-only step and the USB-host hold-off of fast charging.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "device/power.h"
#include "platform/ql_usb_event.h"
#include "tests/device_fixture.h"

namespace {

TEST(BatteryTables, SmoothingAndPercentPerFamily)
{
    // Each row gives family, battery, raw reading, the previously accepted value and the expected
    // smoothed value.
    const struct {
        bool new_family, battery_b;
        int reading, previous, smoothed;
    } smooth[] = {
        {true, false, 2600, 0, 2900},     // no previous: lifted by 300
        {true, false, 2800, 0, 2800},     // at or above 2700: as read
        {true, true, 3000, 3200, 3200},   // lower than the previous and below the clamp: the previous
        {true, false, 3300, 3400, 3300},  // battery A's clamp is 3250
        {true, true, 3460, 3400, 3460},   // rising readings are taken
        {false, false, 2500, 3000, 3000}, // old family clamp 3300
        {false, false, 2500, 0, 2500},    // no lift on the old family
    };
    for (const auto &c : smooth)
        EXPECT_EQ(Battery_Smooth(c.new_family, c.battery_b, c.reading, c.previous), c.smoothed)
            << c.new_family << c.battery_b << " " << c.reading << "/" << c.previous;

    // The 42 passed as the last argument is a previous percent; rows expecting 42 (new-family B at
    // 3300 and 3450, A at 2700) are readings for which that value comes back unchanged. Elsewhere
    // a higher reading gives a lower percent: new-family B at 2740 gives 15 − 40/40 = 14.
    const struct {
        bool new_family, battery_b;
        int reading, percent;
    } percent[] = {
        {true, true, 500, 100},   {true, true, 550, 100},  {true, true, 899, 91},  {true, true, 900, 90},
        {true, true, 2700, 15},   {true, true, 2740, 14},  {true, true, 3299, 1},  {true, true, 3300, 42},
        {true, true, 3400, 1},    {true, true, 3450, 42},  {true, true, 3451, 0},  {true, false, 699, 100},
        {true, false, 720, 99},   {true, false, 899, 91},  {true, false, 2699, 16}, {true, false, 2700, 42},
        {true, false, 2701, 15},  {false, false, 549, 100}, {false, false, 550, 99}, {false, false, 3149, 0},  {false, false, 3200, 0},  {false, false, 3100, 1},
        {false, false, 3201, 0},  {false, true, 1070, 79},
    };
    for (const auto &c : percent)
        EXPECT_EQ(Battery_Percent(c.new_family, c.battery_b, c.reading, 42), c.percent)
            << c.new_family << c.battery_b << " " << c.reading;
}

class Battery : public DeviceTest {};

// A reading of 3000 gives 15 − 300/40 = 15 − 7 = 8 percent. Measuring B drives multiplexer pin A
// low and pin B high. Two later readings of 3300 store the reading but leave the percent alone.
TEST_F(Battery, NewFamilyReading3300TwiceKeepsThePercent)
{
    Adc(1, 3000);
    Get_BatB_Value();
    int before = bat_msg[BAT_B_PERCENT];
    EXPECT_EQ(before, 15 - 300 / 40);
    EXPECT_EQ(PinLevel(BOARD_BAT_MUX_A_PIN), 0);
    EXPECT_EQ(PinLevel(BOARD_BAT_MUX_B_PIN), 1);
    Adc(1, 3300);
    Get_BatB_Value();
    EXPECT_EQ(bat_msg[BAT_B_PERCENT], before);
    Get_BatB_Value();
    EXPECT_EQ(bat_msg[BAT_B_PERCENT], before);
    EXPECT_EQ(bat_msg[BAT_B_READING], 3300);
}

// With no previous value the reading 2600 is lifted to 2900 and kept as Last_batA_value; the
// percent is 15 − 200/40 = 10. Measuring A sets the multiplexer pins the other way round from B.
TEST_F(Battery, AFirstLowReadingIsLiftedBy300)
{
    Adc(1, 2600);
    Get_BatA_Value();
    EXPECT_EQ(bat_msg[BAT_A_READING], 2900);
    EXPECT_EQ(Last_batA_value, 2900);
    EXPECT_EQ(bat_msg[BAT_A_PERCENT], 15 - 200 / 40);
    EXPECT_EQ(PinLevel(BOARD_BAT_MUX_A_PIN), 1);
    EXPECT_EQ(PinLevel(BOARD_BAT_MUX_B_PIN), 0);
}

// The first reading 2000 is lifted to 2300. Writing junk into the sysfs file the reading comes
// from makes the next read fail, and both stored values stay as they were.
TEST_F(Battery, AnUnreadableAdcKeepsTheLastValues)
{
    Adc(1, 2000);
    Get_BatA_Value();
    int percent = bat_msg[BAT_A_PERCENT];
    root_.write("/sys/devices/qpnp-vadc-8/mpp4_vadc", "Result:junk\n");
    Get_BatA_Value();
    EXPECT_EQ(bat_msg[BAT_A_PERCENT], percent);
    EXPECT_EQ(bat_msg[BAT_A_READING], 2300);
}

TEST_F(Battery, TheAlternationMeasuresAThenB)
{
    // batflag picks the battery: a call with 0 measures A and sets 1, the next measures B and sets
    // 0. Both readings of 1000 are lifted to 1300 because neither battery had a previous value.
    Adc(1, 1000);
    batflag = 0;
    Get_Bat_Value();
    EXPECT_EQ(batflag, 1);
    EXPECT_EQ(bat_msg[BAT_A_READING], 1300);
    EXPECT_EQ(bat_msg[BAT_B_READING], 0);
    Get_Bat_Value();
    EXPECT_EQ(batflag, 0);
    EXPECT_EQ(bat_msg[BAT_B_READING], 1300);
}

TEST_F(Battery, OldFamilySwapsTheMultiplexerAndSeesAbsenceAbove3300)
{
    // On device type 103 no lift is applied, so 1070 is stored as read with 79 percent. A reading
    // of 3400 taken through the B setting is above 3300 and marks battery A absent.
    DevTypeNum = 103;
    Adc(1, 1070);
    Get_BatA_Value();  // the A setting reads battery B on this family
    EXPECT_EQ(bat_msg[BAT_B_PERCENT], 79);
    EXPECT_EQ(bat_msg[BAT_B_READING], 1070);
    EXPECT_EQ(bat_msg[BAT_A_READING], 0);
    Adc(1, 3400);
    Get_BatB_Value();
    EXPECT_EQ(bat_msg[BAT_A_PERCENT], BAT_ABSENT);
}

TEST_F(Battery, ARemovedBatteryShows101AndIsNeverTheSource)
{
    // Input 2 at 0 means no external power. Expander input 17 high removes battery A: its percent
    // becomes BAT_ABSENT and its reading and Last_batA_value are cleared.
    Adc(1, 1000);
    Adc(2, 0);
    Get_BatA_Value();
    Get_BatB_Value();
    ASSERT_LT(bat_msg[BAT_A_PERCENT], 101);
    InputBit(TCA6424_A, 17, 1);  // battery A taken out
    Get_BatA_Value();
    EXPECT_EQ(bat_msg[BAT_A_PERCENT], BAT_ABSENT);
    EXPECT_EQ(bat_msg[BAT_A_READING], 0);
    EXPECT_EQ(Last_batA_value, 0);
    // Input bit 4 alone names battery A; it is absent, so B powers the receiver.
    InputBit(TCA6424_A, 14, 1);
    InputBit(TCA6424_A, 13, 0);
    PowerCtlState state;
    Power_CtlReset(&state);
    // The source only changes after POWER_SOURCE_PASSES steps, here 20 ms apart. With A absent, B
    // is chosen although the inputs name A; once A is fitted again and measured, a second run
    // starting at 2000 ms picks A.
    for (int i = 0; i < POWER_SOURCE_PASSES; ++i)
        Power_CtlStep(&state, static_cast<uint32_t>(i * 20));
    EXPECT_EQ(bat_msg[BAT_SOURCE], BAT_SOURCE_B);
    InputBit(TCA6424_A, 17, 0);
    Get_BatA_Value();
    for (int i = 0; i < POWER_SOURCE_PASSES; ++i)
        Power_CtlStep(&state, static_cast<uint32_t>(2000 + i * 20));
    EXPECT_EQ(bat_msg[BAT_SOURCE], BAT_SOURCE_A);
}

TEST_F(Battery, SourceSelectionTables)
{
    // Old family: J61_AC_Read from input port 1 bits 1-2.
    DevTypeNum = 103;
    // With input 2 at 0 and both batteries at 50 percent, each case uses a fresh state and one
    // step: bits 0x06 and 0x04 give source 3, 0x02 gives 1 and 0x00 gives 2.
    Adc(2, 0);
    bat_msg[BAT_A_PERCENT] = 50;
    bat_msg[BAT_B_PERCENT] = 50;
    const struct {
        uint8_t bits;
        int source;
    } old_cases[] = {{0x06, 3}, {0x04, 3}, {0x02, 1}, {0x00, 2}};
    for (const auto &c : old_cases) {
        Put(TCA6424_A, TCA_INPUT0 + 1, c.bits);
        PowerCtlState state;
        Power_CtlReset(&state);
        Power_CtlStep(&state, 100);
        EXPECT_EQ(bat_msg[BAT_SOURCE], c.source) << int(c.bits);
    }
    EXPECT_EQ(PinLevel(BOARD_POWER_PATH_PIN), 1) << "external sense below 530 mV";
    // A sense reading of 600 is above the threshold, so one step releases the power-path pin to 0.
    Adc(2, 600);
    PowerCtlState state;
    Power_CtlReset(&state);
    Power_CtlStep(&state, 100);
    EXPECT_EQ(PinLevel(BOARD_POWER_PATH_PIN), 0);

    // New family: external power above 400 mV cycles the boost once.
    DevTypeNum = 106;
    // A reading of 450 is above 400. Every step here is given time 0, so it is the number of
    // steps, not elapsed time, that decides: POWER_SOURCE_PASSES − 1 steps leave source A, and the
    // next one switches to external power, turns output bit 26 on and clears configuration bit 6
    // of port 2.
    bat_msg[BAT_SOURCE] = BAT_SOURCE_A;
    Adc(2, 450);
    Power_CtlReset(&state);
    for (int i = 0; i < POWER_SOURCE_PASSES - 1; ++i)
        Power_CtlStep(&state, 0);
    EXPECT_EQ(bat_msg[BAT_SOURCE], BAT_SOURCE_A) << "the new family reads its inputs once a second";
    Power_CtlStep(&state, 0);
    EXPECT_EQ(bat_msg[BAT_SOURCE], BAT_SOURCE_EXTERNAL);
    EXPECT_EQ(OutputBit(TCA6424_A, 26), 1) << "boost back on";
    EXPECT_EQ((Reg(TCA6424_A, TCA_CONFIG0 + 2) >> 6) & 1, 0) << "boost pin an output";
}

TEST_F(Battery, BothBatteriesLowOnTheNewFamilyShutDownAfter128sWithWarningsEvery20s)
{
    // Type 107 with both batteries at 5 percent, no external power and input bits 13 and 14 both
    // set, so the source stays B. The loop steps every 20 ms and leaves now at start + 128020; the
    // step run at exactly start + 128000 did not shut down, the extra step after the loop does.
    DevTypeNum = 107;
    bat_msg[BAT_SOURCE] = BAT_SOURCE_B;
    bat_msg[BAT_A_PERCENT] = 5;
    bat_msg[BAT_B_PERCENT] = 5;
    Adc(2, 0);
    InputBit(TCA6424_A, 13, 1);  // inputs keep the source: both bits set
    InputBit(TCA6424_A, 14, 1);
    PowerCtlState state;
    Power_CtlReset(&state);
    const uint32_t start = 50000;
    testing::internal::CaptureStdout();
    uint32_t now = start;
    for (; now <= start + 128000; now += 20)
        Power_CtlStep(&state, now);
    std::string out = testing::internal::GetCapturedStdout();
    size_t warnings = 0;
    for (size_t at = out.find("low power!!!\r"); at != std::string::npos; at = out.find("low power!!!\r", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 6u) << "at 20, 40, ..., 120 s";
    EXPECT_EQ(Journal().find("shutdown -h now"), std::string::npos) << "not before 128 s";
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 0) << "each warning ends with the buzzer off";

    uint8_t config0_before = Reg(TCA6424_A, TCA_CONFIG0);
    // ExitStatusOf runs the step so that its exit is captured; the shutdown also rewrites port 0's
    // configuration register, which the last check compares with its saved value.
    int status = ExitStatusOf([&] { Power_CtlStep(&state, now); });
    EXPECT_EQ(status, PLATFORM_EXIT_SHUTDOWN);
    EXPECT_NE(Journal().find("shutdown -h now"), std::string::npos);
    EXPECT_EQ(OutputBit(TCA6424_A, 2), 0) << "the OEM board held in reset";
    EXPECT_EQ(OutputBit(TCA6424_A, 0), 0) << "the power-off pulse ended";
    EXPECT_EQ(OutputBit(TCA6424_A, 17), 0) << "battery-low line driven low";
    EXPECT_NE(Reg(TCA6424_A, TCA_CONFIG0), config0_before);
}

TEST_F(Battery, TheLowCountStartsAgainWhenABatteryRecovers)
{
    // A at 3 percent and B absent start the count on the first step. A rising to 7 percent clears
    // low_since, while 5 starts it again, so the low limit lies between them. The step at 200000
    // comes 99960 ms after the restart, under 128 s, so no shutdown is journaled.
    DevTypeNum = 107;
    bat_msg[BAT_SOURCE] = BAT_SOURCE_A;
    bat_msg[BAT_A_PERCENT] = 3;
    bat_msg[BAT_B_PERCENT] = BAT_ABSENT;
    Adc(2, 0);
    InputBit(TCA6424_A, 13, 1);
    InputBit(TCA6424_A, 14, 1);
    PowerCtlState state;
    Power_CtlReset(&state);
    Power_CtlStep(&state, 1000);
    EXPECT_NE(state.low_since, 0u) << "an absent battery counts as low";
    Power_CtlStep(&state, 100000);
    bat_msg[BAT_A_PERCENT] = 7;
    Power_CtlStep(&state, 100020);
    EXPECT_EQ(state.low_since, 0u);
    bat_msg[BAT_A_PERCENT] = 5;
    Power_CtlStep(&state, 100040);
    Power_CtlStep(&state, 200000);
    EXPECT_EQ(Journal().find("shutdown"), std::string::npos);
    bat_msg[BAT_SOURCE] = BAT_SOURCE_EXTERNAL;
    Power_CtlStep(&state, 300000);
    EXPECT_EQ(state.low_since, 0u) << "external power ends the count";
}

TEST_F(Battery, TheOldFamilyWarnsButNeverShutsDownByItself)
{
    // Type 103 with port 1 bits 0x02 runs on battery A. Stepping once a second for 400 s prints
    // the warning but journals no shutdown, and output bit 20 is set back to 1 after the warning.
    DevTypeNum = 103;
    Put(TCA6424_A, TCA_INPUT0 + 1, 0x02);  // battery A
    Adc(2, 0);
    bat_msg[BAT_A_PERCENT] = 10;
    bat_msg[BAT_B_PERCENT] = 10;
    PowerCtlState state;
    Power_CtlReset(&state);
    testing::internal::CaptureStdout();
    for (uint32_t now = 1; now < 400000; now += 1000)
        Power_CtlStep(&state, now);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("low power!!!"), std::string::npos);
    EXPECT_EQ(Journal().find("shutdown"), std::string::npos);
    EXPECT_EQ(OutputBit(TCA6424_A, 20), 1) << "battery LEDs on again after the warning";
}

TEST_F(Battery, NoWarningWhileABatteryWasNeverMeasured)
{
    // While Battery_Known[1] is 0, 300 s of steps leave the count unstarted even with A at 2
    // percent. A reading of 3460 through Get_BatB_Value sets Battery_Known[1] to 1, and the very
    // next step starts the count.
    DevTypeNum = 107;
    Battery_Known[1] = 0;  // the ADC never answered for battery B
    bat_msg[BAT_SOURCE] = BAT_SOURCE_A;
    bat_msg[BAT_A_PERCENT] = 2;
    InputBit(TCA6424_A, 13, 1);
    InputBit(TCA6424_A, 14, 1);
    PowerCtlState state;
    Power_CtlReset(&state);
    for (uint32_t now = 1; now < 300000; now += 500)
        Power_CtlStep(&state, now);
    EXPECT_EQ(state.low_since, 0u);
    EXPECT_EQ(Journal().find("shutdown"), std::string::npos);
    Adc(1, 3460);
    Get_BatB_Value();
    EXPECT_EQ(Battery_Known[1], 1);
    Power_CtlStep(&state, 300000);
    EXPECT_NE(state.low_since, 0u);
}

// A fitted battery reads low on its expander input (17 for A, 20 for B); a high input means the
// battery is out.
class Charging : public DeviceTest {
protected:
    void Fitted(bool a, bool b)
    {
        InputBit(TCA6424_A, 17, a ? 0 : 1);
        InputBit(TCA6424_A, 20, b ? 0 : 1);
    }
};

TEST_F(Charging, ASilentChargerOrALowCurrentMovesChargingToTheOtherBattery)
{
    // ChargeOnly cleared, external power at 450 and both batteries fitted. With charger register
    // 0x12 at 50 and the charging pin low the charger is idle, so charging moves to B: output bit
    // 14 low and bit 13 high. With the pin high, 50 keeps charging on B, while 20 counts as low
    // current and moves charging to A once; a further call does not move it back.
    ChargeOnly = {0, 0};
    Adc(2, 450);
    Fitted(true, true);
    Put(BQ25890H_ADDRESS, 0x12, 50);
    Pin(BOARD_CHARGING_PIN, 0);
    handle_charging_status();
    EXPECT_EQ(bat_msg[BAT_CHARGE], 2) << "charger idle: switched to B";
    EXPECT_EQ(OutputBit(TCA6424_A, 14), 0);
    EXPECT_EQ(OutputBit(TCA6424_A, 13), 1);
    Pin(BOARD_CHARGING_PIN, 1);
    handle_charging_status();
    EXPECT_EQ(bat_msg[BAT_CHARGE], 2) << "charging with current: stays";
    Put(BQ25890H_ADDRESS, 0x12, 20);
    handle_charging_status();
    EXPECT_EQ(bat_msg[BAT_CHARGE], 1) << "low current: switched once";
    EXPECT_EQ(OutputBit(TCA6424_A, 13), 0);
    EXPECT_EQ(OutputBit(TCA6424_A, 14), 1);
    handle_charging_status();
    EXPECT_EQ(bat_msg[BAT_CHARGE], 1) << "only once";
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x03 0x1a"), std::string::npos);
    EXPECT_EQ(OutputBit(TCA6424_A, 22), 0);
}

TEST_F(Charging, FittedBatteriesAndTheChargeDoneStatus)
{
    // Register 0x0b at 0x00 gives the fitted battery (1 for A, 2 for B); at 0x18 one battery gives
    // 6 or 7, both give 3 and none gives 4. Output bit 22 goes high only when no battery is
    // fitted, and the journal then holds the 0x03 0x0a write instead of 0x0a's counterpart 0x1a.
    const struct {
        bool a, b;
        uint8_t status_reg;
        int state;
    } cases[] = {
        {true, false, 0x00, 1}, {false, true, 0x00, 2}, {true, false, 0x18, 6},
        {false, true, 0x18, 7}, {true, true, 0x18, 3},  {false, false, 0x18, 4},
    };
    Adc(2, 450);
    Pin(BOARD_CHARGING_PIN, 1);
    Put(BQ25890H_ADDRESS, 0x12, 60);
    for (const auto &c : cases) {
        ChargeOnly = {0, 0};
        Fitted(c.a, c.b);
        Put(BQ25890H_ADDRESS, 0x0b, c.status_reg);
        handle_charging_status();
        EXPECT_EQ(bat_msg[BAT_CHARGE], c.state) << c.a << c.b << " " << int(c.status_reg);
        EXPECT_EQ(OutputBit(TCA6424_A, 22), c.a || c.b ? 0 : 1);
    }
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x03 0x0a"), std::string::npos) << "no battery: charging off";
}

TEST_F(Charging, NoExternalPowerDrivesTheBatteryLowLineAndTheOldFamilyIsLeftAlone)
{
    // A reading of 100 means no external power: port 1 bit 7 becomes an output and output bit 17
    // is driven low. On type 103 the same call writes nothing to the journal and leaves BAT_CHARGE
    // at 0.
    Fitted(true, true);
    Adc(2, 100);
    handle_charging_status();
    EXPECT_EQ((Reg(TCA6424_A, TCA_CONFIG0 + 1) >> 7) & 1, 0) << "P1.7 made an output";
    EXPECT_EQ(OutputBit(TCA6424_A, 17), 0);
    DevTypeNum = 103;
    bat_msg[BAT_CHARGE] = 0;
    std::string before = Journal();
    handle_charging_status();
    EXPECT_EQ(Journal(), before);
    EXPECT_EQ(bat_msg[BAT_CHARGE], 0);
}

TEST_F(Charging, TheChargerSetUpRunsOnce)
{
    // The second call repeats none of the charger writes, so the 0x09 0x54 line appears once;
    // register 0x06 is left at 0x66.
    charging_config_BQ25890H();
    charging_config_BQ25890H();
    std::string journal = Journal();
    size_t first = journal.find("i2cset -f -y 2 0x6a 0x09 0x54");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(journal.find("i2cset -f -y 2 0x6a 0x09 0x54", first + 1), std::string::npos);
    EXPECT_EQ(Reg(BQ25890H_ADDRESS, 0x06), 0x66);
}

TEST_F(Charging, FastChargeNegotiationOnTheNewFamily)
{
    // On type 107 the first step enters QC_SETTLE at 10000. Nothing goes to register 0x01 until
    // 1200 ms have passed (11199 no, 11200 yes), then 0x01 0x61 is written and output bit 4
    // switches the data lines. 2000 ms later 0x01 0xcd follows, and at 15200 the negotiation
    // counts as done: 0x04 0x0d is written and bit 4 returns. The phase then stays idle until the
    // input falls to 200, which clears QcNegotiated.
    DevTypeNum = 107;
    QcNegotiated = 0;
    QcFlag = 0;
    Adc(2, 450);
    QcState qc{};
    Qc_Step(&qc, 10000);
    EXPECT_EQ(qc.phase, QC_SETTLE);
    Qc_Step(&qc, 11199);
    EXPECT_EQ(Journal().find("0x6a 0x01"), std::string::npos) << "settling 1.2 s";
    Qc_Step(&qc, 11200);
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x01 0x61"), std::string::npos);
    EXPECT_EQ(OutputBit(TCA6424_A, 4), 1) << "USB data lines to the fast-charge path";
    Qc_Step(&qc, 13200);
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x01 0xcd"), std::string::npos);
    Qc_Step(&qc, 15199);
    EXPECT_EQ(QcNegotiated, 0);
    Qc_Step(&qc, 15200);
    EXPECT_EQ(QcNegotiated, 1);
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x04 0x0d"), std::string::npos);
    EXPECT_EQ(OutputBit(TCA6424_A, 4), 0) << "back to the module";
    Qc_Step(&qc, 16000);
    EXPECT_EQ(qc.phase, QC_IDLE) << "negotiated: no second round";
    Adc(2, 200);
    Qc_Step(&qc, 17000);
    EXPECT_EQ(QcNegotiated, 0) << "unplugged";
}

TEST_F(Charging, AUsbHostHoldsTheNegotiationOff)
{
    // On type 103 a set QcFlag keeps the phase idle at 11200 and leaves bit 4 low. Once cleared,
    // steps at 12000, 13200 and 15200 pulse output bit 1 and leave it on. At 17200 the raised
    // input of 520 leads to the 0x04 0x19 write while QcNegotiated stays 0, and no register 0x01
    // write ever happens.
    DevTypeNum = 103;
    QcNegotiated = 0;
    QcFlag = 1;
    Adc(2, 450);
    QcState qc{};
    Qc_Step(&qc, 10000);
    Qc_Step(&qc, 11200);
    EXPECT_EQ(qc.phase, QC_IDLE);
    EXPECT_EQ(OutputBit(TCA6424_A, 4), 0);
    QcFlag = 0;
    Qc_Step(&qc, 12000);
    Qc_Step(&qc, 13200);
    Qc_Step(&qc, 15200);
    EXPECT_EQ(OutputBit(TCA6424_A, 1), 1) << "old family: the negotiation line pulsed and left on";
    Adc(2, 520);  // the adapter raised the input
    Qc_Step(&qc, 17200);
    EXPECT_EQ(QcNegotiated, 0);
    EXPECT_NE(Journal().find("i2cset -f -y 2 0x6a 0x04 0x19"), std::string::npos);
    EXPECT_EQ(Journal().find("0x6a 0x01"), std::string::npos) << "no charger chip on the old family";
}

TEST(UsbDetection, AHostChangeHoldsFastChargingOffFor3sAfterTheTimer)
{
    // Due returns the milliseconds left before its next deadline: the change at 5000 gives 5000 +
    // 1000 − 5999 = 1. At 6000 the last event was not the change, so QcFlag stays 0. The change at
    // 7000 fires at 8000, sets QcFlag and returns the 3000 ms hold-off; at 11000 the flag clears
    // and −1 means nothing is pending.
    UsbDetState state{};
    QcFlag = 0;
    // The event is NUL-separated fields; subtracting 1 from sizeof drops the terminating NUL the
    // string literal adds.
    static const char kChange[] = "change@/devices/virtual/android_usb/android0\0ACTION=change\0";
    UsbDet_Event(&state, kChange, sizeof kChange - 1, 5000);
    EXPECT_EQ(UsbDet_Due(&state, 5999), 1);
    EXPECT_EQ(QcFlag, 0);
    static const char kOther[] = "add@/devices/platform/other";
    UsbDet_Event(&state, kOther, sizeof kOther - 1, 5500);  // the last event decides
    EXPECT_EQ(state.timer, 5000u) << "a running timer is not restarted";
    UsbDet_Due(&state, 6000);
    EXPECT_EQ(QcFlag, 0);
    UsbDet_Event(&state, kChange, sizeof kChange - 1, 7000);
    EXPECT_EQ(UsbDet_Due(&state, 8000), 3000);
    EXPECT_EQ(QcFlag, 1);
    UsbDet_Due(&state, 10999);
    EXPECT_EQ(QcFlag, 1);
    EXPECT_EQ(UsbDet_Due(&state, 11000), -1);
    EXPECT_EQ(QcFlag, 0);
}

TEST(UsbDetection, TheHostSocketReceivesEventDatagrams)
{
    // The host socket is a Unix datagram socket at UsbEvent_HostPath under the root. The address
    // is zeroed by to{}, so the copied path stays NUL-terminated. One datagram sent there must
    // arrive whole within 2 s.
    HostRoot root;
    int fd = init_hotplug_sock();
    ASSERT_GE(fd, 0);
    int client = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::string path = UsbEvent_HostPath();
    std::memcpy(to.sun_path, path.c_str(), path.size());
    static const char kEvent[] = "change@/devices/virtual/android_usb/android0";
    ASSERT_EQ(::sendto(client, kEvent, sizeof kEvent - 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof kEvent - 1));
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char buffer[1024];
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), static_cast<ssize_t>(sizeof kEvent - 1));
    ::close(client);
    ::close(fd);
}

}  // namespace
