// The OEM board link: UART, reader and handler threads, board configuration.
#pragma once

#include "core/share_memory.h"

void GNSS_UartInit();
void *GNSS_ReadHandle_Thread(void *);
void *GNSS_MessageHandle_Thread(void *);
int GNSS_SystemInit(ShareMemory *config);
int OEM_CancelRoverMode(int mode);
int GNSS_DSParaSampleUpdateHandle(ShareMemory *config);
int SendLogRecordCommandToOEMBoard(int channel);
int GNSS_SerialPortTransferHandle(int port);
int GNSS_RadioTransferHandle(int port);
int GNSS_NtripServerTransferHandle(int port);
