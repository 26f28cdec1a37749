// Keys pressed by writing the module's pin files, LEDs read from the
// expander image, hold times on an injected clock: power-off, the static
// recording key, the factory-reset combination, the charge bookkeeping and
// the LED tables.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "command/com1.h"
#include "panel/keys_leds.h"
#include "device/power.h"
#include "platform/ql_eint.h"
#include "tests/device_fixture.h"
#include "update/serial_update.h"

namespace {

class Keys : public DeviceTest {
protected:
    void SetUp() override
    {
        // Both key pins report both edges to eint_callback, so a pin write arrives as a callback
        // that stamps or clears the hold timers. ClearOperation empties the operation queue before
        // the test starts.
        DeviceTest::SetUp();
        DevTypeNum = 103;  // old family: LEDs and both keys handled here
        ASSERT_EQ(Ql_EINT_Enable(BOARD_KEY1_PIN, EINT_SENSE_BOTH, eint_callback), 0);
        ASSERT_EQ(Ql_EINT_Enable(BOARD_KEY2_PIN, EINT_SENSE_BOTH, eint_callback), 0);
        Adc(1, 2000);
        Adc(2, 0);
        ClearOperation();
    }
    void TearDown() override
    {
        // The hold stamps, the reboot flag and static_mode are globals, so they are cleared here
        // for the next test.
        Ql_EINT_Disable(BOARD_KEY1_PIN);
        Ql_EINT_Disable(BOARD_KEY2_PIN);
        Power_Key_Holdon_Timer = 0;
        Static_Key_Holdon_Timer = 0;
        Double_Key_Holdon_Timer = 0;
        flag_double_key_reboot = 0;
        static_mode = 0;
        DeviceTest::TearDown();
    }
    // Writes the key's pin file at tick `at` and waits for the callback.
    void Key(int pin, bool down, uint32_t at)
    {
        // The callback stamps with ec20_timer, so the tick is set before the pin changes; a level
        // of 0 means pressed.
        ec20_timer = at;
        Pin(pin, down ? 0 : 1);
        auto expected = [&] {
            bool power = PinLevel(BOARD_KEY1_PIN) == 0, stat = PinLevel(BOARD_KEY2_PIN) == 0;
            // A stamp of 0 means no press, so a press at tick 0 is stamped 1.
            uint32_t stamp = at == 0 ? 1 : at;
            auto is = [&](uint32_t v, bool set) { return set ? v == stamp : v == 0; };
            // With both keys down only the double stamp is checked. Otherwise each key held down
            // must carry the new tick, so this helper fits only when the other key is up or when
            // the press brings both keys down.
            if (power && stat)
                return Double_Key_Holdon_Timer == stamp;
            return is(Power_Key_Holdon_Timer, power) && is(Static_Key_Holdon_Timer, stat) &&
                   Double_Key_Holdon_Timer == 0;
        };
        // The callback runs on its own thread, so the check waits up to 3000 for it.
        ASSERT_TRUE(Eventually(expected, 3000)) << "key edge on pin " << pin << " not seen";
    }
    void ClearOperation()
    {
        ClearMonitorOperate();
        SetMonitorOperateState(0);
    }
    int TakeOperation()
    {
        uint8_t pair[2] = {};
        GetMonitorOperate(pair);
        // Only a pending operation counts. It is cleared afterwards, so each call sees only
        // operations raised since the last one.
        int code = pair[1] == OPERATE_STATE_PENDING ? pair[0] : 0;
        ClearOperation();
        return code;
    }
    int Rec1Switch()
    {
        RecordChannelBlock rec{};
        // Item 39 holds the first recording channel; its enable flag is what the static key
        // toggles.
        GetReceiverConfigParaFromShareMemory(39, &rec);
        return rec.DS.hdr.Enable;
    }
    // LEDs of the old family: OEM pair on B, the others on A.
    int OemLed() { return OutputBit(TCA6424_B, 26) && OutputBit(TCA6424_B, 27); }
    int DownloadLed() { return OutputBit(TCA6424_A, 10); }
    int NetworkLed() { return OutputBit(TCA6424_A, 22); }
    int BatALed() { return OutputBit(TCA6424_A, 20); }
    int BatBLed() { return OutputBit(TCA6424_A, 17); }

