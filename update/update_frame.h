// Pieces shared by every update channel: the running CRC of a transfer, the
// XOR check of "$$" frames, the 142-byte "$$SX" frame and the identity text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int UPDATE_SX_FRAME_SIZE = 142;
constexpr int UPDATE_SX_DATA = 128;
constexpr uint8_t UPDATE_SX_DATA_PC = 0x15;      // data block from a PC tool (and to the OEM loader)
constexpr uint8_t UPDATE_SX_DATA_LOADER = 0x20;  // data block towards the panel and radio loaders
constexpr uint8_t UPDATE_SX_END = 0x11;
// The image buffer every channel assembles a package in.
constexpr size_t UPDATE_IMAGE_SIZE = 8388608;

// The transfer CRC: reflected CRC-32 (0xEDB88320, no final inversion) over
// `data` seeded with `seed`, returned byte-reversed; that value seeds the
// next block.  A transfer starts from 0.
uint32_t Update_CrcChain(uint32_t seed, const uint8_t *data, size_t length);
uint8_t Update_Xor(const uint8_t *data, size_t length);
uint32_t Update_Le32(const uint8_t *p);
void Update_PutLe32(uint8_t *p, uint32_t value);
bool Update_Contains(const uint8_t *data, size_t length, const char *word);
// Offset of word in data at or after `from`, -1 when absent.
long Update_Find(const uint8_t *data, size_t length, const char *word, size_t from = 0);

// "$$SX" frame: kind at 4, b5 at 5, page at 8 and 9, half at 10, 128 data
// bytes (zeros without data), XOR of bytes 0-138 at 139, CR LF.
void Update_BuildSXFrame(uint8_t out[UPDATE_SX_FRAME_SIZE], uint8_t kind, uint8_t b5, uint8_t page, uint8_t half,
                         const uint8_t *data128);

// The 31-byte identity the serial and Bluetooth loaders answer "$$SS" with:
// product id, hardware code, version code, date, build.
extern const char UPDATE_IDENTITY[32];

// A file name taken from a package or manifest: one path component of
// letters, digits and ". _ - ( )", not starting with '.' or '-'.
bool Update_SafeName(const std::string &name);
