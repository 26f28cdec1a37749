#include "app/operate.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/threads.h"
#include "bluetooth/bt_link.h"
#include "command/com1.h"
#include "command/radio_link.h"
#include "core/config_check.h"
#include "core/config_file.h"
#include "core/operate_check.h"
#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "gnss/ds_sample.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "net/network.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "record/record_manager.h"
#include "update/update_package.h"

static int debug = 1;


namespace {

constexpr int BUZZER_PIN = 26;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SendText(const char *text)
{
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

int ApplyAddress(int item, int (*apply)(const int32_t *))
{
    int32_t parts[4] = {};
    GetReceiverConfigParaFromShareMemory(item, parts);
    return apply(parts);
}

void SetStationState(uint8_t state)
{
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
}

// Stores and applies a work mode when it differs from the current one.
void WantWorkMode(uint8_t wanted, bool reset_station_state = false)
{
    if (GetConfigByte(ITEM_WORK_MODE) == wanted)
        return;
    if (reset_station_state)
        SetStationState(0);
    SetConfigByte(ITEM_WORK_MODE, wanted);
    GNSS_WorkModeHandle();
}

// The record logs serve both channels: switching one channel off must not
// take them from the other.
void RecordChannelChanged(int item)
{
    RecordChannelBlock rec;
    GetReceiverConfigParaFromShareMemory(item, &rec);
    RecordChannelBlock other;
    GetReceiverConfigParaFromShareMemory(item == ITEM_REC1 ? ITEM_REC2 : ITEM_REC1, &other);
    SendLogRecordCommandToOEMBoard(rec.DS.hdr.Enable == 1 || other.DS.hdr.Enable == 1 ? 0 : 1);
}

void RadioSettingsChanged(ShareMemory *config)
{
    RadioOperate(config);
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (flags[1]) {
        SetConfigByte(ITEM_DATA_LINK, 1);
        pthread_t thread;
        if (Thread_Start(&thread, RadioStart_Thread, nullptr, 256 * 1024, "radio-start") != 0)
            std::printf("Create RadioStart_ thread failed!\r\n");
    } else if (radio.Workmode == '0') {
        uint8_t mode = GetConfigByte(ITEM_WORK_MODE);
        GNSS_RadioTransferHandle(OEM_PORT_RADIO);
        if (mode != 3) {
            uint8_t server_state = 0;
            GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server_state);
            SetConfigByte(ITEM_DATA_LINK, server_state ? 3 : 0);
            WantWorkMode(server_state ? mode : 2);
        }
    } else if (radio.Workmode == '1') {
        if (GetConfigByte(ITEM_WORK_MODE) != 3) {
            SetConfigByte(ITEM_DATA_LINK, 0);
            WantWorkMode(2);
        }
    }
    GNSS_Saveconfig();
}

void NtripServerSettingsChanged()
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
            WantWorkMode(2);
        }
        return;
    }
    SetConfigByte(ITEM_DATA_LINK, 3);
    WantWorkMode(1, true);
    GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);
    GNSS_Saveconfig();
}

void NtripClientSettingsChanged()
{
    NtripClientBlock client;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    if (client.Enable != 1) {
        SetConfigByte(ITEM_DATA_LINK, 0);
        WantWorkMode(2);
        return;
    }
    // Not "unlogall": a message due between it and the selections sent again
    // would be lost to every output.
    GNSS_RenewBoardLogs();
    SetConfigByte(ITEM_DATA_LINK, 4);
    WantWorkMode(0);
    GNSS_Saveconfig();
}

void BluetoothNameChanged()
{
    BluetoothBlock bt;
    GetReceiverConfigParaFromShareMemory(ITEM_BLUETOOTH, &bt);
    char current[32] = {};
    BT_GetLocalName(current, sizeof current);
    if (std::strncmp(current, bt.Name, 9) != 0) {
        char name[9] = {};
        std::memcpy(name, bt.Name, 8);
        NFBT_SetLocalDeviceName(8, name);
    }
}

