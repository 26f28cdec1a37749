// The device's periodic work on one thread, "device": power and battery,
// quick charge and USB detection, keys and LEDs (and the key pins' edges),
// the display cycle and the panel line.  Each part adds its timers and descriptors to the loop when
// start-up reaches it; periodic timers of the same period share a grid, so
// the parts that run once a second wake the thread once a second together.
#pragma once

#include <cstdint>

#include "core/event_loop.h"

// Creates the loop and starts its thread (once); false when either failed.
bool DeviceLoop_Start();
// The loop, nullptr before DeviceLoop_Start.
EventLoop *DeviceLoop();
// A timer every `period_ms`, first at the next multiple of the period since
// the loop began: timers of one period run in the same wake-up.  -1 when the
// loop is not running.
int DeviceLoop_Every(int64_t period_ms, EventLoopTimerFn fn, void *arg = nullptr);
// Milliseconds from now to the next multiple of `period_ms` on that grid.
int64_t DeviceLoop_ToGrid(int64_t period_ms);

// What start-up attaches of the board (the panel attaches its display and
// keys and LEDs: Display_Attach, LedKey_Attach).
void UsbDet_Attach(EventLoop *loop);       // USB gadget events
void Qc_Attach(EventLoop *loop);           // fast-charge negotiation
void Power_Attach(EventLoop *loop);        // power source, low battery, battery measurement
