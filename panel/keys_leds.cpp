/*
 * Runs the keys, LEDs, buzzer and battery-charge bookkeeping from one event-loop timer.
 * eint_callback stamps the start of a key hold into the atomic hold timers and pulls the step
 * timer forward. LedKeyTimer then runs LedKey_Step on the tick StepTick picks and re-arms itself
 * for the nearest mark from LedKey_NextDue or for the next grid second. The step's own state lives
 * in LedKey. Stamps are ec20_timer ticks, with 0 meaning not running. The charge statuses feed
 * update_charge_status, which sets bat_msg[BAT_CHARGE] and Panel_Charge_Code for the panel
 * messages.
 */
#include "panel/keys_leds.h"

#include <cstdio>
#include <cstring>

#include "command/com1.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "device/device_loop.h"
#include "panel/display.h"
#include "device/power.h"
#include "gnss/oem_command.h"
#include "gnss/status_decoders.h"
#include "net/tcp_client.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_adc.h"
#include "platform/ql_gpio.h"
#include "serial/uart.h"
#include "update/serial_update.h"

// Key edges are rare and worth seeing in the log.
static int debug = 2;

// The hold-start ticks, written by the key interrupt and read by the step; 0 means the key or key
// pair is not held.
std::atomic<uint32_t> Power_Key_Holdon_Timer{0};
std::atomic<uint32_t> Static_Key_Holdon_Timer{0};
std::atomic<uint32_t> Double_Key_Holdon_Timer{0};
// While stamped, the step beeps three times 500 ticks after the stamp and then clears it.
std::atomic<uint32_t> PoleFile_Fail_Timer{0};
// Selects the case-3 battery LED pattern: 1, 2 or any other value.
std::atomic<int> Bat_Full_Switch{0};
std::atomic<int> Panel_Charge_Code{4};
LedKeyState LedKey;

