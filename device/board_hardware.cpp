/*
 * Drives the board's pins, most of them on two I2C port expanders, for the radio, UART routing,
 * resets, batteries, charging, the watchdog and the LEDs. Each control reads an expander register,
 * changes only its own bits and writes the register back through Modify. It holds g_expander_mutex
 * while doing so, because Modify itself does not lock. A pin is made an output by clearing its
 * configuration bit, and its level goes to the output register. Init functions set up the GPIOs
 * and expanders, and the last functions apply radio and WLAN settings from shared memory.
 */
#include "device/board_hardware.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_pause.h"
#include "core/device_table.h"
#include "device/power.h"
#include "platform/platform_ops.h"
#include "platform/ql_eint.h"
#include "platform/ql_gpio.h"
#include "serial/com1_port.h"

std::atomic<int> radio_power_on{0};
std::atomic<int> flag_double_key_reboot{0};
void (*Board_KeyEdge)(int pin, int level) = nullptr;

namespace {

std::atomic<int> g_watchdog_divider{0};

LogRepeat g_register_failures;

// Every read-modify-write of an expander register runs under this lock, so
// controls called from different threads never lose each other's bits.
std::mutex g_expander_mutex;

constexpr uint8_t Bit(int b)
{
    return static_cast<uint8_t>(1u << b);
}

// Reads the register, clears then sets the given bits, writes it back.  A
// register that cannot be read is left alone: writing a guess would switch
// the other pins of the port.
bool Modify(uint8_t address, uint8_t reg, uint8_t clear, uint8_t set)
{
    uint8_t value = 0;
    if (get_i2c_register(i2c_file, address, reg, &value) != 0) {
        LOG_ERROR_REPEAT(g_register_failures, "read of register 0x%02x at 0x%02x failed; left unchanged", reg, address);
        return false;
    }
    value = static_cast<uint8_t>((value & ~clear) | set);
    if (set_i2c_register(i2c_file, address, reg, value) != 0) {
        LOG_ERROR_REPEAT(g_register_failures, "write of register 0x%02x at 0x%02x failed", reg, address);
        return false;
    }
    LOG_REPEAT_END(g_register_failures);
    return true;
}

bool SetBits(uint8_t address, uint8_t reg, uint8_t bits, bool on)
{
    return Modify(address, reg, on ? 0 : bits, on ? bits : 0);
}

// Output bit made an output and driven.
void Drive(uint8_t address, int port, int bit, bool on)
{
    // Callers hold g_expander_mutex; neither step locks.
    Modify(address, static_cast<uint8_t>(TCA_CONFIG0 + port), Bit(bit), 0);
    SetBits(address, static_cast<uint8_t>(TCA_OUTPUT0 + port), Bit(bit), on);
}

bool BatteryLedsOnExpanderB()
{
    char hw[10] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    // Forces a terminator in case the stored item fills all ten bytes.
    hw[9] = '\0';
    return DevTable_BatteryLedsOnB(hw);
}

bool DoubleKeyFlag()
{
    return flag_double_key_reboot.load() != 0;
}

bool WebUpdateRunning()
{
    return get_web_update_state() > 0;
}

// Battery LEDs of hardware "P18" on expander B: lit = bits cleared.  Battery
// A uses P0.1 + P2.7 while charging and P0.3 + P2.6 otherwise; battery B the
// other pair.
void ExpanderBBatteryLed(bool battery_a, int on)
{
    bool charging = charge_status_det() != 0;
    // Battery A while charging and battery B while not charging use the first pair; the other two
    // cases use the second pair.
    bool first_pair = battery_a == charging;  // P0.1 + P2.7
    uint8_t bit0 = first_pair ? Bit(1) : Bit(3);
    uint8_t bit2 = first_pair ? Bit(7) : Bit(6);
    // Charge status is read before locking, so the lock covers only the two register updates.
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    // Lit means cleared, so the bits are set when on is 0.
    SetBits(TCA6424_B, TCA_OUTPUT0 + 0, bit0, on == 0);
    SetBits(TCA6424_B, TCA_OUTPUT0 + 2, bit2, on == 0);
}

}  // namespace

int set_i2c_register(int fd, uint8_t address, uint8_t reg, uint8_t value)
{
    return Ql_I2C_Write(fd, address, reg, &value, 1) == 0 ? 0 : 1;
}

int get_i2c_register(int fd, uint8_t address, uint8_t reg, uint8_t *out)
{
    uint8_t value = 0;
    if (!out || Ql_I2C_Read(fd, address, reg, &value, 1) != 0)
        return 1;
    *out = value;
    return 0;
}

