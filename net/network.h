// Network interfaces and the cellular data call.
#pragma once

#include <cstdint>

int Network_SystemInit();
uint32_t DataCall_Handle();
int Network_UDHCPC();
int Network_GetNetConfig();