void RawBoardCommand()
{
    char text[513] = {};
    GetMonitorParaFromShareMemory(MONITOR_OPERATE_ARGUMENT, text);
    std::printf("\r\n\r\n%s\r\n", text);
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

void InstallWebPages()
{
    if (check_file_exist("/usrdata/J6.zip") == 0) {
        bool uploaded = check_file_exist("/WEBSERVER/www/cgi-bin/J6.zip") != 0;
        if (uploaded && Platform_MoveFile("/WEBSERVER/www/cgi-bin/J6.zip", "/usrdata/") != 0) {
            set_web_update_state(-1);
            return;
        }
        if (!uploaded && !Update_BluetoothOrdered()) {
            std::printf("ENTRY_UPDATEF_OP ERR_FILEUPDATE!!!\r\n");
            set_web_update_state(-1);
            return;
        }
    }
    update_ec20_web();
    // With a panel fitted the display is updated first, then the radio.
    Com1_SetUpdateProgress(Dev_Check_Lcd == 1 ? 3 : 4);
}

// One entry per operation code: what it does, and whether the settings are
// saved after it.  A code not listed is acknowledged without action.
struct OperateAction {
    uint8_t code;
    int (*run)(ShareMemory *config);  // the result state; null = nothing to do
    bool save;
};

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
int Say(const char *text)
{
    std::printf("%s\r\n", text);
    return 0;
}
int HttpPortChanged(ShareMemory *) { return Say("ENTRY_HPORT_OP"); }
int FtpPortChanged(ShareMemory *) { return Say("ENTRY_FPORT_OP"); }
int DeviceNameChanged(ShareMemory *) { return Say("ENTRY_DN_OP"); }
int WorkMode(ShareMemory *) { GNSS_WorkModeHandle(); return 0; }
int Pps(ShareMemory *) { GNSS_OEMPPSFuncControl(); return 0; }
int EventInput(ShareMemory *) { GNSS_OEMEventFuncControl(); return 0; }
int MaskAngle(ShareMemory *) { GNSS_OEMCutoffAngleControl(); return 0; }
int Smoothing(ShareMemory *) { GNSS_OEMMoothFuncControl(); return 0; }
template <int Code>
int SatelliteSystem(ShareMemory *) { GNSS_OEMSatelliteSystemControl(Code); return 0; }
int DataCall(ShareMemory *) { DataCall_Handle(); return 0; }
int AntennaHeight(ShareMemory *) { GNSS_SetAntennaPara(); return 0; }
int Record1(ShareMemory *) { RecordChannelChanged(ITEM_REC1); return 0; }
int Record2(ShareMemory *) { RecordChannelChanged(ITEM_REC2); return 0; }
int Com1(ShareMemory *) { GNSS_SerialPortTransferHandle(OEM_PORT_COM1); return 0; }
int Com2(ShareMemory *) { GNSS_SerialPortTransferHandle(OEM_PORT_SYSTEM); return 0; }
int FormatCard(ShareMemory *) { return Storage_DeviceFormat(); }
int ClearEphemeris(ShareMemory *) { GNSS_OEMCleanRawEph(); return 0; }
int FactoryReset(ShareMemory *) { Restore_ConfigFileHandle(); return 0; }
int Restart(ShareMemory *)
{
    Operate_Restart();
    SleepMs(1000);
    Operate_Restart();
    return 0;
}
int PowerOff(ShareMemory *) { Operate_Shutdown(); return 0; }
int BaseHere(ShareMemory *) { GNSS_SetCurPosition(); return 0; }
int OperateValue(ShareMemory *)
{
    uint8_t one = 1;
    SetMonitorParaToShareMemory(MONITOR_OPERATE_VALUE, &one);
    return 0;
}
int WebUpdate(ShareMemory *) { InstallWebPages(); return 0; }
int OemUpdate(ShareMemory *) { Update_GnssFirmwareHandle(); return 0; }
int Wlan(ShareMemory *) { Wlan_WorkHandle(); return 0; }
int DeleteFile(ShareMemory *) { return Record_DeleteFileHandle() == 0 ? 0 : -1; }
int Radio(ShareMemory *config) { RadioSettingsChanged(config); return 0; }
int RestartWeb(ShareMemory *) { Restore_Lighttpd_Handle(); return 0; }
int NtripServer(ShareMemory *) { NtripServerSettingsChanged(); return 0; }
int NtripClient(ShareMemory *) { NtripClientSettingsChanged(); return 0; }
int BluetoothName(ShareMemory *) { BluetoothNameChanged(); return 0; }
int OemCommand(ShareMemory *) { RawBoardCommand(); return 0; }

constexpr OperateAction kActions[] = {
    {OP_IP, SetIP, true},
    {OP_NETMASK, SetNetMask, true},
    {OP_GATEWAY, SetGateway, true},
    {OP_DNS1, SetDNS1, true},
    {OP_DNS2, SetDNS2, true},
    {OP_HTTP_PORT, HttpPortChanged, true},
    {OP_FTP_PORT, FtpPortChanged, true},
    {OP_DEVICE_NAME, DeviceNameChanged, true},
    {OP_ADDRESS_MODE, nullptr, true},  // the main loop acts on the handler's result
    {OP_SAVE, nullptr, true},
    {OP_SAVE_11, nullptr, true},
    {OP_WORK_MODE, WorkMode, true},
    {OP_SAVE_13, nullptr, true},
    {OP_PPS, Pps, true},
    {OP_EVENT, EventInput, true},
    {OP_MASK_ANGLE, MaskAngle, true},
    {OP_SMOOTHING, Smoothing, true},
    {OP_GPS, SatelliteSystem<OP_GPS>, true},
    {OP_BEIDOU, SatelliteSystem<OP_BEIDOU>, true},
    {OP_GLONASS, SatelliteSystem<OP_GLONASS>, true},
    {OP_GALILEO, SatelliteSystem<OP_GALILEO>, true},
    {OP_DATA_CALL, DataCall, true},
    {OP_SAVE_23, nullptr, true},
    {OP_SAVE_24, nullptr, true},
    {OP_ANTENNA_HEIGHT, AntennaHeight, true},
    {OP_RECORD1, Record1, true},
    {OP_RECORD2, Record2, true},
    {OP_COM1, Com1, true},
    {OP_COM2, Com2, true},
    {OP_SAVE_30, nullptr, true},
    {OP_SAVE_31, nullptr, true},
    {OP_SAVE_32, nullptr, true},
    {OP_SAVE_33, nullptr, true},
    {OP_SAVE_34, nullptr, true},
    {OP_WORK_MODE_35, WorkMode, true},
    {OP_FORMAT_CARD, FormatCard, false},
    {OP_CLEAR_EPHEMERIS, ClearEphemeris, false},
    {OP_FACTORY_RESET, FactoryReset, false},
    {OP_RESTART, Restart, false},
    {OP_POWER_OFF, PowerOff, false},
    {OP_BASE_HERE, BaseHere, true},
    {OP_OPERATE_VALUE, OperateValue, false},
    {OP_WEB_UPDATE, WebUpdate, false},
    {OP_OEM_UPDATE, OemUpdate, false},
    {OP_WLAN, Wlan, true},
    {OP_DELETE_FILE, DeleteFile, false},
    {OP_RADIO, Radio, true},
    {OP_RESTART_WEB, RestartWeb, false},
    {OP_NTRIP_SERVER, NtripServer, true},
    {OP_NTRIP_CLIENT, NtripClient, true},
    {OP_SAVE_60, nullptr, true},
    {OP_SAVE_61, nullptr, true},
    {OP_BLUETOOTH_NAME, BluetoothName, true},
    {OP_OEM_COMMAND, OemCommand, false},
};

const OperateAction *FindAction(int code)
{
    for (const OperateAction &action : kActions)
        if (action.code == code)
            return &action;
    return nullptr;
}

}  // namespace

