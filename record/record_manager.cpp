// The record manager: the card's mount, figures and format, the file-delete
// semaphore and the two record-user threads.
#include "record/record_manager.h"

#include <sys/sem.h>
#include <sys/statfs.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/log.h"
#include "core/threads.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/thread_registry.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "record/raw_data.h"
#include "record/record_buffer.h"

// Indexed by user - 1; each record-user thread gets its own entry as argument.
RecordConfig RecUsr[2];
pthread_t RecThread[2];
// -1 until FileDeleteSemaphoreCreat succeeds, and again after the semaphore is deleted.
int sem_delete_id = -1;
SDInfo sd_info;

namespace {

constexpr size_t RECORD_THREAD_STACK = 0x40000;

// Set by Record_StopUserThreads and cleared by Record_StartUserThreads; every record-user loop and
// WaitForWake test it.
std::atomic<bool> g_users_stop{false};
// Only Record_StartUserThreads and Record_StopUserThreads touch it, to decide whether to start,
// wake or join a thread.
bool g_thread_running[2];
// True from the end of Record_InitUser until Record_ReleaseUser or the next init; Record_UserReady
// and CloseUserFileSet read it.
std::atomic<bool> g_user_ready[2];
// A user with nothing to record waits until Record_NoticeStates sees its
// state or mode ask for recording (the main loop looks once a second), not
// in a once-a-second wake-up of its own.
std::atomic<bool> g_user_idle[2];
// Even without a wake, an idle user looks again after a minute.
constexpr uint64_t RECORD_IDLE_WAIT_MS = 60000;

void DefaultSleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
// Atomic function pointers let a test swap the sleep and the clock while threads run; a null
// pointer restores the default.
std::atomic<void (*)(int)> g_sleep{DefaultSleep};

uint64_t SteadyMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
std::atomic<uint64_t (*)()> g_clock{SteadyMs};

// Sleeps until woken or `milliseconds` passed (real time).
void WaitForWake(RecordConfig *rec, uint64_t milliseconds)
{
    // The deadline is absolute: now on CLOCK_MONOTONIC plus the wait, with the nanoseconds
    // carried. For example, 0.9 s into a second plus 250 ms gives 1.15e9 ns, carried to the next
    // second plus 0.15 s.
    struct timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    pthread_mutex_lock(&rec->WakeMutex);
    // The loop absorbs spurious wake-ups. A wake that came before the wait began stays in
    // WakePending, which is set under the same mutex, and ends the wait at once.
    while (!rec->WakePending && !g_users_stop.load()) {
        if (pthread_cond_timedwait(&rec->WakeCond, &rec->WakeMutex, &deadline) == ETIMEDOUT)
            break;
    }
    // WakePending is cleared on both wake and time-out, so one Record_WakeUser ends at most one
    // wait.
    rec->WakePending = 0;
    pthread_mutex_unlock(&rec->WakeMutex);
}

// semctl's optional fourth argument is a union the caller must declare; only val is used, for
// SETVAL.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

void StoreCardFigures()
{
    float capacity = GetMMCCapacity(RECORD_CARD_ROOT);
    float free_space = GetMMCFreeSpace(RECORD_CARD_ROOT);
    SetMonitorParaToShareMemory(MONITOR_CARD_CAPACITY, &capacity);
    SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
}

// Card figures: (block size / 1024) x (blocks / 1024), whole numbers first.
float StatfsMegabytes(const char *mount_point, bool available)
{
    struct statfs fs {};
    if (!mount_point)
        return 0;
    if (::statfs(Platform_Path(mount_point).c_str(), &fs) != 0) {
        std::perror("statfs failed\n");
        return 0;
    }
    // Both factors are cut to whole numbers before multiplying: a 4096-byte block gives 4 and
    // 1,000,000 blocks give 976, so 3904. A block size under 1024 gives 0.
    unsigned long long kib_per_block = static_cast<unsigned long long>(fs.f_bsize) / 1024;
    unsigned long long blocks = available ? fs.f_bavail : fs.f_blocks;
    return static_cast<float>(kib_per_block * (blocks / 1024));
}

void CloseUserFileSet(int user)
{
    // A user whose Record_InitUser has not run is skipped.
    if (!Record_UserReady(user))
        return;
    RecordConfig *rec = &RecUsr[user - 1];
    pthread_mutex_lock(&rec->FileMutex);
    Storage_CloseFile(rec, user);
    pthread_mutex_unlock(&rec->FileMutex);
}

}  // namespace

