// COM1 command channel.
#pragma once

void COM1_InitUartPort();
void *Com1_Rec_Thread(void *);
// Update progress of the COM1 channel state (3 display chain, 4 radio chain).
void Com1_SetUpdateProgress(int progress);
