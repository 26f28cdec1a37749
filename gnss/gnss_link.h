// The OEM board link: the line's start-up, the reader and handler threads,
// the board's configuration at start and the per-output log commands.
#pragma once

#include "core/share_memory.h"
#include "serial/uart.h"

void GNSS_UartInit();
// Opens the board's line, switches the board's port 2 and the line to
// 921600 baud; the result of the first line set-up, or -1.
int GNSS_InitUartPort(int port);
// True while the line GNSS_UartInit could not open is still missing.
bool GNSS_LineMissing();
// Tries once more to open a line that was missing at start-up (the board
// or its simulator came late).  0 when it opened now and was switched: the
// caller then configures the board; -1 while it is still missing; 1 when
// no line is missing.
int GNSS_RetryUartPort();
// Starts the line's reader ("gnss-read") and frame handler ("gnss-handle").
bool GNSS_StartThreads();
void *GNSS_ReadHandle_Thread(void *);
// Stops the reader thread between two reads (the OEM board's firmware
// update talks to the board itself): true once it waits holding no lock, or
// when no reader runs; false when it did not stop within timeout_ms (then
// it carries on).  GNSS_ReaderResume lets it read again.
bool GNSS_ReaderPause(int timeout_ms);
void GNSS_ReaderResume();
// The board's port 2 and the line back at 921600 baud, as at start-up.
int GNSS_RestoreLineSpeed();
void *GNSS_MessageHandle_Thread(void *);
// The handler loop over one line's receive ring; returns only when `running`
// (when given) becomes 0.
void GNSS_MessageHandle(UART_INFO *uart, const volatile int *running = nullptr);
int GNSS_SystemInit(ShareMemory *config);
int OEM_CancelRoverMode(int mode);
int GNSS_DSParaSampleUpdateHandle(ShareMemory *config);
int SendLogRecordCommandToOEMBoard(int channel);
// Log (output enabled) or unlog (disabled) every enabled entry of an output's
// selected group on the board port that feeds it.  -1 for a port or group
// type the handler does not serve; else 0 (serial) or the group's capacity.
int GNSS_SerialPortTransferHandle(int port);
int GNSS_RadioTransferHandle(int port);
int GNSS_NtripServerTransferHandle(int port);
