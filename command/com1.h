// COM1 command channel.
#pragma once

void COM1_InitUartPort();
void *Com1_Rec_Thread(void *);
