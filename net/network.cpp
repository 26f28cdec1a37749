// Not yet built: no DHCP is requested and the data call reports success.
#include "net/network.h"

int Network_SystemInit() { return 0; }
uint32_t DataCall_Handle() { return 0; }
int Network_UDHCPC() { return 0; }
int Network_GetNetConfig() { return 0; }
int Network_SetIP(const int32_t *) { return 0; }
int Network_SetNetMask(const int32_t *) { return 0; }
int Network_SetGateway(const int32_t *) { return 0; }
int Network_SetNetDNS(const int32_t *, int) { return 0; }
int Wlan_WorkHandle() { return 0; }
