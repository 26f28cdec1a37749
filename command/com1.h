// COM1 command channel: the receiver thread, the framing of command lines and
// the command interpreter of field controllers and factory tools.
#pragma once

#include <atomic>
#include <cstdint>

#include "command/command_result.h"
#include "serial/com1_port.h"  // UartCom1, COM1_BAUD, Com1_Write
#include "serial/uart.h"

// A line still waiting for its CR LF is kept up to this length.
constexpr int COM1_PENDING_LINE_MAX = 1024;

// Opens "/dev/ttyHSL0" as line 0 at 115200 8N1; the port's result, negative on failure.
int COM1_InitUartPort();
// Starts the receiver thread ("com1"); it runs for the life of the process.
bool Com1_Start();
void *Com1_Rec_Thread(void *);
// Takes the next chunk (at most 2048 bytes) out of the port's ring and
// interprets it; the interpreter's result (0 when nothing needs a reply).
// Waits up to 2 ms for bytes.
int COM1_ReadHandle_Func(UART_INFO *port);
// Calls each(start, length) for every line that ends in CR LF (length without
// the CR LF); returns the number of lines.  Bytes after the last CR LF are
// not a line.
int Com1_SplitLines(const char *text, int length, void (*each)(int start, int length, void *context), void *context);
// What the receiver loop does after a chunk: the standard reply and the
// replies of results 4, 99, 20 and 999.
void Com1_Reply(int result);

// Lower-case / upper-case the ASCII letters in place; -1 for a null text, else 1.
int A2a_func(char *text, int length);
// Length of the first line including its CR LF; -1 when no CR LF occurs
// within the first 513 bytes (or the given length).
int get_enterline_len(const char *text, int length);

// Update progress of the COM1 channel state (3 display chain, 4 radio chain).
void Com1_SetUpdateProgress(int progress);

// Flags switched by commands and read elsewhere.
extern std::atomic<int> Com1_DebugOutput;     // "os debug open"
extern std::atomic<int> flag_dizoveded_dbg;
// flag_save_open ("os save open") is the OEM frame capture switch of gnss/frame_handlers.h.
extern std::atomic<int> static_mode;          // ephemeris logging for static recording
extern std::atomic<int> oem_update;           // after "oem update"
