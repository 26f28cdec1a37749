// The inertial link's frame rings.
#include "ins/ins_ring.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "gnss/checksum.h"

InsRingBuffer InsrtkImu;
InsRingBuffer Insrtk_CMPT;
InsRingBuffer Insrtk_M177;

namespace {

LogRepeat g_imu_full;
LogRepeat g_cmpt_full;
LogRepeat g_bad_frames;

// Readers sleep here; every write wakes them and each looks at its own ring.
std::mutex g_wake_mutex;
std::condition_variable g_wake;

// Wraps slot 255 back to 0.
uint16_t Next(uint16_t index)
{
    return static_cast<uint16_t>((index + 1) % INS_RING_SLOTS);
}

bool Empty(const InsRingBuffer *ring)
{
    return ring->head.load(std::memory_order_acquire) == ring->tail.load(std::memory_order_acquire);
}

// A frame of 4 bytes or less has no room for data and a CRC, so it fails. The stored CRC is read
// in host order, the same order Frame writes it.
bool FrameIntact(const uint8_t *frame, uint32_t length)
{
    if (length <= 4)
        return false;
    uint32_t stored;
    std::memcpy(&stored, frame + length - 4, 4);
    return CalCRC(frame, length - 4) == stored;
}

}  // namespace

int write_rbuff(InsRingBuffer *ring, const uint8_t *data, uint32_t length)
{
    if (!ring || !data || length == 0)
        return 0;
    uint16_t head = ring->head.load(std::memory_order_relaxed);
    uint16_t tail = ring->tail.load(std::memory_order_acquire);
    // One slot always stays empty, so that full (head just behind tail) differs from empty (head
    // equal to tail). The ring therefore holds at most 255 frames.
    if (Next(head) == tail) {
        ring->dropped.fetch_add(1, std::memory_order_relaxed);
        if (ring == &InsrtkImu)
            LOG_ERROR_REPEAT(g_imu_full, "---insrtk buff is full head %d tail %d", head, tail);
        else
            LOG_ERROR_REPEAT(g_cmpt_full, "M177 CMPT buff is full head %d tail %d", head, tail);
        return 0;
    }
    LOG_REPEAT_END(ring == &InsrtkImu ? g_imu_full : g_cmpt_full);
    uint32_t n = length > INS_RING_SLOT_SIZE ? INS_RING_SLOT_SIZE : length;
    std::memcpy(ring->slot[head], data, n);
    ring->length[head] = n;
    // The release store makes the slot bytes and length visible before the reader can see the new
    // head.
    ring->head.store(Next(head), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(g_wake_mutex);
    }
    g_wake.notify_all();
    return static_cast<int>(n);
}

int read_rbuff(InsRingBuffer *ring, uint8_t *out)
{
    if (!ring || !out || Empty(ring))
        return 0;
    uint16_t tail = ring->tail.load(std::memory_order_relaxed);
    uint32_t n = ring->length[tail];
    // A failed check returns 0 just like an empty ring and leaves the tail in place. Every later
    // call fails on the same frame, counting crc_errors each time, until InsRing_Skip drops it.
    if (!FrameIntact(ring->slot[tail], n)) {
        ring->crc_errors.fetch_add(1, std::memory_order_relaxed);
        LOG_ERROR_REPEAT(g_bad_frames, "crc ERR!!!!!!!!!");
        return 0;
    }
    LOG_REPEAT_END(g_bad_frames);
    std::memcpy(out, ring->slot[tail], n);
    // The tail moves only after the copy, so the writer cannot refill this slot while it is being
    // read.
    ring->tail.store(Next(tail), std::memory_order_release);
    return static_cast<int>(n);
}

int read_rbuff_latest(InsRingBuffer *ring, uint8_t *out, uint16_t *head_out)
{
    if (!ring || !out)
        return 0;
    uint16_t head = ring->head.load(std::memory_order_acquire);
    if (head_out)
        *head_out = head;
    uint16_t tail = ring->tail.load(std::memory_order_relaxed);
    if (head == tail)
        return 0;
    // The newest slot is the one before head: head 0 gives slot 255.
    uint16_t newest = static_cast<uint16_t>((head + INS_RING_SLOTS - 1) % INS_RING_SLOTS);
    uint32_t n = ring->length[newest];
    // Unlike read_rbuff, this path copies without checking the CRC.
    std::memcpy(out, ring->slot[newest], n);
    // The reader owns the tail only: the older frames are consumed by moving
    // it up to the head it saw, never by moving the writer's head.
    ring->tail.store(head, std::memory_order_release);
    return static_cast<int>(n);
}

void InsRing_Skip(InsRingBuffer *ring)
{
    if (!ring || Empty(ring))
        return;
    // Drops the frame with no check and no copy.
    ring->tail.store(Next(ring->tail.load(std::memory_order_relaxed)), std::memory_order_release);
}

int InsRing_Count(const InsRingBuffer *ring)
{
    int head = ring->head.load(std::memory_order_acquire);
    int tail = ring->tail.load(std::memory_order_acquire);
    // Example: head 3 and tail 250 give (3 − 250 + 256) % 256 = 9 frames.
    return (head - tail + INS_RING_SLOTS) % INS_RING_SLOTS;
}

void InsRing_Clear(InsRingBuffer *ring)
{
    ring->head = 0;
    ring->tail = 0;
    ring->dropped = 0;
    ring->crc_errors = 0;
    std::memset(ring->length, 0, sizeof ring->length);
}

int InsRing_Wait(const InsRingBuffer *ring, int timeout_ms)
{
    // The same ring is passed as both arguments.
    return InsRing_WaitAny(ring, ring, timeout_ms);
}

int InsRing_WaitAny(const InsRingBuffer *a, const InsRingBuffer *b, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_wake_mutex);
    // The predicate is checked under the mutex before sleeping and after every wake-up, so
    // spurious wake-ups do not end the wait early. The result is the predicate at return, so a
    // frame arriving right at the timeout still gives 1.
    return g_wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !Empty(a) || !Empty(b); }) ? 1
                                                                                                                 : 0;
}
