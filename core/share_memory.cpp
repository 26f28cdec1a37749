/*
 * Creates or attaches three System V shared memory segments (configuration, monitor and GNSS
 * information), each guarded by its own semaphore set to one. Numbered items are copied in and out
 * by looking up each item's offset and size in a table. A process resets the handles and then
 * either creates the segments (InitShareMemory) or attaches to existing ones (AttachShareMemory)
 * before any get or set. Writes to the configuration segment bump a change counter other threads
 * can wait on, and the monitor segment holds a one-slot operation mailbox made of a code byte and
 * a state byte.
 */
#include "core/share_memory.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"

// These empty handles hold the same values ResetHandle sets: no address, shmid -1, semid 0.
ShareMemory TolvanConfig = {nullptr, nullptr, -1, 0};
ShareMemory TolvanMonitor = {nullptr, nullptr, -1, 0};
ShareMemory TolvanGNSS = {nullptr, nullptr, -1, 0};

namespace {

// The fourth argument of semctl; the program declares its own union because the system headers
// leave semun to the caller.
union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// A zero-size item; every copy function skips such items and still returns 0.
constexpr ShareMemoryItem kNone = {0, 0};

// Configuration items 0..59; 19, 20, 21 and 29 do nothing.
constexpr ShareMemoryItem kConfigItems[60] = {
    {0, 15},      {15, 9},      {24, 64},     {88, 64},     {152, 64},    {216, 64},
    {280, 64},    {344, 64},    {408, 11},    {420, 24},    {444, 16},    {460, 16},
    {476, 16},    {492, 16},    {508, 16},    {524, 4},     {528, 4},     {532, 32},
    {564, 1},     kNone,        kNone,        kNone,        {621, 16},    {644, 1},
    {645, 1},     {646, 1},     {647, 1},     {648, 4},     {652, 4},     kNone,
    {656, 1},     {657, 1},     {658, 1},     {659, 1},     {660, 1},     {661, 68},
    {736, 48},    {784, 60},    {844, 40},    {884, 364},   {1248, 364},  {884, 17},
    {1248, 17},   {1612, 1692}, {3304, 1692}, {4996, 1748}, {6744, 1748}, {8492, 124},
    {8616, 1088}, {9824, 288},  {10112, 288}, {10400, 372}, {10776, 152}, {10772, 3},
    {10928, 980}, {11908, 42},  {11952, 8},   {11960, 1},   {11961, 1},   {11962, 1024},
};

struct MonitorEntry {
    int item;
    ShareMemoryItem where;
    int access;  // 1 read, 2 write
};
// access is a bit set: 3 allows both directions, 2 only writes, 1 only reads. Item numbers absent
// from the list have no layout.
constexpr MonitorEntry kMonitorItems[] = {
    {1, {0, 1}, 3},         {2, {4, 4}, 3},         {3, {8, 4}, 3},         {4, {12, 1}, 3},
    {5, {13, 1}, 3},        {6, {14, 1}, 3},        {7, {15, 1}, 3},        {8, {16, 48}, 3},
    {9, {64, 1}, 3},        {11, {65, 1}, 3},       {12, {12867, 1}, 3},    {13, {67, 12800}, 3},
    {14, {66, 1}, 3},       {15, {12868, 392}, 3},  {16, {13257, 1}, 2},    {18, {13261, 1}, 3},
    {19, {13264, 1}, 3},    {20, {13265, 1}, 3},    {21, {13266, 1}, 3},    {22, {13268, 4}, 3},
    {23, {13272, 1}, 3},    {24, {13273, 840}, 3},  {25, {14113, 24}, 3},   {26, {14184, 4}, 3},
    {27, {14137, 46}, 3},   {28, {14188, 512}, 3},  {29, {14704, 4}, 3},    {49, {13262, 1}, 1},
    {50, {13263, 1}, 1},
};

constexpr ShareMemoryItem kGNSSItems[10] = {
    {0, 128},    {128, 4096}, {4224, 256}, {4480, 256}, {4736, 256},
    {4992, 72},  {5064, 12},  {5076, 3272}, {8348, 24}, {8376, 32},
};

// The item tables agree with the record layout and stay inside their segments.
constexpr bool ItemsFit(const ShareMemoryItem *items, int count, int segment_size)
{
    // Runs at compile time inside the static_asserts, so an item that runs past its segment stops
    // the build: configuration item 59, at 11962 with 1024 bytes, needs a record of at least 12986
    // bytes.
    for (int i = 0; i < count; ++i)
        if (items[i].offset < 0 || items[i].offset + items[i].size > segment_size)
            return false;
    return true;
}
static_assert(ItemsFit(kConfigItems, 60, CONFIG_RECORD_SIZE));
static_assert(ItemsFit(kGNSSItems, 10, GNSS_SHM_SIZE));
static_assert(kGNSSItems[GNSS_ITEM_CARTESIAN].offset + kGNSSItems[GNSS_ITEM_CARTESIAN].size == GNSS_SHM_SIZE);
static_assert(kMonitorItems[25].where.offset == 14188 && kMonitorItems[26].where.offset + 4 <= MONITOR_SHM_SIZE);
// These tie table rows to ConfigRecord members, so moving or resizing a member without changing
// the table fails to compile.
static_assert(kConfigItems[ITEM_MAC].offset == offsetof(ConfigRecord, MAC) && kConfigItems[ITEM_MAC].size == sizeof(ConfigRecord::MAC));
static_assert(kConfigItems[ITEM_DATA_CALL].offset == offsetof(ConfigRecord, DataCall) && kConfigItems[ITEM_DATA_CALL].size == sizeof(DataCallBlock));
static_assert(kConfigItems[ITEM_BASE_POSITION].offset == offsetof(ConfigRecord, Station) && kConfigItems[ITEM_BASE_POSITION].size == sizeof(BasePosition));
static_assert(kConfigItems[ITEM_RINEX_NAMES].offset == offsetof(ConfigRecord, ObserverName));
static_assert(kConfigItems[ITEM_ANTENNA].offset == offsetof(ConfigRecord, Antenna) && kConfigItems[ITEM_ANTENNA].size == sizeof(AntennaBlock));
static_assert(kConfigItems[ITEM_REC1].offset == offsetof(ConfigRecord, Rec) && kConfigItems[ITEM_REC1].size == sizeof(RecordChannelBlock));
static_assert(kConfigItems[ITEM_COM1].offset == offsetof(ConfigRecord, COM) && kConfigItems[ITEM_COM1].size == sizeof(SerialPortBlock));
static_assert(kConfigItems[ITEM_TCP1].offset == offsetof(ConfigRecord, TCP) && kConfigItems[ITEM_TCP1].size == sizeof(TCPLinkBlock));
static_assert(kConfigItems[ITEM_NTRIP_CLIENT].offset == offsetof(ConfigRecord, NtripClient) && kConfigItems[ITEM_NTRIP_CLIENT].size == sizeof(NtripClientBlock));
static_assert(kConfigItems[ITEM_NTRIP_SERVER].offset == offsetof(ConfigRecord, NtripServer) && kConfigItems[ITEM_NTRIP_SERVER].size == sizeof(NtripServerBlock));
static_assert(kConfigItems[ITEM_FTP_PUSH1].offset == offsetof(ConfigRecord, FtpPush) && kConfigItems[ITEM_FTP_PUSH1].size == sizeof(FtpPushBlock));
static_assert(kConfigItems[ITEM_MAIL].offset == offsetof(ConfigRecord, Mail) && kConfigItems[ITEM_MAIL].size == sizeof(MailServiceBlock));
static_assert(kConfigItems[ITEM_WLAN].offset == offsetof(ConfigRecord, Wlan) && kConfigItems[ITEM_WLAN].size == sizeof(WlanBlock));
static_assert(kConfigItems[ITEM_POWER_FLAGS].offset == offsetof(ConfigRecord, Uart2ChannelSelect));
static_assert(kConfigItems[ITEM_RADIO].offset == offsetof(ConfigRecord, Radio) && kConfigItems[ITEM_RADIO].size == sizeof(RadioBlock));
static_assert(kConfigItems[ITEM_BLUETOOTH].offset == offsetof(ConfigRecord, BT_SW) && kConfigItems[ITEM_BLUETOOTH].size == 42);
static_assert(kConfigItems[ITEM_FREE_BLOCK].offset == offsetof(ConfigRecord, FreeBlock) && kConfigItems[ITEM_FREE_BLOCK].size == 1024);

// Holds a segment's semaphore for one copy.
class SemaphoreHold {
public:
    // P on construction and V on destruction, so every return path releases the segment; with
    // SEM_UNDO the kernel also releases it if the process dies while holding it.
    explicit SemaphoreHold(const ShareMemory &handle) : semid_(handle.semid) { semaphore_p(semid_); }
    ~SemaphoreHold() { semaphore_v(semid_); }
    SemaphoreHold(const SemaphoreHold &) = delete;
    SemaphoreHold &operator=(const SemaphoreHold &) = delete;

private:
    int semid_;
};

uint8_t *Bytes(const ShareMemory &handle)
{
    return static_cast<uint8_t *>(handle.data);
}

void ResetHandle(ShareMemory *handle)
{
    handle->shm = nullptr;
    handle->data = nullptr;
    handle->shmid = -1;
    handle->semid = 0;
}

// IPC_CREAT also opens a segment or semaphore that already exists, and the semaphore is set to 1
// either way. Any failure ends the process with status 1; on success shm and data both hold the
// attach address.
void CreateSegment(ShareMemory *handle, int shm_key, int sem_key, size_t size)
{
    handle->semid = semget(Platform_IpcKey(sem_key), 1, IPC_CREAT | 0666);
    if (handle->semid == -1) {
        std::fprintf(stderr, "semget failed.\n");
        std::exit(1);
    }
    init_semaphore(handle->semid, 1);
    handle->shmid = shmget(Platform_IpcKey(shm_key), size, IPC_CREAT | 0666);
    if (handle->shmid == -1) {
        std::fprintf(stderr, "shmget failed\n");
        std::exit(1);
    }
    void *address = shmat(handle->shmid, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        std::fprintf(stderr, "shmat failed\n");
        std::exit(1);
    }
    handle->shm = address;
    handle->data = address;
}

// Removes the semaphore (reporting but carrying on if that fails), detaches, marks the segment for
// removal and ends the process. A failed detach or removal exits with 1, otherwise the exit status
// is 0.
[[noreturn]] void DeleteAndExit(ShareMemory *handle)
{
    if (del_semaphore(handle->semid) != 0)
        std::fprintf(stderr, "Delete smaphore\n");
    if (handle->shm && shmdt(handle->shm) == -1) {
        std::fprintf(stderr, "shmdt failed\n");
        std::exit(1);
    }
    if (shmctl(handle->shmid, IPC_RMID, nullptr) == -1) {
        std::fprintf(stderr, "shmctl(IPC_RMID) failed\n");
        std::exit(1);
    }
    std::exit(0);
}

// The buffer must hold where.size bytes. The copy runs under the segment's semaphore, so a holder
// of the semaphore never sees half an item.
void CopyOut(const ShareMemory &handle, ShareMemoryItem where, void *buffer)
{
    SemaphoreHold hold(handle);
    std::memcpy(buffer, Bytes(handle) + where.offset, where.size);
}

void CopyIn(const ShareMemory &handle, ShareMemoryItem where, const void *buffer)
{
    SemaphoreHold hold(handle);
    std::memcpy(Bytes(handle) + where.offset, buffer, where.size);
}

// Channel 1 selects Rec[0] and 2 selects Rec[1]; any other channel gives null. Only an address is
// computed, so no semaphore is taken.
RecordChannelBlock *RecChannel(int ch)
{
    if (ch != 1 && ch != 2)
        return nullptr;
    return &Config_Record(&TolvanConfig)->Rec[ch - 1];
}

template <typename T, typename Field>
T ReadRecField(int ch, Field field)
{
    RecordChannelBlock *rec = RecChannel(ch);
    // An invalid channel yields a value-initialised T, which is 0 for the numeric fields read
    // through here.
    if (!rec)
        return T{};
    SemaphoreHold hold(TolvanConfig);
    return field(rec);
}

// Entry of data-stream group `group` (1..10) in the groups of an output kind
// that start at `first`, or null.
DSMsgEntry *GroupEntry(DSMsgEntry *first, int kind, int group, int entry)
{
    // The entries of all groups of an output kind lie back to back, so the walk advances first by
    // each earlier group's capacity. With capacities 4 and 6, entry 2 of the second group is first
    // + 6; an entry at or beyond its group's capacity gives null.
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    for (int i = 0; i < count; ++i) {
        if (groups[i].type == group)
            return (entry >= 0 && entry < groups[i].capacity) ? first + entry : nullptr;
        first += groups[i].capacity;
    }
    return nullptr;
}

}  // namespace

