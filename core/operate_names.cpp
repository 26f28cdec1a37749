#include "core/operate_names.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>

namespace {

const OperateName kNames[] = {
    {1, "ip", "apply IP to the network interface"},
    {2, "netmask", "apply NetMask, then Gateway"},
    {3, "gateway", "apply Gateway"},
    {4, "dns1", "apply DNS1"},
    {5, "dns2", "apply DNS2"},
    {6, "http-port", "web port changed (ENTRY_HPORT_OP)"},
    {7, "ftp-port", "FTP port changed (ENTRY_FPORT_OP)"},
    {8, "device-name", "device name changed (ENTRY_DN_OP)"},
    {9, "address-mode", "AutoGetIP changed: DHCP when it is 1"},
    {10, "save", "save the settings to the configuration file, no other action"},
    {11, nullptr, "same as save"},
    {12, "work-mode", "apply WorkMode (rover, base, ...)"},
    {13, nullptr, "same as save"},
    {14, "pps", "apply the PPS output"},
    {15, "event", "apply the event input"},
    {16, "mask-angle", "apply MaskAngle (elevation cut-off)"},
    {17, "smoothing", "apply MoothFun"},
    {18, "gps", "apply GPSEnable"},
    {19, "beidou", "apply BDEnable"},
    {20, "glonass", "apply GLOEnable"},
    {21, "galileo", "apply GALEnable (Galileo, QZSS, SBAS)"},
    {22, "data-call", "apply the cellular data call settings"},
    {23, nullptr, "same as save"},
    {24, nullptr, "same as save"},
    {25, "antenna-height", "apply Antenna.High"},
    {26, "record1", "REC1 changed: log or unlog the record messages by REC1.DS-EN"},
    {27, "record2", "REC2 changed: log or unlog the record messages by REC2.DS-EN"},
    {28, "com1", "apply the COM1 data stream"},
    {29, "com2", "apply the COM2 data stream"},
    {30, nullptr, "same as save"},
    {31, nullptr, "same as save"},
    {32, nullptr, "same as save"},
    {33, nullptr, "same as save"},
    {34, nullptr, "same as save"},
    {35, nullptr, "same as work-mode"},
    {36, "format-card", "format the storage card"},
    {37, "clear-ephemeris", "erase the OEM board's stored ephemerides"},
    {38, "factory-reset", "restore the factory configuration and reboot"},
    {39, "restart", "restart the receiver"},
    {40, "power-off", "power the receiver off"},
    {43, "base-here", "take the current position as the base position"},
    {44, "operate-value", "set monitor OperateValue to 1"},
    {45, "web-update", "install uploaded web pages (ENTRY_UPDATEF_OP)"},
    {47, "oem-update", "update the OEM board firmware"},
    {53, "wlan", "apply the Wlan settings"},
    {54, "delete-file", "delete the card file named in monitor DeleteFileName"},
    {56, "radio", "apply the Radio settings"},
    {57, "restart-web", "restart the web server"},
    {58, "ntrip-server", "apply the NtripServer settings"},
    {59, "ntrip-client", "apply the NtripClient settings"},
    {60, nullptr, "same as save"},
    {61, nullptr, "same as save"},
    {62, "bluetooth-name", "apply Bluetooth.Name"},
    {63, "oem-command", "send monitor OperateArgument to the OEM board as it is"},
};

}  // namespace

const OperateName *Operate_Names(int *count)
{
    *count = static_cast<int>(std::size(kNames));
    return kNames;
}

int Operate_CodeOf(const std::string &name_or_number)
{
    if (name_or_number.empty())
        return -1;
    char *end = nullptr;
    long n = std::strtol(name_or_number.c_str(), &end, 10);
    if (*end == '\0')
        return n >= 1 && n <= 255 ? static_cast<int>(n) : -1;
    for (const OperateName &entry : kNames)
        if (entry.name && strcasecmp(entry.name, name_or_number.c_str()) == 0)
            return entry.code;
    return -1;
}

const char *Operate_NameOf(int code)
{
    for (const OperateName &entry : kNames)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}
