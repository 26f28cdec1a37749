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

namespace {

constexpr size_t KIB = 1024;

}  // namespace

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
    const struct {
        const char *name;
        void *(*routine)(void *);
        size_t stack;
    } threads[] = {
        {"gnss-read", GNSS_ReadHandle_Thread, 256 * KIB},
        {"gnss-handle", GNSS_MessageHandle_Thread, 256 * KIB},
        {"net-manage", NetworkTrans_Manage_Thread, 256 * KIB},
        {"bluetooth", BT_MessageHandle_Thread, 512 * KIB},
        {"record-manage", Record_Manage_Thread, 256 * KIB},
        {"tcp-servers", TCPServer_Thread_main, 256 * KIB},
        {"upgrade", server_upgrade, 256 * KIB},
    };
    for (const auto &t : threads)
        Thread_Register(t.name, t.routine, nullptr, t.stack);
}

void Creat_Com1_WorkThread()
{
    Thread_Register("com1", Com1_Rec_Thread, nullptr, 256 * KIB);
}

// The status line is a timer of the device loop.
void Creat_Status_WorkThread()
{
    if (DeviceLoop_Start())
        Status_Attach(DeviceLoop(), STATUS_PERIOD_MS);
}