void Record_SetSleepFunction(void (*sleep_ms)(int milliseconds))
{
    g_sleep.store(sleep_ms ? sleep_ms : DefaultSleep);
}

void Record_Sleep(int milliseconds)
{
    g_sleep.load()(milliseconds);
}

void Record_SetClockFunction(uint64_t (*now_ms)())
{
    g_clock.store(now_ms ? now_ms : SteadyMs);
}

uint64_t Record_NowMs()
{
    return g_clock.load()();
}

void Record_NoticeStates()
{
    for (int user = 1; user <= 2; ++user) {
        // Only a user whose thread marked it idle is woken. The test matches the thread's own: any
        // nonzero state, or automatic mode 1, which the thread turns into state 1.
        if (!g_user_idle[user - 1].load())
            continue;
        if (GetReceiverRecUsrState(user) != 0 || GetReceiverRecConfRecMode(user) == 1)
            Record_WakeUser(&RecUsr[user - 1]);
    }
}

void Record_WakeUser(RecordConfig *rec)
{
    pthread_mutex_lock(&rec->WakeMutex);
    rec->WakePending = 1;
    pthread_cond_signal(&rec->WakeCond);
    pthread_mutex_unlock(&rec->WakeMutex);
}

int Record_MountMMC()
{
    if (Platform_Mount(RECORD_CARD_DEVICE, RECORD_CARD_ROOT) != 0) {
        LOG_ERROR("card not mounted on " RECORD_CARD_ROOT);
        return -1;
    }
    return 0;
}

float GetMMCCapacity(const char *mount_point)
{
    return StatfsMegabytes(mount_point, false);
}

float GetMMCFreeSpace(const char *mount_point)
{
    return StatfsMegabytes(mount_point, true);
}

SDInfo *Get_SD_Info(const char *mount_point)
{
    struct statfs fs {};
    // This statfs only lets a bad path fail early; the two figures then each run their own statfs.
    if (!mount_point || ::statfs(Platform_Path(mount_point).c_str(), &fs) != 0)
        return nullptr;
    sd_info.total = GetMMCCapacity(mount_point);
    sd_info.available = GetMMCFreeSpace(mount_point);
    return &sd_info;
}

void RefreshReceiverMonitorFreeSpace()
{
    float free_space = GetMMCFreeSpace(RECORD_CARD_ROOT);
    SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
}

constexpr int kFileDeleteSemaphoreKey = 5000;

int FileDeleteSemaphoreCreat()
{
    // IPC_CREAT without IPC_EXCL also attaches to an existing semaphore with the same key.
    sem_delete_id = semget(Platform_IpcKey(kFileDeleteSemaphoreKey), 1, IPC_CREAT | 0666);
    if (sem_delete_id < 0) {
        std::fprintf(stderr, "semget failed.\n");
        return -1;
    }
    return 0;
}

int FileDeleteSemaphoreInit()
{
    SemArg arg{};
    // SETVAL to 1 makes the semaphore a binary lock; it also resets a semaphore that another
    // process may be holding.
    arg.val = 1;
    if (semctl(sem_delete_id, 0, SETVAL, arg) == -1) {
        std::perror("Initialize semaphore");
        return -1;
    }
    return 0;
}

int FileDeleteSemaphore_P()
{
    // SEM_UNDO makes the kernel reverse the operation if the process exits without V. EINTR is
    // retried, so a signal never makes P return early.
    struct sembuf op = {0, -1, SEM_UNDO};
    while (semop(sem_delete_id, &op, 1) == -1) {
        if (errno == EINTR)
            continue;
        std::perror("P operation");
        return -1;
    }
    return 0;
}

int FileDeleteSemaphore_V()
{
    struct sembuf op = {0, 1, SEM_UNDO};
    if (semop(sem_delete_id, &op, 1) == -1) {
        std::perror("V operation");
        return -1;
    }
    return 0;
}

int FileDeleteSemaphoreDelete()
{
    if (semctl(sem_delete_id, 0, IPC_RMID) == -1) {
        std::perror("Delete smaphore");
        return -1;
    }
    sem_delete_id = -1;
    return 0;
}

