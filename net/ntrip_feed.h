// The NTRIP server feed ring: the transfer manager's feed appends the selected
// messages, the NTRIP server thread takes them out.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int NTRIP_SERVER_RING_SIZE = 5120;

struct NtripServerTransInfo {
    uint8_t ring[NTRIP_SERVER_RING_SIZE];
    uint32_t write_index;  // next byte the feed writes
    uint32_t read_index;   // next byte the server reads
    pthread_mutex_t mutex;
    pthread_cond_t data_ready;  // signalled by the feed after each append
};

extern NtripServerTransInfo NtripServerInfo;

// Zeroes the ring and initialises its mutex.
void NetworkTrans_InitNtripServerTransInfo();
// The feed calls this, with the mutex held, after appending.
void NtripServerFeed_NotifyLocked(NtripServerTransInfo *ring);
// Waits up to wait_ms for unread data; true when some is there.
bool NtripServerFeed_WaitForData(NtripServerTransInfo *ring, int wait_ms);
