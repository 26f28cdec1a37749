// Display panel link.
#pragma once

void OLED_InitUartPort();
void *DISPLAY_Thread(void *);
