// Only DHCP is built yet; the rest reports success without touching anything.
#include "net/network.h"

#include <cctype>
#include <string>

#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"

static int debug = 1;

int Network_SystemInit() { return 0; }
uint32_t DataCall_Handle() { return 0; }
// A host name as DHCP carries it: letters, digits, '-' and '.', so that the
// configured device name can go on the command line safely.
static bool ValidHostName(const char *name)
{
    if (!*name)
        return false;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '.')
            return false;
    return true;
}

int Network_UDHCPC()
{
    char name[33] = {};
    GetReceiverConfigParaFromShareMemory(17, name);
    std::string command = "udhcpc -n";
    if (ValidHostName(name)) {
        command = std::string("udhcpc -x hostname:") + name + " -n";
    } else if (name[0]) {
        LOG_ERROR("device name is not a host name, DHCP without it");
    }
    if (SystemCallExe(command.c_str()) != 2)
        return -1;
    Network_GetNetConfig();
    return 0;
}
int Network_GetNetConfig() { return 0; }
int Network_SetIP(const int32_t *) { return 0; }
int Network_SetNetMask(const int32_t *) { return 0; }
int Network_SetGateway(const int32_t *) { return 0; }
int Network_SetNetDNS(const int32_t *, int) { return 0; }
int Wlan_WorkHandle() { return 0; }
