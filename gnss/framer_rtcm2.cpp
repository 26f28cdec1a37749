#include <array>
#include <initializer_list>

#include "core/counters.h"
#include "core/log.h"
#include "gnss/framers.h"
#include "gnss/gnss_time.h"

// RTCM 2.3 in the six-of-eight form: every byte carries six data bits (top
// bits 01), least significant bit first, and five bytes make one 30-bit word
// (24 data bits, 6 parity bits as in IS-GPS-200).  A message is two header
// words (preamble 0x66 and type; Z-count, sequence and the number of data
// words) followed by its data words.
//
// Parity failures of the header word are false starts in other data and
// are not counted; from the second header word on they count as errors.
//
// State in sync[SYNC_RTCM2]: 0 idle, 1 header word 1, 2 header word 2,
// 3 data words.  work[0] holds the last two bits (D29, D30) of the previous
// word, work[1] the number of data words, work[2] the bytes of the current
// data word so far.

namespace {

LogRepeat g_parity_errors;

constexpr std::array<uint8_t, 64> MakeReverse6()
{
    std::array<uint8_t, 64> table{};
    for (int v = 0; v < 64; ++v) {
        int r = 0;
        for (int k = 0; k < 6; ++k)
            if (v & (1 << k))
                r |= 1 << (5 - k);
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}
constexpr auto kReverse6 = MakeReverse6();

// Data bits d1..d24 that enter parity bits D25..D30, d1 as bit 23.
constexpr uint32_t Bits(std::initializer_list<int> positions)
{
    uint32_t mask = 0;
    for (int p : positions)
        mask |= 1u << (24 - p);
    return mask;
}
constexpr uint32_t kParityMask[6] = {
    Bits({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23}),
    Bits({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24}),
    Bits({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22}),
    Bits({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23}),
    Bits({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24}),
    Bits({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}),
};

// The 30 transmitted bits of the word in the last five stored bytes.
uint32_t RawWord(const uint8_t *p)
{
    uint32_t word = 0;
    for (int i = 0; i < 5; ++i)
        word = (word << 6) | kReverse6[p[i] & 0x3F];
    return word;
}

// Checks the parity of a raw word given the previous word's D29 and D30 and
// yields its 24 source data bits.
bool CheckWord(uint32_t raw, int d29, int d30, uint32_t *data)
{
    uint32_t bits = raw >> 6;
    if (d30)
        bits ^= 0xFFFFFFu;
    uint32_t parity = 0;
    for (int i = 0; i < 6; ++i) {
        uint32_t p = static_cast<uint32_t>(__builtin_parity(bits & kParityMask[i]));
        // D25, D27, D30 start from D29*; D26, D28, D29 from D30*.
        p ^= static_cast<uint32_t>((i == 0 || i == 2 || i == 5) ? d29 : d30);
        parity = (parity << 1) | p;
    }
    if (parity != (raw & 0x3F))
        return false;
    *data = bits;
    return true;
}

uint8_t LastBits(uint32_t raw)
{
    return static_cast<uint8_t>(raw & 0x03);  // D29 in bit 1, D30 in bit 0
}

}  // namespace

int DecodeRTCM2XFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync)
{
    if (!msg || !sync)
        return -1;
    uint8_t &state = sync[SYNC_RTCM2];
    if ((byte & 0xC0) != 0x40) {
        state = 0;
        return -1;
    }
    switch (state) {
    case 0:
        // The first preamble bits plain (0x66) or complemented (0x59).
        if (byte != 0x66 && byte != 0x59)
            return -1;
        msg->count = 0;
        msg->frame[msg->count++] = byte;
        msg->work[0] = byte == 0x59 ? 0x01 : 0x00;
        msg->work[2] = 0;
        msg->sub_type = 0;
        state = 1;
        return 0;
    case 1: {
        msg->frame[msg->count++] = byte;
        if (msg->count < 5)
            return 0;
        uint32_t raw = RawWord(msg->frame);
        int d30 = msg->work[0] & 1;
        uint32_t data = 0;
        // The previous word is unknown here: D30* follows from the preamble's
        // form, D29* may be either.
        if (!CheckWord(raw, 0, d30, &data) && !CheckWord(raw, 1, d30, &data))
            return -1;
        if ((data >> 16) != 0x66)
            return -1;
        msg->msg_id = static_cast<uint16_t>((data >> 10) & 0x3F);
        if (msg->msg_id == 0)
            return -1;
        msg->work[0] = LastBits(raw);
        state = 2;
        return 0;
    }
    case 2: {
        msg->frame[msg->count++] = byte;
        if (msg->count < 10)
            return 0;
        uint32_t raw = RawWord(msg->frame + 5);
        uint32_t data = 0;
        if (!CheckWord(raw, msg->work[0] >> 1, msg->work[0] & 1, &data)) {
            Counter_Add(g_counters.framer[COUNTER_FRAMER_RTCM2].crc_errors);
            LOG_ERROR_REPEAT(g_parity_errors, "Parity error: mode == 2");
            return -1;
        }
        msg->work[0] = LastBits(raw);
        msg->work[1] = static_cast<uint8_t>((data >> 3) & 0x1F);
        msg->body_length = static_cast<uint16_t>(msg->work[1] * 5);
        if (msg->work[1] == 0) {
            msg->frame_length = msg->count;
            msg->time_tag = GetTimestamp();
            msg->complete = 1;
            LOG_REPEAT_END(g_parity_errors);
            return 0;
        }
        state = 3;
        return 0;
    }
    case 3: {
        msg->frame[msg->count++] = byte;
        if (++msg->work[2] < 5)
            return 0;
        msg->work[2] = 0;
        uint32_t raw = RawWord(msg->frame + msg->count - 5);
        uint32_t data = 0;
        if (!CheckWord(raw, msg->work[0] >> 1, msg->work[0] & 1, &data)) {
            Counter_Add(g_counters.framer[COUNTER_FRAMER_RTCM2].crc_errors);
            return -1;
        }
        msg->work[0] = LastBits(raw);
        if (msg->count == 15 && (msg->msg_id == 42 || msg->msg_id == 59))
            msg->sub_type = static_cast<uint8_t>(data >> 16);
        if (msg->count == 10 + msg->body_length) {
            msg->frame_length = msg->count;
            msg->time_tag = GetTimestamp();
            msg->complete = 1;
            LOG_REPEAT_END(g_parity_errors);
        }
        return 0;
    }
    default:
        state = 0;
        return -1;
    }
}
