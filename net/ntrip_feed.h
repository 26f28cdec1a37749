// The NTRIP server feed ring: the transfer manager's feed appends the selected
// messages, the NTRIP server thread takes them out.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int NTRIP_SERVER_RING_SIZE = 5120;
constexpr int NTRIP_SERVER_FRAME_ENDS = 1024;  // more than the ring can hold of the shortest frames

struct NtripServerTransInfo {
    uint8_t ring[NTRIP_SERVER_RING_SIZE];
    uint32_t write_index;  // next byte the feed writes
    uint32_t read_index;   // next byte the server reads
    pthread_mutex_t mutex;
    // Stream positions, so that the uploader can count whole frames sent.
    uint64_t written_total;  // bytes the feed has appended
    uint64_t read_total;     // bytes the server has taken
    uint64_t frames_written;
    uint64_t frame_end[NTRIP_SERVER_FRAME_ENDS];  // stream position after frame n, at [n % NTRIP_SERVER_FRAME_ENDS]
};

extern NtripServerTransInfo NtripServerInfo;

// Zeroes the ring and initialises its mutex.
void NetworkTrans_InitNtripServerTransInfo();
// The feed calls this, with the mutex held, after appending a frame of `length` bytes.
void NtripServerFeed_NotifyLocked(NtripServerTransInfo *ring, uint32_t length = 0);
// Waits up to wait_ms for unread data, or for the caster's socket `peer_fd`
// to become readable (it closed, failed or sent something); -1: no socket.
// The uploader sleeps here between the feed's appends, woken at once by each,
// and looks at the ring and the socket itself afterwards.
void NtripServerFeed_Wait(NtripServerTransInfo *ring, int peer_fd, int wait_ms);
