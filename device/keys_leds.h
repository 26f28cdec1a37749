// Keys, LEDs and status indication.
#pragma once

#include <atomic>
#include <cstdint>

// Key stamps (tick of ec20_timer when the press began; 0 = not pressed).
extern std::atomic<uint32_t> Power_Key_Holdon_Timer;   // key on module pin 3 alone
extern std::atomic<uint32_t> Static_Key_Holdon_Timer;  // key on module pin 4 alone
extern std::atomic<uint32_t> Double_Key_Holdon_Timer;  // both keys
// 1 after the factory-reset key combination; forces the LEDs on.
extern std::atomic<int> flag_double_key_reboot;

// Key interrupt callback, on both edges of pins 3 and 4: re-reads both keys
// (0 = pressed) and sets or clears the stamps.
void eint_callback(int pin, int level);

void *LED_KEY_Control_Thread(void *);