namespace {

constexpr int ADC_BATTERY = 1;
constexpr int STEP_MS = 1000;  // LED periods are 1 s and longer; key edges and hold times run a step at once

EventLoop *g_loop = nullptr;
// Stays -1 until LedKey_Attach runs. It also blocks a second attach, and until then eint_callback
// only stamps.
std::atomic<int> g_step_timer{-1};

// A stamp of 0 means "not running", so a press at tick 0 is stamped 1.
uint32_t Stamp(uint32_t now)
{
    return now == 0 ? 1 : now;
}

// Elapsed counts "at least" and HeldFor "more than". The unsigned subtraction survives wrap: a
// stamp of 0xFFFFFF00 at now 0x000000F0 gives 0x1F0 = 496.
bool Elapsed(uint32_t stamp, uint32_t now, uint32_t ticks)
{
    return stamp != 0 && now - stamp >= ticks;
}

bool HeldFor(uint32_t stamp, uint32_t now, uint32_t ticks)
{
    return stamp != 0 && now - stamp > ticks;
}

void Console(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void Buzzer(int on)
{
    Ql_GPIO_SetLevel(BOARD_BUZZER_PIN, on ? 1 : 0);
}

void AllLeds(int on)
{
    oem_led_ctrl(on);
    bata_led_control(on);
    batb_led_control(on);
    network_led_control(on);
    download_led_control(on);
}

// Reads the hardware version on every call; callers call the answer p18.
bool BatteryLedsOnB()
{
    char hw[10] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    hw[9] = '\0';
    return DevTable_BatteryLedsOnB(hw);
}

// Types whose LEDs and static key are the panel's.
bool PanelOnlyType()
{
    return DevTable_Current().panel_keys;
}

void SetBatteryLeds(int a, int b)
{
    bata_led_control(a);
    batb_led_control(b);
}

void Wait(int ms)
{
    Platform_FixedWait(ms);
}

void P18Sweep()
{
    batb_led_control(0);
    for (int i = 0; i < 2; ++i) {
        bata_led_control(1);
        Wait(200);
        bata_led_control(0);
        Wait(200);
    }
    bata_led_control(0);
    for (int i = 0; i < 2; ++i) {
        batb_led_control(1);
        Wait(200);
        batb_led_control(0);
        Wait(200);
    }
}

// Flips the selected battery and marks the newly selected one: 1 after six zero samples, 2 after
// two to five.
void SwitchCharging(LedKeyState *s, int mark)
{
    s->charging_b = !s->charging_b;
    s->just_switched[s->charging_b] = mark;
}

// Routes the selected battery through the mux pins and waits 100 ms before reading the ADC; a
// negative reading leaves everything unchanged. Each band clears the other bands' counters, so
// only three readings in a row in one band count. At 3301 and above the status becomes 0, below
// 600 it becomes 2. Between these it becomes 2 only right after a mark-1 switch with a reading
// under 800; otherwise it is left as it was.
void ChargeBookkeeping(LedKeyState *s)
{
    int b = s->charging_b;
    if (b) {
        J61_Bat1_Ctrl(1);
        J61_Bat2_Ctrl(1);
        J61_ChargeCtrl(1);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_B_PIN, 0);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_A_PIN, 1);
    } else {
        J61_Bat1_Ctrl(0);
        J61_Bat2_Ctrl(1);
        J61_ChargeCtrl(1);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_A_PIN, 0);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_B_PIN, 1);
    }
    Wait(100);
    int reading = ql_adc_show(ADC_BATTERY);
    if (reading < 0)
        return;
    int &status = b ? s->charge_BatB_status : s->charge_BatA_status;
    if (reading >= 3301) {
        s->full_count[b] = s->mid_count[b] = 0;
        if (++s->high_count[b] >= 3) {
            status = 0;
            s->high_count[b] = 0;
        }
    } else if (reading < 600) {
        s->high_count[b] = s->mid_count[b] = 0;
        if (++s->full_count[b] >= 3) {
            status = 2;
            s->full_count[b] = 0;
        }
    } else {
        s->high_count[b] = s->full_count[b] = 0;
        if (++s->mid_count[b] >= 3) {
            s->mid_count[b] = 0;
            if (s->just_switched[b] == 1 && reading < 800)
                status = 2;
        }
    }
}

void SampleChargerPin(LedKeyState *s)
{
    // Called once per second on external power, so a round of six samples takes six seconds.
    // Example: 1,0,1,0,1,1 has two zeros and switches with mark 2. Zero or one zero sets the
    // current battery's status to 1.
    s->samples[s->sample_count++] = get_bat_charge_status();
    if (s->sample_count < 6)
        return;
    int zeros = 0;
    for (int v : s->samples)
        zeros += v == 0;
    if (zeros == 6)
        SwitchCharging(s, 1);
    else if (zeros >= 2)
        SwitchCharging(s, 2);
    else
        (s->charging_b ? s->charge_BatB_status : s->charge_BatA_status) = 1;
    s->sample_count = 0;
}