namespace {

bool GenericPin(int pin, int *port, int *bit)
{
    // Pins are numbered port*10+bit, so 17 is P1.7 and 20 is P2.0. Numbers with a last digit of 8
    // or 9 (18, 28), negative numbers and numbers above 27 are rejected.
    if (pin < 0 || pin > 27 || pin % 10 > 7)
        return false;
    *port = pin / 10;
    *bit = pin % 10;
    return true;
}

}  // namespace

void tca6424a_pin_config(uint8_t address, int pin, int input)
{
    int port, bit;
    if (!GenericPin(pin, &port, &bit))
        return;
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(address, static_cast<uint8_t>(TCA_CONFIG0 + port), Bit(bit), input != 0);
}

void tca6424a_pin_output(uint8_t address, int pin, int level)
{
    int port, bit;
    if (!GenericPin(pin, &port, &bit))
        return;
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Drive(address, port, bit, level != 0);
}

int get_tca6424a_pin(uint8_t address, int pin)
{
    int port, bit;
    if (!GenericPin(pin, &port, &bit))
        return -1;
    uint8_t value = 0;
    // Reads without the expander lock, since a lone read cannot lose another control's bits.
    // Returns -1 for an invalid pin or a failed read.
    if (get_i2c_register(i2c_file, address, static_cast<uint8_t>(TCA_INPUT0 + port), &value) != 0)
        return -1;
    return (value >> bit) & 1;
}

bool Board_IsNewFamily()
{
    return Dev_IsChargerVariant(DevTypeNum);
}

bool Board_SimPresent()
{
    int level = Ql_GPIO_GetLevel(BOARD_SIM_PIN);
    if (level < 0)
        return false;
    // A failed read counts as no SIM; which level means present comes from the device table.
    return DevTable_Current().sim_active_low ? level == PINLEVEL_LOW : level == PINLEVEL_HIGH;
}

void J61_RadioCtrl(int on)
{
    {
        std::lock_guard<std::mutex> lock(g_expander_mutex);
        // The level is written before the pin becomes an output, so the pin starts at the intended
        // level.
        SetBits(TCA6424_A, TCA_OUTPUT0, Bit(3), on != 0);
        Modify(TCA6424_A, TCA_CONFIG0, Bit(3), 0);
    }
    radio_power_on.store(on ? 1 : 0);
}

void J61_Uart1Ctrl(int route)
{
    static const uint8_t kRoutes[3] = {Bit(6), Bit(5), Bit(7)};  // P0.5..P0.7 per route
    if (route < 0 || route > 2)
        return;
    {
        std::lock_guard<std::mutex> lock(g_expander_mutex);
        // Clears all three route bits and sets only the chosen one: route 0 sets P0.6, route 1
        // sets P0.5 and route 2 sets P0.7.
        Modify(TCA6424_A, TCA_OUTPUT0, Bit(5) | Bit(6) | Bit(7), kRoutes[route]);
    }
    uint8_t flags[3] = {};  // Uart2-Channel-Select, Radio_Enable, GNSS_Enable
    // The route is also saved as the first power flag; the other two flags are written back
    // unchanged.
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    flags[0] = static_cast<uint8_t>(route);
    SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
}

void J61_USB_SelectCtrl(int select)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0, Bit(4), select != 0);
}

void J61_QC_Ctrl(int on)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0, Bit(1), on != 0);
}

void J61_AutoStartDev(int enable)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 2, Bit(1), enable != 0);
    Modify(TCA6424_A, TCA_CONFIG0 + 2, Bit(1), 0);
}

void J61_OEM_Reset(int run)
{
    // Called before taking g_expander_mutex, because J61_RadioCtrl locks the same non-recursive
    // mutex itself.
    J61_RadioCtrl(0);
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    if (Board_IsNewFamily()) {
        // Only run == 1 drives the line high; any other value drives it low.
        SetBits(TCA6424_A, TCA_OUTPUT0, Bit(2), run == 1);
        Modify(TCA6424_A, TCA_CONFIG0, Bit(2), 0);
    } else {
        SetBits(TCA6424_A, TCA_OUTPUT0 + 2, Bit(6), run == 1);
        Modify(TCA6424_A, TCA_CONFIG0 + 2, Bit(6), 0);
    }
}

void SYS_HWRESET()
{
    // This is the same line as in J61_OEM_Reset: P0.2 on the new family and P2.6 on the old. It is
    // held low for Board_Pause(1000) and then driven high, with the lock held the whole time.
    int port = Board_IsNewFamily() ? 0 : 2;
    uint8_t bit = Board_IsNewFamily() ? Bit(2) : Bit(6);
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Modify(TCA6424_A, static_cast<uint8_t>(TCA_CONFIG0 + port), bit, 0);
    SetBits(TCA6424_A, static_cast<uint8_t>(TCA_OUTPUT0 + port), bit, false);
    Board_Pause(1000);
    SetBits(TCA6424_A, static_cast<uint8_t>(TCA_OUTPUT0 + port), bit, true);
}

