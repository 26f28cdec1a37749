#include "net/frame_fanout.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace {

uint64_t FrameStart(const FanoutRing *ring, uint64_t frame)
{
    return ring->frame_start[frame % FANOUT_RING_FRAMES];
}

uint64_t FrameEnd(const FanoutRing *ring, uint64_t frame)
{
    return frame + 1 < ring->frames ? FrameStart(ring, frame + 1) : ring->head;
}

// The last frame in [first, ring->frames) that starts at or before offset.
uint64_t FrameAt(const FanoutRing *ring, uint64_t first, uint64_t offset)
{
    uint64_t low = first, high = ring->frames;  // answer in [low, high)
    while (high - low > 1) {
        uint64_t mid = low + (high - low) / 2;
        if (FrameStart(ring, mid) <= offset)
            low = mid;
        else
            high = mid;
    }
    return low;
}

// Sends stream bytes [from, to) of the ring, wrapping as needed.
ssize_t SendRange(const FanoutRing *ring, int fd, uint64_t from, uint64_t to)
{
    size_t at = static_cast<size_t>(from % FANOUT_RING_SIZE);
    size_t length = static_cast<size_t>(to - from);
    iovec parts[2];
    int count = 1;
    size_t first = FANOUT_RING_SIZE - at;
    if (first >= length) {
        parts[0] = {const_cast<uint8_t *>(ring->data + at), length};
    } else {
        parts[0] = {const_cast<uint8_t *>(ring->data + at), first};
        parts[1] = {const_cast<uint8_t *>(ring->data), length - first};
        count = 2;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

void CopyOut(const FanoutRing *ring, uint64_t from, uint64_t to, uint8_t *out)
{
    while (from < to) {
        size_t at = static_cast<size_t>(from % FANOUT_RING_SIZE);
        size_t length = static_cast<size_t>(to - from);
        if (length > FANOUT_RING_SIZE - at)
            length = FANOUT_RING_SIZE - at;
        std::memcpy(out, ring->data + at, length);
        out += length;
        from += length;
    }
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

}  // namespace

void FanoutRing_Reset(FanoutRing *ring)
{
    ring->head = 0;
    ring->frames = 0;
}

int FanoutRing_Append(FanoutRing *ring, const uint8_t *frame, uint32_t length)
{
    if (!frame || length == 0 || length > FANOUT_MAX_FRAME)
        return -1;
    ring->frame_start[ring->frames % FANOUT_RING_FRAMES] = ring->head;
    size_t at = static_cast<size_t>(ring->head % FANOUT_RING_SIZE);
    size_t first = FANOUT_RING_SIZE - at;
    if (first >= length) {
        std::memcpy(ring->data + at, frame, length);
    } else {
        std::memcpy(ring->data + at, frame, first);
        std::memcpy(ring->data, frame + first, length - first);
    }
    ring->head += length;
    ++ring->frames;
    return 0;
}

uint64_t FanoutRing_Oldest(const FanoutRing *ring)
{
    uint64_t first = ring->frames > FANOUT_RING_FRAMES ? ring->frames - FANOUT_RING_FRAMES : 0;
    if (ring->head <= FANOUT_RING_SIZE || first == ring->frames)
        return first;
    uint64_t kept_from = ring->head - FANOUT_RING_SIZE;
    // The first frame starting at or after kept_from (a frame that started
    // before it has lost its beginning).
    uint64_t low = first, high = ring->frames;
    while (low < high) {
        uint64_t mid = low + (high - low) / 2;
        if (FrameStart(ring, mid) < kept_from)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

void FanoutClient_Join(FanoutClient *client, const FanoutRing *ring)
{
    client->next_frame = ring->frames;
    client->tail_length = 0;
    client->tail_sent = 0;
    client->dropped_frames = 0;
    client->frames_sent = 0;
    client->bytes_sent = 0;
    client->tail_frame = false;
}

int FanoutClient_QueueText(FanoutClient *client, const void *text, uint32_t length)
{
    if (client->tail_sent > 0) {
        uint32_t rest = client->tail_length - client->tail_sent;
        std::memmove(client->tail, client->tail + client->tail_sent, rest);
        client->tail_length = rest;
        client->tail_sent = 0;
    }
    if (length > FANOUT_TAIL_SIZE - client->tail_length)
        return -1;
    std::memcpy(client->tail + client->tail_length, text, length);
    client->tail_length += length;
    return 0;
}

uint64_t FanoutClient_SkipLost(FanoutClient *client, const FanoutRing *ring)
{
    uint64_t oldest = FanoutRing_Oldest(ring);
    if (client->next_frame >= oldest)
        return 0;
    uint64_t lost = oldest - client->next_frame;
    client->dropped_frames += lost;
    client->next_frame = oldest;
    return lost;
}

bool FanoutClient_Pending(const FanoutClient *client, const FanoutRing *ring)
{
    return client->tail_sent < client->tail_length || client->next_frame < ring->frames;
}

FanoutResult FanoutClient_Flush(FanoutClient *client, const FanoutRing *ring, int fd, uint64_t *dropped)
{
    while (client->tail_sent < client->tail_length) {
        ssize_t sent = ::send(fd, client->tail + client->tail_sent, client->tail_length - client->tail_sent,
                              MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return WouldBlock(errno) ? FANOUT_BLOCKED : FANOUT_ERROR;
        }
        if (sent == 0)
            return FANOUT_BLOCKED;
        client->tail_sent += static_cast<uint32_t>(sent);
        client->bytes_sent += static_cast<uint64_t>(sent);
    }
    client->tail_length = client->tail_sent = 0;
    if (client->tail_frame) {
        client->tail_frame = false;
        ++client->frames_sent;
    }

    uint64_t lost = FanoutClient_SkipLost(client, ring);
    if (dropped)
        *dropped += lost;
    if (client->next_frame >= ring->frames)
        return FANOUT_DONE;

    uint64_t from = FrameStart(ring, client->next_frame);
    ssize_t sent = SendRange(ring, fd, from, ring->head);
    if (sent < 0)
        return WouldBlock(errno) ? FANOUT_BLOCKED : FANOUT_ERROR;
    uint64_t reached = from + static_cast<uint64_t>(sent);
    client->bytes_sent += static_cast<uint64_t>(sent);
    if (reached == ring->head) {
        client->frames_sent += ring->frames - client->next_frame;
        client->next_frame = ring->frames;
        return FANOUT_DONE;
    }
    // The socket took part of the stream: whole frames are done, the rest of
    // the frame it stopped in moves to the tail so that the ring may reuse it.
    uint64_t frame = FrameAt(ring, client->next_frame, reached);
    client->frames_sent += frame - client->next_frame;
    if (FrameStart(ring, frame) == reached) {
        client->next_frame = frame;
    } else {
        uint64_t end = FrameEnd(ring, frame);
        CopyOut(ring, reached, end, client->tail);
        client->tail_length = static_cast<uint32_t>(end - reached);
        client->tail_sent = 0;
        client->tail_frame = true;
        client->next_frame = frame + 1;
    }
    return FANOUT_BLOCKED;
}
