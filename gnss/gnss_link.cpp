// Not yet built.
#include "gnss/gnss_link.h"

void GNSS_UartInit() {}
void *GNSS_ReadHandle_Thread(void *) { return nullptr; }
void *GNSS_MessageHandle_Thread(void *) { return nullptr; }
int GNSS_SystemInit(ShareMemory *) { return 0; }
int GNSS_SerialPortTransferHandle(int) { return 0; }
int GNSS_RadioTransferHandle(int) { return 0; }
int GNSS_NtripServerTransferHandle(int) { return 0; }
