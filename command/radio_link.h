// The radio modem's configuration over UART2.
#pragma once

#include <atomic>
#include <cstdint>

#include "command/radio_msg.h"
#include "core/event_loop.h"

// A radio command waiting for its answer: 1 from Bluetooth/OTG, 2 from COM1
// or the panel; cleared by the answer or 1600 ticks after it was set.
extern std::atomic<int> Radio_RelayState;
void Radio_SetRelayState(int state);
// Clears a relay state that waited RADIO_RELAY_TIMEOUT_MS ticks for its answer.
void Display_RelayTimeout();
constexpr uint32_t RADIO_RELAY_TIMEOUT_MS = 1600;
// Runs the timeout on the loop, at once when the relay state has waited long enough.
void Radio_AttachRelayTimer(EventLoop *loop);

// Keeps the first characters of the radio's "$$RS" answer for the panel's
// host record (Display_SetRadioAnswer, set at start-up).
extern void (*Radio_KeepAnswer)(const char *text);
