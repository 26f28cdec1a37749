// Bluetooth data channel.
#pragma once

void *BT_MessageHandle_Thread(void *);
