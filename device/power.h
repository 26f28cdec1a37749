// Power and charging: source selection, low-battery warnings and shutdown,
// the BQ25890H charger, fast-charge negotiation and USB-host detection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "device/battery.h"

// 1 when external power is present (module pin 62 high twice, 10 ms apart).
int charge_status_det();
// Module pin 25: 1 while the charger reports charging.
int get_bat_charge_status();

// One pass of the power control at tick `now` (on the device loop: every
// 100 ms on the old family, once a second on the new one).
struct PowerCtlState {
    uint32_t pass;        // passes so far
    uint32_t low_since;   // tick the receiver became low on battery, 0 = not low
    uint32_t warnings;    // warnings given since then
    int power_path;       // last level written to module pin 5, -1 none
};
extern PowerCtlState PowerCtl;
void Power_CtlReset(PowerCtlState *state);
void Power_CtlStep(PowerCtlState *state, uint32_t now);
// A pass every 100 ms; the new family reads its inputs every 10th (once a
// second), so the device loop runs it once a second as a 10th pass.
constexpr int POWER_PASS_MS = 100, POWER_SOURCE_PASSES = 10;
// Low-battery timing: a warning every 20 s, shutdown (new family) after 128 s.
constexpr uint32_t POWER_LOW_WARNING_MS = 20000;
constexpr uint32_t POWER_LOW_SHUTDOWN_MS = 128000;
constexpr int POWER_LOW_PERCENT_NEW = 6, POWER_LOW_PERCENT_OLD = 11;

// Charger set-up (new family, once per process).
void charging_config_BQ25890H();
// One step of the charge-only phase (new family; nothing on the old one).
void handle_charging_status();
// Charge-only state: the battery being charged and the low-current switch mark.
struct ChargeOnlyState {
    int charging_b;     // 1 while battery B is charged
    int switched_once;  // already switched once on a low charge current
};
extern ChargeOnlyState ChargeOnly;
constexpr uint8_t BQ25890H_ADDRESS = 0x6a;

// Fast charge and USB-host detection.
extern std::atomic<int> QcFlag;       // 1 for 3 s after the USB gadget reported a host change
extern std::atomic<int> QcNegotiated;
// One step of the negotiation at tick `now`: settle 1.2 s, request, 2 s, check
// after 2 s; an unplugged input (below 300 mV) ends a negotiated state.
enum QcPhase { QC_IDLE, QC_SETTLE, QC_REQUEST, QC_CHECK };
struct QcState {
    int phase;
    uint32_t since;
};
void Qc_Step(QcState *state, uint32_t now);

// The USB detection timer: an event starts a 1000-tick timer when none runs;
// at its expiry a host change in the last event holds fast charging off for
// 3 s.  Exposed for tests with their own clock.
struct UsbDetState {
    char event[1025];
    size_t length;
    uint32_t timer;      // tick the timer started, 0 = not running
    uint32_t qc_until;   // tick QcFlag falls back to 0, 0 = not held
};
extern UsbDetState UsbDet;
void UsbDet_Event(UsbDetState *state, const char *text, size_t length, uint32_t now);
// Runs what is due at `now`; returns the milliseconds until the next due
// moment, -1 when nothing is pending.
int UsbDet_Due(UsbDetState *state, uint32_t now);
void timer_expire_cb(UsbDetState *state, uint32_t now);
