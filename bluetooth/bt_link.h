// Bluetooth data channel: the module and stack bring-up, RFCOMM connection
// tracking, the reader that hands what the controller sends to the
// Bluetooth command channel, and the follow-ups the channel asks for.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "platform/nfbt.h"

constexpr int BT_READ_SIZE = 2048;
constexpr int BT_READ_TIMEOUT_MS = 100;

// The Bluetooth channel state.
struct BtChannelState {
    char local_name[32];                 // as last set in the stack
    char cmd[BT_READ_SIZE + 1348 + 1];   // received command text (with a line begun by the read before)
    int32_t cmd_length;
    std::atomic<int32_t> connected{0};           // 1 while an RFCOMM service is connected
    std::atomic<int32_t> log_request_seen{0};    // the controller's first request arrived
    std::atomic<int32_t> debug_echo{0};          // echo "OrderFromBt:" on the console
    std::atomic<int32_t> serial_passthrough{0};  // controller bytes also go to COM1
};
extern BtChannelState nf3303_app;

// One bit per connected service (NFBT_SERVICE_*).
extern std::atomic<uint32_t> rfcomm_connected;
// The reader thread; 0 while none runs.
extern pthread_t thread_id_rfcomm_read;

// Starts the thread ("bluetooth") that brings the module and stack up and ends.
bool BT_Start();
void *BT_MessageHandle_Thread(void *);
// The bring-up alone; 0, or -1 when the stack could not be registered.
int BT_BringUp();
// The name the receiver advertises: the first 9 characters of the serial
// number, 14 for hardware version "VK6".
int BT_WantedName(char *out, int size);
// The stack's connection callback.
void FuncCallback_rfcomm_connect_states(const uint8_t address[6], uint32_t service, int state);
// The reader thread: runs while any service is connected.
void *thread_rfcomm_read(void *);
// Everything the reader does with one read from the controller.
void BT_HandleChunk(const uint8_t *bytes, int length);
// Ends the connections and the stack (process end, tests): the reader is
// joined by the callback of the last disconnect.
void BT_Shutdown();

// The Bluetooth module's current local name.
int BT_GetLocalName(char *name, int size);

// The Bluetooth command channel (command/bt_followup.h) sets these at
// start-up: the handler of each complete command text (transparent: the
// text already went to the OEM board as it was), and what a disconnect resets.
extern void (*BT_CommandHandler)(const char *text, int length, bool transparent);
extern void (*BT_ChannelReset)();

// Set when the connection-information message was long enough to send.
extern std::atomic<int> flag_getsourcelist;
