// The sample-control list: the merged set of messages the OEM board must emit
// on its port 2 so that every output fed through this system (TCP links, the
// NTRIP server, the record channels and the system itself) gets what its
// data-stream selection asks for.
#pragma once

#include <cstdint>

#include "core/share_memory.h"
#include "core/ds_config.h"
#include "gnss/list.h"

struct MsgSampleCtrlInfo {
    uint16_t MsgID;
    int8_t Interval;  // merged interval code: the largest wanted; -128 after a reset
    uint8_t Count;    // selections that want the message
};
static_assert(sizeof(MsgSampleCtrlInfo) == 4);

constexpr int8_t DS_INTERVAL_RESET = -128;
constexpr int DS_SYSTEM_SLOTS = 10;

extern List MsgCtrlList;

// Selected group of an output's selection and its capacity, or null when the
// selection is missing, disabled or its type is not one of the output's.
DSMsgEntry *GetCOMOrTCPEnableTransDSMsgPointer(DSConfigFull *ds, int *capacity);
DSMsgEntry *GetNtripServerEnableTransDSMsgPointer(DSConfigDiff *ds, int *capacity);
DSMsgEntry *GetRecordEnableTransDSMsgPointer(DSConfigRecord *ds, int *capacity);

// Empties the list (freeing its nodes) and sets it up to own them, with no
// record log request.  The list must be zeroed or initialised before.
void MsgSampleCtrlListInit(List *list);

// Merges TCP1, TCP2, the NTRIP server, COM2, the recording channels (while
// recording or in automatic record mode), the record logs (while a record
// channel's switch is on or the last record log request asked for them) and
// the system list into the list, holding the configuration semaphore for the
// whole walk.  0 or -1.
int CreateMsgSampleCtrlInfoList(List *list, ShareMemory *config);
// Merges the enabled entries of one group; returns how many were merged.
int MsgSampleCtrlInfoWrite(List *list, const DSMsgEntry *group, int capacity);
ListElmt *MsgSampleCtrlInfoFind(List *list, uint16_t id);
// Logs every wanted node on port 2, unlogs and removes the others; returns
// the number of nodes kept.
int MsgSampleCtrlInfoExecute(List *list);
void MsgSampleCtrlInfoResetting(List *list);
void MsgSampleCtrlInfoTraverse(List *list);
int MsgSampleCtrlInfoMatch(const void *a, const void *b);
void MsgSampleCtrlInfoDelete(void *node);

// One update cycle on a list: build, execute, reset.  0 or -1.
int GNSS_DSSampleCycle(List *list, ShareMemory *config);
// Main loop: runs a cycle on MsgCtrlList when the data-stream update flag
// (monitor item 18) is set, clearing the flag first so that a change made
// during the cycle is not lost.  -1 without a handle, 0 when idle, 1 when run.
int GNSS_DSParaSampleUpdateHandle(ShareMemory *config);
// Logs GPGGA on port 2 at 1 Hz, then runs a cycle on MsgCtrlList.
int GNSS_SystemDSParaInit(ShareMemory *config);

// Whether recording wants the record logs (SendLogRecordCommandToOEMBoard)
// merged into every following cycle.
void MsgSampleCtrlRecordLogs(bool wanted);

// Every path that commands port 2 ends here, so that port 2 carries each
// message at the fastest rate any output wants: a cycle on MsgCtrlList with
// the shared configuration.  Port 2 changes by difference from what was last
// asked for there: a message already logged at the same schedule is not sent
// again, one nobody wants is unlogged.  0, or -1 when the
// configuration is not attached (nothing is sent).
int GNSS_DSSampleReissue();

// The board lost every log ("unlogall", a reset, the board restarted): the
// next change of port 2 sends the whole merged set, not a difference.
void GNSS_Port2Lost();
// Logs a message on port 2 at `code` unless this system already asked for it
// there (at any rate: the merged list decides the rate).  The send result, or
// 0 when nothing was sent.
int GNSS_Port2Ensure(uint16_t id, int8_t code);

// Where an operation must leave the board with only the logs the outputs
// want, without the gap of "unlogall": port 2 changes by difference, the
// default set is sent again (the same schedules: no slot is lost), COM1 and
// the radio port get their selections again when enabled and are cleared
// ("unlogall comN") when not.  Returns the default set's result.
int GNSS_RenewBoardLogs();
