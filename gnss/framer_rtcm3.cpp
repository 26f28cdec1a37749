/*
 * Frames RTCM 3 messages byte by byte. Every byte up to the end of the payload is fed into a
 * CRC-24Q kept in the record's work bytes, and that CRC is compared with the three trailing bytes
 * once the last one arrives. Bytes other than 0xD3 while idle return 0, so the caller clears
 * nothing. -1 comes from null arguments, an oversized payload, a CRC mismatch or an unknown state.
 */
#include <cstring>

#include "core/counters.h"
#include "gnss/checksum.h"
#include "gnss/framers.h"
#include "gnss/gnss_time.h"

namespace {

// The CRC-24Q runs along as bytes arrive (kept in work[0..3]).
uint32_t RunningCrc(const DecodedOEMMsg *msg)
{
    uint32_t crc;
    // memcpy reads the four work bytes whatever their alignment, and both directions use host byte
    // order.
    std::memcpy(&crc, msg->work, sizeof crc);
    return crc;
}

void SetRunningCrc(DecodedOEMMsg *msg, uint32_t crc)
{
    std::memcpy(msg->work, &crc, sizeof crc);
}

}  // namespace

// RTCM 3: 0xD3, six zero bits and a 10-bit payload length, the payload, then
// CRC-24Q over everything before it.  State in sync[SYNC_RTCM3]:
// 0 idle, 1 length high, 2 length low, 3 payload, 4..6 CRC bytes.
int DecodeRTCM3XFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync)
{
    if (!msg || !sync)
        return -1;
    uint8_t &state = sync[SYNC_RTCM3];
    switch (state) {
    case 0:
        if (byte != 0xD3)
            return 0;
        msg->count = 0;
        msg->frame[msg->count++] = byte;
        SetRunningCrc(msg, CRC24Q_Update(0, byte));
        state = 1;
        return 0;
    case 1:
        msg->frame[msg->count++] = byte;
        SetRunningCrc(msg, CRC24Q_Update(RunningCrc(msg), byte));
        // The six bits after 0xD3 must be zero: 0x00 to 0x03 go on, while 0x04 and above drop the
        // start.
        if (byte & 0xFC) {
            state = 0;  // not a frame start
            msg->count = 0;
            return 0;
        }
        state = 2;
        return 0;
    case 2:
        msg->frame[msg->count++] = byte;
        SetRunningCrc(msg, CRC24Q_Update(RunningCrc(msg), byte));
        // The length is ten bits; for example, 0x01 then 0x2C gives 300.
        msg->body_length = static_cast<uint16_t>(((msg->frame[1] & 0x03) << 8) | byte);
        msg->msg_id = 0;
        state = msg->body_length == 0 ? 4 : 3;
        return 0;
    case 3:
        if (msg->count >= OEM_RTCM_CMR_MAX_COUNT)
            return -1;
        msg->frame[msg->count++] = byte;
        SetRunningCrc(msg, CRC24Q_Update(RunningCrc(msg), byte));
        // The message number is the payload's first 12 bits, so payload bytes 0x43 0x50 give
        // 0x435.
        if (msg->count == 4)
            msg->msg_id = static_cast<uint16_t>(byte << 4);
        else if (msg->count == 5)
            msg->msg_id = static_cast<uint16_t>(msg->msg_id | (byte >> 4));
        // The frame holds three header bytes plus the payload, so a 19-byte body moves on at count
        // 22.
        if (msg->count - msg->body_length == 3)
            state = 4;
        return 0;
    case 4:
    case 5:
        msg->frame[msg->count++] = byte;
        // The CRC bytes are stored but not fed into the running CRC.
        ++state;
        return 0;
    case 6: {
        msg->frame[msg->count++] = byte;
        // With a 19-byte body, the CRC sits in frame[22..24].
        uint32_t length = 3u + msg->body_length;
        uint32_t received = (static_cast<uint32_t>(msg->frame[length]) << 16) |
                            (static_cast<uint32_t>(msg->frame[length + 1]) << 8) | msg->frame[length + 2];
        if (RunningCrc(msg) != received) {
            Counter_Add(g_counters.framer[COUNTER_FRAMER_RTCM3].crc_errors);
            return -1;
        }
        msg->frame_length = msg->count;
        msg->time_tag = GetTimestamp();
        msg->complete = 1;
        return 0;
    }
    default:
        state = 0;
        return -1;
    }
}
