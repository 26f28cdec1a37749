// The short waits inside board pulses (reset, watchdog kick, power-off
// request).  Tests replace the function to watch a pulse while it is held.
#pragma once

// Waits the given microseconds (default: a real sleep).
extern void (*Board_Pause)(long microseconds);
