// NTRIP client: one thread at a time, started and stopped by the transfer
// manager.
#pragma once

#include <pthread.h>

#include <atomic>

extern pthread_t NtripClient_Thread;               // 0 = not running
extern std::atomic<int> flag_reconnect_ntrip_client;  // 1 = the client asks the manager for a restart

// Thread body; `config` points to the manager's copy of configuration block 47.
void *NtripClientTrans_Thread(void *config);
void DestroyNtripClientThread();
