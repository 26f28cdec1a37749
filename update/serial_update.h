// Serial self-update over COM1.  The COM1 receiver switches COM1 into this
// mode ("eg25 update") and hands it the chunks; the transfer itself (frames,
// image, install) belongs to the self-update.
#pragma once

#include <atomic>
#include <cstdint>

// 0 idle; 1 identity asked; 2 transfer started; 3 block accepted; 4 block refused.
extern std::atomic<int> EC20_Updata;
// 1 while COM1 is in serial-update mode.
extern std::atomic<int> EC20_upflag;
// 1 once the whole image arrived with a good CRC-32.
extern std::atomic<int> crc_ec20_ok;

// --- Hand-over points the self-update fills in ---------------------------
// One chunk of serial-update mode holding "$$SS", "$$AT" or "$$SX" (case
// kept): handles the frames and moves EC20_Updata on.
int SerialUpdate_HandleChunk(const uint8_t *chunk, int length);
// Reply frame to the PC tool: "$$", c1, c2, flag, length, payload, XOR, CR LF.
int Send_Updata_Msg(char c1, char c2, int status);
// Re-aligns a chunk holding more than one "$$SX" frame; returns its new length.
int FindlastCmd(uint8_t *chunk, int length);
// Installs a complete image (ends in a reboot); -1 when the unzip listing
// cannot be started.
int SerialUpdate_Install();
