// The record-user object: one per record channel, almost all of it buffer
// space for the raw file and the six RINEX files of a file set, plus the
// RINEX header parameters and the observation and orbit state that the RINEX
// writers keep between messages.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstdio>

constexpr int RECORD_BUF_SIZE = 524288;
constexpr int RECORD_FLUSH_THRESHOLD = 473088;
constexpr int RINEX_TMPBUF_SIZE = 51200;
// Room for the longest file path of a set: card root, folder, day directory,
// station ID, day, hour and minute, extension.
constexpr int RECORD_FILE_NAME_SIZE = 96;
constexpr int RECORD_FOLDER_NAME_SIZE = 17;  // 16 characters and the terminator
// Ends of whole messages or records kept per buffer half, so that a write
// the card cuts short can be cut back to the last whole one.
constexpr int RECORD_BUF_MARKS = 1024;

// One half of a file's double buffer.
struct RecordBuf {
    uint8_t Buffer[RECORD_BUF_SIZE];
    uint32_t WriteIndex;  // bytes filled
    uint8_t IsRenew;      // 1 when data was added since the last write
    // Offsets just past whole items, ascending.  When the list is full every
    // second one is dropped: each mark left is still an item boundary.
    uint32_t Marks[RECORD_BUF_MARKS];
    uint32_t MarkCount;
};

// A file of the open set on the card.  Written with write(2) so that what
// reached the card is known to the byte; -1 while not open.
struct RecordFileState {
    int fd;
    uint64_t Size;     // bytes on the card, whole items only
    uint8_t Unsynced;  // written since the last fdatasync
};

// Staging text of one RINEX file: one formatted record (with the file header
// in front of the first one) waiting to be moved into the file buffer.  Only
// whole records are ever appended (StorageObsEpoch2FileBuffer).
struct RinexTmpBuf {
    char Buffer[RINEX_TMPBUF_SIZE];
    uint32_t Length;
    uint8_t IsRenew;
};

struct StorageConfigParaBlock {
    char StationID[16];
    uint8_t FileSetOpen;
    uint8_t FileSetOpenCompanion;
};

struct TVBRecInfoBlock {
    RecordFileState File;
    char FileName[RECORD_FILE_NAME_SIZE];
    RecordBuf Buf1;
    RecordBuf Buf2;
    pthread_mutex_t Buf1Mutex;
    pthread_mutex_t Buf2Mutex;
    uint8_t w_flag;  // 1 or 2: the half producers fill
};

// The six RINEX files of a set, in this order everywhere.
enum RinexFileIndex {
    RINEX_FILE_GPS_NAV = 0,
    RINEX_FILE_GLO_NAV = 1,
    RINEX_FILE_BDS_NAV = 2,
    RINEX_FILE_GAL_NAV = 3,
    RINEX_FILE_OBS = 4,
    RINEX_FILE_MET = 5,
    RINEX_FILE_COUNT = 6,
};

// A RINEX file is created when its first record is written: a file set
// holds only files with a header and at least one record.
struct RinexRecInfo {
    RecordFileState File;
    char FileName[RECORD_FILE_NAME_SIZE];
    RecordBuf Buf1;
    RecordBuf Buf2;
    RinexTmpBuf TmpBuf;
    pthread_mutex_t Buf1Mutex;
    pthread_mutex_t Buf2Mutex;
    uint8_t w_flag;
};

// Filled when a RINEX file set opens (Storage_GetRinexFileHeadPara), read by
// the writers under HeadMutex.  Text fields keep room for a terminator: the
// configuration fields they come from are not terminated when full.
struct RinexHeadPara {
    uint32_t HeadPending[RINEX_FILE_COUNT];  // 1 until that file's header is written
    uint32_t VersionSelect;                  // 1 = RINEX 3.02, 0 = RINEX 2.10
    double Interval;                         // seconds, 0 = unknown
    double ApproxPos[3];                     // ECEF metres
    char MarkerName[11];
    char AntennaType[21];
    char Version[22];
    char Observer[21];
    char Agency[41];
};

// ---- Observation writer state -------------------------------------------

constexpr int OBS_SAT_NUMBERS = 200;   // satellite numbers 1..199
constexpr int OBS_BANDS = 3;
constexpr int EPOCH_MAX_SATS = 60;     // satellites decoded from one message
constexpr int OBS_LIST_SIZE = 256;
constexpr int RINEX_MAX_SATS = 42;     // satellites written per epoch
constexpr uint16_t EPOCH_DECODED_MARK = 5500;

// Satellite-system bits of the systems enabled for writing.
enum RinexSystemBit {
    RINEX_SYS_GPS = 1,
    RINEX_SYS_GLO = 2,
    RINEX_SYS_BDS = 4,
    RINEX_SYS_GAL = 8,
};

struct CObsBand {
    double Psr;       // m
    double Phase;     // cycles
    double Doppler;   // Hz
    uint8_t CNo;      // dB-Hz
    uint32_t LockTime;  // whole seconds
};

