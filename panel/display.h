// Display panel link: UART2, shared by the front display panel (UART1 route
// 0) and the UHF radio modem (route 1).  The status message to the panel, the
// host-information record to the OEM board, the texts the panel and radio
// send, the start-up device check and the radio relay.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "command/radio_link.h"
#include "core/event_loop.h"
#include "serial/uart.h"
#include "update/panel_firmware.h"  // the loader answers start_flag, ack_update, finish

// Device check: 1 waiting for the panel's version, 2 for the radio's, 3 both
// answered, 0 over.
extern std::atomic<int> CheckVerOnce;
// 1 K37 radio, 0 K31 radio.
extern std::atomic<int> radio_mode;
// 0 relay off, 1 requested, 2 active.
extern std::atomic<int> relay_flag;
// Radio_RelayState, Radio_SetRelayState and Display_RelayTimeout are the
// radio command's: command/radio_link.h.


// Host-information record (its last state, 116 bytes).
constexpr int HOST_INFO_SIZE = 116, HOST_INFO_FRAME_SIZE = 123;
extern uint8_t tmpHostInfo[HOST_INFO_SIZE];
constexpr int M904_SIZE = 168, M904_BODY_SIZE = 136;

// Opens UART2 at 115200 8N1 and selects the panel; the descriptor or -1.
int OLED_InitUartPort();
// UART1 route 0 and the COM1 pass-through on.
void Set_Uart2_Select();
// The display cycle, once a second on the device loop (Display_Attach): the
// host record to the OEM board, then DISPLAY_STATUS_DELAY_MS later the
// status message to the panel (or the panel firmware chain's next step).
void Display_HostRecordStep();
void Display_PanelStatusStep();
constexpr int DISPLAY_STATUS_DELAY_MS = 250;
// Takes the next chunk out of the UART2 ring (waiting up to wait_ms) and acts
// on its texts; the number of bytes taken.
int UART2_ReadHandle_Func(UART_INFO *port, int wait_ms = 2);
// Acts on one received chunk.
void Display_HandleChunk(const uint8_t *chunk, size_t length);
// Bytes received on UART2: copied to COM1 while the pass-through is on and to
// Bluetooth while a Bluetooth/OTG radio command waits.
void Display_ForwardReceived(const uint8_t *bytes, size_t length);

// Keeps the first 10 characters of the radio's "$$RS" answer for the host record.
void Display_SetRadioAnswer(const char *text);
// Builds the 123-byte host-information frame; returns 123.
int SendHostInfoToOEMBoard(uint8_t *out);
// Builds the 168-byte panel status message from the receiver status record
// (GNSS information item 7); returns 168.
int M925ToDisplayInfo(const uint8_t *m925, uint8_t *out);
// One second of the start-up device check.
void UartToPanel_RadioSwitch_CloseTimer2();
// Resets the device check (start-up, tests).
void Display_CheckReset();
// The radio relay of the display cycle: on with the data link 4, an RTK
// solution (type 4 or 15) and the relay requested; off when the data link
// changes.
void Display_RelayStep();
// Relay request byte and the OEM board's RTCM 3 relay on COM3.
void relay_mode_ctrl(int on);

void Display_Attach(EventLoop *loop);  // display cycle, panel line, connector check
