/*
 * Implements the helpers every update channel shares: the chained transfer CRC, the XOR frame
 * check, little-endian word access, substring search in raw buffers, the 142-byte "$$SX" frame and
 * the package file name check. None of the functions keeps state; the frame builder uses
 * Update_Xor for its check byte.
 */
#include "update/update_frame.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "gnss/checksum.h"

const char UPDATE_IDENTITY[32] = "2001J62 03101068 2020/11/27 343";
// The identity must be exactly 31 characters, so with its terminator it fills the 32-byte array.
static_assert(sizeof UPDATE_IDENTITY - 1 == 31);

// Only the returned value is byte-reversed, so feeding it back as the next seed starts the next
// block from the reversed register, not the raw one; both ends of a transfer must chain the same
// way.
uint32_t Update_CrcChain(uint32_t seed, const uint8_t *data, size_t length)
{
    uint32_t crc = seed;
    for (size_t i = 0; i < length; ++i)
        crc = ulCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return __builtin_bswap32(crc);
}

uint8_t Update_Xor(const uint8_t *data, size_t length)
{
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i)
        x ^= data[i];
    return x;
}

// Byte 0 is least significant: bytes 01 02 03 04 give 0x04030201, and Update_PutLe32 writes that
// layout back.
uint32_t Update_Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Update_PutLe32(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// The view spans the full length, so zero bytes in data do not end the search; null data or a
// start at or past the end gives -1.
long Update_Find(const uint8_t *data, size_t length, const char *word, size_t from)
{
    if (!data || from >= length)
        return -1;
    std::string_view all(reinterpret_cast<const char *>(data), length);
    size_t at = all.find(word, from);
    return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

bool Update_Contains(const uint8_t *data, size_t length, const char *word)
{
    return Update_Find(data, length, word) >= 0;
}

void Update_BuildSXFrame(uint8_t out[UPDATE_SX_FRAME_SIZE], uint8_t kind, uint8_t b5, uint8_t page, uint8_t half,
                         const uint8_t *data128)
{
    // Clearing first leaves bytes 6 and 7, and the data area without data128, at zero, so the
    // check byte covers a fixed layout.
    std::memset(out, 0, UPDATE_SX_FRAME_SIZE);
    std::memcpy(out, "$$SX", 4);
    out[4] = kind;
    out[5] = b5;
    out[8] = page;
    out[9] = page;
    out[10] = half;
    if (data128)
        std::memcpy(out + 11, data128, UPDATE_SX_DATA);
    out[139] = Update_Xor(out, 139);
    out[140] = '\r';
    out[141] = '\n';
}

// A leading '.' also excludes "." and ".."; a leading '-' keeps the name from being read as an
// option when passed to a program.
bool Update_SafeName(const std::string &name)
{
    if (name.empty() || name.size() > 128 || name[0] == '.' || name[0] == '-')
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '(' || c == ')'))
            return false;
    return true;
}
