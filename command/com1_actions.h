// What the COM1 commands do, one function per command or command family.
// Each returns the command's result code.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "command/com1_line.h"
#include "command/command_result.h"
#include "core/config_record.h"

// A handler returns this when its precondition fails: the line is then
// tested against the rows after its own.
constexpr int COM1_DECLINE = INT_MIN;

// Shared helpers.
void Com1_Console(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Com1_SleepMs(int milliseconds);
void Com1_RoutePin(int level);  // COM1 route line (module pin 27)
// Configuration block 53: [0] Uart2-Channel-Select, [1] Radio_Enable, [2] GNSS_Enable.
void Com1_SetSwitch(int index, uint8_t value);
uint8_t Com1_GetSwitch(int index);
void Com1_SetMonitorByte(int item, uint8_t value);
// Static recording on REC1 on or off: stores the block (on: manual mode),
// posts the recording operation, sets the user state and asks for new logs.
void Com1_SetStaticRecording(RecordChannelBlock *rec, bool on);
// Stores the wanted work mode (item 23) and posts operation 12 when it differs.
void Com1_WorkModeChange(uint8_t wanted);
// "1.2.3.4" (or a host name, resolved) into four parts; false when unusable.
bool Com1_ParseAddress(const std::string &text, int32_t parts[4]);
// Writes a command text to the OEM board.
int Com1_ToBoard(const char *text);
// A credential or mount point into its field: up to 32 characters, the field
// keeps its terminator.
void Com1_CopyText(char *field, size_t size, const std::string &value);
// The "sn" rule: a user name or password equal to the receiver's serial
// number (in any case) is sent as "sn" followed by it.
std::string Com1_SerialRule(const std::string &value);

// Radio, board power and routes.
int Com1Cmd_RadioOn(const Com1Line &);
int Com1Cmd_RadioOff(const Com1Line &);
int Com1Cmd_GnssPower(const Com1Line &, int on);
int Com1Cmd_LemoUhf(const Com1Line &);
int Com1Cmd_LemoLcd(const Com1Line &);
int Com1Cmd_LcdReset(const Com1Line &);
int Com1Cmd_RadioReset(const Com1Line &);
int Com1Cmd_RadioConfig(const Com1Line &);
int Com1Cmd_OemUpdate(const Com1Line &);

// Settings: recording, work mode, base position, links, cloud, WLAN.
int Com1Cmd_StaticOn(const Com1Line &);
int Com1Cmd_StaticOff(const Com1Line &);
int Com1Cmd_FixPosition(const Com1Line &);
int Com1Cmd_TcpClient(const Com1Line &);
int Com1Cmd_TcpServer(const Com1Line &);
int Com1Cmd_CorsSrctable(const Com1Line &);
int Com1Cmd_Cloud(const Com1Line &);
int Com1Cmd_Dizoveded(const Com1Line &, int on);
int Com1Cmd_Wifi(const Com1Line &, int up);
int Com1Cmd_WifiPasswordReset(const Com1Line &);
int Com1Cmd_Csq(const Com1Line &);
int Com1Cmd_Imei(const Com1Line &);
// Forgets a "tcp client" / "tcp server" still waiting for its "cors srctable".
void Com1_ResetLinkSelection();

// Files, provisioning and maintenance.
int Com1Cmd_SetSerial(const Com1Line &);
int Com1Cmd_SetHwVersion(const Com1Line &);
int Com1Cmd_Rewrite(const Com1Line &);
int Com1Cmd_RewriteDone(const Com1Line &);
int Com1Cmd_TransConfig(const Com1Line &);
int Com1Cmd_ReplaceConfig(const Com1Line &);
int Com1Cmd_FdiskEmmc(const Com1Line &);
int Com1Cmd_DebugMode(const Com1Line &);
int Com1Cmd_Autotest(const Com1Line &);
int Com1Cmd_SetTool(const Com1Line &);
int Com1Cmd_SetRtd(const Com1Line &);
int Com1Cmd_ConfigUpdate(const Com1Line &);
int Com1Cmd_UpdateTime(const Com1Line &);
int Com1Cmd_FtpDebug(const Com1Line &);
int Com1Cmd_SyncOs(const Com1Line &);
int Com1Cmd_SerialUpdate(const Com1Line &);

// Inertial RTK.
int Com1Cmd_AntHeight(const Com1Line &);
int Com1Cmd_RtkFreq(const Com1Line &);
int Com1Cmd_RtkDynamics(const Com1Line &);
int Com1Cmd_InsOn(const Com1Line &);
int Com1Cmd_InsOff(const Com1Line &);
int Com1Cmd_InsSpath(const Com1Line &);
int Com1Cmd_InsInfo(const Com1Line &);
int Com1Cmd_InsFastInit(const Com1Line &);
int Com1Cmd_InsDebug(const Com1Line &);
int Com1Cmd_InsFake(const Com1Line &);
int Com1Cmd_InsSample(const Com1Line &);
int Com1Cmd_InsStat(const Com1Line &);

// Replies written to COM1.
int Com1Cmd_NewFeatures(const Com1Line &);
int Com1Cmd_CompVersionText(const Com1Line &);
int Com1Cmd_CompVersion(const Com1Line &);
int Com1Cmd_Otherwise(const Com1Line &);
void Com1_WriteVersionReply();
void Com1_WriteIdentityReply();
void Com1_FinishToolSequence();
// The binary component-version message; its length.
int Com1_BuildCompVersion(uint8_t *out, int size);
// The version reply text for a device type; "" when the type has none.
std::string Com1_VersionReplyText(int device_type);
