/*
 * Holds the shared NTRIP server ring and the wake-up path between its writer and the uploader. The
 * writer, holding the ring's mutex, calls NtripServerFeed_NotifyLocked, which records where each
 * frame ends in the stream and bumps an eventfd counter. The uploader sleeps in
 * NtripServerFeed_Wait on that eventfd and the caster's socket until data arrives, time runs out
 * or the socket stirs. Without an eventfd, Wait rechecks the ring every 100 ms.
 */
#include "net/ntrip_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "net/link_backoff.h"

NtripServerTransInfo NtripServerInfo = {{}, 0, 0, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, {}};

namespace {

// Counts the appends the uploader has not seen yet; made on first use.
int AppendEvent()
{
    // Made once; a failed eventfd is not retried, and every later call returns the same negative
    // value.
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
        // The slot is reused every NTRIP_SERVER_FRAME_ENDS frames, so only the newest ends are
        // known.
        ring->frame_end[ring->frames_written % NTRIP_SERVER_FRAME_ENDS] = ring->written_total;
        ++ring->frames_written;
    }
    // A zero length still wakes the uploader without recording a frame.
    if (AppendEvent() >= 0) {
        uint64_t one = 1;
        ssize_t written = write(AppendEvent(), &one, sizeof one);
        (void)written;  // a full counter already wakes the uploader
    }
}

void NtripServerFeed_Wait(NtripServerTransInfo *ring, int peer_fd, int wait_ms)
{
    const int64_t until = LinkBackoff_SteadyMs() + wait_ms;
    int event = AppendEvent();
    for (;;) {
        pthread_mutex_lock(&ring->mutex);
        bool ready = ring->read_index != ring->write_index;
        pthread_mutex_unlock(&ring->mutex);
        if (ready)
            return;
        int64_t left = until - LinkBackoff_SteadyMs();
        if (left <= 0)
            return;
        if (event < 0 && left > 100)
            left = 100;
        // poll ignores a negative descriptor, so a missing eventfd or a peer_fd of -1 simply takes
        // no part.
        pollfd fds[2] = {{event, POLLIN, 0}, {peer_fd, POLLIN, 0}};
        int ready_fds = ::poll(fds, 2, static_cast<int>(left));
        if (ready_fds < 0 && errno != EINTR)
            return;
        if (ready_fds > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            ssize_t got = read(event, &count, sizeof count);
            (void)got;  // another reader may have emptied it: the ring decides
        }
        // Any event on the socket, hangup and error included, returns so the caller can examine
        // it.
        if (ready_fds > 0 && fds[1].revents)
            return;
    }
}
