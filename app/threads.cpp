// Creation of the long-lived threads, by name, and the device loop's parts.
#include <unistd.h>

#include "app/startup.h"
#include "bluetooth/bt_link.h"
#include "command/com1.h"
#include "core/runtime.h"
#include "app/status_line.h"
#include "core/thread_registry.h"
#include "core/threads.h"
#include "device/device_loop.h"
#include "gnss/gnss_link.h"
#include "ins/inrtk.h"
#include "net/workers.h"
#include "panel/display.h"
#include "panel/keys_leds.h"
#include "platform/platform.h"
#include "record/record_manager.h"
#include "update/upgrade_channel.h"

void Creat_Timer_WorkThread()
{
    TickCounter_Start();
}

// Power, charging, keys and LEDs and the display share the device loop's thread.
void Creat_Display_WorkThread()
{
    if (DeviceLoop_Start())
        Display_Attach(DeviceLoop());
}

void Creat_QC_WorkThread()
{
    if (!DeviceLoop_Start())
        return;
    UsbDet_Attach(DeviceLoop());
    Qc_Attach(DeviceLoop());
}

void Creat_WorkThread1()
{
    Creat_Display_WorkThread();
    Creat_QC_WorkThread();
}

void Creat_LED_KEY_WorkThread()
{
    Platform_FixedWait(7000);
    if (DeviceLoop_Start())
        LedKey_Attach(DeviceLoop());
}

void Creat_Power_Ctl_WorkThread()
{
    if (DeviceLoop_Start())
        Power_Attach(DeviceLoop());
}

void Creat_WorkThread2()
{
    Creat_Power_Ctl_WorkThread();
    InsRtk_Prepare();
    // Each subsystem names its threads and sizes their stacks itself.
    GNSS_StartThreads();
    NetworkTrans_StartManager();
    BT_Start();
    Record_Start();
    TCPServer_Start();
    UpgradeChannel_Start();
}

void Creat_Com1_WorkThread()
{
    Com1_Start();
}

// The status line is a timer of the device loop.
void Creat_Status_WorkThread()
{
    if (DeviceLoop_Start())
        Status_Attach(DeviceLoop(), STATUS_PERIOD_MS);
}
