// The wired interface: MAC, static address, mask, gateway and name servers,
// DHCP, and reading the configuration back.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/items.h"
#include "core/share_memory.h"
#include "net/network.h"
#include "net/network_files.h"
#include "net/network_run.h"
#include "platform/net_if.h"
#include "platform/platform.h"
#include "platform/ql_modem.h"

namespace {

constexpr char kBridge[] = "bridge0", kEthernet[] = "eth0";
constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr int32_t kDefaultIp[4] = {192, 168, 225, 1};
constexpr int kSgmiiSpeed = 100;  // speed setting 1
constexpr int kSgmiiDuplex = 0;

bool ValidParts(const int32_t parts[4])
{
    for (int i = 0; i < 4; ++i)
        if (parts[i] < 0 || parts[i] > 255)
            return false;
    return true;
}

// A host name as DHCP carries it: letters, digits, '-' and '.'.
bool ValidHostName(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.')
            return false;
    return true;
}

}  // namespace

int Network_SetMACAddr(const int32_t bytes[6])
{
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0] & 0xff, bytes[1] & 0xff, bytes[2] & 0xff,
                  bytes[3] & 0xff, bytes[4] & 0xff, bytes[5] & 0xff);
    if (!Network_Run({"ifconfig", kBridge, "hw", "ether", mac})) {
        std::printf("mac error\r\n");
        return -1;
    }
    return 0;
}

int Network_SystemInit()
{
    int32_t mac[6] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_MAC, mac);
    Network_SetMACAddr(mac);
    uint8_t dhcp = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_AUTO_GET_IP, &dhcp);
    if (dhcp)
        return 1;
    int32_t parts[4];
    GetReceiverConfigParaFromShareMemory(ITEM_IP, parts);
    if (parts[0] == 0 && parts[1] == 0)
        std::memcpy(parts, kDefaultIp, sizeof parts);
    Network_SetIP(parts);
    GetReceiverConfigParaFromShareMemory(ITEM_NETMASK, parts);
    Network_SetNetMask(parts);
    GetReceiverConfigParaFromShareMemory(ITEM_GATEWAY, parts);
    Network_SetGateway(parts);
    return 0;
}