int FileDeleteSemaphoreRemove()
{
    // The lookup uses no IPC_CREAT, so nothing is created just to be removed; ENOENT means none
    // exists.
    int id = semget(Platform_IpcKey(kFileDeleteSemaphoreKey), 1, 0);
    if (id < 0)
        return errno == ENOENT ? 0 : -1;
    if (semctl(id, 0, IPC_RMID) == -1)
        return -1;
    if (id == sem_delete_id)
        sem_delete_id = -1;
    return 1;
}

void Record_InitUser(int user)
{
    if (user != 1 && user != 2)
        return;
    RecordConfig *rec = &RecUsr[user - 1];
    // Order matters: ready goes false before the buffers are reset, and true only after they are
    // set up and the quota is stored.
    g_user_ready[user - 1].store(false);
    // A producer that saw the user ready finishes its message first.
    pthread_mutex_lock(&rec->UserMutex);
    pthread_mutex_unlock(&rec->UserMutex);
    rec->RecUsrNum = static_cast<uint8_t>(user);
    Storage_InitRecordConfigPara(rec);
    Storage_InitRinexStorageBuf(rec);
    Record_SetRecUsrFreeSpaceSize(user);
    g_user_ready[user - 1].store(true);
}

void Record_ReleaseUser(int user)
{
    if (user != 1 && user != 2)
        return;
    g_user_ready[user - 1].store(false);
    pthread_mutex_lock(&RecUsr[user - 1].UserMutex);
    pthread_mutex_unlock(&RecUsr[user - 1].UserMutex);
}

bool Record_UserReady(int user)
{
    return (user == 1 || user == 2) && g_user_ready[user - 1].load();
}

void *Record_Thread(void *arg)
{
    auto *rec = static_cast<RecordConfig *>(arg);
    int user = rec->RecUsrNum;
    Record_InitUser(user);
    while (!g_users_stop.load()) {
        int state = GetReceiverRecUsrState(user);
        // Automatic mode 1 forces state 1 on every pass, so clearing the state from outside does
        // not stop a user in that mode.
        if (GetReceiverRecConfRecMode(user) == 1 && state != 1) {
            SetReceiverRecUsrState(user, 1);
            state = 1;
        }
        Storage_StaticFile(rec, user);
        pthread_mutex_lock(&rec->FileMutex);
        // Idle means stopped with no file set open; the flag is read under FileMutex, the lock
        // held while the file set is closed.
        bool idle = state == 0 && !rec->StorageConfigPara.FileSetOpen;
        pthread_mutex_unlock(&rec->FileMutex);
        g_user_idle[user - 1].store(idle);
        // The next step comes when the next write is due (at least once a
        // second), or earlier when a producer fills a half.
        uint64_t since = Record_NowMs() - rec->LastWriteMs;
        // The arithmetic is unsigned: a LastWriteMs later than now wraps since to a huge value,
        // which gives a full interval. Otherwise the wait is the rest of the interval, e.g. 0.7 of
        // it when 0.3 has passed, and never below 20 ms.
        uint64_t wait = since >= RECORD_WRITE_INTERVAL_MS ? RECORD_WRITE_INTERVAL_MS
                                                           : RECORD_WRITE_INTERVAL_MS - since;
        WaitForWake(rec, idle ? RECORD_IDLE_WAIT_MS : wait < 20 ? 20 : wait);
        // Cleared on waking, so Record_NoticeStates does not wake a thread that is already running
        // its pass.
        g_user_idle[user - 1].store(false);
    }
    pthread_mutex_lock(&rec->FileMutex);
    Storage_CloseFile(rec, user);
    pthread_mutex_unlock(&rec->FileMutex);
    return nullptr;
}

void Record_StartUserThreads()
{
    // The stop flag is cleared before the threads start; otherwise a restarted thread would leave
    // its loop at once.
    g_users_stop.store(false);
    for (int i = 0; i < 2; ++i) {
        if (g_thread_running[i])
            continue;
        RecUsr[i].RecUsrNum = static_cast<uint8_t>(i + 1);
        // Thread_Start returns 0 on success. A user whose start failed stays not running and is
        // tried again on the next call.
        g_thread_running[i] = Thread_Start(&RecThread[i], Record_Thread, &RecUsr[i], RECORD_THREAD_STACK,
                                           i == 0 ? "record-user1" : "record-user2", THREAD_JOINABLE) == 0;
        if (!g_thread_running[i])
            LOG_ERROR("%s", i == 0 ? "create RecordUser1_Thread failed!" : "create RecordUser2_Thread failed!");
    }
}