    LedKeyState s_;
};

TEST_F(Keys, PowerKeyHeld1500msOnlyLightsAndClearsTheLeds)
{
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);  // the first pass: LED sweep, battery LEDs left on
    EXPECT_EQ(OemLed(), 0);
    Key(BOARD_KEY1_PIN, true, 2000);
    testing::internal::CaptureStdout();
    // At 3000 the key has been held for exactly 1000 ticks, which does not yet pass the 1 s mark.
    LedKey_Step(&s_, 3000);
    EXPECT_EQ(DownloadLed(), 0) << "not yet held for 1 s";
    LedKey_Step(&s_, 3500);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ready to shutdown "), std::string::npos);
    EXPECT_EQ(OemLed() + DownloadLed() + NetworkLed() + BatALed() + BatBLed(), 5) << "all LEDs on while held";
    // Released after 1600 ticks, before the power-off mark, so no shutdown follows even by 9000.
    Key(BOARD_KEY1_PIN, false, 3600);
    LedKey_Step(&s_, 3600);
    EXPECT_EQ(OemLed() + DownloadLed() + NetworkLed() + BatALed() + BatBLed(), 0) << "released: LEDs off";
    LedKey_Step(&s_, 9000);
    EXPECT_EQ(Journal().find("shutdown"), std::string::npos);
}

TEST_F(Keys, PowerKeyHeld2600msPowersOffWhenReleased)
{
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    Key(BOARD_KEY1_PIN, true, 2000);
    LedKey_Step(&s_, 3100);
    testing::internal::CaptureStdout();
    // At 4600 the key has been held for 2600 ticks, past the power-off mark; power-off still waits
    // for the release.
    LedKey_Step(&s_, 4600);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("shutdown "), std::string::npos);
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 1) << "the buzzer sounds until the key is let go";
    LedKey_Step(&s_, 5000);
    EXPECT_EQ(Journal().find("shutdown -h now"), std::string::npos) << "still held";
    Key(BOARD_KEY1_PIN, false, 5200);
    // ExitStatusOf runs the step and reports the exit status, because the power-off ends the
    // process.
    EXPECT_EQ(ExitStatusOf([&] { LedKey_Step(&s_, 5210); }), PLATFORM_EXIT_SHUTDOWN);
    EXPECT_NE(Journal().find("shutdown -h now"), std::string::npos);
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 0);
    EXPECT_EQ(OutputBit(TCA6424_A, 0), 0) << "power-off pulse ended";
    EXPECT_EQ((Reg(TCA6424_A, TCA_CONFIG0) >> 2) & 1, 1) << "OEM reset line released";
}

TEST_F(Keys, BothKeysHeld3sRestoreTheBackupConfigurationAndReboot)
{
    std::string backup = root_.read("/app/ConfigFileBackup.txt");
    root_.write("/app/ConfigFile.txt", backup + "changed by a user\r\n");
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    // Drains earlier board output so the check below sees only what the double press sends.
    Received();
    Key(BOARD_KEY1_PIN, true, 2000);
    Key(BOARD_KEY2_PIN, true, 2100);
    // The second key makes both keys down, which stamps the double timer and zeroes the single
    // stamps.
    EXPECT_EQ(Power_Key_Holdon_Timer, 0u) << "the double press clears the single stamps";
    EXPECT_EQ(Static_Key_Holdon_Timer, 0u);
    LedKey_Step(&s_, 3500);
    LedKey_Step(&s_, 4600);
    // At 4600 exactly 2500 ticks have passed since 2100, not yet enough; 5200 passes the mark.
    EXPECT_EQ(flag_double_key_reboot, 0) << "not yet 2.5 s";
    EXPECT_EQ(ExitStatusOf([&] { LedKey_Step(&s_, 5200); }), PLATFORM_EXIT_REBOOT);
    std::string journal = Journal();
    size_t cp = journal.find("cp /app/ConfigFileBackup.txt /app/ConfigFile.txt -rf");
    ASSERT_NE(cp, std::string::npos);
    // The copy, sync and reboot must come in that order, so the restored file is written before
    // the reboot.
    EXPECT_LT(cp, journal.find("sync", cp));
    EXPECT_LT(journal.find("sync", cp), journal.find("reboot", cp));
    EXPECT_EQ(journal.find("shutdown"), std::string::npos) << "no power-off";
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), backup);
    std::string board = Received();
    size_t first = board.find("freset\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(board.find("freset\r\n", first + 1), std::string::npos) << "sent twice";
    EXPECT_EQ(Rec1Switch(), 0) << "the static key action did not fire";
    EXPECT_EQ(TakeOperation(), 0);
}