void J61_Bat1_Ctrl(int on)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(3), on != 0);
}

void J61_Bat2_Ctrl(int on)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(4), on != 0);
}

void J61_ChargeCtrl(int on)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(5), on != 0);
}

void J61_WatchDog()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    // Pulses P1.6 high then low; the lock stays held across the pause, so no other control writes
    // the expander in between.
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(6), true);
    Board_Pause(1);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(6), false);
}

void J61_DevClose()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Drive(TCA6424_A, 1, 7, false);
    SetBits(TCA6424_A, TCA_OUTPUT0, Bit(0), true);
    Modify(TCA6424_A, TCA_CONFIG0, Bit(0), Bit(2));  // P0.0 output, P0.2 input: releases the OEM reset line
    // The lock stays held through this pause, so every other expander control waits until P0.0 is
    // dropped.
    Board_Pause(500000);
    SetBits(TCA6424_A, TCA_OUTPUT0, Bit(0), false);
}

void set_bata_low()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Drive(TCA6424_A, 1, 7, false);
}

void J61_set_bat_charge()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    // Makes P1.3 and P1.4 outputs and P1.7 an input, then makes P2.2 an output and P2.0 an input.
    Modify(TCA6424_A, TCA_CONFIG0 + 1, Bit(3) | Bit(4), Bit(7));
    Modify(TCA6424_A, TCA_CONFIG0 + 2, Bit(2), Bit(0));
}

void J61_set_bat_input()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Modify(TCA6424_A, TCA_CONFIG0 + 1, 0, Bit(3) | Bit(4));
}

int J61_AC_Read()
{
    uint8_t value = 0;
    if (get_i2c_register(i2c_file, TCA6424_A, TCA_INPUT0 + 1, &value) != 0)
        return -1;
    // Bits 1 and 2 of port 1 pick the code: an input of 0x04 gives (0x04>>1)&3 = 2, which returns
    // 1. An unreadable register returns -1.
    switch ((value >> 1) & 3) {
    case 0: return 4;
    case 1: return 3;
    case 2: return 1;
    default: return 2;
    }
}

void Boost_en_output()
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Modify(TCA6424_A, TCA_CONFIG0 + 2, Bit(6), 0);
}

void Boost_en_level(int level)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 2, Bit(6), level != 0);
}

void lcd_power_ctrl(int on)
{
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Drive(TCA6424_B, 0, Board_IsNewFamily() ? 4 : 7, on != 0);
}

int oled_lemo_recover_check()
{
    uint8_t value = 0;
    bool new_family = Board_IsNewFamily();
    uint8_t address = new_family ? TCA6424_A : TCA6424_B;
    if (get_i2c_register(i2c_file, address, TCA_INPUT0 + 2, &value) != 0)
        return 0;
    // Reports 1 when the pin is low: P2.4 of expander A on the new family, P2.2 of expander B on
    // the old. An unreadable register gives 0.
    int bit = new_family ? 4 : 2;
    return ((value >> bit) & 1) == 0 ? 1 : 0;
}

void oled_lemo_recover()
{
    J61_Uart1Ctrl(0);
}

void download_led_control(int on)
{
    // A running web update or the double-key reboot flag keeps the LED on, whatever on says.
    bool level = WebUpdateRunning() || on != 0 || DoubleKeyFlag();
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(0), level);
}

void network_led_control(int on)
{
    bool level = on != 0 || DoubleKeyFlag() || EC20_Updata.load() != 0;
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 2, Bit(2), level);
    Modify(TCA6424_A, TCA_CONFIG0 + 2, Bit(2), 0);
}

void oem_led_ctrl(int on)
{
    bool level = on != 0 || DoubleKeyFlag();
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    // Makes P2.6 and P2.7 outputs before driving both together.
    Modify(TCA6424_B, TCA_CONFIG0 + 2, Bit(6) | Bit(7), 0);
    SetBits(TCA6424_B, TCA_OUTPUT0 + 2, Bit(6) | Bit(7), level);
}

void bata_led_control(int on)
{
    // Hardware whose device table puts the battery LEDs on expander B uses the inverted pair
    // logic, which ignores the web update and double-key flags.
    if (BatteryLedsOnExpanderB()) {
        ExpanderBBatteryLed(true, on);
        return;
    }
    bool level = on != 0 || WebUpdateRunning() || DoubleKeyFlag();
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 2, Bit(0), level);
}

