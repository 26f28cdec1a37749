// External interrupts on module pins.  Callbacks run one at a time on a
// single monitor thread, or on the caller's loop that took the monitor's
// descriptor, and must not block long.
#pragma once

constexpr int EINT_SENSE_NONE = 0, EINT_SENSE_RISING = 1, EINT_SENSE_FALLING = 2, EINT_SENSE_BOTH = 3;

// (pin, level read after the edge: 0 or 1)
using Enum_EintCallback = void (*)(int pin, int level);

// 0, or -2 bad pin, -3 already registered or the pin could not be armed.
int Ql_EINT_Enable(int pin, int edge, Enum_EintCallback callback);
// 0, or -2 bad pin / not registered.
int Ql_EINT_Disable(int pin);
// For a caller with its own poll loop: the descriptor that becomes readable
// when edges wait (call Ql_EINT_DeliverPending then); from then on no monitor
// thread is started.  -1 when a monitor thread already runs or the set could
// not be made.
int Ql_EINT_MonitorDescriptor();
// false when a pin could not be read: the caller stops watching.
bool Ql_EINT_DeliverPending();
// PC only: the level the monitor has seen last on a registered pin (-1 when
// not registered).  Pin files written faster than the monitor reads them show
// only the last level, so a driver waits for each level to be seen.
int Ql_EINT_HostSeenLevel(int pin);
