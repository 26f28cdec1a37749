// The I2C bus device.  On the module the bus is "/dev/i2c-N"; on a PC each
// device address of a bus is a 256-byte register image under the root (the
// same image the host shell's i2cset updates).
#pragma once

#include <cstdint>
#include <string>

// Opens the bus device read-write; the descriptor or -1.
int Ql_I2C_Init(const char *path);
// One combined transfer: write the register number, read length bytes.  0 or -1.
int Ql_I2C_Read(int fd, uint16_t address, uint8_t reg, uint8_t *buffer, uint16_t length);
// One write message of length + 1 bytes, the register number first.  0 or -1.
int Ql_I2C_Write(int fd, uint16_t address, uint8_t reg, const uint8_t *data, uint16_t length);