void Record_StopUserThreads()
{
    g_users_stop.store(true);
    // Each running thread is woken so it sees the flag now instead of at its time-out; only then
    // are all joined.
    for (int i = 0; i < 2; ++i)
        if (g_thread_running[i])
            Record_WakeUser(&RecUsr[i]);
    for (int i = 0; i < 2; ++i) {
        if (!g_thread_running[i])
            continue;
        pthread_join(RecThread[i], nullptr);
        g_thread_running[i] = false;
    }
}

void *Record_Manage_Thread(void *)
{
    Record_MountMMC();
    Record_Sleep(2000);
    // The semaphore is created and then set to 1 on every start-up, before the user threads that
    // use it exist.
    FileDeleteSemaphoreCreat();
    FileDeleteSemaphoreInit();
    StoreCardFigures();
    // Each entry gets its user number before its thread starts, because Record_Thread reads it
    // first.
    RecUsr[0].RecUsrNum = 1;
    RecUsr[1].RecUsrNum = 2;
    Record_StartUserThreads();
    // Nothing is left to do after start-up: the thread ends instead of idling.
    return nullptr;
}

int Storage_DeviceFormat()
{
    for (int user = 1; user <= 2; ++user) {
        // Mode and state go to 0 first, so the threads find nothing to record once they get
        // FileMutex back.
        SetReceiverRecConfRecMode(user, 0);
        SetReceiverRecUsrState(user, 0);
    }
    // The files are closed (their buffers written) before the card goes:
    // an open file would also make "fuser -k" end this process.
    for (int user = 1; user <= 2; ++user)
        CloseUserFileSet(user);
    // Both FileMutex locks are held for the whole unmount and format, so no record-user pass can
    // reopen a file on the card. The lock order is user 1's FileMutex, user 2's, then mut_SDUSB.
    for (RecordConfig &rec : RecUsr)
        pthread_mutex_lock(&rec.FileMutex);

    pthread_mutex_lock(&mut_SDUSB);
    // Usually nothing uses the card now (fuser then reports a failure); the
    // unmount below tells whether it can go.
    (void)Platform_KillUsers(RECORD_CARD_ROOT, false);
    int result = 0;
    // On failure, mut_SDUSB is released here and the card is mounted again; on success it is
    // released only after the format.
    if (Platform_Unmount(RECORD_CARD_ROOT, true) != 0) {
        pthread_mutex_unlock(&mut_SDUSB);
        std::printf("umount command error\n");
        result = -1;
    }
    if (result < 0) {
        std::fflush(stdout);
        Record_MountMMC();
    } else {
        std::printf("umount success!\n");
        std::fflush(stdout);
        if (Platform_MountAll() != 0)
            LOG_ERROR("card format: mount -af failed");
        int formatted = Platform_FormatCard(RECORD_CARD_DEVICE);
        pthread_mutex_unlock(&mut_SDUSB);
        // These waits, 5 s after the format and 2 s after the mount, run through Record_Sleep
        // while both FileMutex locks are still held.
        Record_Sleep(5000);
        Record_MountMMC();
        Record_Sleep(2000);
        RefreshReceiverMonitorFreeSpace();
        if (formatted != 0) {
            LOG_ERROR("mkfs.vfat failed");
            result = -1;
        }
    }
    for (RecordConfig &rec : RecUsr)
        pthread_mutex_unlock(&rec.FileMutex);
    // The folders are gone: the quotas are whole again.
    if (result == 0)
        for (int user = 1; user <= 2; ++user)
            Record_SetRecUsrFreeSpaceSize(user);
    return result;
}

void Record_CloseAllFile()
{
    // The threads are joined first, each closing its own file set; CloseUserFileSet then runs
    // again for users still marked ready.
    Record_StopUserThreads();
    for (int user = 1; user <= 2; ++user)
        CloseUserFileSet(user);
}

bool Record_Start()
{
    // Registers the start-up thread with a 256 KiB stack and returns the result of the
    // registration.
    return Thread_Register("record-manage", Record_Manage_Thread, nullptr, 256 * 1024);
}
