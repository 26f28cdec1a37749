// Frames of the cloud platform: a 28-byte header (0xCC 0x66 0x12 0x1C,
// message ID, type bytes, body length, time stamp, 0x65 at byte 27), the JSON
// body and a CRC-32 over header and body.  Numbers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int CLOUD_HEADER_SIZE = 28;
constexpr int CLOUD_CRC_SIZE = 4;
constexpr int CLOUD_BODY_MAX = 1024;
constexpr int CLOUD_FRAME_MAX = CLOUD_HEADER_SIZE + CLOUD_BODY_MAX + CLOUD_CRC_SIZE;

// The three type bytes (offsets 6..8) of a message ID; 0, 0, 0 for IDs
// without a type.
void CloudFrame_TypeBytes(int message_id, uint8_t type[3]);

// Builds the frame of `body` (length bytes) into out.  Returns the frame
// length (body + 32), or -1 when the body is longer than CLOUD_BODY_MAX or
// the frame does not fit `size`.
int CloudFrame_Build(int message_id, const char *body, int length, uint64_t utc, uint8_t *out, size_t size);

// Checks a complete received frame: start bytes, header length 28, the body
// length agreeing with the frame length, and the CRC-32.  0 when sound, else
// -1.
int CloudFrame_Check(const uint8_t *frame, int length);

// Message ID and body of a checked frame.
int CloudFrame_MessageId(const uint8_t *frame);
int CloudFrame_BodyLength(const uint8_t *frame);
