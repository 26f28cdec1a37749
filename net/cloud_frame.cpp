/*
 * Builds and checks cloud platform frames. CloudFrame_Build writes the 28-byte header, copies the
 * body and appends CalCRC's result big-endian, and CloudFrame_Check repeats those checks on a
 * received frame. CloudFrame_MessageId and CloudFrame_BodyLength read header offsets 4-5 and 9-10
 * without any bounds check, so a frame should pass CloudFrame_Check first.
 */
#include "net/cloud_frame.h"

#include <cstring>

#include "gnss/checksum.h"

void CloudFrame_TypeBytes(int message_id, uint8_t type[3])
{
    type[0] = type[1] = type[2] = 0;
    switch (message_id) {
    // e.g. 19 gives 0, 0, 3 and 23 gives 0, 1, 1; unlisted IDs keep 0, 0, 0.
    case 1: case 2: case 15: case 25: case 28: type[1] = 1; type[2] = 2; break;
    case 19: type[2] = 3; break;
    case 21: case 22: case 26: case 27: type[1] = 1; type[2] = 3; break;
    case 23: case 24: type[1] = 1; type[2] = 1; break;
    default: break;
    }
}

int CloudFrame_Build(int message_id, const char *body, int length, uint64_t utc, uint8_t *out, size_t size)
{
    if (length < 0 || length > CLOUD_BODY_MAX || !out)
        return -1;
    // e.g. a 100-byte body needs 100 + 28 + 4 = 132 bytes of out.
    size_t total = static_cast<size_t>(length) + CLOUD_HEADER_SIZE + CLOUD_CRC_SIZE;
    if (total > size)
        return -1;
    // Header bytes not written below, such as offsets 20 to 26, stay zero.
    std::memset(out, 0, CLOUD_HEADER_SIZE);
    out[0] = 0xCC;
    out[1] = 0x66;
    out[2] = 0x12;
    out[3] = CLOUD_HEADER_SIZE;
    // The ID takes two bytes big-endian, e.g. 28 becomes 0x00 0x1C.
    out[4] = static_cast<uint8_t>(message_id >> 8);
    out[5] = static_cast<uint8_t>(message_id);
    CloudFrame_TypeBytes(message_id, out + 6);
    out[9] = static_cast<uint8_t>(length >> 8);
    out[10] = static_cast<uint8_t>(length);
    out[11] = 2;
    // The time stamp fills offsets 12 to 19, most significant byte first.
    for (int i = 0; i < 8; ++i)
        out[12 + i] = static_cast<uint8_t>(utc >> (56 - 8 * i));
    out[27] = 0x65;
    if (length > 0)
        std::memcpy(out + CLOUD_HEADER_SIZE, body, static_cast<size_t>(length));
    // The CRC covers header and body and is stored big-endian right after the body.
    uint32_t crc = CalCRC(out, CLOUD_HEADER_SIZE + static_cast<size_t>(length));
    uint8_t *tail = out + CLOUD_HEADER_SIZE + length;
    tail[0] = static_cast<uint8_t>(crc >> 24);
    tail[1] = static_cast<uint8_t>(crc >> 16);
    tail[2] = static_cast<uint8_t>(crc >> 8);
    tail[3] = static_cast<uint8_t>(crc);
    return static_cast<int>(total);
}

int CloudFrame_MessageId(const uint8_t *frame)
{
    return (frame[4] << 8) | frame[5];
}

int CloudFrame_BodyLength(const uint8_t *frame)
{
    return (frame[9] << 8) | frame[10];
}

int CloudFrame_Check(const uint8_t *frame, int length)
{
    if (!frame || length < CLOUD_HEADER_SIZE + CLOUD_CRC_SIZE)
        return -1;
    if (frame[0] != 0xCC || frame[1] != 0x66 || frame[2] != 0x12 || frame[3] != CLOUD_HEADER_SIZE)
        return -1;
    int body = CloudFrame_BodyLength(frame);
    // The header's body length must match the received length exactly; e.g. a body length of 100
    // accepts only 132 bytes.
    if (body + CLOUD_HEADER_SIZE + CLOUD_CRC_SIZE != length)
        return -1;
    const uint8_t *tail = frame + CLOUD_HEADER_SIZE + body;
    uint32_t stated = (static_cast<uint32_t>(tail[0]) << 24) | (static_cast<uint32_t>(tail[1]) << 16) |
                      (static_cast<uint32_t>(tail[2]) << 8) | tail[3];
    return CalCRC(frame, CLOUD_HEADER_SIZE + static_cast<size_t>(body)) == stated ? 0 : -1;
}
