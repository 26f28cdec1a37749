// Record manager and storage card: the card's figures and format, the two
// record users and their threads, the user folders and their quota, the
// circular deletion and the clean-up of the card root, deletion on request.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "record/record_config.h"

#define RECORD_CARD_ROOT "/mnt/mmc/mmcblk0"
#define RECORD_CARD_DEVICE "/dev/mmcblk0"

// The two record users, REC1 at index 0 and REC2 at index 1.
extern RecordConfig RecUsr[2];
extern pthread_t RecThread[2];
extern int sem_delete_id;

struct SDInfo {
    float total;      // MB
    float available;  // MB
};
extern SDInfo sd_info;

// Starts the start-up thread below ("record-manage").
bool Record_Start();
// Thread body started once at start-up: mounts the card, creates the
// file-delete semaphore, stores the card figures, starts the two record-user
// threads, then ends.
void *Record_Manage_Thread(void *);
// Body of a record-user thread (argument: its RecordConfig in RecUsr).
void *Record_Thread(void *rec);

// Starts the two record-user threads (stack 0x40000 each); their failures
// are only logged.
void Record_StartUserThreads();
// Stops the record-user threads with a flag and joins them; each closes its
// file set on the way out.  Does nothing for threads that are not running.
void Record_StopUserThreads();
// Prepares a record user for recording (what its thread does first) and
// lets the message producer reach it.  user: 1 or 2.
void Record_InitUser(int user);
// Hides a record user from the message producer again.
void Record_ReleaseUser(int user);
// True once Record_InitUser ran for the user.
bool Record_UserReady(int user);

// Waits of the manager and the format (2 s, 5 s); tests replace the clock.
void Record_SetSleepFunction(void (*sleep_ms)(int milliseconds));
void Record_Sleep(int milliseconds);
// The record users' clock (monotonic milliseconds) for the write and sync
// cadence; tests replace it.
void Record_SetClockFunction(uint64_t (*now_ms)());
uint64_t Record_NowMs();
// Wakes a record user's thread before its time-out.
void Record_WakeUser(RecordConfig *rec);
// Wakes a user that waits with nothing to record once its state or its
// automatic mode asks for recording; the main loop calls it every pass.
void Record_NoticeStates();

// Mounts the card on its folder: 0, or -1 (logged).
int Record_MountMMC();
// Card figures in MB from statfs; 0 for a null path or a failed statfs.
float GetMMCCapacity(const char *mount_point);
float GetMMCFreeSpace(const char *mount_point);
SDInfo *Get_SD_Info(const char *mount_point);
// Stores the card's free space as monitor item 3.
void RefreshReceiverMonitorFreeSpace();

// The file-delete semaphore (one SysV semaphore, key 5000).
int FileDeleteSemaphoreCreat();
int FileDeleteSemaphoreInit();
int FileDeleteSemaphore_P();
int FileDeleteSemaphore_V();
int FileDeleteSemaphoreDelete();
// Removes the semaphore of this root (or the module) when one exists, from
// any process: 1 removed, 0 none there, -1 failure.
int FileDeleteSemaphoreRemove();

// The receiver's own naming forms on the card: a day directory "YYYYDDD",
// and a recorded file "<station><DDD><hhmm>[_<n>].tvb" or ".<yy><letter>".
// Clean-up and circular deletion touch nothing else.
bool Record_IsDayDirName(const char *name);
bool Record_IsOwnFileName(const char *name);
// A folder name that is one plain name directly under the card root.
bool Record_FolderNameValid(const char *name);
// Moves the old user folder under the configured name: 0 when there was
// nothing to do or it was moved, 1 when the move failed.
int Record_CreatRecUsrFolderName(char *pre, const char *set, int user);
// Name of the last card-root folder beginning with "<user>-"; 1 when found.
int FindWetherPreFolderExist(char *out, int user);

// Size of the user's configured folder in MB (bytes shifted right by 20).
int Record_GetRecUsrFolderSize(int user);
int CountFolderSize(const char *path, unsigned long long *total);
// Remaining quota: RecMaxSpace minus the folder size, or 0.
void Record_SetRecUsrFreeSpaceSize(int user);
// Space check before opening or writing: 0 when recording may go on, -1
// when it must not (the file set is then closed).
int RecUsrFreeSpaceOversizeHandle(RecordConfig *rec, float *userFree, float cardFree, int user);
// Removes the oldest day directory of the user folder: 1 when one was removed.
int DeleteOriDir(int user);
// Removes the lowest foreign directory of the card root: 1 when one was
// removed, 0 when removal failed, -1 when there was none.
int DeletePreOriDir();

int Storage_DeviceFormat();
int Record_DeleteFileHandle();
void Record_CloseAllFile();

int is_dir(const char *path);
int is_file(const char *path);
int is_special_dir(const char *name);