void ChargeLeds(LedKeyState *s, bool p18)
{
    // Code 5 blanks both battery LEDs.
    if (Panel_Charge_Code == 5) {
        SetBatteryLeds(0, 0);
        return;
    }
    int state = bat_msg[BAT_CHARGE];
    bool phase1 = s->blink_phase == 0;
    int a = s->charge_BatA_status, b = s->charge_BatB_status;
    if (p18) {
        static const int kP18[8][4] = {
            {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 1, 1}, {1, 1, 0, 0}, {1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 1, 0},
        };
        // On p18 boards the row is the charge state. Columns 0-1 apply in phase 1 and 2-3 in phase
        // 2, and state 0 or above 7 leaves the LEDs as they are. Example: state 6 keeps B on and
        // blinks A.
        if (state < 1 || state > 7)
            return;
        const int *row = kP18[state];
        SetBatteryLeds(row[phase1 ? 0 : 2], row[phase1 ? 1 : 3]);
        return;
    }
    // The phases alternate each second: in state 1 an A status of 1 blinks LED A, and state 4
    // blinks both LEDs together.
    switch (state) {
    case 1:
        if (phase1)
            SetBatteryLeds(a == 1 || a == 2, b == 2);
        else
            SetBatteryLeds(a == 2, b == 2);
        break;
    case 2:
        if (phase1)
            SetBatteryLeds(a == 2, b == 1 || b == 2);
        else
            SetBatteryLeds(a == 2, b == 2);
        break;
    case 3:
        switch (Bat_Full_Switch.load()) {
        case 1:
            if (b == 0)
                SetBatteryLeds(1, 0);
            break;
        case 2:
            if (a == 0)
                SetBatteryLeds(0, 1);
            break;
        default:
            if (b != 0)
                SetBatteryLeds(a != 0, 1);
            else
                SetBatteryLeds(1, 0);
            break;
        }
        break;
    case 4:
        SetBatteryLeds(phase1 ? 0 : 1, phase1 ? 0 : 1);
        break;
    default: break;
    }
}

void ExternalPowerIndication(LedKeyState *s, uint32_t now, bool p18)
{
    // The first pass on external power turns the OEM, network and download LEDs off. It also
    // resets source_leds, so after unplugging Indication sees a changed source and redraws.
    if (!s->external) {
        s->external = 1;
        s->source_leds = 0;
        oem_led_ctrl(0);
        network_led_control(0);
        download_led_control(0);
    }
    if (!Elapsed(s->Charge_LED_Timer, now, 1000))
        return;
    s->Charge_LED_Timer = Stamp(now);
    // p18 boards skip the ADC and charger-pin bookkeeping and draw from bat_msg alone.
    if (!p18) {
        ChargeBookkeeping(s);
        SampleChargerPin(s);
        update_charge_status(s->charging_b);
    }
    ChargeLeds(s, p18);
    s->blink_phase = !s->blink_phase;
}

// Blocks the step for 2.2 s of fixed waits: 200 ms, then five 400 ms swaps. Indication runs it
// once.
void FirstPassSweep()
{
    oem_led_ctrl(1);
    bata_led_control(1);
    network_led_control(1);
    download_led_control(1);
    batb_led_control(0);
    Wait(200);
    for (int i = 0; i < 5; ++i) {
        SetBatteryLeds(0, 1);
        Wait(200);
        SetBatteryLeds(1, 0);
        Wait(200);
    }
    SetBatteryLeds(1, 1);
    oem_led_ctrl(0);
    network_led_control(0);
    download_led_control(0);
}

void ToggleStaticRecording(LedKeyState *s, uint32_t now)
{
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    bool on = rec.DS.hdr.Enable != 0;
    // Recording stops when REC1 is enabled and starts otherwise; a start also sets RecMode to 0.
    if (on) {
        static_mode = 0;
        rec.DS.hdr.Enable = 0;
        SetReceiverConfigParaToShareMemory(ITEM_REC1, &rec);
        SendLogRecordCommandToOEMBoard(1);
        SetReceiverRecUsrState(1, 0);
    } else {
        static_mode = 1;
        rec.RecMode = 0;
        rec.DS.hdr.Enable = 1;
        SetReceiverConfigParaToShareMemory(ITEM_REC1, &rec);
        SendLogRecordCommandToOEMBoard(0);
        SetReceiverRecUsrState(1, 1);
    }
    LOG_INFO("static key: recording %s", on ? "off" : "on");
    uint8_t flag = 1;
    SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    PostMonitorOperate(OP_RECORD1);
    // The beep is ended by the step 500 ticks later. Clearing the hold stamp keeps a key that
    // stays down from toggling again on every step.
    Buzzer(1);
    s->BeepOn_Timer = Stamp(now);
    Static_Key_Holdon_Timer = 0;
}

