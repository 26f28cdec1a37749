/*
 * Measures one of two batteries at a time through a multiplexer and the ADC, smooths each reading
 * against the previous one and turns it into a percent using per-family tables. Results go into
 * lock-free atomics: bat_msg, the last readings and Battery_Known. The device loop calls
 * Get_Bat_Value every 2 s, and each call switches to the other battery. Every measurement holds
 * g_measure_mutex from the multiplexer switch until the values are stored.
 */
#include "device/battery.h"

#include <mutex>

#include "core/log.h"
#include "device/board_hardware.h"
#include "device/device_loop.h"
#include "platform/ql_adc.h"
#include "platform/ql_gpio.h"

static int debug = 0;

std::atomic<int32_t> bat_msg[6];
std::atomic<int32_t> Last_batA_value{0};
std::atomic<int32_t> Last_batB_value{0};
std::atomic<int> batflag{0};
std::atomic<int> Battery_Known[2];

namespace {

LogRepeat adc_failures[2];

constexpr int ADC_BATTERY = 1;
constexpr int MEASURE_PERIOD_MS = 2000;

// Measurements run on the device loop and, in tests, on the caller; one at a
// time keeps the multiplexer and the reading together.
std::mutex g_measure_mutex;

void MarkAbsent(bool battery_b)
{
    bat_msg[battery_b ? BAT_B_PERCENT : BAT_A_PERCENT] = BAT_ABSENT;
    bat_msg[battery_b ? BAT_B_READING : BAT_A_READING] = 0;
    (battery_b ? Last_batB_value : Last_batA_value) = 0;
    Battery_Known[battery_b ? 1 : 0] = 1;
}

// mux_b: the multiplexer setting of battery B (pin 37 low, pin 40 high).
void Measure(bool mux_b)
{
    std::lock_guard<std::mutex> lock(g_measure_mutex);
    bool new_family = Board_IsNewFamily();
    // On the old family the multiplexer setting of one battery reads the other, so the result is
    // filed under the opposite battery.
    bool battery_b = new_family ? mux_b : !mux_b;
    if (new_family) {
        // Pin 20 is P2.0 and pin 17 is P1.7 of expander A. A 1 means the battery is absent; an
        // unreadable pin (-1) falls through to a measurement.
        int absent = get_tca6424a_pin(TCA6424_A, mux_b ? 20 : 17);
        if (absent == 1) {
            MarkAbsent(battery_b);
            return;
        }
    }
    if (mux_b) {
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_A_PIN, 0);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_B_PIN, 1);
    } else {
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_B_PIN, 0);
        Ql_GPIO_SetLevel(BOARD_BAT_MUX_A_PIN, 1);
    }
    std::atomic<int32_t> &last = battery_b ? Last_batB_value : Last_batA_value;
    int previous = last.load();
    // A previous value of 3450 or more counts as no previous value, so smoothing does not hold on
    // to an empty or absent reading.
    if (previous >= 3450)
        previous = 0;
    int reading = ql_adc_show(ADC_BATTERY);
    if (reading < 0) {
        LOG_ERROR_REPEAT(adc_failures[battery_b], "battery %c: ADC not readable; last values kept",
                         battery_b ? 'B' : 'A');
        return;
    }
    LOG_REPEAT_END(adc_failures[battery_b]);
    if (!new_family && reading > 3300) {
        MarkAbsent(battery_b);
        return;
    }
    reading = Battery_Smooth(new_family, battery_b, reading, previous);
    int percent_index = battery_b ? BAT_B_PERCENT : BAT_A_PERCENT;
    bat_msg[percent_index] = Battery_Percent(new_family, battery_b, reading, bat_msg[percent_index].load());
    bat_msg[battery_b ? BAT_B_READING : BAT_A_READING] = reading;
    last = reading;
    Battery_Known[battery_b ? 1 : 0] = 1;
    LOG_DETAIL("battery %c: %d mV, %d %%", battery_b ? 'B' : 'A', reading, bat_msg[percent_index].load());
}

void MeasureTimer(void *)
{
    Get_Bat_Value();
}

}  // namespace

int Battery_Smooth(bool new_family, bool battery_b, int reading, int previous)
{
    // Below the clamp a reading never drops: new family battery A, previous 2000 and reading 1950
    // gives 2000, while 3300 after 3400 stays 3300. With no previous value, a new-family reading
    // under 2700 gains 300, so 2500 becomes 2800.
    int clamp = !new_family ? 3300 : battery_b ? 3450 : 3250;
    if (reading < previous && reading < clamp)
        reading = previous;
    if (new_family && previous == 0 && reading < 2700)
        reading += 300;
    return reading;
}

int Battery_Percent(bool new_family, bool battery_b, int r, int current)
{
    if (!new_family) {
        if (r >= 3201)
            return 0;
        if (r >= 550) {
            int percent = 99 - (r - 550) / 26;
            return percent < 0 ? 0 : percent;  // the line reaches -2 just below 3201
        }
        return 100;
    }
    // Battery B at 700 gives 100 - 150/35 = 96, and at 2700 it gives 90 - 1800/24 = 15. Battery A
    // at exactly 2700 keeps the current percent. Above 2700 both batteries use the common tail
    // below.
    if (battery_b) {
        if (r < 550)
            return 100;
        if (r < 900)
            return 100 - (r - 550) / 35;
        if (r <= 2700)
            return 90 - (r - 900) / 24;
    } else {
        if (r < 700)
            return 100;
        if (r < 900)
            return 100 - (r - 700) / 20;
        if (r < 2700)
            return 90 - (r - 900) / 24;
        if (r == 2700)
            return current;
    }
    // 3299 gives 15 - 599/40 = 1.
    if (r < 3300)
        return 15 - (r - 2700) / 40;
    if (r > 3300 && r < 3450)
        return 1;
    if (r > 3450)
        return 0;
    return current;  // exactly 3300 or 3450
}

void Get_BatA_Value()
{
    Measure(false);
}

void Get_BatB_Value()
{
    Measure(true);
}

void Get_Bat_Value()
{
    // batflag 0 becomes 1 and battery A is measured; the next call turns it back to 0 and measures
    // B.
    int flag = batflag.load() ? 0 : 1;
    batflag = flag;
    if (flag == 1)
        Get_BatA_Value();
    else
        Get_BatB_Value();
}

void Battery_StartMeasurement()
{
    static std::once_flag started;
    // call_once keeps repeated calls from adding a second 2 s timer.
    std::call_once(started, [] {
        if (DeviceLoop_Every(MEASURE_PERIOD_MS, MeasureTimer) < 0)
            LOG_ERROR("battery measurement not started: no device loop");
    });
}
