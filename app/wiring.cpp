/*
 * Connects lower layers to the code above them by storing function pointers in their hooks, then
 * has each subsystem register its operations for the web server's mailbox. main calls App_Wire
 * right after Platform_Init and before Startup_Run, so every hook and table entry is in place
 * before start-up runs.
 */
#include "app/wiring.h"

#include "app/operate.h"
#include "app/startup.h"
#include "bluetooth/bt_operations.h"
#include "bluetooth/bt_link.h"
#include "bluetooth/bt_send.h"
#include "command/bt_followup.h"
#include "command/com1.h"
#include "command/otg_send.h"
#include "command/radio_link.h"
#include "command/radio_operations.h"
#include "device/board_hardware.h"
#include "device/dev_detect.h"
#include "gnss/gnss_operations.h"
#include "gnss/outputs.h"
#include "ins/ins_ring.h"
#include "net/cloud_protocol.h"
#include "net/net_operations.h"
#include "net/network_trans.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "panel/display.h"
#include "panel/keys_leds.h"
#include "record/raw_data.h"
#include "record/record_operations.h"
#include "update/bt_update.h"
#include "update/update_install.h"
#include "update/update_operations.h"

namespace {

void StartCom1Channel()
{
    // Device detection calls this through DevDetect_StartCom1: it opens the COM1 port and starts
    // its thread, the same pair that Startup_Run calls near its end.
    COM1_InitUartPort();
    Creat_Com1_WorkThread();
}

}  // namespace

void App_Wire()
{
    // What the board sends, to its consumers.
    GnssOut.bluetooth_send = SendMsg2BT;
    GnssOut.bluetooth_connected = BT_ControllerConnected;
    GnssOut.otg_send = SendMsg2Otg;
    GnssOut.otg_connected = Otg_HostConnected;
    GnssOut.network = NetworkTrans_DataHandle;
    GnssOut.record = Record_RawDataHandle;
    GnssOut.inertial = InsRtk_PutImuFrame;
    GnssOut.stop_ntrip_client = DestroyNtripClientThread;
    GnssOut.stop_ntrip_server = DestroyNtripServerThread;

    // The board's key-edge interrupt is routed to eint_callback.
    Board_KeyEdge = eint_callback;
    DevDetect_StartCom1 = StartCom1Channel;
    Cloud_FirmwareUpdate = Cloud_DownloadUpdate;
    g_bt_update_write = BT_WriteUpdateFrame;
    BT_CommandHandler = BT_HandleCommand;
    BT_ChannelReset = BT_ResetChannel;
    Radio_KeepAnswer = Display_SetRadioAnswer;

    // What each subsystem offers to the web server's mailbox.
    Operate_RegisterDeviceOperations();
    GNSS_RegisterOperations();
    Record_RegisterOperations();
    Net_RegisterOperations();
    Update_RegisterOperations();
    BT_RegisterOperations();
    Radio_RegisterOperations();
}
