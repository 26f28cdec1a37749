// Network interfaces and the cellular data call.
#pragma once

#include <cstdint>

int Network_SystemInit();
uint32_t DataCall_Handle();
int Network_UDHCPC();
int Network_GetNetConfig();
int Network_SetIP(const int32_t parts[4]);
int Network_SetNetMask(const int32_t parts[4]);
int Network_SetGateway(const int32_t parts[4]);
int Network_SetNetDNS(const int32_t parts[4], int which);
int Wlan_WorkHandle();
