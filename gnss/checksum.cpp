#include "gnss/checksum.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> MakeCrc24Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n << 16;
        for (int k = 0; k < 8; ++k) {
            c <<= 1;
            if (c & 0x1000000u)
                c ^= 0x1864CFBu;
        }
        table[n] = c & 0xFFFFFFu;
    }
    return table;
}

constexpr auto kCrc32 = MakeCrc32Table();

// Slicing by four: kCrc32Slices[k][n] is the CRC of byte n followed by k
// zero bytes, so four bytes are folded with four look-ups at once.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeCrc32Slices()
{
    std::array<std::array<uint32_t, 256>, 4> slices{};
    slices[0] = kCrc32;
    for (int k = 1; k < 4; ++k)
        for (uint32_t n = 0; n < 256; ++n)
            slices[k][n] = (slices[k - 1][n] >> 8) ^ kCrc32[slices[k - 1][n] & 0xFF];
    return slices;
}

constexpr auto kCrc32Slices = MakeCrc32Slices();
constexpr auto kCrc24 = MakeCrc24Table();

}  // namespace

const uint32_t ulCrcTable[256] = {
#define ROW(i) kCrc32[i], kCrc32[i + 1], kCrc32[i + 2], kCrc32[i + 3], kCrc32[i + 4], kCrc32[i + 5], \
               kCrc32[i + 6], kCrc32[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

const uint32_t crc24q_table[256] = {
#define ROW(i) kCrc24[i], kCrc24[i + 1], kCrc24[i + 2], kCrc24[i + 3], kCrc24[i + 4], kCrc24[i + 5], \
               kCrc24[i + 6], kCrc24[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

int HexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint32_t CalCRC(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = 0;
    for (; length >= 4; length -= 4, p += 4) {
        crc ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
        crc = kCrc32Slices[3][crc & 0xFF] ^ kCrc32Slices[2][(crc >> 8) & 0xFF] ^
              kCrc32Slices[1][(crc >> 16) & 0xFF] ^ kCrc32Slices[0][crc >> 24];
    }
    for (; length > 0; --length, ++p)
        crc = kCrc32[(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t CalcBinaryMsgCRC(const DecodedOEMMsg *msg)
{
    size_t length = msg->frame_length;
    if (length > sizeof msg->frame)
        length = sizeof msg->frame;
    return CalCRC(msg->frame, length);
}

uint32_t CalculateCRC24(const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = ((crc << 8) & 0xFFFFFFu) ^ kCrc24[((crc >> 16) ^ p[i]) & 0xFF];
    return crc;
}

int CalcNMEAMsgCheckSum(const char *text)
{
    if (!text || text[0] == '\0')
        return 1;
    uint8_t sum = 0;
    int i = 1;
    for (; i < 255 && text[i] != '\0' && text[i] != '*'; ++i)
        sum ^= static_cast<uint8_t>(text[i]);
    if (i >= 255 || text[i] != '*')
        return 1;
    int high = HexDigit(text[i + 1]);
    if (high < 0)
        return 1;
    int low = HexDigit(text[i + 2]);
    if (low < 0)
        return 1;
    return (high << 4 | low) == sum ? 0 : 1;
}
