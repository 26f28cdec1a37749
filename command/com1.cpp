// Not yet built.
#include "command/com1.h"

void COM1_InitUartPort() {}
void *Com1_Rec_Thread(void *) { return nullptr; }
void Com1_SetUpdateProgress(int) {}