ShareMemoryItem ConfigItemLayout(int item)
{
    // Out-of-range or unused items give zero size, which callers treat as nothing to copy. Items
    // 41 and 42 start where 39 and 40 start and cover only their first 17 bytes, so writing one of
    // a pair changes the other.
    return (item >= 0 && item < 60) ? kConfigItems[item] : kNone;
}

ShareMemoryItem MonitorItemLayout(int item, int *access)
{
    for (const auto &e : kMonitorItems) {
        if (e.item == item) {
            if (access)
                *access = e.access;
            return e.where;
        }
    }
    if (access)
        *access = 0;
    return kNone;
}

ShareMemoryItem GNSSInfoItemLayout(int item)
{
    return (item >= 0 && item < 10) ? kGNSSItems[item] : kNone;
}

// Returns 1 after printing the reason when semctl fails, 0 otherwise.
int init_semaphore(int semid, int value)
{
    semun_arg arg{};
    arg.val = value;
    if (semctl(semid, 0, SETVAL, arg) == -1) {
        std::perror("Initialize semaphore");
        return 1;
    }
    return 0;
}

int del_semaphore(int semid)
{
    return semctl(semid, 0, IPC_RMID) == -1 ? -1 : 0;
}

int semaphore_p(int semid)
{
    struct sembuf op = {0, -1, SEM_UNDO};
    // If a signal interrupts the wait, the wait is retried instead of returning without the
    // semaphore held.
    while (semop(semid, &op, 1) == -1) {
        if (errno == EINTR)
            continue;
        std::perror("P operation");
        return -1;
    }
    return 0;
}