// Returns true when the rest of the indication is to be skipped this pass.
bool CardLeds(LedKeyState *s, uint32_t now)
{
    float free_space = 0, capacity = 0;
    GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
    GetMonitorParaFromShareMemory(MONITOR_CARD_CAPACITY, &capacity);
    float first = free_space / 1000, second = capacity / 1000;
    if (first < 1.0f && second != 0 && s->DoubleLedOn_Timer == 0) {
        s->Static_led_timerout = 1000;
        s->DoubleLedOn_Timer = Stamp(now);
        download_led_control(0);
        network_led_control(0);
    }
    if (first > 7.0f)
        s->DoubleLedOn_Timer = 0;
    return s->DoubleLedOn_Timer != 0;
}

// With recording off the LED goes dark. A blink period starts only with 4 or more satellites. It
// comes from the stored interval's bit pattern read as float seconds: 0.5 gives 500 ticks, and
// anything outside 0.1-3600 gives 1000. Below 11 satellites the LED is held off.
void RecordLed(LedKeyState *s, uint32_t now)
{
    if (GetReceiverRecUsrState(1) != 1) {
        s->StaticLedOn_Timer = 0;
        download_led_control(0);
        return;
    }
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    if (s->StaticLedOn_Timer == 0 && gga.satellites >= 4) {
        float interval = 0;
        uint32_t word = GetReceiverRecConfRecInterval(1);
        std::memcpy(&interval, &word, sizeof interval);
        s->Static_led_timerout = interval > 0.1f && interval < 3600 ? static_cast<uint32_t>(interval * 1000) : 1000;
        s->StaticLedOn_Timer = Stamp(now);
        s->record_led = 0;
        download_led_control(0);
        return;
    }
    if (Elapsed(s->StaticLedOn_Timer, now, s->Static_led_timerout)) {
        s->record_led = gga.satellites < 11 ? 0 : !s->record_led;
        download_led_control(s->record_led);
        s->StaticLedOn_Timer = Stamp(now);
    }
}

// The LED blinks at 1 s while a SIM is present and the NTRIP client or server reports 1. Otherwise
// it is switched off, and the GPIO is written only when it was on.
void NetworkLed(LedKeyState *s, uint32_t now)
{
    uint8_t client = 0, server = 0;
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &client);
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server);
    bool works = client == 1 || server == 1;
    if (!Board_SimPresent() || !works) {
        if (s->NetworkLedOn_Timer != 0 || s->network_led) {
            s->NetworkLedOn_Timer = 0;
            s->network_led = 0;
            network_led_control(0);
        }
        return;
    }
    if (s->NetworkLedOn_Timer == 0) {
        s->NetworkLedOn_Timer = Stamp(now);
        s->network_led = 0;
        network_led_control(0);
    } else if (Elapsed(s->NetworkLedOn_Timer, now, 1000)) {
        s->network_led = !s->network_led;
        network_led_control(s->network_led);
        s->NetworkLedOn_Timer = Stamp(now);
    }
}

void Indication(LedKeyState *s, uint32_t now, bool external)
{
    int source = bat_msg[BAT_SOURCE];
    // On external power the charge indication owns the battery LEDs.
    if (!external && source != s->source_leds) {
        s->source_leds = source;
        if (source == BAT_SOURCE_A)
            SetBatteryLeds(0, 1);
        else if (source == BAT_SOURCE_B)
            SetBatteryLeds(1, 0);
        else if (source == BAT_SOURCE_EXTERNAL)
            SetBatteryLeds(1, 1);
    }
    if (!s->first_pass_done) {
        s->first_pass_done = 1;
        FirstPassSweep();
    }
    // Runs before the card check, so a static-key hold still acts while the card override is on.
    if (HeldFor(Static_Key_Holdon_Timer, now, KEY_ACTION_MS))
        ToggleStaticRecording(s, now);
    if (CardLeds(s, now))
        return;
    RecordLed(s, now);
    NetworkLed(s, now);
    // During a web update, all LEDs are forced on once per 1000 ticks, over what the record and
    // network LEDs just wrote.
    if (get_web_update_state() > 0 && Elapsed(s->web_led_timer, now, 1000)) {
        s->web_led_timer = Stamp(now);
        AllLeds(1);
    }
}

