#include "net/ntrip_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/log.h"

NtripServerTransInfo NtripServerInfo = {{}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, {}};

namespace {

// Counts the appends the uploader has not seen yet; made on first use.
int AppendEvent()
{
    static const int fd = [] {
        int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (made < 0)
            LOG_ERROR("NTRIP server feed: no eventfd (%s); the upload looks for data every 100 ms",
                      std::strerror(errno));
        return made;
    }();
    return fd;
}

}  // namespace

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
    if (AppendEvent() >= 0) {
        uint64_t one = 1;
        ssize_t written = write(AppendEvent(), &one, sizeof one);
        (void)written;  // a full counter already wakes the uploader
    }
}

NtripFeedWait NtripServerFeed_Wait(NtripServerTransInfo *ring, int peer_fd, int wait_ms)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int event = AppendEvent();
    for (;;) {
        pthread_mutex_lock(&ring->mutex);
        bool ready = ring->read_index != ring->write_index;
        pthread_mutex_unlock(&ring->mutex);
        if (ready)
            return NTRIP_FEED_DATA;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long waited = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= wait_ms)
            return NTRIP_FEED_TIMEOUT;
        long left = wait_ms - waited;
        if (event < 0 && left > 100)
            left = 100;
        pollfd fds[2] = {{event, POLLIN, 0}, {peer_fd, POLLIN, 0}};
        int ready_fds = ::poll(fds, 2, static_cast<int>(left));
        if (ready_fds < 0 && errno != EINTR)
            return NTRIP_FEED_TIMEOUT;
        if (ready_fds > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            ssize_t got = read(event, &count, sizeof count);
            (void)got;  // another reader may have emptied it: the ring decides
        }
        if (ready_fds > 0 && fds[1].revents)
            return NTRIP_FEED_PEER;
    }
}
