#include "core/operate.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/threads.h"
#include "bluetooth/bt_link.h"
#include "command/com1.h"
#include "command/radio_link.h"
#include "core/config_check.h"
#include "core/config_file.h"
#include "core/log.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "device/device_table.h"
#include "gnss/ds_sample.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "net/network.h"
#include "net/ntrip_client.h"
#include "platform/ql_gpio.h"
#include "record/record_manager.h"
#include "update/update_package.h"

static int debug = 1;

std::atomic<uint8_t> RestartFlag{0};

namespace {

constexpr int BUZZER_PIN = 26;

enum ConfigItem {
    ITEM_IP = 10, ITEM_NETMASK = 11, ITEM_GATEWAY = 12, ITEM_DNS1 = 13, ITEM_DNS2 = 14,
    ITEM_WORK_MODE = 23, ITEM_DATA_LINK = 24, ITEM_NTRIP_CLIENT = 47, ITEM_NTRIP_SERVER = 48,
    ITEM_RADIO_FLAGS = 53, ITEM_RADIO = 54, ITEM_BLUETOOTH = 55,
};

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

uint8_t ConfigByte(int item)
{
    uint8_t value = 0;
    GetReceiverConfigParaFromShareMemory(item, &value);
    return value;
}

void SetConfigByte(int item, uint8_t value)
{
    SetReceiverConfigParaToShareMemory(item, &value);
}

void SetStationState(uint8_t state)
{
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
}

// Stores and applies a work mode when it differs from the current one.
void WantWorkMode(uint8_t wanted, bool reset_station_state = false)
{
    if (ConfigByte(ITEM_WORK_MODE) == wanted)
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
    GetReceiverConfigParaFromShareMemory(item == 39 ? 40 : 39, &other);
    SendLogRecordCommandToOEMBoard(rec.DS.hdr.Enable == 1 || other.DS.hdr.Enable == 1 ? 0 : 1);
}

void RadioSettingsChanged(ShareMemory *config)
{
    RadioOperate(config);
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO_FLAGS, flags);
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (flags[1]) {
        SetConfigByte(ITEM_DATA_LINK, 1);
        pthread_t thread;
        if (Thread_Start(&thread, RadioStart_Thread, nullptr, 256 * 1024, "radio-start") != 0)
            std::printf("Create RadioStart_ thread failed!\r\n");
    } else if (radio.Workmode == '0') {
        uint8_t mode = ConfigByte(ITEM_WORK_MODE);
        GNSS_RadioTransferHandle(3);
        if (mode != 3) {
            uint8_t server_state = 0;
            GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server_state);
            SetConfigByte(ITEM_DATA_LINK, server_state ? 3 : 0);
            WantWorkMode(server_state ? mode : 2);
        }
    } else if (radio.Workmode == '1') {
        if (ConfigByte(ITEM_WORK_MODE) != 3) {
            SetConfigByte(ITEM_DATA_LINK, 0);
            WantWorkMode(2);
        }
    }
    GNSS_Saveconfig();
}

void NtripServerSettingsChanged()
{
    NtripServerBlock server;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    if (server.Enable != 1) {
        GNSS_NtripServerTransferHandle(2);
        uint8_t flags[3] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_RADIO_FLAGS, flags);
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
    GNSS_NtripServerTransferHandle(2);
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
    GNSS_UnlogAll();
    GNSS_LogsAfterUnlogAll();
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
        if (check_file_exist("/WEBSERVER/www/cgi-bin/J6.zip") != 0) {
            SystemCallExe("mv /WEBSERVER/www/cgi-bin/J6.zip /usrdata/ -f");
        } else if (!Update_BluetoothOrdered()) {
            std::printf("ENTRY_UPDATEF_OP ERR_FILEUPDATE!!!\r\n");
            set_web_update_state(-1);
            return;
        }
    }
    update_ec20_web();
    // With a panel fitted the display is updated first, then the radio.
    Com1_SetUpdateProgress(Dev_Check_Lcd == 1 ? 3 : 4);
}

}  // namespace