void PowerKey(LedKeyState *s, uint32_t now)
{
    // Panel-only types have no board LEDs to drive here.
    bool led_board = !PanelOnlyType();
    if (s->shutting_down) {
        // After the shutdown hold, power-off waits for the key to come up; a level of 0 means
        // still pressed.
        if (Ql_GPIO_GetLevel(BOARD_KEY1_PIN) == 0)
            return;  // the buzzer sounds until the key is let go
        Buzzer(0);
        J61_DevClose();
        Wait(100);
        if (Platform_PowerOff() != 0)
            LOG_ERROR("power key: power-off failed");
        s->shutting_down = 0;
        return;
    }
    uint32_t stamp = Power_Key_Holdon_Timer;
    // A release before the action clears the ready state. Old-family boards also turn their LEDs
    // off again.
    if (stamp == 0) {
        if (s->power_ready) {
            s->power_ready = 0;
            if (!Board_IsNewFamily())
                AllLeds(0);
        }
        return;
    }
    if (!HeldFor(stamp, now, KEY_POWER_READY_MS))
        return;
    if (!s->power_ready) {
        s->power_ready = 1;
        Console("ready to shutdown ");
    }
    if (led_board)
        AllLeds(1);
    // Once past KEY_ACTION_MS, shutdown runs once. shutting_down then routes every later step to
    // the release branch above.
    if (!HeldFor(stamp, now, KEY_ACTION_MS))
        return;
    uint8_t work_mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &work_mode);
    if (work_mode == 3) {
        uint8_t state = 2;
        SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
    }
    Console("shutdown ");
    TcpClientTrans_Stop(0);
    TcpClientTrans_Stop(1);
    Wait(10);
    Buzzer(1);
    if (led_board)
        AllLeds(0);
    s->shutting_down = 1;
}

// The five beeps block for about 2 s. On a failed configuration copy it returns without rebooting,
// with flag_double_key_reboot still set. freset goes to the OEM board before and after the copy.
void FactoryReset()
{
    flag_double_key_reboot = 1;
    Console("double key long hold on \r");
    for (int i = 0; i < 5; ++i) {
        Buzzer(1);
        if (Dev_Check_Lcd == 2)
            AllLeds(1);
        Wait(200);
        Buzzer(0);
        Wait(200);
    }
    GNSS_WriteCMDToOEM(&GNSSUartInfo, "freset\r\n", 8);
    if (Platform_CopyFile("/app/ConfigFileBackup.txt", "/app/ConfigFile.txt") != 0) {
        LOG_ERROR("factory reset: restoring the backup configuration failed; no reboot");
        return;
    }
    if (Platform_Sync() != 0)
        LOG_ERROR("factory reset: sync failed");
    GNSS_WriteCMDToOEM(&GNSSUartInfo, "freset\r\n", 8);
    AllLeds(1);
    if (Platform_Reboot() != 0)
        LOG_ERROR("factory reset: reboot failed");
}

}  // namespace

void eint_callback(int pin, int level)
{
    // Both key levels are read here rather than taken from pin and level, so each edge sets at
    // most one stamp. Every edge restarts the hold, so pressing the second key restarts the count
    // for the pair.
    bool power = Ql_GPIO_GetLevel(BOARD_KEY1_PIN) == 0;
    bool stat = Ql_GPIO_GetLevel(BOARD_KEY2_PIN) == 0;
    LOG_INFO("key edge: pin %d level %d (power key %s, static key %s)", pin, level, power ? "down" : "up",
             stat ? "down" : "up");
    uint32_t now = Stamp(ec20_timer.load());
    Double_Key_Holdon_Timer = power && stat ? now : 0;
    Power_Key_Holdon_Timer = power && !stat ? now : 0;
    Static_Key_Holdon_Timer = stat && !power ? now : 0;
    // A zero delay runs the step at once, so an edge is handled without waiting for the next
    // second.
    int timer = g_step_timer;
    if (timer >= 0)
        EventLoop_SetTimer(g_loop, timer, 0);
}

