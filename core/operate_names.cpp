/*
 * Maps operation codes to names and descriptions through one constant table kept in code order,
 * and answers lookups in both directions by scanning it. Names match regardless of case. Entries
 * with a null name repeat another code's action, so they can be found by number but never by name.
 * Operate_CodeOf also accepts a bare decimal number from 1 to 255, whether or not the table lists
 * it.
 */
#include "core/operate_names.h"

#include <strings.h>

#include <cstdlib>
#include <iterator>

#include "core/items.h"

namespace {

// One entry for each code that does something. A null name marks a code that only saves or repeats
// another entry's action; every name lookup skips it, and the first entry with a matching name
// wins.
const OperateName kNames[] = {
    {OP_IP, "ip", "apply IP to the network interface"},
    {OP_NETMASK, "netmask", "apply NetMask, then Gateway"},
    {OP_GATEWAY, "gateway", "apply Gateway"},
    {OP_DNS1, "dns1", "apply DNS1"},
    {OP_DNS2, "dns2", "apply DNS2"},
    {OP_HTTP_PORT, "http-port", "web port changed (ENTRY_HPORT_OP)"},
    {OP_FTP_PORT, "ftp-port", "FTP port changed (ENTRY_FPORT_OP)"},
    {OP_DEVICE_NAME, "device-name", "device name changed (ENTRY_DN_OP)"},
    {OP_ADDRESS_MODE, "address-mode", "AutoGetIP changed: DHCP when it is 1"},
    {OP_SAVE, "save", "save the settings to the configuration file, no other action"},
    {OP_SAVE_11, nullptr, "same as save"},
    {OP_WORK_MODE, "work-mode", "apply WorkMode (rover, base, ...)"},
    {OP_SAVE_13, nullptr, "same as save"},
    {OP_PPS, "pps", "apply the PPS output"},
    {OP_EVENT, "event", "apply the event input"},
    {OP_MASK_ANGLE, "mask-angle", "apply MaskAngle (elevation cut-off)"},
    {OP_SMOOTHING, "smoothing", "apply MoothFun"},
    {OP_GPS, "gps", "apply GPSEnable"},
    {OP_BEIDOU, "beidou", "apply BDEnable"},
    {OP_GLONASS, "glonass", "apply GLOEnable"},
    {OP_GALILEO, "galileo", "apply GALEnable (Galileo, QZSS, SBAS)"},
    {OP_DATA_CALL, "data-call", "apply the cellular data call settings"},
    {OP_SAVE_23, nullptr, "same as save"},
    {OP_SAVE_24, nullptr, "same as save"},
    {OP_ANTENNA_HEIGHT, "antenna-height", "apply Antenna.High"},
    {OP_RECORD1, "record1", "REC1 changed: log or unlog the record messages by REC1.DS-EN"},
    {OP_RECORD2, "record2", "REC2 changed: log or unlog the record messages by REC2.DS-EN"},
    {OP_COM1, "com1", "apply the COM1 data stream"},
    {OP_COM2, "com2", "apply the COM2 data stream"},
    {OP_SAVE_30, nullptr, "same as save"},
    {OP_SAVE_31, nullptr, "same as save"},
    {OP_SAVE_32, nullptr, "same as save"},
    {OP_SAVE_33, nullptr, "same as save"},
    {OP_SAVE_34, nullptr, "same as save"},
    {OP_WORK_MODE_35, nullptr, "same as work-mode"},
    {OP_FORMAT_CARD, "format-card", "format the storage card"},
    {OP_CLEAR_EPHEMERIS, "clear-ephemeris", "erase the OEM board's stored ephemerides"},
    {OP_FACTORY_RESET, "factory-reset", "restore the factory configuration and reboot"},
    {OP_RESTART, "restart", "restart the receiver"},
    {OP_POWER_OFF, "power-off", "power the receiver off"},
    {OP_BASE_HERE, "base-here", "take the current position as the base position"},
    {OP_OPERATE_VALUE, "operate-value", "set monitor OperateValue to 1"},
    {OP_WEB_UPDATE, "web-update", "install uploaded web pages (ENTRY_UPDATEF_OP)"},
    {OP_OEM_UPDATE, "oem-update", "update the OEM board firmware"},
    {OP_WLAN, "wlan", "apply the Wlan settings"},
    {OP_DELETE_FILE, "delete-file", "delete the card file named in monitor DeleteFileName"},
    {OP_RADIO, "radio", "apply the Radio settings"},
    {OP_RESTART_WEB, "restart-web", "restart the web server"},
    {OP_NTRIP_SERVER, "ntrip-server", "apply the NtripServer settings"},
    {OP_NTRIP_CLIENT, "ntrip-client", "apply the NtripClient settings"},
    {OP_SAVE_60, nullptr, "same as save"},
    {OP_SAVE_61, nullptr, "same as save"},
    {OP_BLUETOOTH_NAME, "bluetooth-name", "apply Bluetooth.Name"},
    {OP_OEM_COMMAND, "oem-command", "send monitor OperateArgument to the OEM board as it is"},
};

}  // namespace

// Hands out the table itself, not a copy; the count comes from the array length, so adding an
// entry needs no other change.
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
    // strtol skips leading spaces, so " 12" still counts as the number 12; an overflowing text
    // gives LONG_MAX and so falls outside the range.
    long n = std::strtol(name_or_number.c_str(), &end, 10);
    // Only a text strtol consumes entirely is a number: "12" gives 12, while "0" and "256" give
    // -1. A leftover character, as in "12a", sends the text to the name search instead, where
    // "SAVE" and "save" both find the save entry.
    if (*end == '\0')
        return n >= 1 && n <= 255 ? static_cast<int>(n) : -1;
    for (const OperateName &entry : kNames)
        if (entry.name && strcasecmp(entry.name, name_or_number.c_str()) == 0)
            return entry.code;
    return -1;
}

// Returns null both for codes missing from the table and for listed codes whose entry has no name,
// such as the repeated save codes.
const char *Operate_NameOf(int code)
{
    for (const OperateName &entry : kNames)
        if (entry.code == code)
            return entry.name;
    return nullptr;
}
