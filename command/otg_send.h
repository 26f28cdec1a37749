// USB-OTG link to a controller on the COM1 wire.
#pragma once

// Writes to COM1 while a controller is connected in OTG mode; else 0.
int SendMsg2Otg(const void *buffer, int length);
// 1 while an OTG host is connected (OTG mode), else 0.
int Otg_HostConnected();
