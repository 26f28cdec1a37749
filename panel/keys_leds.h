// Keys, LEDs and status indication.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/event_loop.h"

// Key stamps (tick of ec20_timer when the press began; 0 = not pressed).
extern std::atomic<uint32_t> Power_Key_Holdon_Timer;   // key on module pin 3 alone
extern std::atomic<uint32_t> Static_Key_Holdon_Timer;  // key on module pin 4 alone
extern std::atomic<uint32_t> Double_Key_Holdon_Timer;  // both keys
// flag_double_key_reboot (the factory-reset combination) is the board's:
// device/board_hardware.h.
// Tick the pole-length file failed to load (inertial link); three short
// beeps 500 ticks later.  0 = none.
extern std::atomic<uint32_t> PoleFile_Fail_Timer;
// Which battery the charging-finished display favours (0, 1 or 2).
extern std::atomic<int> Bat_Full_Switch;
// Charge code of the panel's status message (see update_charge_status).
extern std::atomic<int> Panel_Charge_Code;

// Key interrupt callback, on both edges of pins 3 and 4: re-reads both keys
// (0 = pressed) and sets or clears the stamps.
void eint_callback(int pin, int level);

// On the device loop (LedKey_Attach): LedKey_Step once a second, at once on
// a key edge, and when a hold time, the beep or a short LED period ends.

// Maps the two battery charge statuses (0 not charging/absent, 1 charging,
// 2 full) to the charge state of the battery record and the panel code.
void update_charge_status(int chargingB);

// Hold times in ticks.
constexpr uint32_t KEY_POWER_READY_MS = 1000, KEY_ACTION_MS = 2500;

struct LedKeyState {
    uint32_t watch_dog_timer, Charge_LED_Timer, web_led_timer, BeepOn_Timer;
    uint32_t StaticLedOn_Timer, Static_led_timerout, NetworkLedOn_Timer, DoubleLedOn_Timer;
    uint32_t Bat_Pull_Timer, OEM_Update_Timer;
    int charge_BatA_status, charge_BatB_status;
    int charging_b;          // battery being charged is B
    int just_switched[2];    // per battery: 1 charger stopped, 2 intermittent
    int samples[6];          // charger status pin window
    int sample_count;
    int high_count[2], full_count[2], mid_count[2];  // readings in a row per battery
    int blink_phase;
    int p18_sweep_done, first_pass_done;
    int power_ready;         // "ready to shutdown" said for this press
    int shutting_down;       // power key held to the end: waiting for its release
    int update_leds;         // serial-update indication applied
    int record_led, network_led;
    int source_leds;         // source the battery LEDs show, 0 = charge indication
    int external;            // external power seen on the last pass
};
extern LedKeyState LedKey;
void LedKey_Init(LedKeyState *state, uint32_t now);
void LedKey_Step(LedKeyState *state, uint32_t now);
// Milliseconds from `now` to the next step a stamp asks for (a key held past
// its mark, the beep's end, a record LED period below a second); at most 1000.
uint32_t LedKey_NextDue(const LedKeyState *state, uint32_t now);

void LedKey_Attach(EventLoop *loop);  // keys and LEDs