void update_charge_status(int chargingB)
{
    // Indexed by [A status][B status]. Example: A 0 and B 2 give state 3 and panel code 3; A 2 and
    // B 1 give state 2 and panel code 6. Both at 1 hit -1 in the tables and are settled above by
    // the selected battery.
    static const int kState[3][3] = {{4, 2, 3}, {1, -1, 1}, {3, 2, 3}};
    static const int kPanel[3][3] = {{4, 1, 3}, {2, -1, 7}, {3, 6, 3}};
    int a = LedKey.charge_BatA_status, b = LedKey.charge_BatB_status;
    if (a < 0 || a > 2 || b < 0 || b > 2)
        return;
    if (a == 1 && b == 1) {
        bat_msg[BAT_CHARGE] = chargingB ? 2 : 1;
        Panel_Charge_Code = chargingB ? 1 : 2;
        return;
    }
    bat_msg[BAT_CHARGE] = kState[a][b];
    Panel_Charge_Code = kPanel[a][b];
}

void LedKey_Init(LedKeyState *s, uint32_t now)
{
    std::memset(s, 0, sizeof *s);
    // The periodic jobs are stamped now, so each first fires a second later. The battery routing
    // below matches ChargeBookkeeping's A branch.
    s->Charge_LED_Timer = s->watch_dog_timer = s->web_led_timer = Stamp(now);
    J61_Bat1_Ctrl(0);
    J61_Bat2_Ctrl(1);
    J61_ChargeCtrl(1);
    Ql_GPIO_SetLevel(BOARD_BAT_MUX_B_PIN, 1);
    Ql_GPIO_SetLevel(BOARD_BAT_MUX_A_PIN, 0);
}

void LedKey_Step(LedKeyState *s, uint32_t now)
{
    // 1. Periodic jobs.
    if (Elapsed(s->watch_dog_timer, now, 1000)) {
        s->watch_dog_timer = Stamp(now);
        timer_watch_dog();
    }
    // Until something stamps Ask_version_Timer, Elapsed sees 0 and the device check never runs.
    if (Elapsed(Ask_version_Timer, now, 1000)) {
        Ask_version_Timer = Stamp(now);
        UartToPanel_RadioSwitch_CloseTimer2();
    }
    uint32_t pole = PoleFile_Fail_Timer;
    if (Elapsed(pole, now, 500)) {
        for (int i = 0; i < 3; ++i) {
            Buzzer(1);
            Wait(100);
            Buzzer(0);
            Wait(100);
        }
        PoleFile_Fail_Timer = 0;
    }

    if (!PanelOnlyType()) {
        bool p18 = BatteryLedsOnB();
        bool external = charge_status_det() != 0;
        // 3, 4. Battery and charge indication.
        if (!external) {
            s->external = 0;
            if (p18 && !s->p18_sweep_done) {
                s->p18_sweep_done = 1;
                P18Sweep();
            }
        } else {
            ExternalPowerIndication(s, now, p18);
        }
        // 5.
        if (Elapsed(s->Bat_Pull_Timer, now, 10000))
            s->Bat_Pull_Timer = 0;
        // 6. Serial update.
        if (EC20_Updata.load() != 0) {
            if (!s->update_leds) {
                s->update_leds = 1;
                J61_RadioCtrl(0);
                J61_OEM_Reset(0);
                AllLeds(1);
            }
        } else {
            s->update_leds = 0;
            Indication(s, now, external);
        }
    }

    // 8. Power key.
    PowerKey(s, now);
    // 9. Both keys: factory reset.
    if (HeldFor(Double_Key_Holdon_Timer, now, KEY_ACTION_MS)) {
        Double_Key_Holdon_Timer = 0;
        FactoryReset();
    }
    // 10.
    if (Elapsed(s->BeepOn_Timer, now, 500)) {
        Buzzer(0);
        s->BeepOn_Timer = 0;
    }
    // oem_update goes 1 → 2 with a stamp, and back to 0 after 10000 ticks.
    if (oem_update == 1) {
        oem_update = 2;
        s->OEM_Update_Timer = Stamp(now);
    } else if (oem_update == 2 && Elapsed(s->OEM_Update_Timer, now, 10000)) {
        oem_update = 0;
        s->OEM_Update_Timer = 0;
    }
}

