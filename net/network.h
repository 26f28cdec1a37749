// Network interfaces: the wired interface (static address or DHCP), the
// cellular data call of the LTE module, and the WLAN as access point or
// station.  Programs are run with argument vectors and configuration files
// are edited here, so no configured text ever reaches a shell.
#pragma once

#include <atomic>
#include <cstdint>

// Wired.
int Network_SystemInit();  // 1 when DHCP is configured, else 0
int Network_SetIP(const int32_t parts[4]);
int Network_SetNetMask(const int32_t parts[4]);
int Network_SetGateway(const int32_t parts[4]);
int Network_SetMACAddr(const int32_t bytes[6]);
int Network_SetNetDNS(const int32_t parts[4], int which);  // which: 1 first server, 2 second
int Network_UDHCPC();      // 0 when an address was obtained
int Network_GetNetConfig();
int Network_GetIP(int32_t parts[4]);
int Network_GetMAC(int32_t bytes[6]);
int Network_GetNetMask(int32_t parts[4]);
int Network_GetGateway(int32_t parts[4]);
int Network_ClearNetConfig();
int Network_SGMII_Enable();
int OpenAirMode();
int CloseAirMode();

// The gateway of "ip route" output: the third word of the first line that
// begins (after blanks) with "default".  False when there is none.
bool Network_ParseDefaultGateway(const char *text, int32_t parts[4]);

// Cellular.
extern std::atomic<int> NET_Status;  // 1 once the IPv4 call is connected
// 0 done, 0xffffffff when the call should be retried by the main loop.
uint32_t DataCall_Handle();
int DataCall_GetModelInfo();
int DataCall_Startup();
int DataCall_Stop();
void data_call_state_callback(int profile, int state);
// Waits of the data call; tests shorten them.
struct DataCallTiming {
    int start_delay_ms = 2000;
    int callback_wait_ms = 10000;
    int stop_delay_ms = 5000;
    int stop_callback_wait_ms = 5000;
    int stop_settle_ms = 1000;
};
extern DataCallTiming DataCallTimes;
extern int DataCallStartFailures;

// Monitor item 15: the cellular module's identity and state (392 bytes);
// item 16, the call state, is its byte 389.
struct CellularInfo {
    char imei[32];
    char firmware[128];
    char model[64];
    char meid[32];
    char esn[32];
    int32_t csq;
    char iccid[32];
    int32_t sim_state;
    uint8_t reserved0[61];
    uint8_t call_state;
    uint8_t reserved1[2];
};
static_assert(sizeof(CellularInfo) == 392);

// WLAN.
int Wlan_WorkHandle();
int wlan_switch(int on, int mode);
int wlan_ap_start();
int wlan_ap_stop();
int wlan_sta_start();
int wlan_sta_stop();
int wlan_get_mac(uint8_t mac[6]);
int wifi_ap_start();
int wifi_ap_stop();
extern std::atomic<int> wlan_running;  // set when the access point was started
extern char wifi_name[33];
// Model prefix of the access point's SSID by device type ("" for others).
const char *Wlan_ModelPrefix(int device_type);
// Waits of the WLAN routines; tests shorten them.
struct WlanTiming {
    int switch_settle_ms = 1000;
    int ssid_settle_ms = 1000;
    int step_ms = 10;
};
extern WlanTiming WlanTimes;
