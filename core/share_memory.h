// The three System V segments shared with the web server, their semaphores
// and the numbered item accessors.  Item numbers, offsets and sizes are the
// contract with the web server.
#pragma once

#include <cstdint>

#include "core/config_record.h"
#include "core/items.h"

// Handle of one segment: attach address, data pointer used by the accessors,
// segment identifier, semaphore-set identifier.
struct ShareMemory {
    void *shm;
    void *data;
    int shmid;
    int semid;
};

extern ShareMemory TolvanConfig;
extern ShareMemory TolvanMonitor;
extern ShareMemory TolvanGNSS;

constexpr int CONFIG_SHM_KEY = 3456, CONFIG_SEM_KEY = 3000;
constexpr int MONITOR_SHM_KEY = 4567, MONITOR_SEM_KEY = 4000, MONITOR_SHM_SIZE = 14712;
constexpr int GNSS_SHM_KEY = 2345, GNSS_SEM_KEY = 2000, GNSS_SHM_SIZE = 8408;

constexpr int MONITOR_OPERATE_CODE_OFFSET = 13262;
constexpr int MONITOR_OPERATE_STATE_OFFSET = 13263;
constexpr int OPERATE_STATE_PENDING = 2;

// Where an item lives in its segment; size 0 = the number does nothing.
struct ShareMemoryItem {
    int offset;
    int size;
};
ShareMemoryItem ConfigItemLayout(int item);
// access: 1 readable, 2 writable (bit mask)
ShareMemoryItem MonitorItemLayout(int item, int *access);
ShareMemoryItem GNSSInfoItemLayout(int item);
constexpr int GNSS_INFO_TEXT_ITEMS = 5;  // items 0..4 are text

// Segments and semaphores.
void InitShareMemory();
void InitConfigShareMemory();
void InitMonitorShareMemory();
void InitGNSSInfoShareMemory();
void CreatConfigShareMemory();
void CreatMonitorShareMemory();
void CreatGNSSInfoShareMemory();
void DeleteShareMemory();
void DeleteConfigShareMemory();
void DeleteMonitorShareMemory();
void DeleteGNSSInfoShareMemory();
// Attaches the segments another process created, leaving the semaphores as
// they are (tools); -1 when they do not exist.
int AttachShareMemory();
// Removes a segment and its semaphore set without ending the process (tools
// and tests); returns 0 or -1.
int RemoveShareMemory(ShareMemory *handle);

int init_semaphore(int semid, int value);
int del_semaphore(int semid);
int semaphore_p(int semid);
int semaphore_v(int semid);

// The configuration record inside its segment (null before InitShareMemory).
ConfigRecord *Config_Record(ShareMemory *handle);

// The change count of the configuration record: every writer inside the
// process bumps it, and the main loop bumps it once a pass when the record's
// bytes changed behind its back (the web server).  Waiters (the network
// manager) wake on a bump or after `timeout_ms` (-1: no bound); the count is returned.
void Config_NoteChange();
uint32_t Config_ChangeCount();
uint32_t Config_WaitChange(uint32_t seen, int timeout_ms);
// Hashes the record (one copy under the semaphore) and bumps the count when
// it differs from the previous call's.
void Config_CheckOutsideWrites();

// Configuration items.
int GetReceiverConfigParaFromShareMemory(int item, void *buffer);
int SetReceiverConfigParaToShareMemory(int item, const void *buffer);
int GetNetworkTransEnableFlagState(int n);
uint32_t GetReceiverRecConfRecInterval(int ch);
uint8_t GetReceiverRecConfFileType(int ch);
uint8_t GetReceiverRecConfRecMode(int ch);
uint8_t GetReceiverRecConfRecCircularFlag(int ch);
int32_t GetReceiverRecConfMaxSpace(int ch);
float GetReceiverRecConfFreeSpace(int ch);
void SetReceiverRecConfRecMode(int ch, uint8_t value);
void SetReceiverRecConfFreeSpace(int ch, float value);
int GetReceiverRecConfFolderName(char *buffer, int ch);
void SetReceiverTCPMsgSampleTimestamp(int item, int group, int entry, uint32_t time);
void SetReceiverNtripServerMsgSampleTimestamp(int group, int entry, uint32_t time);

// Monitor items and the operation mailbox.
int SetMonitorParaToShareMemory(int item, const void *buffer);
int GetMonitorParaFromShareMemory(int item, void *buffer);
int GetReceiverRecUsrState(int ch);
void SetReceiverRecUsrState(int ch, uint8_t value);
void SetMonitorOperate(uint8_t code);
void GetMonitorOperate(uint8_t pair[2]);
void SetMonitorOperateState(int8_t state);
int8_t GetMonitorOperateState();
void ClearMonitorOperate();
// The posting rule: wait while the state is 2 (busy), then post.
void PostMonitorOperate(uint8_t code);
// Items that are one byte.
uint8_t GetConfigByte(int item);
void SetConfigByte(int item, uint8_t value);
uint8_t GetMonitorByte(int item);
void SetMonitorByte(int item, uint8_t value);
int is_update(int component);
int set_web_update_state(int32_t state);
int32_t get_web_update_state();

// GNSS information items.
int SetGNSSInfoToShareMemory(int item, const void *data);
int GetGNSSInfoFromShareMemory(int item, void *buffer);