// Returns the shortest time left to any running mark, capped at STEP_MS. Example: BeepOn at 2000
// with now 2300 gives 200. A static LED period is considered only when it is under a second.
uint32_t LedKey_NextDue(const LedKeyState *s, uint32_t now)
{
    uint32_t wait = STEP_MS;
    auto until = [&](uint32_t stamp, uint32_t ticks) {
        if (stamp == 0)
            return;
        // A mark already passed was handled by the step just run.
        uint32_t passed = now - stamp;
        if (passed < ticks && ticks - passed < wait)
            wait = ticks - passed;
    };
    // Hold times count "more than": a step one tick after the mark.
    until(Power_Key_Holdon_Timer, KEY_POWER_READY_MS + 1);
    until(Power_Key_Holdon_Timer, KEY_ACTION_MS + 1);
    until(Static_Key_Holdon_Timer, KEY_ACTION_MS + 1);
    until(Double_Key_Holdon_Timer, KEY_ACTION_MS + 1);
    until(s->BeepOn_Timer, 500);
    until(PoleFile_Fail_Timer, 500);
    if (s->Static_led_timerout > 0 && s->Static_led_timerout < STEP_MS)
        until(s->StaticLedOn_Timer, s->Static_led_timerout);
    return wait;
}

namespace {

// A step on the once-a-second grid runs a few milliseconds late, by a
// different amount each time; its marks ("a second since the last kick")
// compare with the tick of the step before.  The grid step therefore takes
// the grid moment as its tick, so that those marks are exactly a second
// apart and none is missed, unless a stamp set since (a key edge, the pole
// file) is newer than that moment.
uint32_t StepTick()
{
    uint32_t now = ec20_timer.load();
    // Example: ToGrid returning 996 means 4 ms late, so the tick is now - 4. A value of 0 or 100
    // and above uses now. The signed compare survives wrap.
    int64_t late = STEP_MS - DeviceLoop_ToGrid(STEP_MS);
    if (late <= 0 || late >= 100)
        return now;  // not a grid step: a key edge or a mark of its own
    uint32_t grid = now - static_cast<uint32_t>(late);
    for (uint32_t stamp : {Power_Key_Holdon_Timer.load(), Static_Key_Holdon_Timer.load(),
                           Double_Key_Holdon_Timer.load(), PoleFile_Fail_Timer.load()})
        if (stamp != 0 && static_cast<int32_t>(stamp - grid) > 0)
            return now;
    return grid;
}

void LedKeyTimer(void *)
{
    uint32_t now = StepTick();
    LedKey_Step(&LedKey, now);
    uint32_t wait = LedKey_NextDue(&LedKey, ec20_timer.load());
    // A mark within the next second sets a short delay. Otherwise the timer goes back to the next
    // grid second, which StepTick expects.
    EventLoop_SetTimer(g_loop, g_step_timer, wait < STEP_MS ? wait : DeviceLoop_ToGrid(STEP_MS));
}

}  // namespace

void LedKey_Attach(EventLoop *loop)
{
    if (g_step_timer >= 0)
        return;
    // Init runs before g_step_timer is set, so eint_callback never fires the timer on an unset
    // state.
    LedKey_Init(&LedKey, ec20_timer.load());
    g_loop = loop;
    g_step_timer = DeviceLoop_Every(STEP_MS, LedKeyTimer);
}
