// Frame rings of the inertial RTK link: 256 slots of 256 bytes.
#pragma once

#include <cstdint>

constexpr int INS_RING_SLOTS = 256;
constexpr int INS_RING_SLOT_SIZE = 256;

struct InsRingBuffer {
    uint8_t slot[INS_RING_SLOTS][INS_RING_SLOT_SIZE];
    uint32_t length[INS_RING_SLOTS];
    uint16_t head;
    uint16_t tail;
};

// The OEM board's inertial samples and inertial GNSS solutions (IDs 2364, 2365).
extern InsRingBuffer InsrtkImu;

// Stores one frame (cut to 256 bytes); bytes stored, 0 when the ring is full.
int write_rbuff(InsRingBuffer *ring, const uint8_t *data, uint32_t length);
// 1 once the inertial library has been initialised, else 0.
int InsRtk_LibReady();