int semaphore_v(int semid)
{
    // Not retried on EINTR, because an increment never waits.
    struct sembuf op = {0, 1, SEM_UNDO};
    if (semop(semid, &op, 1) == -1) {
        std::perror("V operation");
        return -1;
    }
    return 0;
}

void InitConfigShareMemory() { ResetHandle(&TolvanConfig); }
void InitMonitorShareMemory() { ResetHandle(&TolvanMonitor); }
void InitGNSSInfoShareMemory() { ResetHandle(&TolvanGNSS); }

void CreatConfigShareMemory()
{
    CreateSegment(&TolvanConfig, CONFIG_SHM_KEY, CONFIG_SEM_KEY, CONFIG_RECORD_SIZE);
    Config_NoteChange();  // copies of an earlier segment's blocks are stale
}
void CreatMonitorShareMemory()
{
    CreateSegment(&TolvanMonitor, MONITOR_SHM_KEY, MONITOR_SEM_KEY, MONITOR_SHM_SIZE);
}
void CreatGNSSInfoShareMemory()
{
    CreateSegment(&TolvanGNSS, GNSS_SHM_KEY, GNSS_SEM_KEY, GNSS_SHM_SIZE);
}

void InitShareMemory()
{
    // Each handle is reset just before its segment is created, configuration first.
    InitConfigShareMemory();
    CreatConfigShareMemory();
    InitMonitorShareMemory();
    CreatMonitorShareMemory();
    InitGNSSInfoShareMemory();
    CreatGNSSInfoShareMemory();
}

