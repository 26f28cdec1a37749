// The WLAN as access point (hostapd and udhcpd) or station (wpa_supplicant).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "core/device_table.h"
#include "net/network.h"
#include "net/network_files.h"
#include "net/network_run.h"
#include "platform/net_if.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_modem.h"

std::atomic<int> wlan_running{0};
char wifi_name[33];
WlanTiming WlanTimes;

namespace {

constexpr int kModeAccessPoint = 0, kModeStation = 1;
constexpr char kHostapdConf[] = "/etc/hostapd.conf";
constexpr char kUdhcpdConf[] = "/etc/udhcpd.conf";
constexpr char kWpaConf[] = "/etc/wpa_supplicant.conf";
constexpr int kHostapdSsidLine = 86, kHostapdPassphraseLine = 997;
constexpr int kUdhcpdStartLine = 5, kUdhcpdEndLine = 6;
constexpr int kWpaSsidLine = 4, kWpaKeyLine = 5, kWpaPskLine = 6;

// Set while the station runs, so that disabling the WLAN stops it too.
std::atomic<int> g_station_running{0};

void Pause(int ms)
{
    ms = Platform_FixedWaitMs(ms);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One configuration line from a configured value; a value that would break
// the file is refused with a log line and the line is left as it was.
bool SetLine(const char *file, int line, const std::string &text, const char *what)
{
    if (!NetFile_LineValue(text)) {
        LOG_ERROR("%s refused: it holds control characters or a line break", what);
        return false;
    }
    if (NetFile_ReplaceLine(file, line, text) != 0) {
        LOG_ERROR("cannot set line %d of %s", line, file);
        return false;
    }
    if (Platform_Sync() != 0)
        LOG_ERROR("%s set, but sync failed", what);
    return true;
}

std::string Field(const char *bytes, size_t size)
{
    return std::string(bytes, strnlen(bytes, size));
}

}  // namespace

const char *Wlan_ModelPrefix(int device_type)
{
    const DeviceModel *m = DevTable_ByType(device_type);
    return m ? m->wlan_prefix : nullptr;
}

int wlan_switch(int on, int mode)
{
    const char *script = mode == kModeAccessPoint ? "/etc/init.d/wlan_ap" : "/etc/init.d/wlan_sta";
    // Whether the interface came or went is read below either way.
    if (Platform_RunProgram({script, on ? "start" : "stop"}) != 0)
        LOG_ERROR("%s %s failed", script, on ? "start" : "stop");
    Pause(WlanTimes.switch_settle_ms);
    std::string output;
    if (Platform_CommandOutput("ifconfig wlan0", &output) != 0) {
        std::printf("popen error\r\n");
        return -1;
    }
    int present = output.find("wlan0") != std::string::npos ? 1 : 0;
    if (!on && mode == kModeAccessPoint && !present) {
        // Either may have ended with the interface already: not running is
        // what is wanted, so a failure is only told.
        int left = Platform_StopProgram("hostapd") != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(WlanTimes.step_ms));
        left += Platform_StopProgram("udhcpd") != 0;
        if (left)
            std::printf("access point: %d of hostapd and udhcpd not stopped (not running?)\r\n", left);
    }
    return present;
}

int wlan_ap_start()
{
    if (wlan_switch(1, kModeAccessPoint) == -1)
        return -1;
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    serial[15] = '\0';
    const char *prefix = Wlan_ModelPrefix(DevTypeNum);
    std::string ssid = prefix ? std::string(prefix) + serial : std::string();
    if (ssid.size() >= sizeof wlan.APSSID)
        ssid.resize(sizeof wlan.APSSID - 1);
    std::memset(wlan.APSSID, 0, sizeof wlan.APSSID);
    std::memcpy(wlan.APSSID, ssid.data(), ssid.size());
    SetReceiverConfigParaToShareMemory(ITEM_WLAN, &wlan);
    std::snprintf(wifi_name, sizeof wifi_name, "%s", ssid.c_str());

    auto step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(WlanTimes.step_ms)); };
    SetLine(kHostapdConf, kHostapdSsidLine, "ssid=" + ssid, "access point SSID");
    Pause(WlanTimes.ssid_settle_ms);
    SetLine(kHostapdConf, kHostapdPassphraseLine,
            "wpa_passphrase=" + Field(wlan.APPassword, sizeof wlan.APPassword), "access point password");
    step();
    Network_Run({"hostapd", kHostapdConf, "-B"});
    step();
    Network_Run({"ifconfig", "wlan0", Network_AddressText(wlan.APIP)});
    step();
    char range[64];
    std::snprintf(range, sizeof range, "start    %d.%d.%d.20", wlan.APIP[0], wlan.APIP[1], wlan.APIP[2]);
    SetLine(kUdhcpdConf, kUdhcpdStartLine, range, "DHCP range");
    step();
    std::snprintf(range, sizeof range, "end    %d.%d.%d.254", wlan.APIP[0], wlan.APIP[1], wlan.APIP[2]);
    SetLine(kUdhcpdConf, kUdhcpdEndLine, range, "DHCP range");
    step();
    Network_Run({"udhcpd", kUdhcpdConf});
    return 0;
}

int wlan_ap_stop()
{
    return wlan_switch(0, kModeAccessPoint);
}

int wlan_sta_start()
{
    if (wlan_switch(1, kModeStation) == -1)
        return -1;
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    // wpa_supplicant takes a quoted value up to its last quote, so quotes
    // inside stay part of the SSID or passphrase.
    bool ok = SetLine(kWpaConf, kWpaSsidLine, "ssid=\"" + Field(wlan.STASSID, sizeof wlan.STASSID) + "\"",
                      "station SSID");
    ok = SetLine(kWpaConf, kWpaKeyLine, "key_mgmt=WPA-PSK", "key management") && ok;
    ok = SetLine(kWpaConf, kWpaPskLine, "psk=\"" + Field(wlan.STAPassword, sizeof wlan.STAPassword) + "\"",
                 "station password") && ok;
    if (!ok)
        return -1;
    Network_Run({"wpa_supplicant", "-D", "nl80211", "-i", "wlan0", "-c", kWpaConf}, true);
    g_station_running = 1;
    return 0;
}

int wlan_sta_stop()
{
    g_station_running = 0;
    return wlan_switch(0, kModeStation);
}

int wlan_get_mac(uint8_t mac[6])
{
    if (NetIf_GetMac("wlan0", mac) != NETIF_OK)
        return -1;
    std::printf("WIFI_MAC:%02x:%02x:%02x:%02x:%02x:%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int wifi_ap_start()
{
    return ql_wifi_ap_restart(0);
}

int wifi_ap_stop()
{
    return ql_wifi_ap_stop(0);
}

int Wlan_WorkHandle()
{
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    if (wlan.Enable && !wlan_running) {
        if (wlan.Mode == kModeAccessPoint) {
            wlan_running = 1;
            return wlan_ap_start();
        }
        if (wlan.Mode == kModeStation)
            return wlan_sta_start();
        return 0;
    }
    if (!wlan.Enable && wlan_running) {
        wlan_running = 0;
        if (wlan.Mode == kModeAccessPoint)
            return wlan_ap_stop();
        if (wlan.Mode == kModeStation)
            return wlan_sta_stop();
        return 0;
    }
    if (!wlan.Enable && g_station_running)
        return wlan_sta_stop();
    return 0;
}
