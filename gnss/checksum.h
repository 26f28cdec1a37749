// Checksums of the OEM board's formats: the binary logs' CRC-32, RTCM 3's
// CRC-24Q and the NMEA XOR check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gnss/oem_msg.h"

// Value of a hexadecimal digit character, -1 for any other byte.
int HexDigit(int c);

// Reflected polynomial 0xEDB88320, one entry per byte value.
extern const uint32_t ulCrcTable[256];

// CRC-32 of the binary logs (initial value 0, no final inversion) over the
// first frame_length bytes of the frame, its own four CRC bytes included, so
// that an intact frame gives 0.
uint32_t CalcBinaryMsgCRC(const DecodedOEMMsg *msg);

// The same CRC-32 over any buffer; used to seal rebuilt messages.
uint32_t CalCRC(const void *data, size_t length);

// CRC-24Q of RTCM 3 (polynomial 0x1864CFB, initial value 0, MSB first) in the
// low 24 bits.
uint32_t CalculateCRC24(const void *data, size_t length);
// One byte more of a running CRC-24Q.
extern const uint32_t crc24q_table[256];
inline uint32_t CRC24Q_Update(uint32_t crc, uint8_t byte)
{
    return ((crc << 8) & 0xFFFFFFu) ^ crc24q_table[((crc >> 16) ^ byte) & 0xFF];
}

// XOR of the characters after the first one up to the first '*' or NUL (at
// most 254 characters), compared with the two hexadecimal digits after the
// '*': 0 when they agree, 1 when not or when there is no '*'.
int CalcNMEAMsgCheckSum(const char *text);
