// Admission of the OEM board's binary messages into the record users'
// buffers, and the hand-over of RINEX messages to the RINEX writers.
#include "record/raw_data.h"

#include <cstring>
#include <initializer_list>

#include "core/config_snapshot.h"
#include "core/counters.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "record/held_ephemeris.h"
#include "record/record_buffer.h"
#include "record/record_manager.h"
#include "record/rinex_met.h"
#include "record/rinex_nav.h"
#include "record/rinex_obs.h"

namespace {

// The record users' blocks as the handler thread last copied them: taken
// again only when the configuration changed, not for every frame.
thread_local ConfigSnapshot<RecordChannelBlock> t_rec_para[2] = {ConfigSnapshot<RecordChannelBlock>(ITEM_REC1),
                                                                 ConfigSnapshot<RecordChannelBlock>(ITEM_REC2)};

constexpr uint16_t kRecordable[] = {41, 71, 72, 140, 412, 712, 723, 792, 919, 1122, 1177, 1322, 1432};

uint16_t FrameU16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t FrameU32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void NoteDropped(RecordConfig *rec, int full_half, size_t length)
{
    // Logged at the first drop and then every hundredth, with the count.
    if (rec->DroppedMessages++ % 100 == 0)
        LOG_ERROR("%s message of %zu bytes dropped (%u so far)", full_half == 1 ? "Buf1.Buffer full!" : "Buf2.Buffer full!",
                  length, rec->DroppedMessages);
}

}  // namespace

bool Record_IsRecordableMsg(uint16_t id)
{
    for (uint16_t recordable : kRecordable)
        if (recordable == id)
            return true;
    return false;
}

bool Record_MsgIntervalCode(const RecordChannelBlock *recPara, uint16_t id, int *code)
{
    bool eph = recPara->DS.hdr.Type == DS_GROUP_EPH;
    const DSMsgEntry *entries = eph ? recPara->DS.EPH : recPara->DS.CUSTOM;
    int count = eph ? DS_CAP_EPH : DS_CAP_CUSTOM;
    for (int i = 0; i < count; ++i) {
        if (entries[i].MsgID == id) {
            *code = entries[i].Interval;
            return true;
        }
    }
    return false;
}

int Storage_WriteRinexTmpBuf2FileBuf(RinexRecInfo *rinexFile)
{
    RinexTmpBuf &tmp = rinexFile->TmpBuf;
    if (!tmp.IsRenew)
        return 0;
    if (tmp.Length > 0) {
        int full = Record_BufferAppend(Record_DoubleBuf(rinexFile), tmp.Buffer, tmp.Length);
        if (full < 0) {
            // Kept staged: it goes in whole with the next record or at the close.
            LOG_ERROR("%s %u bytes of RINEX text wait staged", full == -1 ? "Buf1.Buffer full!" : "Buf2.Buffer full!",
                      tmp.Length);
            return -1;
        }
    }
    tmp.Length = 0;
    tmp.IsRenew = 0;
    tmp.Buffer[0] = '\0';
    return 0;
}

int Storage_bProcessTVBData(const uint8_t *frame, size_t length, RecordConfig *rec)
{
    if (!frame || length < OEM_BINARY_HEADER || frame[0] != 0xAA || frame[1] != 0x44 || frame[2] != 0x12 ||
        FrameU16(frame + 8) > 8092)
        return 0;
    switch (FrameU16(frame + 4)) {
    case 41:
    case 412:
    case 723:
    case 792:
    case 1122:
        bProcessEphemeris(frame, length, rec);
        for (int file : {RINEX_FILE_GPS_NAV, RINEX_FILE_GLO_NAV, RINEX_FILE_BDS_NAV, RINEX_FILE_GAL_NAV})
            Storage_WriteRinexTmpBuf2FileBuf(&rec->Rinex[file]);
        break;
    case 140:
    case 631:
        bProcessEpoch(frame, length, rec);
        Storage_WriteRinexTmpBuf2FileBuf(&rec->Rinex[RINEX_FILE_OBS]);
        break;
    case 106:
        bProcessCMeteoData(frame, length, rec);
        Storage_WriteRinexTmpBuf2FileBuf(&rec->Rinex[RINEX_FILE_MET]);
        break;
    case 108:
        bProcessCMeteodataextb(frame, length, rec);
        Storage_WriteRinexTmpBuf2FileBuf(&rec->Rinex[RINEX_FILE_MET]);
        break;
    default:
        break;
    }
    return 1;
}