namespace {

int AttachSegment(ShareMemory *handle, int shm_key, int sem_key)
{
    ResetHandle(handle);
    // Flags 0 only open existing objects, so this fails until the creating process has made them;
    // size 0 accepts the segment's existing size.
    handle->semid = semget(Platform_IpcKey(sem_key), 1, 0);
    handle->shmid = shmget(Platform_IpcKey(shm_key), 0, 0);
    if (handle->semid == -1 || handle->shmid == -1)
        return -1;
    void *address = shmat(handle->shmid, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1))
        return -1;
    handle->shm = handle->data = address;
    return 0;
}

}  // namespace

int AttachShareMemory()
{
    // Stops at the first failure, leaving any segment already attached still attached.
    if (AttachSegment(&TolvanConfig, CONFIG_SHM_KEY, CONFIG_SEM_KEY) != 0 ||
        AttachSegment(&TolvanMonitor, MONITOR_SHM_KEY, MONITOR_SEM_KEY) != 0 ||
        AttachSegment(&TolvanGNSS, GNSS_SHM_KEY, GNSS_SEM_KEY) != 0)
        return -1;
    return 0;
}

void DeleteConfigShareMemory() { DeleteAndExit(&TolvanConfig); }
void DeleteMonitorShareMemory() { DeleteAndExit(&TolvanMonitor); }
void DeleteGNSSInfoShareMemory() { DeleteAndExit(&TolvanGNSS); }
// DeleteAndExit ends the process, so only the configuration segment's objects are removed here.
void DeleteShareMemory() { DeleteConfigShareMemory(); }

