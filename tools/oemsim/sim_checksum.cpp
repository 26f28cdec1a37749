#include "tools/oemsim/sim_checksum.h"

#include <array>

namespace {

std::array<uint32_t, 256> MakeCrc32Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

const std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

// Parity of the bits of v selected by mask.
unsigned Parity(uint32_t v, uint32_t mask)
{
    return static_cast<unsigned>(__builtin_parity(v & mask));
}

// Parity bits D25..D30 over the source data d1..d24 (d1 in bit 23) and the
// previous word's D29*, D30*.
unsigned ParityBits(uint32_t d, unsigned prev)
{
    unsigned d29 = (prev >> 1) & 1, d30 = prev & 1;
    // Masks list d1..d24 as bit (24 - n).
    auto m = [](std::initializer_list<int> bits) {
        uint32_t mask = 0;
        for (int b : bits)
            mask |= 1u << (24 - b);
        return mask;
    };
    static const uint32_t k1 = m({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23});
    static const uint32_t k2 = m({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24});
    static const uint32_t k3 = m({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22});
    static const uint32_t k4 = m({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23});
    static const uint32_t k5 = m({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24});
    static const uint32_t k6 = m({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24});
    unsigned p1 = d29 ^ Parity(d, k1);
    unsigned p2 = d30 ^ Parity(d, k2);
    unsigned p3 = d29 ^ Parity(d, k3);
    unsigned p4 = d30 ^ Parity(d, k4);
    unsigned p5 = d30 ^ Parity(d, k5);
    unsigned p6 = d29 ^ Parity(d, k6);
    return (p1 << 5) | (p2 << 4) | (p3 << 3) | (p4 << 2) | (p5 << 1) | p6;
}

}  // namespace

uint32_t SimSum_Crc32(const uint8_t *data, size_t length, uint32_t seed)
{
    uint32_t crc = seed;
    for (size_t i = 0; i < length; ++i)
        crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t SimSum_Crc24q(const uint8_t *data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 16;
        for (int k = 0; k < 8; ++k) {
            crc <<= 1;
            if (crc & 0x1000000)
                crc ^= 0x1864CFB;
        }
    }
    return crc & 0xFFFFFF;
}

uint8_t SimSum_Xor(const uint8_t *data, size_t length)
{
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i)
        x ^= data[i];
    return x;
}

uint32_t SimSum_Rtcm2Encode(uint32_t data24, unsigned prev)
{
    data24 &= 0xFFFFFF;
    unsigned parity = ParityBits(data24, prev);
    uint32_t sent = (prev & 1) ? (~data24 & 0xFFFFFF) : data24;
    return (sent << 6) | parity;
}

bool SimSum_Rtcm2Decode(uint32_t word30, unsigned prev, uint32_t *data24)
{
    uint32_t sent = (word30 >> 6) & 0xFFFFFF;
    uint32_t d = (prev & 1) ? (~sent & 0xFFFFFF) : sent;
    if (ParityBits(d, prev) != (word30 & 0x3F))
        return false;
    *data24 = d;
    return true;
}
