// One record user's file set: opening at GNSS time under a name no file has
// yet, the split rules, the writes to the card (whole items, at least once a
// second, made durable every few seconds), the raw file header, closing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "gnss/gnss_time.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "record/held_ephemeris.h"
#include "record/raw_data.h"
#include "record/record_buffer.h"
#include "record/record_file.h"
#include "record/record_manager.h"

static int debug = 1;

std::atomic<int> once_write_date{1};

namespace {

constexpr uint64_t OPEN_RETRY_MS = 1000;
// Highest suffix tried for a free file name ("_1" .. "_999").
constexpr int MAX_NAME_SUFFIX = 999;
// The six RINEX files in their opening order, with the letter of each.
constexpr struct {
    int file;
    char letter;
} kRinexLetters[RINEX_FILE_COUNT] = {
    {RINEX_FILE_GPS_NAV, 'N'}, {RINEX_FILE_GLO_NAV, 'G'}, {RINEX_FILE_BDS_NAV, 'C'},
    {RINEX_FILE_GAL_NAV, 'L'}, {RINEX_FILE_OBS, 'O'},     {RINEX_FILE_MET, 'M'},
};
// Order of the writes to the card, and of closing.
constexpr int kWriteOrder[RINEX_FILE_COUNT] = {RINEX_FILE_GPS_NAV, RINEX_FILE_GLO_NAV, RINEX_FILE_BDS_NAV,
                                               RINEX_FILE_GAL_NAV, RINEX_FILE_OBS,     RINEX_FILE_MET};
constexpr int kCloseOrder[RINEX_FILE_COUNT] = {RINEX_FILE_GPS_NAV, RINEX_FILE_GLO_NAV, RINEX_FILE_BDS_NAV,
                                               RINEX_FILE_GAL_NAV, RINEX_FILE_MET,     RINEX_FILE_OBS};

class Lock {
public:
    explicit Lock(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Lock() { pthread_mutex_unlock(m_); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    pthread_mutex_t *m_;
};

int ChannelItem(int user)
{
    return ITEM_REC(user);
}

float CardFreeSpace()
{
    float free_space = 0;
    GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
    return free_space;
}

// hhmmss of an hhmmss.ss number; -1 when it is not a time of day.
long WholeUtc(float utc)
{
    if (!std::isfinite(utc) || utc < 0 || utc >= 240000.0f)
        return -1;
    return static_cast<long>(utc);
}

// Lowers the quota (and the card's free space while it is above 400 MB) by
// what was written.
// Written bytes not yet taken off the quota: the figures (MB, in shared
// memory) are updated per 256 KiB and at every close rather than at every
// once-a-second write.
size_t g_unaccounted[2];
constexpr size_t ACCOUNT_STEP_BYTES = 256u << 10;

void AccountWritten(int user, size_t bytes, bool now = true)
{
    Counter_Add(g_counters.record[user - 1].bytes_written, bytes);
    bytes += g_unaccounted[user - 1];
    g_unaccounted[user - 1] = 0;
    if (!now && bytes < ACCOUNT_STEP_BYTES) {
        g_unaccounted[user - 1] = bytes;
        return;
    }
    if (bytes == 0)
        return;
    float megabytes = static_cast<float>(bytes / 1048576.0);
    float user_free = GetReceiverRecConfFreeSpace(user) - megabytes;
    SetReceiverRecConfFreeSpace(user, user_free > 0 ? user_free : 0.0f);
    float card_free = CardFreeSpace();
    if (card_free > RECORD_CARD_LOW_MB) {
        card_free -= megabytes;
        SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &card_free);
    }
}

// The system clock follows GNSS time once, in the receiver's time zone
// (UTC + 8 h).  On a PC the platform journals the commands only.
void SetClockFromGnss(const ZDAInfo &zda)
{
    long utc = WholeUtc(zda.utc);
    if (utc < 0)
        return;
    // In 64-bit seconds: the module's time_t ends in 2038.
    int64_t seconds = Time_DaysFromCivil(zda.year, zda.month, zda.day) * 86400 + utc / 10000 * 3600 +
                      utc % 10000 / 100 * 60 + utc % 100 + 28800;
    int64_t days = seconds / 86400;
    int64_t of_day = seconds % 86400;
    int year = 0, month = 0, day = 0;
    Time_CivilFromDays(days, &year, &month, &day);
    char local_time[32];
    std::snprintf(local_time, sizeof local_time, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                  static_cast<int>(of_day / 3600), static_cast<int>(of_day % 3600 / 60), static_cast<int>(of_day % 60));
    std::printf("date -s \"%s\" \r\n", local_time);
    std::fflush(stdout);
    if (Platform_SetClock(local_time) != 0)
        LOG_ERROR("clock not set from the receiver's time");
}

// Station ID of the file names: configuration item 22, else the first 15
// characters of the serial number; only letters, digits, '-' and '_' are
// kept as they are.
void StationId(char out[16])
{
    char station[17] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_STATION_ID, station);
    station[15] = '\0';
    if (!station[0]) {
        char serial[16] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
        serial[15] = '\0';
        std::memcpy(station, serial, sizeof serial);
    }
    size_t i = 0;
    for (; i < 15 && station[i]; ++i) {
        auto c = static_cast<unsigned char>(station[i]);
        out[i] = (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
    }
    out[i] = '\0';
}

bool MakeDirectory(const std::string &system_path)
{
    std::string path = Platform_Path(system_path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    LOG_INFO("open dir error !");
    if (::mkdir(path.c_str(), 0700) != 0) {
        LOG_ERROR("creat dir error !");
        return false;
    }
    return true;
}


void CloseRecordFile(RecordFileState *file)
{
    Lock card(&mut_SDUSB);
    RecordFile_Close(file);
}

bool SetHasFiles(const RecordConfig *rec)
{
    if (rec->TVBRecInfo.File.fd >= 0)
        return true;
    for (const RinexRecInfo &file : rec->Rinex)
        if (file.File.fd >= 0)
            return true;
    return false;
}

// Writes out everything buffered and staged for the open set, older data
// first.  The producers are kept out by the caller.  0, or the first -errno.
int DrainFileSet(RecordConfig *rec, size_t *written)
{
    int rc = Record_BufferDrain(Record_DoubleBuf(&rec->TVBRecInfo), written);
    for (int index : kCloseOrder) {
        RinexRecInfo &file = rec->Rinex[index];
        RecordDoubleBuf buf = Record_DoubleBuf(&file);
        int r = Record_BufferDrain(buf, written);
        // A record still staged is newer than anything buffered.
        if (r == 0 && file.TmpBuf.IsRenew && file.TmpBuf.Length > 0 &&
            Record_BufferAppend(buf, file.TmpBuf.Buffer, file.TmpBuf.Length) == 0)
            r = Record_BufferDrain(buf, written);
        file.TmpBuf.Length = 0;
        file.TmpBuf.IsRenew = 0;
        file.TmpBuf.Buffer[0] = '\0';
        if (rc == 0)
            rc = r;
    }
    return rc;
}

void ClearFileNames(RecordConfig *rec)
{
    std::memset(rec->TVBRecInfo.FileName, 0, sizeof rec->TVBRecInfo.FileName);
    for (RinexRecInfo &file : rec->Rinex)
        std::memset(file.FileName, 0, sizeof file.FileName);
}

// The card took only part of a write (full, or failing): the files end with
// whole items, and the user stops where the web server sees it: not
// recording, not automatic, the card's real free space.
void StopAfterWriteError(RecordConfig *rec, int user, int error)
{
    LOG_ERROR("REC%d: the card took only part of a write (%s): recording stopped, every file ends with a whole "
              "message or record",
              user, std::strerror(error));
    Storage_CloseFile(rec, user);
    ClearFileNames(rec);
    std::memset(rec->FolderName, 0, sizeof rec->FolderName);
    SetReceiverRecConfRecMode(user, 0);
    SetReceiverRecUsrState(user, 0);
    RefreshReceiverMonitorFreeSpace();
}

// Bytes of the raw file header for the current configuration and date.
size_t BuildRawHeader(uint8_t header[256])
{
    std::memset(header, 0, 256);
    size_t at = 0;
    auto put = [&](const void *data, size_t length, size_t width) {
        std::memcpy(header + at, data, length < width ? length : width);
        at += width;  // the rest of the field stays NUL
    };
    put("COMPASS COLLECTED DATA FILE\r\n", 29, 29);
    put("ver 55.0\r\n", 10, 10);
    put("ReceiverID:", 11, 11);
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    put(serial, strnlen(serial, 15), 32);
    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    char date[32];
    int n = std::snprintf(date, sizeof date, "\r\nDate:%d/%2d/%2d\r\n", zda.year, zda.month, zda.day);
    put(date, static_cast<size_t>(n < 31 ? n : 31), static_cast<size_t>(n < 31 ? n : 31));
    put("MarkerName:", 11, 11);
    AntennaBlock antenna{};
    GetReceiverConfigParaFromShareMemory(ITEM_ANTENNA, &antenna);
    put(antenna.RinexName, strnlen(antenna.RinexName, sizeof antenna.RinexName), 10);
    put("\r\nAntHigh:", 10, 10);
    char height[40];
    int h = std::snprintf(height, sizeof height, "%f\r\n", static_cast<double>(antenna.High));
    put(height, static_cast<size_t>(h < 32 ? h : 32), 32);
    return at;
}

// Writes the raw header as the file's first item; -errno on failure.
int WriteRawHeader(RecordFileState *file, int user)
{
    uint8_t header[256];
    uint32_t length = static_cast<uint32_t>(BuildRawHeader(header));
    size_t kept = 0;
    Lock card(&mut_SDUSB);
    int rc = RecordFile_WriteWhole(file, header, length, &length, 1, &kept);
    Counter_Add(g_counters.record[user - 1].bytes_written, kept);
    return rc;
}

// What a new file set will be, made ready before it replaces the open one.
struct NewFileSet {
    uint32_t FileType;
    char Folder[RECORD_FOLDER_NAME_SIZE];
    char DayDir[48];
    char StationID[16];
    uint16_t StartHour, StartMinute;
    uint32_t OpenDay;
    char RawName[RECORD_FILE_NAME_SIZE];
    RecordFileState Raw;  // open with its header (FileType 1)
    char RinexNames[RINEX_FILE_COUNT][RECORD_FILE_NAME_SIZE];
};

// Failures of PrepareFileSet: a folder or name problem (retried later), or a
// write the card refused (the user stops).
constexpr int PREPARE_RETRY = -1;
constexpr int PREPARE_WRITE_FAILED = -2;

// Names the files "<day dir>/<station><day><hhmm>", with "_<n>" added when
// any file of the set already has that name: an existing file is never
// opened again, let alone emptied.  The extensions stay as RINEX tools
// expect them.
int PrepareFileSet(RecordConfig *rec, int user, const RecordChannelBlock *recPara, NewFileSet *set, int *error)
{
    *set = NewFileSet{};
    RecordFile_Reset(&set->Raw);
    set->FileType = recPara->FileType;
    std::memcpy(set->Folder, recPara->RecFolderName, sizeof set->Folder - 1);
    if (!Record_FolderNameValid(set->Folder)) {
        LOG_ERROR("REC%d folder name \"%.16s\" is not a plain name", user, set->Folder);
        return PREPARE_RETRY;
    }
    if (Record_CreatRecUsrFolderName(rec->Pre_FolderName, set->Folder, user) == 0)
        std::memcpy(rec->Pre_FolderName, set->Folder, sizeof set->Folder);
    else
        LOG_ERROR("Serious error!\r\n");

    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    long utc = WholeUtc(zda.utc);
    int doy = GetDayofYear(zda.year, zda.month, zda.day);
    if (utc < 0)
        return PREPARE_RETRY;
    std::string user_dir = std::string(RECORD_CARD_ROOT "/") + set->Folder;
    std::snprintf(set->DayDir, sizeof set->DayDir, "%s/%4d%03d", user_dir.c_str(), zda.year % 10000, doy);
    if (!MakeDirectory(user_dir) || !MakeDirectory(set->DayDir))
        return PREPARE_RETRY;

    StationId(set->StationID);
    set->StartHour = static_cast<uint16_t>(utc / 10000);
    set->StartMinute = static_cast<uint16_t>(utc % 10000 / 100);
    set->OpenDay = static_cast<uint32_t>(zda.year * 1000 + doy);
    // Room for the suffix, the longest extension (".tvb", ".24O") and the
    // terminator.
    char base[RECORD_FILE_NAME_SIZE - 10];
    int length = std::snprintf(base, sizeof base, "%s/%s%03d%02d%02d", set->DayDir, set->StationID, doy % 1000,
                               set->StartHour % 100, set->StartMinute % 100);
    if (length < 0 || static_cast<size_t>(length) >= sizeof base)
        return PREPARE_RETRY;

    bool rinex = set->FileType == 2 || set->FileType == 4;
    for (int n = 0; n <= MAX_NAME_SUFFIX; ++n) {
        std::string stem = base;
        if (n > 0)
            stem += "_" + std::to_string(n);
        if (set->FileType == 1) {
            std::snprintf(set->RawName, sizeof set->RawName, "%s.tvb", stem.c_str());
            set->Raw.fd = RecordFile_Create(Platform_Path(set->RawName).c_str());
            if (set->Raw.fd >= 0)
                break;
            int err = errno;
            if (err == EEXIST)
                continue;
            *error = err;
            LOG_ERROR("open file fail! %s: %s", set->RawName, std::strerror(err));
            return err == ENOSPC || err == EDQUOT ? PREPARE_WRITE_FAILED : PREPARE_RETRY;
        }
        if (!rinex)
            break;
        bool taken = false;
        for (const auto &entry : kRinexLetters) {
            char *name = set->RinexNames[entry.file];
            std::snprintf(name, RECORD_FILE_NAME_SIZE, "%s.%02d%c", stem.c_str(), zda.year % 100, entry.letter);
            taken = taken || RecordFile_Exists(Platform_Path(name).c_str());
        }
        if (!taken)
            break;
        std::memset(set->RinexNames, 0, sizeof set->RinexNames);
    }
    if (set->FileType == 1) {
        if (set->Raw.fd < 0) {
            LOG_ERROR("open file fail! no free name for %s", base);
            return PREPARE_RETRY;
        }
        int rc = WriteRawHeader(&set->Raw, user);
        if (rc < 0) {
            *error = -rc;
            if (set->Raw.fd >= 0)
                ::close(set->Raw.fd);
            RecordFile_Reset(&set->Raw);
            // A file without its whole header is no recording.
            ::unlink(Platform_Path(set->RawName).c_str());
            return PREPARE_WRITE_FAILED;
        }
    } else if (rinex && !set->RinexNames[0][0]) {
        LOG_ERROR("open file fail! no free name for %s", base);
        return PREPARE_RETRY;
    }
    return 0;
}

// Makes the prepared set the open one and puts the held ephemerides into
// it.  The producers are kept out by the caller (UserMutex) and the old
// set's buffers are empty.
void InstallFileSet(RecordConfig *rec, int user, const NewFileSet &set)
{
    rec->FileType = set.FileType;
    std::memcpy(rec->FolderName, set.Folder, sizeof rec->FolderName);
    std::memcpy(rec->DayDir, set.DayDir, sizeof rec->DayDir);
    std::memcpy(rec->StorageConfigPara.StationID, set.StationID, sizeof set.StationID);
    rec->StartHour = set.StartHour;
    rec->StartMinute = set.StartMinute;
    rec->OpenDay = set.OpenDay;
    rec->DayFlushFlag = 0;
    rec->TVBRecInfo.File = set.Raw;
    std::memcpy(rec->TVBRecInfo.FileName, set.RawName, sizeof set.RawName);
    for (int i = 0; i < RINEX_FILE_COUNT; ++i) {
        RecordFile_Reset(&rec->Rinex[i].File);
        std::memcpy(rec->Rinex[i].FileName, set.RinexNames[i], RECORD_FILE_NAME_SIZE);
    }
    if (set.FileType == 2 || set.FileType == 4) {
        Storage_InitRinexStorageBuf(rec);
        Storage_GetRinexFileHeadPara(user, rec);
    }
    rec->LastWriteMs = Record_NowMs();
    rec->StorageConfigPara.FileSetOpen = 1;
    // The board resends an ephemeris only when it changes: the new set
    // starts with the ones it already sent, ahead of its next frame.
    Record_PutHeldEphemerides(rec, user);
}

// Writes the buffers of the open set (the space check was made by the
// caller): 0, or -1 after a failed write, which stops the user.
int WriteOpenSet(RecordConfig *rec, int user)
{
    size_t written = 0;
    int rc = Record_BufferWrite(Record_DoubleBuf(&rec->TVBRecInfo), &written);
    for (int index : kWriteOrder) {
        int r = Storage_WriteRecData2StorageDevice(&rec->Rinex[index], &written);
        if (rc >= 0 && r < 0)
            rc = r;
    }
    AccountWritten(user, written, false);
    if (rc < 0) {
        Counter_Add(g_counters.record[user - 1].write_errors);
        StopAfterWriteError(rec, user, -rc);
        return -1;
    }
    return 0;
}

bool BuffersEmpty(RecordConfig *rec)
{
    if (Record_BufferFill(Record_DoubleBuf(&rec->TVBRecInfo)) > 0)
        return false;
    for (RinexRecInfo &file : rec->Rinex)
        if (Record_BufferFill(Record_DoubleBuf(&file)) > 0)
            return false;
    return true;
}

bool BuffersFull(RecordConfig *rec)
{
    if (Record_BufferFill(Record_DoubleBuf(&rec->TVBRecInfo)) >= static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD))
        return true;
    for (RinexRecInfo &file : rec->Rinex)
        if (Record_BufferFill(Record_DoubleBuf(&file)) >= static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD))
            return true;
    return false;
}

// Buffered data goes to the card when a half reaches the flush threshold and
// otherwise at least once a second, so that a power cut or a kill loses at
// most about a second.  utc: hhmmss now, or -1 when the time is not usable.
void FlushTrigger(RecordConfig *rec, int user, float recInterval, long utc)
{
    int day_mode = std::lround(recInterval * 100.0) == 2400 ? 1 : 0;
    uint64_t now = Record_NowMs();
    bool due = now - rec->LastWriteMs >= RECORD_WRITE_INTERVAL_MS || BuffersFull(rec);
    if (!due)
        return;
    // A daily set may close at midnight once it has written after the minute
    // it was opened in.
    if (day_mode && utc >= 0 &&
        (utc / 10000 != rec->StartHour || utc % 10000 / 100 != rec->StartMinute))
        rec->DayFlushFlag = 1;
    rec->LastWriteMs = now;
    // The step checked the space just before.
    if (!BuffersEmpty(rec))
        WriteOpenSet(rec, user);
}

// Everything written is made durable every few seconds.
void SyncTrigger(RecordConfig *rec)
{
    uint64_t now = Record_NowMs();
    if (now - rec->LastSyncMs < RECORD_SYNC_INTERVAL_MS)
        return;
    rec->LastSyncMs = now;
    RecordFile_Sync(&rec->TVBRecInfo.File);
    for (RinexRecInfo &file : rec->Rinex)
        RecordFile_Sync(&file.File);
}

// Closes the open set and opens the next in its place without a gap: the
// messages that arrive meanwhile wait for the new set instead of finding none.
void SplitFileSet(RecordConfig *rec, int user, const RecordChannelBlock *para)
{
    // Most of the data goes out while the producers run on.
    if (WriteOpenSet(rec, user) < 0 || !rec->StorageConfigPara.FileSetOpen)
        return;
    char folder[RECORD_FOLDER_NAME_SIZE] = {};
    std::memcpy(folder, para->RecFolderName, sizeof folder - 1);
    NewFileSet set;
    int error = 0;
    int prepared = strcmp(folder, rec->FolderName) == 0 ? PrepareFileSet(rec, user, para, &set, &error) : PREPARE_RETRY;
    if (prepared < 0) {
        // A new folder, or no new set yet: close now, open at the next step.
        Storage_CloseFile(rec, user);
        if (prepared == PREPARE_WRITE_FAILED)
            StopAfterWriteError(rec, user, error);
        return;
    }
    RecordFileState old_raw;
    RecordFileState old_rinex[RINEX_FILE_COUNT];
    size_t written = 0;
    int rc;
    {
        Lock producer(&rec->UserMutex);
        rc = DrainFileSet(rec, &written);
        old_raw = rec->TVBRecInfo.File;
        for (int i = 0; i < RINEX_FILE_COUNT; ++i)
            old_rinex[i] = rec->Rinex[i].File;
        InstallFileSet(rec, user, set);
    }
    CloseRecordFile(&old_raw);
    for (int index : kCloseOrder)
        CloseRecordFile(&old_rinex[index]);
    LOG_INFO("RecUsrNum CloseStorageFile:%d", user);
    AccountWritten(user, written);
    if (rc < 0)
        StopAfterWriteError(rec, user, -rc);
}

}  // namespace

