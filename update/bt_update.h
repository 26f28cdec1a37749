// Bluetooth update channel: a phone sends a zip package in "$$SX" blocks of
// up to 102400 data bytes; a JSON manifest ("cfg.ini") in it names each
// component's file and MD5.  The Bluetooth link calls update_bt with every
// chunk it receives while a controller is connected (the same chunks its
// command handler sees); replies go out through g_bt_update_write.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int BT_UPDATE_BLOCK = 102400;
constexpr int BT_UPDATE_MAX_BLOCKS = 82;  // slots of the 8 MiB image (the last holds 94208 bytes)

// 0 idle, 1 transfer accepted ("$$AT"), 2 image written, second step pending.
extern std::atomic<int> EC20_upflag_bt;
// 1 once the "$$SS" identity was answered: the link then hands the update
// empty reads too, so that the second step starts without more input.
extern std::atomic<int> ss_flag;

// Where replies, progress and completion frames go (the Bluetooth link's
// send path, which holds the Bluetooth write lock); tests capture them.
extern int (*g_bt_update_write)(const void *data, int length);

// Waits of the second step; tests shorten them.
struct BtUpdateTiming {
    int reply_delay_ms = 10;
    int identity_delay_ms = 100;
    int step_wait_ms = 1000;
    int unpack_wait_ms = 3000;
    int result_timeout_ms = 30 * 60 * 1000;  // display, radio and OEM results
    int reboot_wait_ms = 2000;
};
extern BtUpdateTiming g_bt_update_timing;

// Panel brand marks that exclude a panel from the display update (none).
extern const char *const BT_UPDATE_BRAND_MARKS[];

// One received chunk (length 0: an empty read).  1 when the chunk belonged
// to the update (identity, start, blocks, end, second step), 0 when it had
// nothing for it.
int update_bt(const uint8_t *chunk, int length);
// True while a Bluetooth-ordered update is being installed.
bool Update_BluetoothOrdered();

// Frames (exposed for tests).
int Send_Updata_Msg_bt(char c1, char c2, int status);
int BtUpdate_SendProgress(int step, int state, uint32_t component);
int Btupdate_success();
// Reads the manifest and moves the verified components into place.  The
// count of components staged, or -1 when the manifest is missing, empty or
// names a file that does not check (then nothing is moved).
int BtUpdate_StageComponents();
// The current panel's display firmware passes the brand test.
bool BtUpdate_PanelBrandOk(const std::string &panel_version);
// Bytes of the last image written (tests).
size_t BtUpdate_ImageSize();
// Back to idle (tests).
void BtUpdate_Reset();
// The connection that carried an update ended before the install: leave the
// update state, so that the next controller receives data again.
void BtUpdate_Abandon();
