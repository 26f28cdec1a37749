// Frame rings of the inertial RTK link: 256 slots of 256 bytes, one writer
// (moving head) and one reader (moving tail) each, no lock between them.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int INS_RING_SLOTS = 256;
constexpr int INS_RING_SLOT_SIZE = 256;

struct InsRingBuffer {
    uint8_t slot[INS_RING_SLOTS][INS_RING_SLOT_SIZE];
    uint32_t length[INS_RING_SLOTS];
    std::atomic<uint16_t> head;
    std::atomic<uint16_t> tail;
    std::atomic<uint32_t> dropped;    // frames refused while full
    std::atomic<uint32_t> crc_errors; // frames whose check failed on reading
};

// The OEM board's inertial samples and inertial GNSS solutions (IDs 2364, 2365).
extern InsRingBuffer InsrtkImu;
// Outgoing tilt-compensation (12) and tilt-sensor status (177) messages.
extern InsRingBuffer Insrtk_CMPT;
extern InsRingBuffer Insrtk_M177;

// Stores one frame (cut to 256 bytes); bytes stored, 0 when the ring is full
// or the frame is empty.  Wakes the ring's reader.
int write_rbuff(InsRingBuffer *ring, const uint8_t *data, uint32_t length);
// The oldest frame into out (at least 256 bytes): its length, or 0 when the
// ring is empty or the frame's last four bytes are not the CRC-32 of the
// rest; a bad frame stays where it is.
int read_rbuff(InsRingBuffer *ring, uint8_t *out);
// The newest frame into out and every older one dropped: its length or 0;
// *head_out gets the head index seen.
int read_rbuff_latest(InsRingBuffer *ring, uint8_t *out, uint16_t *head_out);
// Reader side: drops the oldest frame (one that failed its check).
void InsRing_Skip(InsRingBuffer *ring);
// Frames waiting.
int InsRing_Count(const InsRingBuffer *ring);
// Empties the ring and its counters (only while nobody writes to it).
void InsRing_Clear(InsRingBuffer *ring);
// Waits until the ring holds a frame or timeout_ms passed; 1 when it holds one.
int InsRing_Wait(const InsRingBuffer *ring, int timeout_ms);
// Waits until any of two rings holds a frame; 1 when one does.
int InsRing_WaitAny(const InsRingBuffer *a, const InsRingBuffer *b, int timeout_ms);

// 1 once the inertial library has been set up (frames may be stored), else 0.
int InsRtk_LibReady();
// One of the board's inertial frames: into InsrtkImu once the library is
// ready, else dropped.
void InsRtk_PutImuFrame(const uint8_t *frame, uint32_t length);
