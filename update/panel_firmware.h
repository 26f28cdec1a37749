// Display panel and UHF radio firmware over UART2 (the line the panel and
// the radio share, routed by J61_Uart1Ctrl).  The display thread runs the
// chain with Update_PanelChainStep while the COM1 channel's update progress
// is 3..6, holding its UART2 port lock; the UART2 reader passes every chunk
// it receives to Update_LoaderAnswer while the chain runs.
#pragma once

#include <atomic>
#include <cstdint>

// Which firmware the loader asked for: 1 K31, 2 K37, 3 display, 4 second
// display, 5 loader answered again, 6 nothing to do; 0 no answer yet.
extern std::atomic<int> start_flag;
extern std::atomic<int> ack_update;  // the last frame was acknowledged
extern std::atomic<int> finish;      // the loader reported completion
// Results for the Bluetooth update: 0 not yet, 1 done, 2 failed.
extern std::atomic<int> lcd_update_result;
extern std::atomic<int> radio_update_result;

// Waits of the chain and the upload; tests shorten them.
struct PanelUpdateTiming {
    int power_pulse_ms = 100;
    int probe_period_ms = 10;
    int radio_reset_wait_ms = 1000;
    int radio_probe_wait_ms = 3000;
    int display_probe_gap_ms = 1000;
    int move_wait_ms = 100;
    int resend_wait_ms = 1000;
    int finish_step_ms = 100;
};
extern PanelUpdateTiming g_panel_update_timing;

// A chunk from UART2: "$$SS" answers with R714/R745/R583/R636/R769 set
// start_flag, "$$SX" acknowledges, "$$SC" finishes.
void Update_LoaderAnswer(const uint8_t *bytes, int length);
// The loader probe "$$SS", 24, 2, "16", 29, CR LF on UART2.
int Tervak_UartTest_Send();
// Uploads the firmware start_flag names: 0 success, -1 failure.
int ReadFirmwareDataForUpdate();
// One step of the chain for update progress 3/5 (display) or 4/6 (radio);
// sets the next progress.  Returns the new progress.
int Update_PanelChainStep();