int Network_SetIP(const int32_t parts[4])
{
    if (!ValidParts(parts)) {
        LOG_ERROR("IP address out of range");
        return -1;
    }
    int rc = NetIf_SetAddress(kBridge, NETIF_ADDRESS, parts);
    if (rc == NETIF_NO_SOCKET) {
        std::printf("socket create failse...Network_SetIP!\r\n");
        return -1;
    }
    if (rc != NETIF_OK) {
        std::printf("Not setup interface\r\n");
        return -1;
    }
    if (NetIf_Up(kBridge) != NETIF_OK) {
        std::printf("SIOCSIFFLAGS: %s\r\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

int Network_SetNetMask(const int32_t parts[4])
{
    if (!ValidParts(parts) || NetIf_SetAddress(kEthernet, NETIF_NETMASK, parts) != NETIF_OK) {
        std::printf("sock_netmask ioctl error\r");
        return -1;
    }
    return 0;
}

int Network_SetGateway(const int32_t parts[4])
{
    if (!ValidParts(parts) || !Network_Run({"route", "add", "default", "gw", Network_AddressText(parts)})) {
        std::printf("route error\r\n");
        return -1;
    }
    return 0;
}

int Network_SetNetDNS(const int32_t parts[4], int which)
{
    if (!ValidParts(parts) || (which != 1 && which != 2)) {
        LOG_ERROR("DNS server %d refused: not an IPv4 address", which);
        return -1;
    }
    std::string line = "nameserver " + Network_AddressText(parts) + "\n";
    std::string text = line;
    if (which == 2) {
        std::string old;
        NetFile_Read(kResolvConf, &old);
        size_t end = old.find('\n');
        std::string first = old.substr(0, end);
        if (!first.empty())
            text = first + "\n" + line;
    }
    if (NetFile_Write(kResolvConf, text) != 0) {
        LOG_ERROR("cannot write %s", kResolvConf);
        return -1;
    }
    return 0;
}

int Network_UDHCPC()
{
    char name[33] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_DEVICE_NAME, name);
    name[32] = '\0';
    std::vector<std::string> argv{"udhcpc", "-n"};
    if (ValidHostName(name))
        argv = {"udhcpc", "-x", std::string("hostname:") + name, "-n"};
    else if (name[0])
        LOG_ERROR("device name is not a host name, DHCP without it");
    if (!Network_Run(argv))
        return -1;
    Network_GetNetConfig();
    return 0;
}

bool Network_ParseDefaultGateway(const char *text, int32_t parts[4])
{
    std::istringstream lines(text ? text : "");
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second, third;
        words >> first;
        if (first != "default")
            continue;
        words >> second >> third;
        unsigned a, b, c, d;
        char extra;
        if (std::sscanf(third.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 ||
            c > 255 || d > 255)
            return false;
        parts[0] = static_cast<int32_t>(a);
        parts[1] = static_cast<int32_t>(b);
        parts[2] = static_cast<int32_t>(c);
        parts[3] = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

int Network_GetIP(int32_t parts[4])
{
    return NetIf_GetAddress(kEthernet, NETIF_ADDRESS, parts) == NETIF_OK ? 0 : -1;
}

int Network_GetNetMask(int32_t parts[4])
{
    return NetIf_GetAddress(kBridge, NETIF_NETMASK, parts) == NETIF_OK ? 0 : -1;
}

int Network_GetMAC(int32_t bytes[6])
{
    uint8_t mac[6];
    if (NetIf_GetMac(kBridge, mac) != NETIF_OK)
        return -1;
    for (int i = 0; i < 6; ++i)
        bytes[i] = mac[i];
    return 0;
}

int Network_GetGateway(int32_t parts[4])
{
    std::string output;
    if (Platform_CommandOutput("ip route", &output) != 0)
        return -1;
    return Network_ParseDefaultGateway(output.c_str(), parts) ? 0 : -1;
}

int Network_GetNetConfig()
{
    int32_t parts[4], mac[6];
    int failures = 0;
    if (Network_GetIP(parts) == 0)
        SetReceiverConfigParaToShareMemory(ITEM_IP, parts);
    else
        ++failures;
    if (Network_GetMAC(mac) == 0)
        SetReceiverConfigParaToShareMemory(ITEM_MAC, mac);
    else
        ++failures;
    if (Network_GetNetMask(parts) == 0)
        SetReceiverConfigParaToShareMemory(ITEM_NETMASK, parts);
    else
        ++failures;
    if (Network_GetGateway(parts) == 0)
        SetReceiverConfigParaToShareMemory(ITEM_GATEWAY, parts);
    else
        ++failures;
    return failures ? -1 : 0;
}

int Network_ClearNetConfig()
{
    int32_t zero[4] = {};
    SetReceiverConfigParaToShareMemory(ITEM_IP, zero);
    SetReceiverConfigParaToShareMemory(ITEM_NETMASK, zero);
    SetReceiverConfigParaToShareMemory(ITEM_GATEWAY, zero);
    return 0;
}

int Network_SGMII_Enable()
{
    ql_sgmii_autoneg_set(0);
    ql_sgmii_speed_set(kSgmiiSpeed);
    ql_sgmii_duplex_set(kSgmiiDuplex);
    if (ql_sgmii_enable() != 0) {
        std::printf("Enable SGMII Module failure\r\n");
        return -1;
    }
    ql_sgmii_autoneg_set(0);
    ql_sgmii_speed_set(kSgmiiSpeed);
    ql_sgmii_duplex_set(kSgmiiDuplex);
    return 0;
}

namespace {

int AirplaneMode(int mode)
{
    int handle = 0;
    if (QL_MCM_DM_Client_Init(&handle) != 0 || QL_MCM_DM_SetAirplaneMode(handle, mode) != 0) {
        LOG_ERROR("airplane mode %d failed", mode);
        return -1;
    }
    return 0;
}

}  // namespace

int OpenAirMode()
{
    return AirplaneMode(1);
}

int CloseAirMode()
{
    return AirplaneMode(0);
}
