// Start-up of the controller and its main loop, and the creation of the
// long-lived threads (app/threads.cpp).
#pragma once

#include "core/runtime.h"

void auto_rec_handle();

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