int RemoveShareMemory(ShareMemory *handle)
{
    int rc = 0;
    // Every step is tried even after one fails, and the handle is reset at the end. The result is
    // -1 if any step failed, and the semaphore is removed only for a handle that was attached.
    if (handle->shm && del_semaphore(handle->semid) != 0)
        rc = -1;
    if (handle->shm && shmdt(handle->shm) == -1)
        rc = -1;
    if (handle->shmid != -1 && shmctl(handle->shmid, IPC_RMID, nullptr) == -1)
        rc = -1;
    ResetHandle(handle);
    return rc;
}

ConfigRecord *Config_Record(ShareMemory *handle)
{
    return static_cast<ConfigRecord *>(handle->data);
}

namespace {

// Lets threads sleep until a configuration write. The count is raised under the mutex, so a waiter
// that has just found it unchanged cannot miss the wake-up before it sleeps.
std::mutex g_change_mutex;
std::condition_variable g_change_cv;
std::atomic<uint32_t> g_change_count{0};
uint64_t g_record_hash = 0;

uint64_t HashBytes(const uint8_t *bytes, size_t size)
{
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

// The entries of one output's data-stream block, all groups in a row.
void ClearSampleTimes(DSConfigHeader *header, int kind)
{
    int count = 0;
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    // The message entries follow the header directly, group after group; GroupEntry walks the same
    // layout.
    auto *entry = reinterpret_cast<DSMsgEntry *>(header + 1);
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < groups[i].capacity; ++k)
            (entry++)->SampleTime = 0;
}

// The last-sample times are written for every forwarded message and are no
// setting: they take no part in the change check.
void ClearSampleTimes(ConfigRecord *cfg)
{
    for (SerialPortBlock &com : cfg->COM)
        ClearSampleTimes(&com.DS.hdr, DS_OUTPUT_COM);
    for (TCPLinkBlock &tcp : cfg->TCP)
        ClearSampleTimes(&tcp.DS.hdr, DS_OUTPUT_TCP);
    ClearSampleTimes(&cfg->NtripServer.DS.hdr, DS_OUTPUT_NTRIP_SERVER);
    for (RecordChannelBlock &rec : cfg->Rec)
        ClearSampleTimes(&rec.DS.hdr, DS_OUTPUT_RECORD);
    ClearSampleTimes(&cfg->Radio.DS.hdr, DS_OUTPUT_RADIO);
}

}  // namespace

void Config_NoteChange()
{
    {
        std::lock_guard<std::mutex> lock(g_change_mutex);
        g_change_count.fetch_add(1, std::memory_order_release);
    }
    g_change_cv.notify_all();
}

uint32_t Config_ChangeCount()
{
    return g_change_count.load(std::memory_order_acquire);
}

uint32_t Config_WaitChange(uint32_t seen, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_change_mutex);
    // Wakes as soon as the count differs from seen. A negative timeout waits without limit;
    // otherwise the call may return the unchanged count when time runs out. With seen 5, no write
    // gives 5 and one write gives 6.
    auto changed = [seen] { return g_change_count.load() != seen; };
    if (timeout_ms < 0)
        g_change_cv.wait(lock, changed);
    else
        g_change_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), changed);
    return g_change_count.load();
}

