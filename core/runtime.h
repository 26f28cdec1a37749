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

// Start-up copies of the radio and WLAN blocks.
extern RadioBlock Radio_Info;
extern RadioBlock Radio_msg;
extern WlanBlock wifiConfig;

// Runs a shell command; 2 when it ran and exited with status 0, else 0.
int SystemCallExe(const char *command);
// Buzzer patterns: 0 = 2 s, 1 = 1 s, 2 = 600 ms, 3 = 300 ms; others nothing.
void SystemBeep(int pattern);
void timer_watch_dog();
int timer_watch_dog_divider();

void auto_rec_handle();
void SystemLastExe(ShareMemory *config);
void RadioOperate(ShareMemory *config);

void Creat_Timer_WorkThread();
void Creat_WorkThread1();
void Creat_QC_WorkThread();
void Creat_Display_WorkThread();
void Creat_LED_KEY_WorkThread();
void Creat_Power_Ctl_WorkThread();
void Creat_WorkThread2();
void Creat_Com1_WorkThread();

// Start-up of main(), steps 1 to 33, and the main loop.
struct MainLoopState {
    int network_state;      // 0 no DHCP, 1 DHCP needed, 2 address obtained
    int free_space_counter;
};
void Startup_Run(MainLoopState *state);
// One pass: steps before the 1 s sleep, the sleep, the free-space refresh.
void MainLoop_Pass(MainLoopState *state);
void MainLoop_Steps(MainLoopState *state);
void MainLoop_FreeSpaceRefresh(MainLoopState *state);