int GetDayofYear(int year, int month, int day)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day > 31 || year == 0 || year > 2050)
        return 0;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int doy = day;
    for (int m = 1; m < month; ++m)
        doy += kDays[m - 1] + (m == 2 && leap ? 1 : 0);
    return doy;
}

void Storage_RinexFilePointerCloseHandle(RecordFileState *file)
{
    CloseRecordFile(file);
}

void Storage_CloseFile(RecordConfig *rec, int user)
{
    {
        // From here on no producer touches the buffers or the RINEX state.
        Lock producer(&rec->UserMutex);
        rec->StorageConfigPara.FileSetOpen = 0;
        rec->StorageConfigPara.FileSetOpenCompanion = 0;
    }
    size_t written = 0;
    if (DrainFileSet(rec, &written) < 0)
        Counter_Add(g_counters.record[user - 1].write_errors);
    bool had_files = SetHasFiles(rec);
    CloseRecordFile(&rec->TVBRecInfo.File);
    for (int index : kCloseOrder)
        Storage_RinexFilePointerCloseHandle(&rec->Rinex[index].File);
    if (had_files)
        LOG_INFO("RecUsrNum CloseStorageFile:%d", user);
    AccountWritten(user, written);
}

void Storage_Oversize_CloseFile(RecordConfig *rec, int user)
{
    Storage_CloseFile(rec, user);
}