void Config_CheckOutsideWrites()
{
    // Detects writes that reach the segment without Config_NoteChange, such as another process's,
    // by hashing a copy with the per-message sample times zeroed. The first call compares against
    // a stored hash of 0.
    if (!TolvanConfig.data)
        return;
    // Static, so the whole record is reused between calls instead of being placed on the stack.
    static ConfigRecord copy;
    CopyOut(TolvanConfig, ShareMemoryItem{0, CONFIG_RECORD_SIZE}, &copy);
    ClearSampleTimes(&copy);
    uint64_t h = HashBytes(reinterpret_cast<const uint8_t *>(&copy), sizeof copy);
    if (h != g_record_hash) {
        g_record_hash = h;
        Config_NoteChange();
    }
}

int GetReceiverConfigParaFromShareMemory(int item, void *buffer)
{
    if (!buffer)
        return -1;
    ShareMemoryItem where = ConfigItemLayout(item);
    // Item sizes come from the table, so buffer must hold the whole item; unknown items copy
    // nothing and still return 0.
    if (where.size > 0)
        CopyOut(TolvanConfig, where, buffer);
    return 0;
}

int SetReceiverConfigParaToShareMemory(int item, const void *buffer)
{
    if (!buffer)
        return -1;
    // Writes to the folder items are dropped and still report success.
    if (item == ITEM_REC1_FOLDER || item == ITEM_REC2_FOLDER)
        return 0;  // folder names are read only through these items
    ShareMemoryItem where = ConfigItemLayout(item);
    if (where.size > 0) {
        CopyIn(TolvanConfig, where, buffer);
        // The change is noted after the semaphore is released, so woken waiters can read the item
        // at once.
        Config_NoteChange();
    }
    return 0;
}

int GetNetworkTransEnableFlagState(int n)
{
    ConfigRecord *cfg = Config_Record(&TolvanConfig);
    SemaphoreHold hold(TolvanConfig);
    // 0 and 1 are the two TCP links and 2 the NTRIP server; any other index reads as disabled.
    switch (n) {
    case 0: return cfg->TCP[0].DS.hdr.Enable;
    case 1: return cfg->TCP[1].DS.hdr.Enable;
    case 2: return cfg->NtripServer.DS.hdr.Enable;
    default: return 0;
    }
}

uint32_t GetReceiverRecConfRecInterval(int ch)
{
    return ReadRecField<uint32_t>(ch, [](RecordChannelBlock *r) {
        // memcpy takes four bytes from the field without relying on its declared type or
        // alignment.
        uint32_t word;
        std::memcpy(&word, &r->RecInterval, sizeof word);
        return word;
    });
}

uint8_t GetReceiverRecConfFileType(int ch)
{
    return ReadRecField<uint8_t>(ch, [](RecordChannelBlock *r) { return r->FileType; });
}

uint8_t GetReceiverRecConfRecMode(int ch)
{
    return ReadRecField<uint8_t>(ch, [](RecordChannelBlock *r) { return r->RecMode; });
}

uint8_t GetReceiverRecConfRecCircularFlag(int ch)
{
    return ReadRecField<uint8_t>(ch, [](RecordChannelBlock *r) { return r->RecCircular; });
}

int32_t GetReceiverRecConfMaxSpace(int ch)
{
    return ReadRecField<int32_t>(ch, [](RecordChannelBlock *r) { return r->RecMaxSpace; });
}

float GetReceiverRecConfFreeSpace(int ch)
{
    return ReadRecField<float>(ch, [](RecordChannelBlock *r) { return r->RecFreeSpace; });
}

void SetReceiverRecConfRecMode(int ch, uint8_t value)
{
    if (RecordChannelBlock *rec = RecChannel(ch)) {
        {
            SemaphoreHold hold(TolvanConfig);
            rec->RecMode = value;
        }
        // The change is noted after the hold ends.
        Config_NoteChange();
    }
}

