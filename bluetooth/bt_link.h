// Bluetooth data channel.
#pragma once

void *BT_MessageHandle_Thread(void *);
// The Bluetooth module's current local name.
int BT_GetLocalName(char *name, int size);
int NFBT_SetLocalDeviceName(int length, const char *name);