int Storage_WriteRecData2StorageDevice(RinexRecInfo *rinexFile, size_t *bytesWritten)
{
    size_t before = *bytesWritten;
    int rc = Record_BufferWrite(Record_DoubleBuf(rinexFile), bytesWritten);
    return rc < 0 ? rc : static_cast<int>(*bytesWritten - before);
}

int Storage_OpenFileSet(RecordConfig *rec, int user, const RecordChannelBlock *recPara)
{
    NewFileSet set;
    int error = 0;
    int rc = PrepareFileSet(rec, user, recPara, &set, &error);
    if (rc == PREPARE_WRITE_FAILED) {
        Counter_Add(g_counters.record[user - 1].write_errors);
        StopAfterWriteError(rec, user, error);
    }
    if (rc < 0)
        return -1;
    Lock producer(&rec->UserMutex);
    InstallFileSet(rec, user, set);
    return 0;
}

int Storage_SplitDue(RecordConfig *rec, float recInterval, long utc, uint32_t today)
{
    if (!std::isfinite(recInterval) || recInterval <= 0 || recInterval > 10000.0f || utc < 0)
        return 0;
    // Rounded, not cut: 0.29 is stored as 0.28999999 and means 29 minutes.
    long code = std::lround(recInterval * 100.0);
    int hour = static_cast<int>(utc / 10000);
    int minute = static_cast<int>(utc % 10000 / 100);
    int second = static_cast<int>(utc % 100);
    int start_hour = rec->StartHour, start_minute = rec->StartMinute;
    if (code <= 0)
        return 0;
    if (code == 2400) {
        if (hour < start_hour) {
            if (hour == 0 && minute == 0 && second < 4) {
                LOG_INFO("NOW TIME IS OVER 0\xe2\x80\x98" "CLOCK!");
                rec->DayFlushFlag = 0;
                return 1;
            }
        } else if (hour == start_hour) {
            // A set opened in the first seconds of this hour today stays open
            // unless a flush has happened since (or the date has changed).
            if (recInterval == 24.0f && minute == 0 && second < 4 &&
                (rec->DayFlushFlag == 1 || today != rec->OpenDay)) {
                LOG_INFO("FileRecInterval has arrived!");
                rec->DayFlushFlag = 0;
                return 1;
            }
        }
        return 0;
    }
    if (code < 100) {
        bool due = false;
        if (hour == start_hour)
            due = minute - start_minute >= code && second < 6;
        else if (hour > start_hour)
            due = minute + 60 - start_minute >= code && second < 6;
        else
            due = hour == 0 && minute == 0 && second < 6;
        if (due)
            LOG_INFO("NOW TIME IS ARRIVED!");
        return due ? 1 : 0;
    }
    if (hour > start_hour)
        return (hour - start_hour >= recInterval && minute == 0 && second < 4) ? 1 : 0;
    if (hour < start_hour)
        return (hour == 0 && minute == 0 && second < 4) ? 1 : 0;
    return 0;
}


