// Process-wide runtime: the millisecond tick, the shell runner, the beeper,
// the watchdog divider and start-up state.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/config_record.h"
#include "core/share_memory.h"

// The millisecond tick: 1000 counts are a second.  It stands still until
// TickCounter_Start (start-up) makes it follow the monotonic clock, so no
// thread has to wake to advance it; tests set it and it keeps their value.
struct TickCounter {
    std::atomic<int64_t> offset{0};
    std::atomic<bool> running{false};

    uint32_t load(std::memory_order = std::memory_order_seq_cst) const;
    operator uint32_t() const { return load(); }
    TickCounter &operator=(uint32_t value);
    uint32_t fetch_add(uint32_t count, std::memory_order = std::memory_order_seq_cst);
};
extern TickCounter ec20_timer;
void TickCounter_Start();
extern uint32_t Ask_version_Timer;
extern std::atomic<uint8_t> init_over;
extern std::atomic<uint8_t> is_charge_sta;
extern uint32_t DateCallErr;
extern int i2c_file;
extern int fd_i2c;
// 1 while a restart or shutdown is in progress, 2 while the factory
// configuration is being restored.
extern std::atomic<uint8_t> RestartFlag;

// Start-up copies of the radio and WLAN blocks.
extern RadioBlock Radio_Info;
extern RadioBlock Radio_msg;
extern WlanBlock wifiConfig;

// Buzzer patterns: 0 = 2 s, 1 = 1 s, 2 = 600 ms, 3 = 300 ms; others nothing.
void SystemBeep(int pattern);
// timer_watch_dog, RadioOperate and SystemLastExe are the board's
// (device/board_hardware.h); auto_rec_handle and the start-up are app/startup.h.