int Tolvan_OperateHandle(ShareMemory *config)
{
    uint8_t pair[2];
    GetMonitorOperate(pair);
    if (pair[1] != OPERATE_STATE_PENDING)
        return 0;
    const int code = pair[0];
    const OperateAction *action = FindAction(code);
    int result = -1;
    bool save = false;
    // A refused value stops the operation before anything is saved or sent.
    const bool accepted = Operate_CheckValues(code) == 0;
    if (accepted) {
        result = action && action->run ? action->run(config) : 0;
        save = action && action->save;
    }

    ClearMonitorOperate();
    SetMonitorOperateState(static_cast<int8_t>(result));
    if (save)
        WriteTolvanConfigPara(config);
    SleepMs(10);
    int unsynced = Platform_Sync() != 0;
    SleepMs(10);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("operation %d: sync failed", code);
    return code == OP_ADDRESS_MODE && accepted ? OP_ADDRESS_MODE : 0;
}

int Operate_ActionCodes(uint8_t *codes, int capacity)
{
    int n = 0;
    for (const OperateAction &action : kActions)
        if (n < capacity)
            codes[n++] = action.code;
    return n;
}

void Operate_Restart()
{
    Record_CloseAllFile();
    RestartFlag = 1;
    J61_OEM_Reset(0);
    SystemBeep(0);
    if (Platform_Reboot() != 0)
        LOG_ERROR("restart: reboot failed");
}

