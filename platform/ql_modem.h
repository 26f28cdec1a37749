// The LTE module's own management and modem services: device identity, SIM,
// signal quality, the packet data call, airplane mode, the SGMII Ethernet
// port and the Wi-Fi access point.  On a PC every service answers from small
// text files under "/var/modem" of the root (see ql_modem_host.cpp), which
// tests and people change to drive the receiver.
#pragma once

#include <cstddef>

// Device identity: a NUL-terminated text in buffer; 0, or -1 when the service
// has no answer (buffer then holds "").
int QL_DEV_GetImei(char *buffer, size_t size);
int QL_DEV_GetFirmwareVersion(char *buffer, size_t size);
int QL_DEV_GetDeviceModel(char *buffer, size_t size);
int QL_DEV_GetMeid(char *buffer, size_t size);
int QL_DEV_GetEsn(char *buffer, size_t size);

enum QL_SIM_State {
    E_QL_SIM_STAT_NOT_INSERTED = 0,
    E_QL_SIM_STAT_READY = 1,
    E_QL_SIM_STAT_PIN_REQ = 2,
    E_QL_SIM_STAT_PUK_REQ = 3,
    E_QL_SIM_STAT_BUSY = 4,
    E_QL_SIM_STAT_BLOCKED = 5,
    E_QL_SIM_STAT_UNKNOWN = 6,
};
int QL_SIM_GetState(int *state);
int QL_SIM_GetICCID(char *buffer, size_t size);

// Signal quality on the CSQ scale (0..31, 99 = not available; 100..191 on
// technology 5).  Returns 0 or the service's error.
int QL_NW_GetCSQ(int *csq);
// The conversion from the service's RSSI (dBm) and radio technology code.
int QL_NW_CsqFromRssi(int rssi, int technology);

// Packet data call.
enum QL_Data_Call_Family { QL_DATA_CALL_IPV4 = 0, QL_DATA_CALL_IPV6 = 1, QL_DATA_CALL_IPV4V6 = 2 };
constexpr int QL_DATA_CALL_MAX_PROFILE = 25;
struct ql_data_call_s {
    int profile_idx;         // below 25
    int ip_family;           // QL_Data_Call_Family
    bool reconnect;
    char user[128];
    char password[128];
};
struct ql_data_call_info_s {
    int profile_idx;
    int ip_family;
    int state;               // 1 connected, 0 not
    char interface_name[16];
    char ipv4[16], gateway[16], dns1[16], dns2[16];
    char ipv6[48];
};
// (profile, state: 1 up, 0 down); called on the thread whose request changed
// the state.
using ql_data_call_evt_cb_t = void (*)(int profile_idx, int state);
int QL_Data_Call_Init(ql_data_call_evt_cb_t callback);
// 0, or -1 with *error set ("Invalid param" for a bad profile or family).
int QL_Data_Call_Start(const ql_data_call_s *call, int *error);
int QL_Data_Call_Info_Get(int profile_idx, int ip_family, ql_data_call_info_s *info, int *error);
int QL_Data_Call_Stop(int profile_idx, int ip_family, int *error);
int QL_Data_Call_Destroy();

// Airplane mode: 1 switches the modem's radio off, 0 on.
int QL_MCM_DM_Client_Init(int *handle);
int QL_MCM_DM_SetAirplaneMode(int handle, int mode);

// SGMII Ethernet port.
int ql_sgmii_enable();
int ql_sgmii_autoneg_set(int on);
int ql_sgmii_speed_set(int megabits);  // 10, 100 or 1000
int ql_sgmii_duplex_set(int full);

// Wi-Fi access point by index.
int ql_wifi_ap_restart(int index);
int ql_wifi_ap_stop(int index);

// Error codes stored by the data-call requests.
constexpr int QL_DATA_CALL_ERROR_NONE = 0, QL_DATA_CALL_ERROR_INVALID_PARAM = 1,
              QL_DATA_CALL_ERROR_NO_SERVICE = 2, QL_DATA_CALL_ERROR_NOT_INIT = 3;
