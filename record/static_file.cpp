// One record user's file set: opening at GNSS time, the split rules, the
// flush triggers and the writes to the card, the raw file header, closing.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "record/raw_data.h"
#include "record/record_buffer.h"
#include "record/record_manager.h"

static int debug = 1;

std::atomic<int> once_write_date{1};
std::atomic<int> sync_cnt{0};

namespace {

constexpr int SYNC_STEPS = 3000;
constexpr uint32_t OPEN_RETRY_STEPS = 500;  // about a second of 2 ms steps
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
    return user == 1 ? 39 : 40;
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
void AccountWritten(int user, size_t bytes)
{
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
    struct tm t {};
    t.tm_year = zda.year - 1900;
    t.tm_mon = zda.month - 1;
    t.tm_mday = zda.day;
    t.tm_hour = static_cast<int>(utc / 10000);
    t.tm_min = static_cast<int>(utc % 10000 / 100);
    t.tm_sec = static_cast<int>(utc % 100);
    time_t seconds = timegm(&t) + 28800;
    struct tm local {};
    gmtime_r(&seconds, &local);
    SystemCallExe("export TZ=CST-8");
    char command[64];
    std::snprintf(command, sizeof command, "date -s \"%04d-%02d-%02d %02d:%02d:%02d\"", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::printf("%s \r\n", command);
    std::fflush(stdout);
    SystemCallExe(command);
}

// Station ID of the file names: configuration item 22, else the first 15
// characters of the serial number; only letters, digits, '-' and '_' are
// kept as they are.
void StationId(char out[16])
{
    char station[17] = {};
    GetReceiverConfigParaFromShareMemory(22, station);
    station[15] = '\0';
    if (!station[0]) {
        char serial[16] = {};
        GetReceiverConfigParaFromShareMemory(0, serial);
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

void CloseFilePointer(FILE **fp)
{
    if (!*fp)
        return;
    Lock card(&mut_SDUSB);
    std::fflush(*fp);
    ::fsync(fileno(*fp));
    std::fclose(*fp);
    *fp = nullptr;
}

void FlushTrigger(RecordConfig *rec, int user, float recInterval)
{
    int day_mode = std::lround(recInterval * 100.0) == 2400 ? 1 : 0;
    if (rec->FileType == 2 || rec->FileType == 4)
        Storage_WriteRinexDataToFile(rec, user, day_mode);
    else
        Storage_WriteTVBBinexDataToFile(rec, user, day_mode);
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

void Storage_RinexFilePointerCloseHandle(FILE **fp)
{
    CloseFilePointer(fp);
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
    TVBRecInfoBlock &raw = rec->TVBRecInfo;
    written += Record_BufferDrain(Record_DoubleBuf(&raw), raw.FileName);
    bool had_files = raw.fp != nullptr;
    CloseFilePointer(&raw.fp);
    for (int index : kCloseOrder) {
        RinexRecInfo &file = rec->Rinex[index];
        RecordDoubleBuf buf = Record_DoubleBuf(&file);
        written += Record_BufferDrain(buf, file.FileName);
        // A record still staged is newer than anything buffered.
        if (file.TmpBuf.IsRenew && file.TmpBuf.Length > 0 &&
            Record_BufferAppend(buf, file.TmpBuf.Buffer, file.TmpBuf.Length) == 0)
            written += Record_BufferDrain(buf, file.FileName);
        file.TmpBuf.Length = 0;
        file.TmpBuf.IsRenew = 0;
        file.TmpBuf.Buffer[0] = '\0';
        had_files = had_files || file.fp != nullptr;
        Storage_RinexFilePointerCloseHandle(&file.fp);
    }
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
    size_t n = Record_BufferWrite(Record_DoubleBuf(rinexFile), rinexFile->FileName);
    *bytesWritten += n;
    return static_cast<int>(n);
}

int Storage_WriteFile2StorageDevice(RecordConfig *rec, int user)
{
    float user_free = GetReceiverRecConfFreeSpace(user);
    if (RecUsrFreeSpaceOversizeHandle(rec, &user_free, CardFreeSpace(), user) == -1)
        return -1;
    size_t written = Record_BufferWrite(Record_DoubleBuf(&rec->TVBRecInfo), rec->TVBRecInfo.FileName);
    for (int index : kWriteOrder)
        Storage_WriteRecData2StorageDevice(&rec->Rinex[index], &written);
    AccountWritten(user, written);
    return 0;
}

int Storage_WriteTVBBinexDataToFile(RecordConfig *rec, int user, int dayMode)
{
    RecordDoubleBuf buf = Record_DoubleBuf(&rec->TVBRecInfo);
    if (Record_BufferFill(buf) < static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD))
        return 0;
    LOG_DETAIL("%s", rec->TVBRecInfo.w_flag == 2 ? "Buf2.WriteIndex full!" : "Buf1.WriteIndex full!");
    if (dayMode)
        rec->DayFlushFlag = 1;
    return Storage_WriteFile2StorageDevice(rec, user) == 0 ? 1 : -1;
}

int Storage_RinexData(RecordConfig *rec, RinexRecInfo *rinexFile, int user, int dayMode)
{
    if (Record_BufferFill(Record_DoubleBuf(rinexFile)) < static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD))
        return 0;
    LOG_DETAIL("%s", rinexFile->w_flag == 2 ? "pRinex->Buf2.WriteIndex full!" : "pRinex->Buf1.WriteIndex full!");
    if (dayMode)
        rec->DayFlushFlag = 1;
    Storage_WriteFile2StorageDevice(rec, user);
    return 1;
}

int Storage_WriteRinexDataToFile(RecordConfig *rec, int user, int dayMode)
{
    for (int index : kWriteOrder) {
        if (Storage_RinexData(rec, &rec->Rinex[index], user, dayMode))
            return 1;
    }
    return 0;
}

int Storage_TVBStaticFileMsgHeaderWrite(RecordConfig *rec, int user)
{
    (void)user;
    if (!rec->TVBRecInfo.fp)
        return -1;
    uint8_t header[256] = {};
    size_t at = 0;
    auto put = [&](const void *data, size_t length, size_t width) {
        std::memcpy(header + at, data, length < width ? length : width);
        at += width;  // the rest of the field stays NUL
    };
    put("COMPASS COLLECTED DATA FILE\r\n", 29, 29);
    put("ver 55.0\r\n", 10, 10);
    put("ReceiverID:", 11, 11);
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(0, serial);
    put(serial, strnlen(serial, 15), 32);
    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    char date[32];
    int n = std::snprintf(date, sizeof date, "\r\nDate:%d/%2d/%2d\r\n", zda.year, zda.month, zda.day);
    put(date, static_cast<size_t>(n < 31 ? n : 31), static_cast<size_t>(n < 31 ? n : 31));
    put("MarkerName:", 11, 11);
    AntennaBlock antenna{};
    GetReceiverConfigParaFromShareMemory(38, &antenna);
    put(antenna.RinexName, strnlen(antenna.RinexName, sizeof antenna.RinexName), 10);
    put("\r\nAntHigh:", 10, 10);
    char height[40];
    int h = std::snprintf(height, sizeof height, "%f\r\n", static_cast<double>(antenna.High));
    put(height, static_cast<size_t>(h < 32 ? h : 32), 32);

    Lock card(&mut_SDUSB);
    size_t written = std::fwrite(header, 1, at, rec->TVBRecInfo.fp);
    std::fflush(rec->TVBRecInfo.fp);
    return written == at ? 0 : -1;
}

int Storage_OpenFileSet(RecordConfig *rec, int user, const RecordChannelBlock *recPara)
{
    rec->FileType = recPara->FileType;
    char folder[RECORD_FOLDER_NAME_SIZE] = {};
    std::memcpy(folder, recPara->RecFolderName, sizeof folder - 1);
    if (!Record_FolderNameValid(folder)) {
        LOG_ERROR("REC%d folder name \"%.16s\" is not a plain name", user, folder);
        return -1;
    }
    if (Record_CreatRecUsrFolderName(rec->Pre_FolderName, folder, user) == 0)
        std::memcpy(rec->Pre_FolderName, folder, sizeof folder);
    else
        LOG_ERROR("Serious error!\r\n");
    std::memcpy(rec->FolderName, folder, sizeof folder);

    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    long utc = WholeUtc(zda.utc);
    int doy = GetDayofYear(zda.year, zda.month, zda.day);
    if (utc < 0)
        return -1;
    std::string user_dir = std::string(RECORD_CARD_ROOT "/") + folder;
    std::snprintf(rec->DayDir, sizeof rec->DayDir, "%s/%4d%03d", user_dir.c_str(), zda.year % 10000, doy);
    if (!MakeDirectory(user_dir) || !MakeDirectory(rec->DayDir))
        return -1;

    StationId(rec->StorageConfigPara.StationID);
    rec->StartHour = static_cast<uint16_t>(utc / 10000);
    rec->StartMinute = static_cast<uint16_t>(utc % 10000 / 100);
    // Room for the longest extension (".tvb", ".24O") and the terminator.
    char base[RECORD_FILE_NAME_SIZE - 5];
    int length = std::snprintf(base, sizeof base, "%s/%s%03d%02d%02d", rec->DayDir, rec->StorageConfigPara.StationID,
                               doy % 1000, rec->StartHour % 100, rec->StartMinute % 100);
    if (length < 0 || static_cast<size_t>(length) >= sizeof base)
        return -1;

    if (rec->FileType == 1) {
        TVBRecInfoBlock &raw = rec->TVBRecInfo;
        std::snprintf(raw.FileName, sizeof raw.FileName, "%s.tvb", base);
        raw.fp = std::fopen(Platform_Path(raw.FileName).c_str(), "wb+");
        if (!raw.fp) {
            LOG_ERROR("open file fail!");
            return -1;
        }
        Storage_TVBStaticFileMsgHeaderWrite(rec, user);
    } else if (rec->FileType == 2 || rec->FileType == 4) {
        for (const auto &entry : kRinexLetters) {
            RinexRecInfo &file = rec->Rinex[entry.file];
            std::snprintf(file.FileName, sizeof file.FileName, "%s.%02d%c", base, zda.year % 100, entry.letter);
            file.fp = std::fopen(Platform_Path(file.FileName).c_str(), "w+");
            if (!file.fp) {
                LOG_ERROR("open file fail!");
                for (RinexRecInfo &opened : rec->Rinex)
                    CloseFilePointer(&opened.fp);
                return -1;
            }
        }
        Storage_InitRinexStorageBuf(rec);
        Storage_GetRinexFileHeadPara(user, rec);
    }
    rec->OpenDay = static_cast<uint32_t>(zda.year * 1000 + doy);
    Lock producer(&rec->UserMutex);
    rec->StorageConfigPara.FileSetOpen = 1;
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
            std::memset(rec->TVBRecInfo.FileName, 0, sizeof rec->TVBRecInfo.FileName);
            for (RinexRecInfo &file : rec->Rinex)
                std::memset(file.FileName, 0, sizeof file.FileName);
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
        // still go to the card rather than run over.
        if (state.FileSetOpen)
            FlushTrigger(rec, user, para.RecInterval);
        return stale ? -1 : 0;
    }

    int expected = 1;
    if (once_write_date.compare_exchange_strong(expected, 0))
        SetClockFromGnss(zda);

    if (!state.FileSetOpen) {
        if (rec->OpenBackoff > 0) {
            --rec->OpenBackoff;
            return -1;
        }
        if (Storage_OpenFileSet(rec, user, &para) < 0) {
            rec->OpenBackoff = OPEN_RETRY_STEPS;
            return -1;
        }
    }

    long utc = WholeUtc(zda.utc);
    uint32_t today = static_cast<uint32_t>(zda.year * 1000 + GetDayofYear(zda.year, zda.month, zda.day));
    if (Storage_SplitDue(rec, para.RecInterval, utc, today))
        Storage_CloseFile(rec, user);
    else
        FlushTrigger(rec, user, para.RecInterval);

    if (sync_cnt.fetch_add(1) > SYNC_STEPS) {
        sync_cnt.store(0);
        SystemCallExe("sync");
        if (rec->TVBRecInfo.fp) {
            Lock card(&mut_SDUSB);
            std::fflush(rec->TVBRecInfo.fp);
            ::fsync(fileno(rec->TVBRecInfo.fp));
        }
    }
    return 0;
}