void SetReceiverRecConfFreeSpace(int ch, float value)
{
    if (RecordChannelBlock *rec = RecChannel(ch)) {
        {
            SemaphoreHold hold(TolvanConfig);
            rec->RecFreeSpace = value;
        }
        Config_NoteChange();
    }
}

int GetReceiverRecConfFolderName(char *buffer, int ch)
{
    RecordChannelBlock *rec = RecChannel(ch);
    if (!rec || !buffer)
        return -1;
    SemaphoreHold hold(TolvanConfig);
    // Copies the full fixed-size field, so buffer must be at least as large as RecFolderName.
    std::memcpy(buffer, rec->RecFolderName, sizeof rec->RecFolderName);
    return 0;
}

void SetReceiverTCPMsgSampleTimestamp(int item, int group, int entry, uint32_t time)
{
    ConfigRecord *cfg = Config_Record(&TolvanConfig);
    // Any item other than ITEM_TCP2 writes the first TCP link. No change is noted, since sample
    // times are left out of the change check.
    DSConfigFull &ds = cfg->TCP[item == ITEM_TCP2 ? 1 : 0].DS;
    SemaphoreHold hold(TolvanConfig);
    if (DSMsgEntry *e = GroupEntry(ds.NMEA, DS_OUTPUT_TCP, group, entry))
        e->SampleTime = time;
}

void SetReceiverNtripServerMsgSampleTimestamp(int group, int entry, uint32_t time)
{
    ConfigRecord *cfg = Config_Record(&TolvanConfig);
    SemaphoreHold hold(TolvanConfig);
    // Group positions are counted from the R23 entries onward.
    if (DSMsgEntry *e = GroupEntry(cfg->NtripServer.DS.R23, DS_OUTPUT_NTRIP_SERVER, group, entry))
        e->SampleTime = time;
}

int SetMonitorParaToShareMemory(int item, const void *buffer)
{
    if (!buffer)
        return -1;
    int access = 0;
    ShareMemoryItem where = MonitorItemLayout(item, &access);
    // A write to a read-only or unknown item is dropped without notice and still returns 0.
    if (where.size > 0 && (access & 2))
        CopyIn(TolvanMonitor, where, buffer);
    return 0;
}

int GetMonitorParaFromShareMemory(int item, void *buffer)
{
    if (!buffer)
        return -1;
    int access = 0;
    ShareMemoryItem where = MonitorItemLayout(item, &access);
    // For a write-only or unknown item the buffer is left untouched, so callers pre-set it, as the
    // byte helpers below do with 0.
    if (where.size > 0 && (access & 1))
        CopyOut(TolvanMonitor, where, buffer);
    return 0;
}

int GetReceiverRecUsrState(int ch)
{
    if (ch != 1 && ch != 2)
        return 0;
    uint8_t v = 0;
    // v is one byte, so this relies on the user-state items being one byte wide.
    GetMonitorParaFromShareMemory(ch == 1 ? MONITOR_REC1_USER_STATE : MONITOR_REC2_USER_STATE, &v);
    return v;
}

void SetReceiverRecUsrState(int ch, uint8_t value)
{
    if (ch == 1 || ch == 2)
        SetMonitorParaToShareMemory(ch == 1 ? MONITOR_REC1_USER_STATE : MONITOR_REC2_USER_STATE, &value);
}

void SetMonitorOperate(uint8_t code)
{
    SemaphoreHold hold(TolvanMonitor);
    // Posts without waiting for an earlier pending operation, unlike PostMonitorOperate, so a
    // pending code can be overwritten.
    Bytes(TolvanMonitor)[MONITOR_OPERATE_STATE_OFFSET] = OPERATE_STATE_PENDING;
    Bytes(TolvanMonitor)[MONITOR_OPERATE_CODE_OFFSET] = code;
}

void GetMonitorOperate(uint8_t pair[2])
{
    SemaphoreHold hold(TolvanMonitor);
    // pair[0] is the code and pair[1] the state, both read under one hold.
    pair[0] = Bytes(TolvanMonitor)[MONITOR_OPERATE_CODE_OFFSET];
    pair[1] = Bytes(TolvanMonitor)[MONITOR_OPERATE_STATE_OFFSET];
}

