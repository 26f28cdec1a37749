// The COM1 port as the layers share it: the channel state the command
// interpreter, the panel link and the self-updates switch, and the write
// under the port's lock.  The interpreter itself is command/com1.h.
#pragma once

#include <atomic>
#include <cstdint>

// COM1 channel state.
struct Com1ChannelState {
    std::atomic<int32_t> type;             // result of the last chunk
    std::atomic<int32_t> passthrough;      // copy every received chunk to UART2
    std::atomic<int32_t> panel_route;      // 0 none chosen, 1 display panel, 2 radio
    std::atomic<int32_t> update_progress;  // written after a web update, read by the panel link
};
extern Com1ChannelState UartCom1;

constexpr int COM1_BAUD = 115200;
constexpr int COM1_CHUNK_MAX = 2048;

// Writes to COM1 under its write lock.
int Com1_Write(const void *data, int length);

// Serial self-update over COM1 (update/serial_update.h): 0 idle; 1 identity
// asked; 2 transfer started; 3 block accepted; 4 block refused.
extern std::atomic<int> EC20_Updata;