// One decoded observation message.
struct CEpoch {
    uint16_t MsgID;
    uint16_t Week;
    double Seconds;
    int SatCount;
    uint16_t Sat[EPOCH_MAX_SATS];
    CObsBand Obs[EPOCH_MAX_SATS][OBS_BANDS];
    uint16_t Marker;  // EPOCH_DECODED_MARK once decoded
    // Signal type + 1 of the first L2 observation of GPS and of GLONASS
    // (0: none), which names the L2 observation codes.
    uint8_t L2Signal[2];
};

// One written epoch: the values as they go into the file.
struct CRinexSat {
    uint16_t Sat;
    double C1, P1, P2, L1, L2, C5, L5, S1, S2, S5, D1, D2, D5;
    uint32_t LockTime[OBS_BANDS];
};

struct CRinexEpoch {
    double Time;
    int Week;
    int SatCount;
    CRinexSat Sats[RINEX_MAX_SATS];
};

struct CObsFile {
    CObsBand Obs[OBS_SAT_NUMBERS][OBS_BANDS];  // this epoch's values by satellite number
    uint16_t SatList[OBS_LIST_SIZE];           // satellites present in this epoch
    int SatCount;
    // First whole phase per satellite and band, taken when a phase first
    // appears in the file; kept with the file, not applied to the output.
    int64_t PhaseOffset[OBS_SAT_NUMBERS][OBS_BANDS];
    int Week;
    double PrevTime;
    int PrevWeek;
    CRinexEpoch Previous;  // last written epoch, for loss-of-lock flags
    CRinexEpoch Current;
    uint32_t SystemMask;   // systems written in this file, fixed with its header
    uint8_t L2Signal[2];   // first L2 signal types of GPS and GLONASS seen in this file (+1)
    CEpoch Epoch;          // decode work area
    char Text[24576];      // formatting work area for one epoch with its header
};

// ---- Navigation writer state --------------------------------------------

struct COrbit {
    uint32_t Valid;
    int FirstWeek;  // first GPS week seen, extended past 1024
    int Week;       // current GPS week
    double Seconds; // current seconds of week
    uint32_t Reserved;  // initialised to 16
    char Text[4096];    // formatting work area for one record with its header
    // The issue last written per system (GPS, GLONASS, BeiDou, Galileo) and
    // satellite: epoch of clock and clock bias.  The board repeats an
    // ephemeris it has already sent; each issue goes into a file once.
    struct {
        int64_t Epoch;  // seconds key, 0 = none
        double Bias;
    } Written[4][64];
};

// ---- The record-user object ---------------------------------------------

struct RecordConfig {
    StorageConfigParaBlock StorageConfigPara;
    TVBRecInfoBlock TVBRecInfo;
    RinexHeadPara RinexHead;
    pthread_mutex_t RinexHeadMutex;
    CObsFile ObsFile;
    COrbit Orbit;
    RinexRecInfo Rinex[RINEX_FILE_COUNT];
    char Pre_FolderName[RECORD_FOLDER_NAME_SIZE];
    char FolderName[RECORD_FOLDER_NAME_SIZE];
    char DayDir[48];
    uint16_t StartHour;
    uint16_t StartMinute;
    uint32_t FileType;
    uint8_t DayFlushFlag;
    uint8_t RecUsrNum;
    // Held by the message producer while it hands one message to this user,
    // and by the record thread while it opens or closes the file set: the
    // producer only touches the buffers and the RINEX state of an open set.
    pthread_mutex_t UserMutex;
    // Serialises the users of the file set (the record thread's step, the
    // close before restart, the card format).
    pthread_mutex_t FileMutex;
    uint32_t OpenDay;         // year x 1000 + day of year of the open file set
    uint64_t OpenRetryMs;     // record clock before which a failed open is not retried
    uint32_t DroppedMessages; // messages that found no room in a buffer half
    uint64_t LastWriteMs;     // record clock of the last write to the card
    uint64_t LastSyncMs;      // record clock of the last fdatasync
    // Wakes the record thread before its time-out: a half past the flush
    // threshold, or the thread being stopped.
    pthread_mutex_t WakeMutex;
    pthread_cond_t WakeCond;
    uint8_t WakePending;
};

// Clears the object's state except RecUsrNum, initialises its mutexes and
// sets every w_flag to 1.  The buffer bytes are not cleared: only the filled
// part of a buffer is ever read, and leaving them alone keeps the untouched
// pages of the large static buffers out of resident memory.
void Storage_InitRecordConfigPara(RecordConfig *rec);
// Empties the staging buffer and both halves of all six RINEX files and
// initialises the observation and orbit state (a new file set).
void Storage_InitRinexStorageBuf(RecordConfig *rec);
// Fills the RINEX header parameters for record user 1 or 2 from the
// configuration and GNSS information segments; sets all header-pending flags.
int Storage_GetRinexFileHeadPara(int user, RecordConfig *rec);
