// Sending to the controller over Bluetooth SPP, and the stored version replies.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "gnss/outputs.h"

// The version replies (BT_VersionAMsg, BT_VersionBMsg) are the GNSS layer's:
// gnss/outputs.h.

// The Bluetooth stack's write lock, set up by the GNSS reader thread.
extern pthread_mutex_t NFBT_mutex_t;
// 1 while a controller is connected over Bluetooth SPP.
int BT_ControllerConnected();

// The one way to send to the controller: number of bytes written, 0 when
// nothing was sent (the board's first time message not seen yet, no
// controller connected, a Bluetooth update in progress, nothing to send).
int SendMsg2BT(const void *data, int length);
// An answer to the controller's own request (the source table of the "TCP
// Client" exchange): as SendMsg2BT, but not held back until the board's first
// time message, since a controller may ask right after the receiver started.
int SendReply2BT(const void *data, int length);
// Writes to the SPP service under the stack's write lock, without the
// conditions of SendMsg2BT; bytes written or -1.
int BT_WriteSpp(const void *data, int length);
// Update frames go out while SendMsg2BT holds back everything else (the
// update state), under the same write lock: bytes written or 0.
int BT_WriteUpdateFrame(const void *data, int length);

// 1 while the Bluetooth link wants the bytes received on COM1 as well
// (external-COM pass-through).
int BT_ForwardCom1();