int Tolvan_OperateHandle(ShareMemory *config)
{
    uint8_t pair[2];
    GetMonitorOperate(pair);
    if (pair[1] != OPERATE_STATE_PENDING)
        return 0;
    const int code = pair[0];
    int result = 0;
    int handler_result = 0;
    bool save = true;

    switch (code) {
    case 1: result = ApplyAddress(ITEM_IP, Network_SetIP); break;
    case 2:
        ApplyAddress(ITEM_NETMASK, Network_SetNetMask);
        result = ApplyAddress(ITEM_GATEWAY, Network_SetGateway);
        break;
    case 3: result = ApplyAddress(ITEM_GATEWAY, Network_SetGateway); break;
    case 4: {
        int32_t parts[4] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_DNS1, parts);
        result = Network_SetNetDNS(parts, 1);
        break;
    }
    case 5: {
        int32_t parts[4] = {};
        GetReceiverConfigParaFromShareMemory(ITEM_DNS2, parts);
        result = Network_SetNetDNS(parts, 2);
        break;
    }
    case 6: std::printf("ENTRY_HPORT_OP\r\n"); break;
    case 7: std::printf("ENTRY_FPORT_OP\r\n"); break;
    case 8: std::printf("ENTRY_DN_OP\r\n"); break;
    case 9: handler_result = 9; break;
    case 10: case 11: case 13: case 23: case 24: case 30: case 31: case 32: case 33: case 34: case 60: case 61:
        break;
    case 12: case 35: GNSS_WorkModeHandle(); break;
    case 14: GNSS_OEMPPSFuncControl(); break;
    case 15: GNSS_OEMEventFuncControl(); break;
    case 16: GNSS_OEMCutoffAngleControl(); break;
    case 17: GNSS_OEMMoothFuncControl(); break;
    case 18: case 19: case 20: case 21: GNSS_OEMSatelliteSystemControl(code); break;
    case 22: DataCall_Handle(); break;
    case 25: GNSS_SetAntennaPara(); break;
    case 26: RecordChannelChanged(39); break;
    case 27: RecordChannelChanged(40); break;
    case 28: GNSS_SerialPortTransferHandle(1); break;
    case 29: GNSS_SerialPortTransferHandle(2); break;
    case 36: result = Storage_DeviceFormat(); save = false; break;
    case 37: GNSS_OEMCleanRawEph(); save = false; break;
    case 38: Restore_ConfigFileHandle(); save = false; break;
    case 39:
        Operate_Restart();
        SleepMs(1000);
        Operate_Restart();
        save = false;
        break;
    case 40: Operate_Shutdown(); save = false; break;
    case 43: GNSS_SetCurPosition(); break;
    case 44: {
        uint8_t one = 1;
        SetMonitorParaToShareMemory(MONITOR_OPERATE_VALUE, &one);
        save = false;
        break;
    }
    case 45: InstallWebPages(); save = false; break;
    case 47: Update_GnssFirmwareHandle(); save = false; break;
    case 53: Wlan_WorkHandle(); break;
    case 54: Record_DeleteFileHandle(); save = false; break;
    case 56: RadioSettingsChanged(config); break;
    case 57: Restore_Lighttpd_Handle(); save = false; break;
    case 58: NtripServerSettingsChanged(); break;
    case 59: NtripClientSettingsChanged(); break;
    case 62: BluetoothNameChanged(); break;
    case 63: RawBoardCommand(); save = false; break;
    default: save = false; break;  // acknowledged without action
    }

    ClearMonitorOperate();
    SetMonitorOperateState(static_cast<int8_t>(result));
    if (save)
        WriteTolvanConfigPara(config);
    SleepMs(10);
    SystemCallExe("sync");
    SleepMs(10);
    SystemCallExe("sync");
    return handler_result;
}

void Operate_Restart()
{
    Record_CloseAllFile();
    RestartFlag = 1;
    J61_OEM_Reset(0);
    SystemBeep(0);
    SystemCallExe("reboot");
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
    SystemCallExe("shutdown -h now");
}

int Restore_ConfigFileHandle()
{
    if (check_file_exist(CONFIG_BACKUP_PATH) == 0) {
        LOG_ERROR("can't find initial configuration file!");
        return -1;
    }
    RestartFlag = 2;
    SendText("freset\r\n");
    SystemCallExe("cp " CONFIG_BACKUP_PATH " " CONFIG_FILE_PATH " -rf");
    SystemCallExe("sync");
    SendText("freset\r\n");
    SystemBeep(0);
    SystemCallExe("sync");
    SleepMs(1000);
    SystemCallExe("reboot");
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
    if (!pid.empty()) {
        std::string command = "kill " + pid;  // digits only: a /proc entry name
        SystemCallExe(command.c_str());
    }
    SystemCallExe("/usr/sbin/lighttpd -f /etc/lighttpd.conf");
    LOG_INFO("Restore Lighttpd Success!");
}

void *RadioStart_Thread(void *)
{
    SleepMs(3000);
    SendConfig2Radio();
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (radio.Workmode == '0') {
        uint8_t mode = ConfigByte(ITEM_WORK_MODE);
        if (mode != 1) {
            SetStationState(0);
            SendText("fix auto\r\n");
            SetConfigByte(ITEM_WORK_MODE, mode == 3 ? 3 : 1);
            PostMonitorOperate(12);
        }
        GNSS_RadioTransferHandle(3);
    } else if (radio.Workmode == '1') {
        GNSS_UnlogAll();
        GNSS_LogsAfterUnlogAll();
        NtripClientBlock client;
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        if (client.Enable)
            DestroyNtripClientThread();
        if (ConfigByte(ITEM_WORK_MODE) != 0) {
            SetConfigByte(ITEM_WORK_MODE, 0);
            PostMonitorOperate(12);
        }
        GNSS_StartupRoverMode(3);
    }
    GNSS_Saveconfig();
    return nullptr;
}
