// Not yet built: no DHCP is requested and the data call reports success.
#include "net/network.h"

int Network_SystemInit() { return 0; }
uint32_t DataCall_Handle() { return 0; }
int Network_UDHCPC() { return 0; }
int Network_GetNetConfig() { return 0; }
