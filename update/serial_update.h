// Serial self-update over COM1.  The COM1 receiver switches COM1 into this
// mode ("eg25 update") and hands it the chunks; the transfer itself (frames,
// image, install) belongs to the self-update.
#pragma once

#include <atomic>
#include <cstdint>

#include "serial/com1_port.h"

// The transfer state EC20_Updata is the COM1 port's (serial/com1_port.h).
// 1 while COM1 is in serial-update mode.
extern std::atomic<int> EC20_upflag;
// 1 once the whole image arrived with a good CRC-32 and decoded to a
// package that passed every check (the COM1 thread then installs it).
extern std::atomic<int> crc_ec20_ok;

// Blocks of 128 bytes that fit the 8 MiB image; more are refused.
constexpr int SERIAL_UPDATE_MAX_BLOCKS = 65536;

// One chunk of serial-update mode (case kept).  Frames split across chunks
// are joined again.  Returns 1 when the chunk decided something the PC tool
// is answered for (by EC20_Updata: 1 "$$SS", 2 "$$AT", 3 "$$SX" 1), 0 when
// it only carried part of a frame or nothing for the update.
int SerialUpdate_HandleChunk(const uint8_t *chunk, int length);
// Accepts or refuses one "$$SX" frame (at least 140 bytes): 1 accepted,
// 2 refused.
int SaveSXMsg(const uint8_t *frame, int length);
// Reply frame to the PC tool: "$$", c1, c2, flag, length, payload, XOR, CR LF.
int Send_Updata_Msg(char c1, char c2, int status);
// Builds that reply frame into out (at least 40 bytes); its length.
int SerialUpdate_BuildReply(char c1, char c2, int status, uint8_t *out);
// Re-aligns a chunk holding more than one "$$SX" frame; returns its new length.
int FindlastCmd(uint8_t *chunk, int length);
// Installs a complete image (ends in a reboot); -1 when the unzip of the
// image cannot be started.  A package that does not unpack is refused
// (0, nothing installed, the mode ends).
int SerialUpdate_Install();
// Transfer state back to idle (tests).
void SerialUpdate_Reset();
// Blocks stored in the current transfer.
int SerialUpdate_BlockCount();
