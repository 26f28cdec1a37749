#include "gnss/ds_sample.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/slot_watch.h"

static int debug = 0;

List MsgCtrlList;

namespace {

constexpr auto kNodePause = std::chrono::microseconds(500);

// The walk over a configuration record holds its semaphore throughout.
class ConfigHold {
public:
    explicit ConfigHold(const ShareMemory *config) : semid_(config->semid) { semaphore_p(semid_); }
    ~ConfigHold() { semaphore_v(semid_); }
    ConfigHold(const ConfigHold &) = delete;
    ConfigHold &operator=(const ConfigHold &) = delete;

private:
    int semid_;
};

// The group of `kind` with the header's selected type, when the selection is
// enabled and the type belongs to the kind.
DSMsgEntry *SelectedGroup(DSConfigHeader *header, int kind, int *capacity)
{
    if (!header || header->Enable == 0)
        return nullptr;
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    auto *entry = reinterpret_cast<DSMsgEntry *>(header + 1);
    for (int i = 0; i < count; ++i) {
        if (groups[i].type == header->Type) {
            if (capacity)
                *capacity = groups[i].capacity;
            return entry;
        }
        entry += groups[i].capacity;
    }
    return nullptr;
}

void MergeSelected(List *list, DSMsgEntry *group, int capacity)
{
    if (group)
        MsgSampleCtrlInfoWrite(list, group, capacity);
}

std::mutex g_cycle_mutex;

// What this system last asked the board for on port 2: message ID and the
// interval code of the log command sent (guarded by g_cycle_mutex).  Port 2
// is changed by difference from it, so that a change for one output never
// stops and restarts a log another output receives.
std::map<uint16_t, int8_t> g_port2;
// Set when the board lost its logs ("unlogall", a reset): the next change
// sends the whole set.
std::atomic<bool> g_port2_lost{true};

// Binary logs whose frames carry the message's own ID: their slots can be
// watched.
bool WatchedLog(const char *command)
{
    const char *name = std::strchr(command + 4, ' ');
    if (!name)
        return false;
    ++name;
    size_t length = std::strcspn(name, " \r\n");
    return length > 1 && name[length - 1] == 'b' && std::strncmp(name, "rtcm", 4) != 0 &&
           std::strncmp(name, "cmr", 3) != 0;
}

// Whether two interval codes give the board the same log command.
bool SameSchedule(uint16_t id, int8_t a, int8_t b)
{
    if (a == b)
        return true;
    char ca[3][OEM_CMD_SIZE], cb[3][OEM_CMD_SIZE];
    int na = OEM_BuildLogCommands(OEM_CMD_LOG, OEM_PORT_SYSTEM, id, a, ca);
    int nb = OEM_BuildLogCommands(OEM_CMD_LOG, OEM_PORT_SYSTEM, id, b, cb);
    if (na != nb)
        return false;
    for (int i = 0; i < na; ++i)
        if (std::strcmp(ca[i], cb[i]) != 0)
            return false;
    return true;
}

void TakeLostState()
{
    if (g_port2_lost.exchange(false))
        g_port2.clear();
}

// Logs a message on port 2 and notes it (g_cycle_mutex held); returns the
// send result.
int Port2Log(uint16_t id, int8_t code)
{
    int result = SendLogMsgCommandToOEMBoard(OEM_CMD_LOG, OEM_PORT_SYSTEM, id, code);
    g_port2[id] = code;
    char commands[3][OEM_CMD_SIZE];
    if (OEM_BuildLogCommands(OEM_CMD_LOG, OEM_PORT_SYSTEM, id, code, commands) > 0 && WatchedLog(commands[0]))
        GNSS_SlotWatchExpect(id, GNSS_SlotPeriodMs(code));
    return result;
}

// Set by the last record log request: recording wants its observation and
// ephemeris logs on port 2.
std::atomic<bool> g_record_logs{false};

constexpr int kRecordLogCount = 6;

// The record logs: observations at the first EPH entry's code of record
// channel 1 (none for code 0, which records no observations), the
// ephemerides on change and the IRNSS ephemerides every 10 s.
void MergeRecordLogs(List *list, const ConfigRecord *cfg)
{
    if (!g_record_logs.load())
        return;
    const int8_t codes[kRecordLogCount] = {cfg->Rec[0].DS.EPH[0].Interval, OEM_CODE_ONCHANGED, OEM_CODE_ONCHANGED,
                                           OEM_CODE_ONCHANGED, OEM_CODE_ONCHANGED, -10};
    const uint16_t ids[kRecordLogCount] = {140, 412, 41, 792, 1122, 1178};
    DSMsgEntry entries[kRecordLogCount] = {};
    for (int i = 0; i < kRecordLogCount; ++i) {
        entries[i].MsgID = ids[i];
        entries[i].Interval = codes[i];
        entries[i].Enable = ids[i] == 140 && codes[i] == 0 ? 0 : 1;
    }
    MsgSampleCtrlInfoWrite(list, entries, kRecordLogCount);
}

// Code 0 asks for no rate of its own (it only keeps a message from the NTRIP
// server): any other code wins over it.  Otherwise the larger code is the
// faster one.
int8_t MergedCode(int8_t node, int8_t entry)
{
    if (entry == 0)
        return node;
    if (node == 0)
        return entry;
    return entry > node ? entry : node;
}

}  // namespace