int Storage_StaticFile(RecordConfig *rec, int user)
{
    Lock serial(&rec->FileMutex);
    RecordChannelBlock para{};
    GetReceiverConfigParaFromShareMemory(ChannelItem(user), &para);
    StorageConfigParaBlock &state = rec->StorageConfigPara;

    if (GetReceiverRecUsrState(user) == 0) {
        if (para.RecMode != 1 && state.FileSetOpen) {
            Storage_CloseFile(rec, user);
            ClearFileNames(rec);
            std::memset(rec->FolderName, 0, sizeof rec->FolderName);
        }
        SetReceiverRecUsrState(user, 0);
        return 0;
    }

    float user_free = GetReceiverRecConfFreeSpace(user);
    if (RecUsrFreeSpaceOversizeHandle(rec, &user_free, CardFreeSpace(), user) == -1) {
        LOG_ERROR("oversize!-%f", static_cast<double>(user_free));
        return 0;
    }
    SetReceiverRecUsrState(user, 1);

    ZDAInfo zda{};
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    bool valid = zda.year > 2006 && gga.quality != 0 && WholeUtc(zda.utc) >= 0;
    bool stale = valid && gga.utc - zda.utc > 3.0f;
    if (!valid || stale) {
        // No usable time: nothing opens or splits, but an open set's buffers
        // still go to the card.
        if (state.FileSetOpen) {
            FlushTrigger(rec, user, para.RecInterval, -1);
            SyncTrigger(rec);
        }
        return stale ? -1 : 0;
    }

    int expected = 1;
    if (once_write_date.compare_exchange_strong(expected, 0))
        SetClockFromGnss(zda);

    if (!state.FileSetOpen) {
        if (Record_NowMs() < rec->OpenRetryMs)
            return -1;
        if (Storage_OpenFileSet(rec, user, &para) < 0) {
            rec->OpenRetryMs = Record_NowMs() + OPEN_RETRY_MS;
            return -1;
        }
        rec->OpenRetryMs = 0;
    }

    long utc = WholeUtc(zda.utc);
    uint32_t today = static_cast<uint32_t>(zda.year * 1000 + GetDayofYear(zda.year, zda.month, zda.day));
    if (Storage_SplitDue(rec, para.RecInterval, utc, today))
        SplitFileSet(rec, user, &para);
    else
        FlushTrigger(rec, user, para.RecInterval, utc);
    if (state.FileSetOpen)
        SyncTrigger(rec);
    return 0;
}
