#include "net/ntrip_feed.h"

#include <cstring>
#include <ctime>

NtripServerTransInfo NtripServerInfo = {{}, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, {}};

void NetworkTrans_InitNtripServerTransInfo()
{
    pthread_mutex_lock(&NtripServerInfo.mutex);
    std::memset(NtripServerInfo.ring, 0, sizeof NtripServerInfo.ring);
    NtripServerInfo.write_index = 0;
    NtripServerInfo.read_index = 0;
    NtripServerInfo.written_total = 0;
    NtripServerInfo.read_total = 0;
    NtripServerInfo.frames_written = 0;
    pthread_mutex_unlock(&NtripServerInfo.mutex);
}

void NtripServerFeed_NotifyLocked(NtripServerTransInfo *ring, uint32_t length)
{
    if (length > 0) {
        ring->written_total += length;
        ring->frame_end[ring->frames_written % NTRIP_SERVER_FRAME_ENDS] = ring->written_total;
        ++ring->frames_written;
    }
    pthread_cond_broadcast(&ring->data_ready);
}

bool NtripServerFeed_WaitForData(NtripServerTransInfo *ring, int wait_ms)
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&ring->mutex);
    while (ring->read_index == ring->write_index)
        if (pthread_cond_timedwait(&ring->data_ready, &ring->mutex, &until) != 0)
            break;
    bool ready = ring->read_index != ring->write_index;
    pthread_mutex_unlock(&ring->mutex);
    return ready;
}
