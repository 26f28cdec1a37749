// Network upgrade channel: a PC or phone tool sends a package over TCP
// (port 17777) in 1024-byte "$$SX" blocks; the package is written to
// "/usrdata/J6.zip" and operation 45 installs it.  The channel's thread also
// keeps the tool informed at each beat and drops a tool that fell silent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int UPGRADE_BLOCK = 1024;
constexpr int UPGRADE_SX_FRAME = 1038;
constexpr int UPGRADE_MAX_BLOCKS = 8192;  // 8 MiB
constexpr int UPGRADE_CHUNK = 1280;

// 0 none, 1 blocks arriving, 2 package written and installation requested.
extern std::atomic<int> flag_file_trans;
extern uint8_t flag_wifiupgrade[4];

// The beat of a connection; tests shorten it.
struct UpgradeTiming {
    int beat_ms = 3000;
    int write_wait_ms = 2000;
};
extern UpgradeTiming g_upgrade_timing;

// Reply frame: "$$", c1, c2, 0x81, length, payload, XOR of bytes 2 up to the
// last payload byte, CR LF.  Returns its length (out: at least 80 bytes).
int Encode_Updata_Msg_Web(char c1, char c2, uint8_t *out, int status);

// What one complete frame asks for.
enum UpgradeAction {
    UPGRADE_NOTHING = 0,
    UPGRADE_REPLY = 1,     // send *reply
    UPGRADE_COMPLETE = 2,  // send *reply, then write the package (Upgrade_FinishTransfer)
};
// Handles one whole frame (its length as framed): transfer state, blocks,
// CRC; the reply to send in *reply.
int DecodeWifiUpgrade(const uint8_t *frame, int length, std::vector<uint8_t> *reply);
// Splits a TCP byte stream into frames ("$$SX" 1038 bytes; others by their
// length byte: 9 + n) and hands each to DecodeWifiUpgrade; bytes before a
// "$$" are dropped.  `each` gets every action with its reply.
void UpgradeChannel_Feed(const uint8_t *bytes, size_t length,
                         void (*each)(int action, const std::vector<uint8_t> &reply, void *context), void *context);
// Clears the stream and transfer state (a new connection, tests).
void UpgradeChannel_Reset();
// Writes the received blocks to "/usrdata/J6.zip", sets the selection word
// and posts operation 45.  0 or -1.
int Upgrade_FinishTransfer();
// Blocks stored in the current transfer.
int UpgradeChannel_BlockCount();

// Starts the channel's thread ("upgrade").
bool UpgradeChannel_Start();
void *server_upgrade(void *);
