// Linux network interfaces ("bridge0", "eth0", "wlan0"): addresses, masks,
// MAC addresses and the up flag through socket ioctls on the module.  On a PC
// nothing of the PC is touched: each interface is the text file
// "/var/net/<name>" under the root with "key=value" lines
//     ip=192.168.225.1   mask=255.255.255.0   mac=02:00:00:00:00:01   up=1
// which these calls read and write and a person or test may edit.  A missing
// file is an interface that does not exist.  The shell emulation keeps
// "/var/net/route" (the "ip route" text) and creates or removes "wlan0" when
// the WLAN init scripts start or stop; "/var/net/dhcp" (ip=, mask=, gateway=,
// or result=fail) is what a DHCP server would grant.
#pragma once

#include <cstdint>
#include <string>

enum NetIfAddressKind { NETIF_ADDRESS = 0, NETIF_NETMASK = 1 };

enum NetIfResult {
    NETIF_OK = 0,
    NETIF_NO_SOCKET = -1,   // no socket for the request
    NETIF_SET_FAILED = -2,  // the interface refused the address (or does not exist)
    NETIF_FLAGS_FAILED = -3,
    NETIF_GET_FAILED = -4,
};

// Sets an interface's address or mask (four parts).
int NetIf_SetAddress(const char *name, int kind, const int32_t parts[4]);
// Raises the interface's flags up and running.
int NetIf_Up(const char *name);
int NetIf_GetAddress(const char *name, int kind, int32_t parts[4]);
int NetIf_GetMac(const char *name, uint8_t mac[6]);
int NetIf_SetMac(const char *name, const uint8_t mac[6]);

// The host files (host platform only).
std::string NetIf_HostPath(const std::string &name);
// Applies a granted DHCP lease to the simulated interfaces: 0 when granted,
// 1 when /var/net/dhcp says result=fail.
int NetIf_HostDhcp();