void SetMonitorOperateState(int8_t state)
{
    SemaphoreHold hold(TolvanMonitor);
    Bytes(TolvanMonitor)[MONITOR_OPERATE_STATE_OFFSET] = static_cast<uint8_t>(state);
}

int8_t GetMonitorOperateState()
{
    SemaphoreHold hold(TolvanMonitor);
    return static_cast<int8_t>(Bytes(TolvanMonitor)[MONITOR_OPERATE_STATE_OFFSET]);
}

void ClearMonitorOperate()
{
    SemaphoreHold hold(TolvanMonitor);
    // Clears only the code; the state byte keeps its value.
    Bytes(TolvanMonitor)[MONITOR_OPERATE_CODE_OFFSET] = 0;
}

uint8_t GetConfigByte(int item)
{
    // Only for one-byte items: the whole item is copied into this single byte.
    uint8_t value = 0;
    GetReceiverConfigParaFromShareMemory(item, &value);
    return value;
}

void SetConfigByte(int item, uint8_t value)
{
    SetReceiverConfigParaToShareMemory(item, &value);
}

uint8_t GetMonitorByte(int item)
{
    uint8_t value = 0;
    GetMonitorParaFromShareMemory(item, &value);
    return value;
}

void SetMonitorByte(int item, uint8_t value)
{
    SetMonitorParaToShareMemory(item, &value);
}

void PostMonitorOperate(uint8_t code)
{
    // The check and the post under one hold: two posters never overwrite each other.
    for (;;) {
        {
            SemaphoreHold hold(TolvanMonitor);
            uint8_t *bytes = Bytes(TolvanMonitor);
            if (static_cast<int8_t>(bytes[MONITOR_OPERATE_STATE_OFFSET]) != OPERATE_STATE_PENDING) {
                bytes[MONITOR_OPERATE_STATE_OFFSET] = OPERATE_STATE_PENDING;
                bytes[MONITOR_OPERATE_CODE_OFFSET] = code;
                return;
            }
        }
        // Sleeping with the hold released lets the handler move the state off pending; while the
        // state stays pending, this loop keeps polling.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
}

int is_update(int component)
{
    uint32_t mask = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &mask);
    // With no bit set in the low four, every caller counts as updating, even for a component
    // outside 0..3. Otherwise bit n selects component n: mask 0x5 gives 1 for 0 and 2, and 0 for 1
    // and 3.
    if ((mask & 0xf) == 0)
        return 1;
    if (component < 0 || component > 3)
        return 0;
    return (mask >> component) & 1;
}

int set_web_update_state(int32_t state)
{
    // Returns 0 even when the item is not writable, because SetMonitorParaToShareMemory does.
    return SetMonitorParaToShareMemory(MONITOR_WEB_UPDATE_STATE, &state);
}

int32_t get_web_update_state()
{
    int32_t state = 0;
    GetMonitorParaFromShareMemory(MONITOR_WEB_UPDATE_STATE, &state);
    return state;
}

int SetGNSSInfoToShareMemory(int item, const void *data)
{
    if (!data)
        return -1;
    ShareMemoryItem where = GNSSInfoItemLayout(item);
    if (where.size == 0)
        return 0;
    // Text items are stored zero-padded: "abc" in a 128-byte item gives 3 bytes and 125 zeros.
    // strnlen stops at the item size, so a text that long fills the item with no terminating zero.
    if (item < GNSS_INFO_TEXT_ITEMS) {
        const char *text = static_cast<const char *>(data);
        size_t length = strnlen(text, where.size);
        SemaphoreHold hold(TolvanGNSS);
        std::memset(Bytes(TolvanGNSS) + where.offset, 0, where.size);
        std::memcpy(Bytes(TolvanGNSS) + where.offset, text, length);
        return 0;
    }
    // Other items copy their full size from data.
    CopyIn(TolvanGNSS, where, data);
    return 0;
}

int GetGNSSInfoFromShareMemory(int item, void *buffer)
{
    if (!buffer)
        return -1;
    ShareMemoryItem where = GNSSInfoItemLayout(item);
    // buffer must hold the item's full size; unknown items copy nothing.
    if (where.size > 0)
        CopyOut(TolvanGNSS, where, buffer);
    return 0;
}