TEST_F(Keys, BothKeysHeldWithoutTheBackupKeepTheConfigurationAndDoNotReboot)
{
    std::filesystem::remove(root_.at("/app/ConfigFileBackup.txt"));
    std::string active = root_.read("/app/ConfigFile.txt") + "changed by a user\r\n";
    root_.write("/app/ConfigFile.txt", active);
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    Key(BOARD_KEY1_PIN, true, 2000);
    Key(BOARD_KEY2_PIN, true, 2100);
    LedKey_Step(&s_, 3500);
    // The copy is still run and fails without the backup, so the file is unchanged and the process
    // does not exit.
    EXPECT_EQ(ExitStatusOf([&] { LedKey_Step(&s_, 5200); }), 0) << "the process goes on";
    std::string journal = Journal();
    EXPECT_NE(journal.find("cp /app/ConfigFileBackup.txt /app/ConfigFile.txt -rf"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("reboot"), std::string::npos) << journal;
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), active);
}

TEST_F(Keys, StaticKeyHeld2600msTogglesRecording)
{
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    ASSERT_EQ(Rec1Switch(), 0);
    Key(BOARD_KEY2_PIN, true, 2000);
    // At 4400 the key has been held for 2400 ticks, at 4600 for 2600; the toggle happens between
    // the two.
    LedKey_Step(&s_, 4400);
    EXPECT_EQ(Rec1Switch(), 0) << "2.4 s is not enough";
    LedKey_Step(&s_, 4600);
    EXPECT_EQ(Rec1Switch(), 1);
    EXPECT_EQ(static_mode, 1);
    EXPECT_EQ(GetReceiverRecUsrState(1), 1);
    // The toggle raises operation 26, turns static_mode on and switches the channel's user
    // recording state.
    EXPECT_EQ(TakeOperation(), 26);
    EXPECT_EQ(Static_Key_Holdon_Timer, 0u) << "one toggle per press";
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 1);
    LedKey_Step(&s_, 5200);
    // The buzzer started at 4600, so at 5200 its 500 ticks are over.
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 0) << "buzzer off after 500 ticks";
    EXPECT_EQ(Rec1Switch(), 1);
    Key(BOARD_KEY2_PIN, false, 5300);
    // The static stamp is already 0: a power key tap shows the release was seen.
    Key(BOARD_KEY1_PIN, true, 5400);
    Key(BOARD_KEY1_PIN, false, 5500);
    EXPECT_EQ(Static_Key_Holdon_Timer, 0u);
    Key(BOARD_KEY2_PIN, true, 6000);
    // Held from 6000 to 8600 is 2600 ticks, so the second press turns recording off again.
    LedKey_Step(&s_, 8600);
    EXPECT_EQ(Rec1Switch(), 0);
    EXPECT_EQ(static_mode, 0);
    EXPECT_EQ(TakeOperation(), 26);
}

TEST_F(Keys, OnType106TheStaticKeyDoesNothing)
{
    DevTypeNum = 106;
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    Key(BOARD_KEY2_PIN, true, 2000);
    LedKey_Step(&s_, 5000);
    LedKey_Step(&s_, 9000);
    EXPECT_EQ(Rec1Switch(), 0);
    EXPECT_EQ(TakeOperation(), 0);
    EXPECT_EQ(PinLevel(BOARD_BUZZER_PIN), 0);
}

TEST_F(Keys, ChargerSilentInSixSamplesMovesChargingToTheOtherBattery)
{
    Pin(BOARD_EXT_POWER_PIN, 1);
    const struct {
        int zeros;
        int switched;
        int mark;
    } cases[] = {{6, 1, 1}, {3, 1, 2}, {1, 0, 0}};
    for (const auto &c : cases) {
        LedKey_Init(&s_, 1000);
        LedKey_Step(&s_, 1000);
        for (int i = 0; i < 6; ++i) {
            Pin(BOARD_CHARGING_PIN, i < c.zeros ? 0 : 1);
            LedKey_Step(&s_, static_cast<uint32_t>(2000 + i * 1000));
            if (i < 5) {
                EXPECT_EQ(s_.charging_b, 0) << "window not full";
            }
        }
        EXPECT_EQ(s_.charging_b, c.switched) << c.zeros << " zero samples";
        EXPECT_EQ(s_.just_switched[1], c.mark);
        // When charging did not switch, battery A is left in charge state 1.
        if (!c.switched) {
            EXPECT_EQ(s_.charge_BatA_status, 1) << "charging A";
        }
    }
}

TEST_F(Keys, NotChargingBlinksBothBatteryLedsEverySecond)
{
    Pin(BOARD_EXT_POWER_PIN, 1);
    Pin(BOARD_CHARGING_PIN, 1);
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    LedKey_Step(&s_, 2000);
    // A high charging pin gives charge state 4.
    EXPECT_EQ(bat_msg[BAT_CHARGE], 4);
    EXPECT_EQ(BatALed() + BatBLed(), 0);
    LedKey_Step(&s_, 2500);
    EXPECT_EQ(BatALed() + BatBLed(), 0) << "the source LEDs leave the charge indication alone";
    LedKey_Step(&s_, 3000);
    // The battery LEDs blink on the whole-second steps and stay as they are at the half second.
    EXPECT_EQ(BatALed() + BatBLed(), 2);
    LedKey_Step(&s_, 4000);
    EXPECT_EQ(BatALed() + BatBLed(), 0);
}

