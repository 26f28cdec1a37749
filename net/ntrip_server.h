// NTRIP server: one upload thread at a time, started and stopped by the
// transfer manager.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "net/ntrip_feed.h"

extern pthread_t NtripServer_Thread;  // 0 = not running

// Thread body; `config` points to the manager's copy of configuration block 48.
void *NtripServerTrans_Thread(void *config);
void DestroyNtripServerThread();
// Takes the next contiguous stretch of unread ring data (at most the ring
// size) into destination; returns its length.
int GetNtripServerTransData(NtripServerTransInfo *ring, uint8_t *destination);
