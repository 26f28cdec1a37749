// Raw-data static file storage: admission of the OEM board's binary
// messages into a record user's buffers, the file set's opening, splitting,
// flushing and closing, the raw file header and the hand-over of RINEX
// messages to the RINEX writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/config_record.h"
#include "gnss/oem_msg.h"
#include "record/record_config.h"

constexpr float RECORD_MIN_FREE_MB = 50.0f;
constexpr float RECORD_CARD_LOW_MB = 400.0f;

// Buffered data reaches the card at least this often, and what was
// written is made durable (fdatasync) this often.
constexpr uint64_t RECORD_WRITE_INTERVAL_MS = 1000;
constexpr uint64_t RECORD_SYNC_INTERVAL_MS = 5000;

// 1 until the system clock has been set from GNSS time once.
extern std::atomic<int> once_write_date;

// Hands one complete binary message to every recording record user.
int Record_RawDataHandle(const DecodedOEMMsg *msg);
// Admission and buffering of one frame for one user: 0, or -1 when dropped.
int Record_RawData(const uint8_t *frame, size_t length, const RecordChannelBlock *recPara, RecordConfig *rec,
                   int user);
// Puts one admitted frame into the open file set: the raw file's buffer
// (FileType 1) or the RINEX writers (2, 4).  The caller holds UserMutex.
// 1 when put, 0 when no open set of these types takes it, -1 when dropped
// for want of room; *full when a buffer half is past the flush threshold.
int Record_PutFrame(const uint8_t *frame, size_t length, RecordConfig *rec, bool *full);
// The admission list of recordable message IDs.
bool Record_IsRecordableMsg(uint16_t id);
// Interval code of a message in the user's selected group (EPH for DS-TYPE
// 2, else CUSTOM); false when the group has no entry for it.
bool Record_MsgIntervalCode(const RecordChannelBlock *recPara, uint16_t id, int *code);

// RINEX hand-over of one frame (file set open): 1 when examined, 0 when
// rejected.
int Storage_bProcessTVBData(const uint8_t *frame, size_t length, RecordConfig *rec);
// Moves a staged RINEX record into the file's buffer: 0, -1 when the buffer
// had no room (the record stays staged).
int Storage_WriteRinexTmpBuf2FileBuf(RinexRecInfo *rinexFile);

// One step of the record-user loop.
int Storage_StaticFile(RecordConfig *rec, int user);
// Opens a file set at the current GNSS time under names no file has yet:
// 0, or -1 (retried later).
int Storage_OpenFileSet(RecordConfig *rec, int user, const RecordChannelBlock *recPara);
// The split rule: 1 when the file set must be closed at this UTC time.
int Storage_SplitDue(RecordConfig *rec, float recInterval, long utc, uint32_t today);

int Storage_WriteRecData2StorageDevice(RinexRecInfo *rinexFile, size_t *bytesWritten);

// Closing a file set writes out everything still buffered or staged, then
// syncs and closes each file.  The caller serialises (FileMutex or the
// record thread).
void Storage_CloseFile(RecordConfig *rec, int user);
void Storage_Oversize_CloseFile(RecordConfig *rec, int user);
void Storage_RinexFilePointerCloseHandle(RecordFileState *file);

// Day of year 1..366; 0 for a month outside 1..12, a day above 31, year 0 or
// a year above 2050.
int GetDayofYear(int year, int month, int day);
