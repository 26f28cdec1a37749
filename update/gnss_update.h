// Loading new firmware into the OEM board over its serial line: probe,
// start, 142-byte "$$SX" blocks answered one by one, an end frame with the
// transfer CRC and the loader's "$$SC".
#pragma once

#include <atomic>
#include <cstdint>

constexpr int GNSS_FIRMWARE_MAX = 5242880;

// 0 running, 1 success, 2 failed.
extern std::atomic<int> gnss_update_succ;

// Waits of the upload; tests shorten them.
struct GnssUpdateTiming {
    int settle_ms = 1000;      // after the speed change and after "unlogall"
    int poll_ms = 10;          // probe and start polls
    int answer_ms = 1000;      // longest wait for a block's 10-byte answer
    int final_wait_s = 100;    // for "$$SC" after the end frame
    int reboot_wait_ms = 3000;
};
extern GnssUpdateTiming g_gnss_update_timing;

// 0 nothing, 1 accepted, 2 error, 3 incomplete (see the .cpp).
int WaitGnssResMsg(const uint8_t *bytes, int count);
// True when the 10-byte finished frame is among the bytes.
bool GNSS_UpdateFinished(const uint8_t *bytes, int count);
// 0 success (or the last block accepted and no final answer), -1 failure,
// -2 final answer missing.  Success ends in a reboot.
int GNSS_Update();
// Operation 47: 0 the update ran, -1 skipped (reboot).
int Update_GnssFirmwareHandle();
