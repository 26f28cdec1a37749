// Set-up of a record-user object and of the RINEX state of a new file set.
#include <cstring>
#include <ctime>

#include "core/share_memory.h"
#include "record/record_config.h"
#include "record/record_file.h"
#include "record/rinex_nav.h"
#include "record/rinex_obs.h"

namespace {

// Empties a buffer half; the bytes past the fill are never read.
void ClearHalf(RecordBuf *half, pthread_mutex_t *mutex)
{
    pthread_mutex_lock(mutex);
    half->WriteIndex = 0;
    half->IsRenew = 0;
    half->MarkCount = 0;
    pthread_mutex_unlock(mutex);
}

void ClearStaging(RinexTmpBuf *tmp)
{
    tmp->Buffer[0] = '\0';
    tmp->Length = 0;
    tmp->IsRenew = 0;
}

void ResetHalf(RecordBuf *half)
{
    half->WriteIndex = 0;
    half->IsRenew = 0;
    half->MarkCount = 0;
}

// Observation interval of a data-stream interval code: n > 0 is n per
// second, n < 0 one every |n| seconds; 0 when the code gives none.
double IntervalOfCode(int code)
{
    if (code > 0)
        return 1.0 / code;
    if (code < 0 && code > -128)
        return -code;
    return 0.0;
}

// Copies at most `width` bytes of a field that is not terminated when full.
template <size_t N>
void CopyField(char (&out)[N], const char *field, size_t width)
{
    size_t n = strnlen(field, width < N - 1 ? width : N - 1);
    std::memcpy(out, field, n);
    out[n] = '\0';
}

}  // namespace

void Storage_InitRecordConfigPara(RecordConfig *rec)
{
    rec->StorageConfigPara = StorageConfigParaBlock{};

    TVBRecInfoBlock &raw = rec->TVBRecInfo;
    RecordFile_Reset(&raw.File);
    std::memset(raw.FileName, 0, sizeof raw.FileName);
    ResetHalf(&raw.Buf1);
    ResetHalf(&raw.Buf2);
    pthread_mutex_init(&raw.Buf1Mutex, nullptr);
    pthread_mutex_init(&raw.Buf2Mutex, nullptr);
    raw.w_flag = 1;

    rec->RinexHead = RinexHeadPara{};
    pthread_mutex_init(&rec->RinexHeadMutex, nullptr);
    std::memset(&rec->ObsFile, 0, sizeof rec->ObsFile);
    std::memset(&rec->Orbit, 0, sizeof rec->Orbit);

    for (RinexRecInfo &file : rec->Rinex) {
        RecordFile_Reset(&file.File);
        std::memset(file.FileName, 0, sizeof file.FileName);
        ResetHalf(&file.Buf1);
        ResetHalf(&file.Buf2);
        ClearStaging(&file.TmpBuf);
        pthread_mutex_init(&file.Buf1Mutex, nullptr);
        pthread_mutex_init(&file.Buf2Mutex, nullptr);
        file.w_flag = 1;
    }

    std::memset(rec->Pre_FolderName, 0, sizeof rec->Pre_FolderName);
    std::memset(rec->FolderName, 0, sizeof rec->FolderName);
    std::memset(rec->DayDir, 0, sizeof rec->DayDir);
    rec->StartHour = 0;
    rec->StartMinute = 0;
    rec->FileType = 0;
    rec->DayFlushFlag = 0;
    pthread_mutex_init(&rec->UserMutex, nullptr);
    pthread_mutex_init(&rec->FileMutex, nullptr);
    rec->OpenDay = 0;
    rec->OpenRetryMs = 0;
    rec->DroppedMessages = 0;
    rec->LastWriteMs = 0;
    rec->LastSyncMs = 0;
    pthread_mutex_init(&rec->WakeMutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&rec->WakeCond, &attr);
    pthread_condattr_destroy(&attr);
    rec->WakePending = 0;
}

void Storage_InitRinexStorageBuf(RecordConfig *rec)
{
    for (RinexRecInfo &file : rec->Rinex) {
        ClearStaging(&file.TmpBuf);
        ClearHalf(&file.Buf1, &file.Buf1Mutex);
        ClearHalf(&file.Buf2, &file.Buf2Mutex);
    }
    CObsFile_Init(&rec->ObsFile);
    COrbit_Init(&rec->Orbit);
}

int Storage_GetRinexFileHeadPara(int user, RecordConfig *rec)
{
    if ((user != 1 && user != 2) || !rec || !Config_Record(&TolvanConfig) || !TolvanGNSS.data)
        return -1;
    RecordChannelBlock channel{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC(user), &channel);
    AntennaBlock antenna{};
    GetReceiverConfigParaFromShareMemory(ITEM_ANTENNA, &antenna);
    char names[60] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_RINEX_NAMES, names);
    double position[4] = {};  // X, Y, Z and a valid word
    GetGNSSInfoFromShareMemory(GNSS_ITEM_CARTESIAN, position);

    // The interval is the thinning applied to the range messages: the
    // RANGECMP entry of the selected group, else the group's first EPH entry.
    const DSMsgEntry *entries = channel.DS.hdr.Type == DS_GROUP_EPH ? channel.DS.EPH : channel.DS.CUSTOM;
    int count = channel.DS.hdr.Type == DS_GROUP_EPH ? DS_CAP_EPH : DS_CAP_CUSTOM;
    int code = channel.DS.EPH[0].Interval;
    for (int i = 0; i < count; ++i) {
        if (entries[i].MsgID == 140) {
            code = entries[i].Interval;
            break;
        }
    }

    pthread_mutex_lock(&rec->RinexHeadMutex);
    RinexHeadPara &head = rec->RinexHead;
    head = RinexHeadPara{};
    for (uint32_t &pending : head.HeadPending)
        pending = 1;
    head.VersionSelect = channel.FileType == 2 ? 1 : 0;
    head.Interval = IntervalOfCode(code);
    for (int i = 0; i < 3; ++i)
        head.ApproxPos[i] = position[i];
    CopyField(head.MarkerName, antenna.RinexName, sizeof antenna.RinexName);
    CopyField(head.AntennaType, antenna.Type, sizeof antenna.Type);
    CopyField(head.Observer, names, 20);
    CopyField(head.Agency, names + 20, 40);
    pthread_mutex_unlock(&rec->RinexHeadMutex);
    GetRinexVersion(rec);
    return 0;
}