DSMsgEntry *GetCOMOrTCPEnableTransDSMsgPointer(DSConfigFull *ds, int *capacity)
{
    return ds ? SelectedGroup(&ds->hdr, DS_OUTPUT_TCP, capacity) : nullptr;
}

DSMsgEntry *GetNtripServerEnableTransDSMsgPointer(DSConfigDiff *ds, int *capacity)
{
    return ds ? SelectedGroup(&ds->hdr, DS_OUTPUT_NTRIP_SERVER, capacity) : nullptr;
}

DSMsgEntry *GetRecordEnableTransDSMsgPointer(DSConfigRecord *ds, int *capacity)
{
    return ds ? SelectedGroup(&ds->hdr, DS_OUTPUT_RECORD, capacity) : nullptr;
}

void MsgSampleCtrlListInit(List *list)
{
    if (!list)
        return;
    list_destroy(list);
    list_init(list, MsgSampleCtrlInfoDelete);
    list->match = MsgSampleCtrlInfoMatch;
    g_record_logs = false;
    GNSS_Port2Lost();
}

void GNSS_Port2Lost()
{
    g_port2_lost = true;
    GNSS_SlotWatchClear();
}

int GNSS_Port2Ensure(uint16_t id, int8_t code)
{
    std::lock_guard<std::mutex> lock(g_cycle_mutex);
    TakeLostState();
    if (g_port2.count(id))
        return 0;
    return Port2Log(id, code);
}

int MsgSampleCtrlInfoMatch(const void *a, const void *b)
{
    if (!a || !b)
        return -1;
    return static_cast<const MsgSampleCtrlInfo *>(a)->MsgID == static_cast<const MsgSampleCtrlInfo *>(b)->MsgID
               ? 0
               : 1;
}

void MsgSampleCtrlInfoDelete(void *node)
{
    std::free(node);
}

ListElmt *MsgSampleCtrlInfoFind(List *list, uint16_t id)
{
    if (!list)
        return nullptr;
    MsgSampleCtrlInfo key = {id, 0, 0};
    for (ListElmt *e = list->head; e; e = e->next)
        if (MsgSampleCtrlInfoMatch(e->data, &key) == 0)
            return e;
    return nullptr;
}

int MsgSampleCtrlInfoWrite(List *list, const DSMsgEntry *group, int capacity)
{
    if (!list || !group)
        return -1;
    int merged = 0;
    for (int i = 0; i < capacity; ++i) {
        const DSMsgEntry &entry = group[i];
        // An empty slot is no message even when its enable byte is set.
        if (entry.Enable != 1 || entry.MsgID == 0)
            continue;
        if (ListElmt *found = MsgSampleCtrlInfoFind(list, entry.MsgID)) {
            auto *node = static_cast<MsgSampleCtrlInfo *>(found->data);
            // A node left from the last cycle (count 0) holds the reset code.
            node->Interval = node->Count == 0 ? entry.Interval : MergedCode(node->Interval, entry.Interval);
            if (node->Count < UINT8_MAX)
                ++node->Count;
            ++merged;
            continue;
        }
        auto *node = static_cast<MsgSampleCtrlInfo *>(std::malloc(sizeof(MsgSampleCtrlInfo)));
        if (!node) {
            LOG_ERROR("no memory for message %d", entry.MsgID);
            continue;
        }
        *node = {entry.MsgID, entry.Interval, 1};
        if (list_ins_next(list, list->tail, node) != 0) {
            LOG_ERROR("list insert of message %d failed", entry.MsgID);
            std::free(node);
            continue;
        }
        ++merged;
    }
    return merged;
}

int CreateMsgSampleCtrlInfoList(List *list, ShareMemory *config)
{
    if (!list || !config || !config->data)
        return -1;
    // The record states live in the monitor segment: read them before taking
    // the configuration semaphore so that only one semaphore is held.
    bool recording[2] = {GetReceiverRecUsrState(1) != 0, GetReceiverRecUsrState(2) != 0};

    ConfigRecord *cfg = Config_Record(config);
    ConfigHold hold(config);
    int capacity = 0;
    for (TCPLinkBlock &tcp : cfg->TCP) {
        DSMsgEntry *group = GetCOMOrTCPEnableTransDSMsgPointer(&tcp.DS, &capacity);
        MergeSelected(list, group, capacity);
    }
    DSMsgEntry *ntrip = GetNtripServerEnableTransDSMsgPointer(&cfg->NtripServer.DS, &capacity);
    MergeSelected(list, ntrip, capacity);
    // COM2's selection is logged on port 2 as well: it must not take messages
    // from the other outputs, nor lose its own when they stop wanting them.
    DSMsgEntry *com2 = GetCOMOrTCPEnableTransDSMsgPointer(&cfg->COM[1].DS, &capacity);
    MergeSelected(list, com2, capacity);
    for (int ch = 0; ch < 2; ++ch) {
        RecordChannelBlock &rec = cfg->Rec[ch];
        if (!recording[ch] && rec.RecMode != 1)
            continue;
        DSMsgEntry *group = GetRecordEnableTransDSMsgPointer(&rec.DS, &capacity);
        MergeSelected(list, group, capacity);
    }
    MergeRecordLogs(list, cfg);
    MsgSampleCtrlInfoWrite(list, cfg->SystemDS, DS_SYSTEM_SLOTS);
    return 0;
}

