#include "net/net_operations.h"

#include <cstdio>

#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "gnss/ds_sample.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "net/network.h"
#include "net/ntrip_server.h"

namespace {

int ApplyAddress(int item, int (*apply)(const int32_t *))
{
    int32_t parts[4] = {};
    GetReceiverConfigParaFromShareMemory(item, parts);
    return apply(parts);
}

int SetIP(ShareMemory *) { return ApplyAddress(ITEM_IP, Network_SetIP); }
int SetNetMask(ShareMemory *)
{
    ApplyAddress(ITEM_NETMASK, Network_SetNetMask);
    return ApplyAddress(ITEM_GATEWAY, Network_SetGateway);
}
int SetGateway(ShareMemory *) { return ApplyAddress(ITEM_GATEWAY, Network_SetGateway); }
int SetDNS(int item, int which)
{
    int32_t parts[4] = {};
    GetReceiverConfigParaFromShareMemory(item, parts);
    return Network_SetNetDNS(parts, which);
}
int SetDNS1(ShareMemory *) { return SetDNS(ITEM_DNS1, 1); }
int SetDNS2(ShareMemory *) { return SetDNS(ITEM_DNS2, 2); }
// The web server applies these itself; the receiver only notes them.
int Say(const char *text)
{
    std::printf("%s\r\n", text);
    return 0;
}
int HttpPortChanged(ShareMemory *) { return Say("ENTRY_HPORT_OP"); }
int FtpPortChanged(ShareMemory *) { return Say("ENTRY_FPORT_OP"); }
int DeviceNameChanged(ShareMemory *) { return Say("ENTRY_DN_OP"); }
int DataCall(ShareMemory *) { DataCall_Handle(); return 0; }
int Wlan(ShareMemory *) { Wlan_WorkHandle(); return 0; }

int NtripServer(ShareMemory *)
{
    NtripServer_RequestRestart();
    NtripServerBlock server;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    if (server.Enable != 1) {
        GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);
        uint8_t flags[3] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
        if (flags[1]) {
            SetConfigByte(ITEM_DATA_LINK, 3);
        } else {
            SetConfigByte(ITEM_DATA_LINK, 0);
            GNSS_WantWorkMode(WORK_MODE_SINGLE);
        }
        return 0;
    }
    SetConfigByte(ITEM_DATA_LINK, 3);
    GNSS_WantWorkMode(WORK_MODE_STATION, true);
    GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);
    GNSS_Saveconfig();
    return 0;
}

int NtripClient(ShareMemory *)
{
    NtripClientBlock client;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    if (client.Enable != 1) {
        SetConfigByte(ITEM_DATA_LINK, 0);
        GNSS_WantWorkMode(WORK_MODE_SINGLE);
        return 0;
    }
    // Not "unlogall": a message due between it and the selections sent again
    // would be lost to every output.
    GNSS_RenewBoardLogs();
    SetConfigByte(ITEM_DATA_LINK, 4);
    GNSS_WantWorkMode(WORK_MODE_ROVER);
    GNSS_Saveconfig();
    return 0;
}

constexpr OperateAction kActions[] = {
    {OP_IP, SetIP, true},
    {OP_NETMASK, SetNetMask, true},
    {OP_GATEWAY, SetGateway, true},
    {OP_DNS1, SetDNS1, true},
    {OP_DNS2, SetDNS2, true},
    {OP_HTTP_PORT, HttpPortChanged, true},
    {OP_FTP_PORT, FtpPortChanged, true},
    {OP_DEVICE_NAME, DeviceNameChanged, true},
    {OP_DATA_CALL, DataCall, true},
    {OP_WLAN, Wlan, true},
    {OP_NTRIP_SERVER, NtripServer, true},
    {OP_NTRIP_CLIENT, NtripClient, true},
};

}  // namespace

void Net_RegisterOperations()
{
    Operate_Register(kActions);
}
