// Not yet built.
#include "device/display.h"

void OLED_InitUartPort() {}
void *DISPLAY_Thread(void *) { return nullptr; }