int MsgSampleCtrlInfoExecute(List *list)
{
    if (!list)
        return -1;
    TakeLostState();
    int kept = 0;
    ListElmt *last_kept = nullptr;
    ListElmt *element = list->head;
    while (element) {
        auto *node = static_cast<MsgSampleCtrlInfo *>(element->data);
        ListElmt *next = element->next;
        bool sent_now = false;
        if (node->Count != 0) {
            // Already on the board with the same schedule: left alone.
            auto sent = g_port2.find(node->MsgID);
            if (sent == g_port2.end() || !SameSchedule(node->MsgID, sent->second, node->Interval)) {
                Port2Log(node->MsgID, node->Interval);
                sent_now = true;
            }
            last_kept = element;
            ++kept;
        } else {
            if (g_port2.erase(node->MsgID) != 0) {
                SendLogMsgCommandToOEMBoard(OEM_CMD_UNLOG, OEM_PORT_SYSTEM, node->MsgID, 0);
                GNSS_SlotWatchExpect(node->MsgID, 0);
                sent_now = true;
            }
            void *data = nullptr;
            if (list_rem_next(list, last_kept, &data) == 0)
                std::free(data);
        }
        element = next;
        if (sent_now)
            std::this_thread::sleep_for(kNodePause);
    }
    return kept;
}

void MsgSampleCtrlInfoResetting(List *list)
{
    if (!list)
        return;
    for (ListElmt *e = list->head; e; e = e->next) {
        auto *node = static_cast<MsgSampleCtrlInfo *>(e->data);
        node->Interval = DS_INTERVAL_RESET;
        node->Count = 0;
    }
}

void MsgSampleCtrlInfoTraverse(List *list)
{
    if (!list)
        return;
    for (ListElmt *e = list->head; e; e = e->next) {
        auto *node = static_cast<MsgSampleCtrlInfo *>(e->data);
        LOG_DETAIL("addr:%p MsgID:%d Interval:%d Count:%d", static_cast<void *>(node), node->MsgID,
                   node->Interval, node->Count);
    }
}

int GNSS_DSSampleCycle(List *list, ShareMemory *config)
{
    if (!list || !config)
        return -1;
    std::lock_guard<std::mutex> lock(g_cycle_mutex);
    if (CreateMsgSampleCtrlInfoList(list, config) != 0)
        return -1;
    MsgSampleCtrlInfoTraverse(list);
    MsgSampleCtrlInfoExecute(list);
    MsgSampleCtrlInfoResetting(list);
    return 0;
}

int GNSS_DSParaSampleUpdateHandle(ShareMemory *config)
{
    if (!config)
        return -1;
    uint8_t flag = 0;
    GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    if (flag == 0)
        return 0;
    flag = 0;
    SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    LOG_INFO("data-stream selections changed");
    GNSS_DSSampleCycle(&MsgCtrlList, config);
    return 1;
}

int GNSS_SystemDSParaInit(ShareMemory *config)
{
    if (!config)
        return -1;
    GNSS_Port2Ensure(218, 1);
    return GNSS_DSSampleCycle(&MsgCtrlList, config);
}

int GNSS_DSSampleReissue()
{
    if (!TolvanConfig.data)
        return -1;
    return GNSS_DSSampleCycle(&MsgCtrlList, &TolvanConfig);
}

void MsgSampleCtrlRecordLogs(bool wanted)
{
    g_record_logs = wanted;
}

int SendLogRecordCommandToOEMBoard(int mode)
{
    if (mode != OEM_CMD_LOG && mode != OEM_CMD_UNLOG)
        return -1;
    MsgSampleCtrlRecordLogs(mode == OEM_CMD_LOG);
    return GNSS_DSSampleReissue();
}

int GNSS_RenewBoardLogs()
{
    GNSS_DSSampleReissue();
    int result = OEM_DEFAULT_CMD();
    SerialPortBlock com1;
    GetReceiverConfigParaFromShareMemory(ITEM_COM1, &com1);
    if (com1.DS.hdr.Enable == 1)
        GNSS_SerialPortTransferHandle(OEM_PORT_COM1);
    else
        GNSS_UnlogAllOnPort(OEM_PORT_COM1);
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (radio.DS.hdr.Enable == 1)
        GNSS_RadioTransferHandle(OEM_PORT_RADIO);
    else
        GNSS_UnlogAllOnPort(OEM_PORT_RADIO);
    return result;
}
