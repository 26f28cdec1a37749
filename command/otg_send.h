// USB-OTG link to a controller on the COM1 wire.  While the OTG mode flag is
// set, COM1's bytes belong to the OTG command channel instead of the COM1
// command interpreter.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int OTG_LINE_BUFFER_SIZE = 2048;

struct OtgChannelState {
    std::atomic<int> mode;        // OTG mode flag
    std::atomic<int> time_flag;   // replies may be sent
    std::atomic<int> si_request;  // station information was asked for
    uint8_t line[OTG_LINE_BUFFER_SIZE + 1];  // last chunk received in OTG mode
    int line_length;
};
extern OtgChannelState OtgCom1;

// Writes to COM1 while the OTG mode and time flags are set and length >= 1;
// else 0.
int SendMsg2Otg(const void *buffer, int length);
// 1 while an OTG host is connected (OTG mode), else 0.
int Otg_HostConnected();
// Enters or leaves OTG mode.
void Otg_SetMode(int on);
// One chunk received on COM1 in OTG mode: kept as the OTG line buffer and
// handed to the OTG command channel.
void Otg_ReceiveChunk(const uint8_t *bytes, int length);
void Otg_ClearLineBuffer();
