#include "command/radio_operations.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "command/radio_msg.h"
#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "core/threads.h"
#include "device/board_hardware.h"
#include "gnss/ds_sample.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "net/ntrip_client.h"

namespace {

// Three seconds after RadioOperate powered the radio, it is given its settings.
void *RadioStart_Thread(void *)
{
    sleep(3);
    SendConfig2Radio();
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    if (radio.Workmode == '0') {
        uint8_t mode = GetConfigByte(ITEM_WORK_MODE);
        if (mode != WORK_MODE_STATION) {
            uint8_t state = STATION_START_PENDING;
            SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
            const char *fix_auto = "fix auto\r\n";
            GNSS_WriteCMDToOEM(&GNSSUartInfo, fix_auto, static_cast<int>(std::strlen(fix_auto)));
            SetConfigByte(ITEM_WORK_MODE, mode == WORK_MODE_SMART_STATION ? WORK_MODE_SMART_STATION : WORK_MODE_STATION);
            PostMonitorOperate(OP_WORK_MODE);
        }
        GNSS_RadioTransferHandle(OEM_PORT_RADIO);
    } else if (radio.Workmode == '1') {
        GNSS_RenewBoardLogs();
        NtripClientBlock client;
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        if (client.Enable)
            DestroyNtripClientThread();
        if (GetConfigByte(ITEM_WORK_MODE) != WORK_MODE_ROVER) {
            SetConfigByte(ITEM_WORK_MODE, WORK_MODE_ROVER);
            PostMonitorOperate(OP_WORK_MODE);
        }
        GNSS_StartupRoverMode(3);
    }
    GNSS_Saveconfig();
    return nullptr;
}

int Radio(ShareMemory *config)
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
        if (mode != WORK_MODE_SMART_STATION) {
            uint8_t server_state = 0;
            GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server_state);
            SetConfigByte(ITEM_DATA_LINK, server_state ? 3 : 0);
            GNSS_WantWorkMode(server_state ? mode : static_cast<uint8_t>(WORK_MODE_SINGLE));
        }
    } else if (radio.Workmode == '1') {
        if (GetConfigByte(ITEM_WORK_MODE) != WORK_MODE_SMART_STATION) {
            SetConfigByte(ITEM_DATA_LINK, 0);
            GNSS_WantWorkMode(WORK_MODE_SINGLE);
        }
    }
    GNSS_Saveconfig();
    return 0;
}

constexpr OperateAction kActions[] = {
    {OP_RADIO, Radio, true},
};

}  // namespace

void Radio_RegisterOperations()
{
    Operate_Register(kActions);
}
