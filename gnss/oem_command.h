// Commands to the OEM board.  Every command goes out through
// GNSS_WriteCMDToOEM on the board's line (GNSSUartInfo); none waits for a
// reply: the board's answers arrive in the ordinary byte stream.
#pragma once

#include "serial/uart.h"

// The one write path to the board: writes `length` bytes in full under the
// line's write lock.  Returns the write result (bytes written or -1).
int GNSS_WriteCMDToOEM(UART_INFO *uart, const void *text, int length);

// OEM board ports as this system uses them.
constexpr int OEM_PORT_COM1 = 1;    // the receiver's COM1 connector
constexpr int OEM_PORT_SYSTEM = 2;  // wired to this system's UART
constexpr int OEM_PORT_RADIO = 3;   // the UHF radio modem

constexpr int OEM_CMD_LOG = 0;
constexpr int OEM_CMD_UNLOG = 1;
constexpr int OEM_CMD_SIZE = 64;
// Interval code asking for ephemerides on change and the fixed schedules of
// the station logs.
constexpr int OEM_CODE_ONCHANGED = -128;

// Builds the log (mode 0) or unlog (mode 1) commands for a data-stream
// message ID and interval code into up to three 64-byte buffers; returns how
// many were built (0 for an unknown ID, a mode other than 0/1, or an ID that
// has no unlog form).
int OEM_BuildLogCommands(int mode, int port, int id, int code, char out[3][OEM_CMD_SIZE]);

// Sends those commands, each with its own write, in order.  Returns the
// length of the last command sent, 0 when there was none, -1 when a write
// failed.
int SendLogMsgCommandToOEMBoard(int mode, int port, int id, int code);

// "com com%d %d": -1 without sending for a baud rate above 921600.
int SendSetCOMCommandToOEMBoard(int port, int baud);
int SendRestartCommandToOEMBoard();
int GNSS_Saveconfig();
// "unlogall": every port of the board stops logging.
int GNSS_UnlogAll();
// "unlogall com%d": that port alone.
int GNSS_UnlogAllOnPort(int port);
int GNSS_UnAutoPosition(int on);
int OEM_CancelRoverMode(int port);

// Set routines: each reads its value from the configuration segment when
// called.  They return the write result, or the values stated.
int GNSS_OEMPPSFuncControl();
int GNSS_OEMEventFuncControl();
int GNSS_OEMCutoffAngleControl();  // -1, nothing sent, outside -90..90
int GNSS_OEMMoothFuncControl();
int GNSS_SetAntennaPara();         // -1, nothing sent, for a non-finite height
int GNSS_OEMCleanRawEph();
int GNSS_OEMVersionLog();
int GNSS_OEMVersionBLog();
// 18 GPS, 19 BeiDou, 20 GLONASS, 21 Galileo/QZSS/SBAS mask; -1 otherwise.
int GNSS_OEMSatelliteSystemControl(int system);

// The default log set on port 2 (GGA and ZDA at 1 Hz unless port 2 already
// carries them), followed by the merged port-2 selection (GNSS_DSSampleReissue).
int OEM_DEFAULT_CMD();
// Record logs on port 2: mode 0 asks for them, 1 says recording no longer
// does.  They are merged into the sample-control list with every other
// output's messages and port 2 is commanded from that list (defined with it,
// in ds_sample.cpp), so starting or stopping a recording never changes the
// rate or presence of a message another output wants.  0, or -1 for a bad
// mode or without the shared configuration.
int SendLogRecordCommandToOEMBoard(int mode);
