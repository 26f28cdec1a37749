// Keys, LEDs and status indication.
#pragma once

void *LED_KEY_Control_Thread(void *);
