// Checksums of the formats the simulated board emits and accepts.  Kept here
// so the simulator shares no code with the controller it is testing.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of the binary and ASCII logs: reflected polynomial 0xEDB88320, no
// final inversion, continuing from seed (0 for a new message).
uint32_t SimSum_Crc32(const uint8_t *data, size_t length, uint32_t seed = 0);
// CRC-24Q of RTCM 3 frames (polynomial 0x1864CFB, initial 0), low 24 bits.
uint32_t SimSum_Crc24q(const uint8_t *data, size_t length);
// XOR of the characters of an NMEA sentence between '$' and '*' (text holds
// only those characters).
uint8_t SimSum_Xor(const uint8_t *data, size_t length);

// RTCM 2 words: 24 data bits and six parity bits (IS-GPS-200 parity, the one
// RTCM 2.3 uses).  prev carries D29* (bit 1) and D30* (bit 0) of the previous
// word.  Returns the 30-bit word as sent: data complemented when D30* is set.
uint32_t SimSum_Rtcm2Encode(uint32_t data24, unsigned prev);
// Checks a received 30-bit word; on success stores the true data bits.
bool SimSum_Rtcm2Decode(uint32_t word30, unsigned prev, uint32_t *data24);