int Record_PutFrame(const uint8_t *frame, size_t length, RecordConfig *rec, bool *full)
{
    *full = false;
    if (!rec->StorageConfigPara.FileSetOpen)
        return 0;
    if (rec->FileType == 1) {
        RecordDoubleBuf buf = Record_DoubleBuf(&rec->TVBRecInfo);
        int appended = Record_BufferAppend(buf, frame, length);
        *full = Record_BufferFill(buf) >= static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD);
        if (appended < 0) {
            NoteDropped(rec, -appended, length);
            return -1;
        }
        return 1;
    }
    if (rec->FileType != 2 && rec->FileType != 4)
        return 0;
    int examined = Storage_bProcessTVBData(frame, length, rec);
    for (RinexRecInfo &file : rec->Rinex)
        *full = *full || Record_BufferFill(Record_DoubleBuf(&file)) >= static_cast<uint32_t>(RECORD_FLUSH_THRESHOLD);
    return examined == 1 ? 1 : 0;
}

int Record_RawData(const uint8_t *frame, size_t length, const RecordChannelBlock *recPara, RecordConfig *rec,
                   int user)
{
    if (!frame || length < OEM_BINARY_OVERHEAD)
        return -1;
    uint16_t id = FrameU16(frame + 4);
    if (id == 140) {
        // Observations are thinned to the user's rate; a group without an
        // entry for them does not record them.
        int code = 0;
        if (!Record_MsgIntervalCode(recPara, id, &code) || code == 0)
            return -1;
        uint32_t interval = code > 0 ? 1000u / static_cast<uint32_t>(code) : static_cast<uint32_t>(-code) * 1000u;
        if (interval == 0 || FrameU32(frame + 16) % interval != 0)
            return -1;
    }
    if (!Record_IsRecordableMsg(id))
        return 0;

    pthread_mutex_lock(&rec->UserMutex);
    bool full = false;
    int put = Record_PutFrame(frame, length, rec, &full);
    if (put > 0 && (user == 1 || user == 2))
        Counter_Add(g_counters.record[user - 1].frames);
    pthread_mutex_unlock(&rec->UserMutex);
    if (full)
        Record_WakeUser(rec);
    return put < 0 ? -1 : 0;
}

namespace {

// Frames of each message refused since its last intact one (handler thread
// only).
constexpr int kRunIds = COUNTER_MESSAGE_IDS;
uint32_t g_bad_crc_run[kRunIds + 1];

// Whether the frame's CRC holds.  A run of refused frames of one message is
// logged once, when it starts, and summed up when an intact frame of the
// message ends it; every refused frame is counted.
bool IntactFrame(const DecodedOEMMsg *msg)
{
    uint32_t &run = g_bad_crc_run[msg->msg_id < kRunIds ? msg->msg_id : kRunIds];
    if (CalcBinaryMsgCRC(msg) != 0) {
        Counter_Add(g_counters.board.bad_crc_not_recorded);
        if (run++ == 0)
            LOG_ERROR("message %u with a bad CRC not recorded", msg->msg_id);
        return false;
    }
    if (run > 1)
        LOG_ERROR("%u messages %u with a bad CRC not recorded in a row", run, msg->msg_id);
    run = 0;
    return true;
}

}  // namespace

int Record_RawDataHandle(const DecodedOEMMsg *msg)
{
    if (!msg)
        return -1;
    size_t length = msg->frame_length;
    if (length < OEM_BINARY_OVERHEAD || length > OEM_FRAME_SIZE || !Record_IsRecordableMsg(msg->msg_id))
        return 0;
    bool checked = false;
    // Ephemerides are held whether or not a user records now: the board
    // sends them again only when they change, and a set that opens later
    // begins with them.
    if (Record_IsHeldEphemerisMsg(msg->msg_id)) {
        if (!IntactFrame(msg))
            return -1;
        checked = true;
        Record_HoldEphemeris(msg->frame, length);
    }
    if ((!Record_UserReady(1) && !Record_UserReady(2)) || !TolvanConfig.data || !TolvanMonitor.data)
        return 0;
    for (int user = 1; user <= 2; ++user) {
        if (!Record_UserReady(user) || GetReceiverRecUsrState(user) == 0)
            continue;
        // Only intact frames are recorded.
        if (!checked) {
            if (!IntactFrame(msg))
                return -1;
            checked = true;
        }
        const RecordChannelBlock *para = t_rec_para[user - 1].Get();
        if (para)
            Record_RawData(msg->frame, length, para, &RecUsr[user - 1], user);
    }
    return 0;
}
