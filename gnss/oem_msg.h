// Records of the OEM board's framed output: one decoded message per framer
// (binary, RTCM 3, RTCM 2, CMR) and one NMEA/ASCII sentence record.  Complete
// frames are handed in these records to recording, the transfer manager and
// the status decoders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ascii_fields.h"

constexpr int OEM_FRAME_SIZE = 7200;
constexpr int OEM_BINARY_MAX_FRAME = 7199;  // a binary frame stops at this many bytes
constexpr int OEM_BINARY_HEADER = 28;
constexpr int OEM_BINARY_OVERHEAD = 32;     // header and CRC-32
constexpr int OEM_RTCM_CMR_MAX_COUNT = 2049;
constexpr int NMEA_TEXT_SIZE = 2048;

// Message IDs given to frames that carry no number of their own.
constexpr uint16_t OEM_MSG_ID_CMR = 147;
constexpr uint16_t NMEA_MSG_ID_VERSION = 9999;

// A complete frame as received.  Only frame[0 .. frame_length) is meaningful:
// the framers do not clear bytes past the count between frames.
struct DecodedOEMMsg {
    uint8_t header_byte9;    // binary: the tenth frame byte (not used further)
    uint8_t sub_type;        // RTCM 2: sub-type of message types 42 and 59
    uint16_t msg_id;         // binary log ID, RTCM 3 number, RTCM 2 type, CMR 147
    uint16_t body_length;    // binary body, RTCM 3 payload, RTCM 2 words x 5, CMR data
    uint8_t work[6];         // framer working state between bytes
    uint16_t frame_length;   // bytes of the complete frame
    uint8_t complete;        // 1: frame complete and its checksum or parities verified
                             // (binary: CRC not yet checked)
    uint8_t frame[OEM_FRAME_SIZE];
    uint16_t count;          // bytes stored so far
    uint32_t time_tag;       // GetTimestamp() at completion
    uint8_t ready;           // binary framer: set together with complete
};
static_assert(sizeof(DecodedOEMMsg) == 7228);
static_assert(offsetof(DecodedOEMMsg, msg_id) == 2 && offsetof(DecodedOEMMsg, frame_length) == 12 &&
              offsetof(DecodedOEMMsg, frame) == 15 && offsetof(DecodedOEMMsg, time_tag) == 7220);

// One NMEA sentence or ASCII log, "\r\n" included.  text[length] is NUL once
// the sentence is complete.
struct NMEASentence {
    char text[NMEA_TEXT_SIZE + 1];
    uint16_t comma_index[ASCII_MAX_SEPARATORS];
    uint16_t length;
    uint16_t msg_id;         // data-stream ID by prefix, 9999 for "#VERSIONA", 0 unknown
    uint32_t time_tag;
    uint8_t complete;        // 1 when CR LF has been received
};

// Sync state: one byte per framer.
enum FramerSyncIndex {
    SYNC_BINARY = 0,
    SYNC_RTCM2 = 1,
    SYNC_RTCM3 = 2,
    SYNC_CMR = 3,
    SYNC_ASCII = 4,
    SYNC_COUNT = 5,
};

// Decoder mask bits.
constexpr uint8_t DECODE_RTCM3 = 0x01;
constexpr uint8_t DECODE_RTCM2 = 0x02;
constexpr uint8_t DECODE_CMR = 0x04;
constexpr uint8_t DECODE_ALL = DECODE_RTCM3 | DECODE_RTCM2 | DECODE_CMR;

// History: the last three bytes received, oldest first, then a NUL.
constexpr int FRAMER_HISTORY = 3;

// Resets a record between frames (the frame bytes themselves are left).
void OEMMsg_Clear(DecodedOEMMsg *msg);
void NMEASentence_Clear(NMEASentence *sentence);

// Little-endian field readers over a frame.
inline uint16_t OEM_U16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t OEM_U32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