TEST_F(Keys, TheChargeStateMapping)
{
    const struct {
        int a, b, charging_b, state, panel;
    } cases[] = {
        {0, 0, 0, 4, 4}, {0, 1, 0, 2, 1}, {0, 2, 0, 3, 3}, {1, 0, 0, 1, 2}, {1, 1, 1, 2, 1}, {1, 1, 0, 1, 2},
        {1, 2, 0, 1, 7}, {2, 0, 0, 3, 3}, {2, 1, 0, 2, 6}, {2, 2, 0, 3, 3},
    };
    for (const auto &c : cases) {
        LedKey.charge_BatA_status = c.a;
        LedKey.charge_BatB_status = c.b;
        // Equal battery states with a different charging_b flag give different results: 1,1 gives
        // state 2 and panel 1 with B charging, but 1 and 2 without.
        update_charge_status(c.charging_b);
        EXPECT_EQ(bat_msg[BAT_CHARGE], c.state) << c.a << c.b << c.charging_b;
        EXPECT_EQ(Panel_Charge_Code, c.panel) << c.a << c.b << c.charging_b;
    }
    // The battery states live in the global LedKey, so they are reset for later tests.
    LedKey.charge_BatA_status = LedKey.charge_BatB_status = 0;
}

TEST_F(Keys, ASerialUpdateLightsEveryLedAndHoldsTheBoard)
{
    LedKey_Init(&s_, 1000);
    LedKey_Step(&s_, 1000);
    EC20_Updata = 3;
    LedKey_Step(&s_, 1010);
    // Cleared right after the one step; the LEDs and lines that step set stay as they are for the
    // checks.
    EC20_Updata = 0;
    EXPECT_EQ(OemLed() + DownloadLed() + NetworkLed() + BatALed() + BatBLed(), 5);
    EXPECT_EQ(OutputBit(TCA6424_A, 26), 0) << "old family: OEM board reset held";
    EXPECT_EQ(OutputBit(TCA6424_A, 3), 0) << "radio off";
}

}  // namespace

// On the device loop the step runs once a second; a stamp that ends sooner
// asks for its own step, one tick past a hold time's mark.
TEST_F(Keys, TheNextStepComesWhenTheNearestMarkIsPassed)
{
    struct Case {
        const char *what;
        uint32_t power, stat, both, beep, pole, led_stamp, led_period;
        uint32_t now, wait;
    } cases[] = {
        {"nothing pending", 0, 0, 0, 0, 0, 0, 0, 5000, 1000},
        {"power key: ready mark", 4500, 0, 0, 0, 0, 0, 0, 5000, 501},
        {"power key: action mark", 3000, 0, 0, 0, 0, 0, 0, 5000, 501},
        {"power key: both marks passed", 2000, 0, 0, 0, 0, 0, 0, 5000, 1000},
        {"static key", 0, 4000, 0, 0, 0, 0, 0, 5000, 1000},
        {"static key near its mark", 0, 2600, 0, 0, 0, 0, 0, 5000, 101},
        {"both keys", 0, 0, 2600, 0, 0, 0, 0, 5000, 101},
        {"beep ends", 0, 0, 0, 4800, 0, 0, 0, 5000, 300},
        {"pole file beeps", 0, 0, 0, 0, 4900, 0, 0, 5000, 400},
        {"record LED at 5 Hz", 0, 0, 0, 0, 0, 4950, 200, 5000, 150},
        {"record LED once a second", 0, 0, 0, 0, 0, 4950, 1000, 5000, 1000},
        {"the nearest wins", 4500, 0, 0, 4800, 0, 0, 0, 5000, 300},
    };
    for (const Case &c : cases) {
        LedKeyState s{};
        Power_Key_Holdon_Timer = c.power;
        Static_Key_Holdon_Timer = c.stat;
        Double_Key_Holdon_Timer = c.both;
        PoleFile_Fail_Timer = c.pole;
        s.BeepOn_Timer = c.beep;
        s.StaticLedOn_Timer = c.led_stamp;
        s.Static_led_timerout = c.led_period;
        EXPECT_EQ(LedKey_NextDue(&s, c.now), c.wait) << c.what;
    }
    // The pole-file stamp is global and is not reset by TearDown, so it is cleared here.
    PoleFile_Fail_Timer = 0;
}
