// Sending to the controller over Bluetooth SPP, and the stored version replies.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int BT_VERSIONB_SIZE = 150;
constexpr int BT_VERSIONA_SIZE = 251;

// The OEM board's version logs as rewritten for the controller: the binary
// version log (receiver serial number in place of the board's) and the ASCII
// version log.  Written by the GNSS handler thread.
extern uint8_t BT_VersionBMsg[BT_VERSIONB_SIZE];
extern char BT_VersionAMsg[BT_VERSIONA_SIZE];

// The Bluetooth stack's write lock, set up by the GNSS reader thread.
extern pthread_mutex_t NFBT_mutex_t;
// 1 while a controller is connected over Bluetooth SPP.
int BT_ControllerConnected();

// Number of bytes written, 0 when nothing could be sent.
int SendMsg2BT(const void *data, int length);

// 1 while the Bluetooth link wants the bytes received on COM1 as well.
int BT_ForwardCom1();