void Operate_Shutdown()
{
    RestartFlag = 1;
    Record_CloseAllFile();
    std::printf("ble close dev!\r");
    std::fflush(stdout);
    Ql_GPIO_SetLevel(BUZZER_PIN, PINLEVEL_HIGH);
    J61_OEM_Reset(0);
    SleepMs(100);
    J61_DevClose();
    SleepMs(100);
    Ql_GPIO_SetLevel(BUZZER_PIN, PINLEVEL_LOW);
    if (Platform_PowerOff() != 0)
        LOG_ERROR("shutdown: power-off failed");
}

int Restore_ConfigFileHandle()
{
    if (check_file_exist(CONFIG_BACKUP_PATH) == 0) {
        LOG_ERROR("can't find initial configuration file!");
        return -1;
    }
    RestartFlag = 2;
    SendText("freset\r\n");
    if (Platform_CopyFile(CONFIG_BACKUP_PATH, CONFIG_FILE_PATH) != 0) {
        LOG_ERROR("factory reset: restoring the initial configuration failed; no reboot");
        return -1;
    }
    int unsynced = Platform_Sync() != 0;
    SendText("freset\r\n");
    SystemBeep(0);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("factory reset: sync failed");
    SleepMs(1000);
    if (Platform_Reboot() != 0) {
        LOG_ERROR("factory reset: reboot failed");
        return -1;
    }
    return 0;
}

std::string GetPidByName(const char *name)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return {};
    std::string found;
    while (struct dirent *entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char cmdline[65] = {};
        ssize_t n = ::read(fd, cmdline, 64);
        ::close(fd);
        if (n > 0 && std::strcmp(cmdline, name) == 0) {
            found = entry->d_name;
            break;
        }
    }
    closedir(proc);
    return found;
}

void Restore_Lighttpd_Handle()
{
    std::string pid = GetPidByName("/usr/sbin/lighttpd");
    if (!pid.empty() && Platform_KillProcess(static_cast<pid_t>(std::atol(pid.c_str()))) != 0)  // pid: digits only
        LOG_ERROR("web server %s not stopped", pid.c_str());
    if (Platform_StartWebServer() != 0)
        LOG_ERROR("web server not restarted");
    else
        LOG_INFO("Restore Lighttpd Success!");
}

void *RadioStart_Thread(void *)
{
    SleepMs(3000);
    SendConfig2Radio();
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (radio.Workmode == '0') {
        uint8_t mode = GetConfigByte(ITEM_WORK_MODE);
        if (mode != 1) {
            SetStationState(0);
            SendText("fix auto\r\n");
            SetConfigByte(ITEM_WORK_MODE, mode == 3 ? 3 : 1);
            PostMonitorOperate(OP_WORK_MODE);
        }
        GNSS_RadioTransferHandle(OEM_PORT_RADIO);
    } else if (radio.Workmode == '1') {
        GNSS_RenewBoardLogs();
        NtripClientBlock client;
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        if (client.Enable)
            DestroyNtripClientThread();
        if (GetConfigByte(ITEM_WORK_MODE) != 0) {
            SetConfigByte(ITEM_WORK_MODE, 0);
            PostMonitorOperate(OP_WORK_MODE);
        }
        GNSS_StartupRoverMode(3);
    }
    GNSS_Saveconfig();
    return nullptr;
}