void batb_led_control(int on)
{
    if (BatteryLedsOnExpanderB()) {
        ExpanderBBatteryLed(false, on);
        return;
    }
    bool level = on != 0 || WebUpdateRunning() || DoubleKeyFlag();
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    SetBits(TCA6424_A, TCA_OUTPUT0 + 1, Bit(7), level);
}

void J61_gpio_init()
{
    for (int pin : {BOARD_KEY1_PIN, BOARD_KEY2_PIN, BOARD_SIM_PIN, BOARD_CHARGING_PIN})
        Ql_GPIO_Init(pin, PINDIRECTION_IN, PINLEVEL_LOW, PINPULLSEL_DISABLE);
    Ql_GPIO_Init(BOARD_BUZZER_PIN, PINDIRECTION_OUT, PINLEVEL_LOW, PINPULLSEL_DISABLE);
    for (int pin : {BOARD_COM1_ROUTE_PIN, BOARD_BAT_MUX_A_PIN, BOARD_BAT_MUX_B_PIN})
        Ql_GPIO_Init(pin, PINDIRECTION_OUT, PINLEVEL_HIGH, PINPULLSEL_DISABLE);
    Ql_GPIO_Init(BOARD_EXT_POWER_PIN, PINDIRECTION_IN, PINLEVEL_LOW, PINPULLSEL_DISABLE);
}

void init_i2c_tca6424L()
{
    int failed = 0;
    for (int reg : {0x0c, 0x0d, 0x0e})
        failed += Platform_I2cSet(2, 0x23, reg, 0xff) != 0;
    if (failed)
        LOG_ERROR("second expander: %d of its configuration registers not written", failed);
    // Only boards with battery LEDs on expander B also get those four LED pins made outputs.
    if (!BatteryLedsOnExpanderB())
        return;
    std::lock_guard<std::mutex> lock(g_expander_mutex);
    Modify(TCA6424_B, TCA_CONFIG0, Bit(1) | Bit(3), 0);
    Modify(TCA6424_B, TCA_CONFIG0 + 2, Bit(6) | Bit(7), 0);
}

void J61_I2c_Init()
{
    int failed = 0;
    // Each family gets its own three register values; failures are counted, not retried.
    if (Board_IsNewFamily()) {
        failed += Platform_I2cSet(2, 0x22, 0x0c, 0x0f) != 0;
        failed += Platform_I2cSet(2, 0x22, 0x0d, 0xbf) != 0;
        failed += Platform_I2cSet(2, 0x22, 0x0e, 0xff) != 0;
    } else {
        failed += Platform_I2cSet(2, 0x22, 0x0c, 0x0d) != 0;
        failed += Platform_I2cSet(2, 0x22, 0x0d, 0x06) != 0;
        failed += Platform_I2cSet(2, 0x22, 0x0e, 0xfa) != 0;
    }
    if (failed)
        LOG_ERROR("first expander: %d of its configuration registers not written", failed);
}

void Dev_interrupt_init()
{
    for (int pin : {BOARD_KEY1_PIN, BOARD_KEY2_PIN}) {
        Ql_GPIO_SetPullSelection(pin, PINPULLSEL_DISABLE);
        // Passes the current value of Board_KeyEdge, so assigning it after this call does not
        // change what was handed over.
        if (Ql_EINT_Enable(pin, EINT_SENSE_BOTH, Board_KeyEdge) != 0)
            LOG_ERROR("key interrupt on pin %d not armed", pin);
    }
}

void timer_watch_dog()
{
    // fetch_add returns the count from before the increment, so the watchdog is pulsed on every
    // 12th call (when before is 11) and the count then restarts at 0.
    int before = g_watchdog_divider.fetch_add(1);
    if (before >= 11) {
        J61_WatchDog();
        g_watchdog_divider.store(0);
    }
}

int timer_watch_dog_divider()
{
    return g_watchdog_divider.load();
}

void RadioOperate(ShareMemory *config)
{
    (void)config;
    // The config argument is unused; the radio flag is the second power flag in shared memory.
    uint8_t flags[3] = {};  // Uart2-Channel-Select, Radio_Enable, GNSS_Enable
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    J61_RadioCtrl(flags[1] ? 1 : 0);
}

void SystemLastExe(ShareMemory *config)
{
    RadioOperate(config);
    WlanBlock wlan;
    // WLAN monitoring is posted only when the stored block has Enable set.
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    if (wlan.Enable)
        PostMonitorOperate(OP_WLAN);
}
