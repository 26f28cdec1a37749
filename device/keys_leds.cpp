// Not yet built.
#include "device/keys_leds.h"

void *LED_KEY_Control_Thread(void *) { return nullptr; }
