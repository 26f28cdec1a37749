// The per-byte dispatch of the OEM board's stream over the framers, with the
// frame handlers called on every complete frame.  The handler thread owns one
// state and feeds it every byte in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnss/oem_msg.h"

enum GNSSFrameKind {
    GNSS_FRAME_BINARY = 0,
    GNSS_FRAME_RTCM3 = 1,
    GNSS_FRAME_RTCM2 = 2,
    GNSS_FRAME_CMR = 3,
    GNSS_FRAME_ASCII = 4,
};

// Sees every complete frame just before its handler runs (one of msg and
// sentence is given).
using GNSSFrameTap = void (*)(void *context, int kind, const DecodedOEMMsg *msg, const NMEASentence *sentence);

struct GNSSFramerState {
    DecodedOEMMsg binary;
    DecodedOEMMsg rtcm3;
    DecodedOEMMsg rtcm2;
    DecodedOEMMsg cmr;
    NMEASentence sentence;
    uint8_t sync[SYNC_COUNT];
    uint8_t history[FRAMER_HISTORY + 1];
    uint8_t mask;
    GNSSFrameTap tap;
    void *tap_context;
    // Byte accounting for the process counters: bytes fed so far, the end of
    // the last frame handed on, and the framer that last gave up on bytes
    // since then (bytes between two frames are counted as its discards).
    uint64_t position;
    uint64_t accounted;
    uint8_t gap_kind;
    // The board's command replies ("<OK", "<ERROR:..." lines and the port
    // prompt "[COM2]"), recognised between frames: counted as replies, not
    // as discarded bytes.
    uint8_t reply_state;
    uint16_t reply_length;
};

// Clears all records, the sync state and the history; decoder mask 7.
void GNSS_FramerInit(GNSSFramerState *state);
// Offers one byte to the framers in their order of priority and runs the
// frame handlers on completion.  Every complete frame is counted in
// g_counters (per framer, and per ID for binary logs and RTCM 3); the bytes
// between two frames handed on are counted as discarded when the second one
// is found.
void GNSS_DispatchByte(GNSSFramerState *state, uint8_t byte);
// The same over a run of bytes (the outcome does not depend on how a stream
// is cut into runs).
void GNSS_DispatchBytes(GNSSFramerState *state, const uint8_t *data, size_t length);
