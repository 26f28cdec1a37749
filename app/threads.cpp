// Creation of the long-lived threads, slot by slot.
#include <unistd.h>

#include "app/startup.h"
#include "bluetooth/bt_link.h"
#include "command/com1.h"
#include "core/log.h"
#include "core/runtime.h"
#include "app/status_line.h"
#include "core/threads.h"
#include "panel/display.h"
#include "panel/keys_leds.h"
#include "device/power.h"
#include "gnss/gnss_link.h"
#include "ins/inrtk.h"
#include "net/workers.h"
#include "platform/platform.h"
#include "record/record_manager.h"
#include "update/upgrade_channel.h"

namespace {

constexpr size_t KIB = 1024;

// The long-lived threads are never joined.
bool StartThread(pthread_t *handle, void *(*routine)(void *), size_t stack, const char *name)
{
    return Thread_Start(handle, routine, nullptr, stack, name) == 0;
}

}  // namespace

void Creat_Timer_WorkThread()
{
    TickCounter_Start();
}

void Creat_Display_WorkThread()
{
    if (!StartThread(&WorkThread[3], DISPLAY_Thread, 256 * KIB, "display"))
        LOG_ERROR("Create display thread failed!");
}

void Creat_QC_WorkThread()
{
    if (!StartThread(&WorkThread[1], UsbDetThread, 256 * KIB, "usb-detect"))
        LOG_ERROR("Create usb detect thread failed!");
    if (!StartThread(&WorkThread[2], QcThread, 256 * KIB, "quick-charge"))
        LOG_ERROR("Create quick charge thread failed!");
}

void Creat_WorkThread1()
{
    Creat_Display_WorkThread();
    Creat_QC_WorkThread();
}

void Creat_LED_KEY_WorkThread()
{
    Platform_FixedWait(7000);
    if (!StartThread(&LED_KEY_Thread, LED_KEY_Control_Thread, 256 * KIB, "keys-leds"))
        LOG_ERROR("Create LED_KEY_Thread failed!");
}

void Creat_Power_Ctl_WorkThread()
{
    if (!StartThread(&WorkThread[4], Power_Ctl_Thread, 256 * KIB, "power"))
        LOG_ERROR("Create power control thread failed!");
}

void Creat_WorkThread2()
{
    Creat_Power_Ctl_WorkThread();
    const struct {
        int slot;
        void *(*routine)(void *);
        size_t stack;
        const char *name;
        const char *failure;
    } threads[] = {
        {5, GNSS_ReadHandle_Thread, 256 * KIB, "gnss-read", "Create GNSS read thread failed!"},
        {6, GNSS_MessageHandle_Thread, 256 * KIB, "gnss-handle", "Create GNSS handle thread failed!"},
        {7, NetworkTrans_Manage_Thread, 256 * KIB, "net-manage", "Create network manage thread failed!"},
        {8, BT_MessageHandle_Thread, 512 * KIB, "bluetooth", "Create bluetooth thread failed!"},
        {9, Record_Manage_Thread, 256 * KIB, "record-manage", "Create record manage thread failed!"},
        {10, INRTK_Manage_Thread, 256 * KIB, "inrtk", "Create INRTK manage thread failed!"},
        {11, TCPServer_Thread_main, 256 * KIB, "tcp-servers", "Create TCP server thread failed!"},
        {12, server_upgrade, 256 * KIB, "upgrade", "Create upgrade thread failed!"},
        {13, server_upgrade_test_heartbeat, 64 * KIB, "upgrade-beat", "Create upgrade heartbeat thread failed!"},
    };
    for (const auto &t : threads)
        if (!StartThread(&WorkThread[t.slot], t.routine, t.stack, t.name))
            LOG_ERROR("%s", t.failure);
}

void Creat_Com1_WorkThread()
{
    if (!StartThread(&WorkThread[0], Com1_Rec_Thread, 256 * KIB, "com1"))
        LOG_ERROR("Create COM1 thread failed!");
}

void Creat_Status_WorkThread()
{
    if (!StartThread(&Status_Thread_Handle, Status_Thread, 64 * KIB, "status"))
        LOG_ERROR("Create status thread failed!");
}
