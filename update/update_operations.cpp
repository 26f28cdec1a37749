/*
 * Registers two install operations with the operation table. The web update makes sure the archive
 * is in /usrdata, installs it and sets the progress stage. The OEM update hands off to the GNSS
 * firmware handler.
 */
#include "update/update_operations.h"

#include <cstdio>

#include "core/config_check.h"
#include "core/device_table.h"
#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "platform/platform_ops.h"
#include "serial/com1_port.h"
#include "update/bt_update.h"
#include "update/gnss_update.h"
#include "update/update_install.h"

namespace {

int WebUpdate(ShareMemory *)
{
    // When the archive is absent, an upload in the web server's folder is moved in. A failed move,
    // or no upload and no Bluetooth order, sets the web update state to -1 and installs nothing.
    if (check_file_exist("/usrdata/J6.zip") == 0) {
        bool uploaded = check_file_exist("/WEBSERVER/www/cgi-bin/J6.zip") != 0;
        if (uploaded && Platform_MoveFile("/WEBSERVER/www/cgi-bin/J6.zip", "/usrdata/") != 0) {
            set_web_update_state(-1);
            return 0;
        }
        if (!uploaded && !Update_BluetoothOrdered()) {
            std::printf("ENTRY_UPDATEF_OP ERR_FILEUPDATE!!!\r\n");
            set_web_update_state(-1);
            return 0;
        }
    }
    update_ec20_web();
    // With a panel fitted the display is updated first, then the radio.
    UartCom1.update_progress = Dev_Check_Lcd == 1 ? 3 : 4;
    return 0;
}

int OemUpdate(ShareMemory *) { Update_GnssFirmwareHandle(); return 0; }

constexpr OperateAction kActions[] = {
    {OP_WEB_UPDATE, WebUpdate, false},
    {OP_OEM_UPDATE, OemUpdate, false},
};

}  // namespace

void Update_RegisterOperations()
{
    Operate_Register(kActions);
}
