// Byte-wise assembler of the cloud platform's frames: 0xCC 0x66 0x12, a
// header whose bytes 9-10 give the payload length, then the payload.  The
// TCP client's message handler feeds every received byte and hands a
// complete frame to the cloud command parser.
#pragma once

#include <cstdint>

constexpr int ZAZ_FRAME_MAX = 7200;
constexpr int ZAZ_HEADER_BYTES = 11;

enum ZAZState { ZAZ_IDLE = 0, ZAZ_COLLECTING = 1, ZAZ_COMPLETE = 2 };

struct ZAZMessage {
    uint8_t type;          // frame byte 3
    uint16_t field;        // frame bytes 4-5, big-endian
    uint16_t payload_length;  // frame bytes 9-10, big-endian
    int total;             // expected frame length
    uint8_t frame[ZAZ_FRAME_MAX];
    int count;
    int state;             // ZAZState
    int mark;              // 2 once complete
    uint32_t complete_time;  // GetTimestamp() at completion
};

// Takes one byte.  `history` holds the three bytes received before it
// (history[2] the latest) and is moved on by this call.  Returns 1 when the
// byte completed a frame (state ZAZ_COMPLETE; the next start byte begins a
// new one), 0 while idle or collecting, -1 when the frame was dropped: its
// announced total exceeds the buffer, is shorter than its header, or it ran
// past the buffer.
int DecodeZAZFormatMsg(uint8_t byte, ZAZMessage *record, uint8_t history[3]);
