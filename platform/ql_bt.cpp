/*
 * Drives the Bluetooth chip's power switch, its two wake pins and a wakelock held while the chip
 * signals wake. Power is text written to files mapped by Platform_Path; the pins go through
 * Ql_GPIO. ql_ble_sleep_init creates the wakelock once and enables an interrupt on the host-wake
 * pin whose high level takes the lock, and ql_ble_sleep_check releases it when that pin reads low.
 * g_wakelock and g_locked are guarded by g_lock_mutex; a failed lock or unlock destroys the
 * wakelock, and both calls then do nothing until ql_ble_sleep_init creates a new one.
 */
#include "platform/ql_bt.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/ql_eint.h"
#include "platform/ql_gpio.h"
#include "platform/ql_wakelock.h"

namespace {

constexpr const char *kRfkill = "/sys/class/rfkill/rfkill0/state";

std::mutex g_lock_mutex;
// -1 while no wakelock exists; g_locked makes a repeated lock or unlock a no-op.
int g_wakelock = -1;
bool g_locked = false;

int WriteText(const char *system_path, const char *text)
{
    std::string path = Platform_Path(system_path);
    if (!Platform_Root().empty()) {
        // On a PC the switch is a plain file a person can look at.
        std::error_code ec;
        // Parent folders are created so the file can be written under a fresh root.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    // Truncated so the file holds only the value just written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("open %s failed\r\n", system_path);
        return -1;
    }
    size_t n = 0;
    while (text[n])
        ++n;
    ssize_t w = ::write(fd, text, n);
    ::close(fd);
    // A short write counts as failure.
    return w == static_cast<ssize_t>(n) ? 0 : -1;
}

void HostWakeEdge(int, int level)
{
    // Only a high level takes the lock; release is left to ql_ble_sleep_check.
    if (level)
        ql_bt_lock_wakelock();
}

}  // namespace

int ql_bt_module_enable()
{
    // The result of this write is ignored; only the rfkill writes decide the return.
    WriteText("/sys/kernel/debug/regulator/rome_vreg/enable", "1\n");
    int r = WriteText(kRfkill, "0");
    // The switch goes off, then on after 200 ms, shortened on a PC by the time factor.
    std::this_thread::sleep_for(std::chrono::milliseconds(Platform_FixedWaitMs(200)));
    if (WriteText(kRfkill, "1") < 0)
        r = -1;
    return r;
}

int ql_bt_en_set_level(int level)
{
    return WriteText(kRfkill, level ? "1" : "0");
}

int ql_bt_sleepwake_pin_init()
{
    int r = Ql_GPIO_Init(BT_HOST_WAKE_PIN, PINDIRECTION_IN, PINLEVEL_LOW, PINPULLSEL_DISABLE);
    int w = Ql_GPIO_Init(BT_DEVICE_WAKE_PIN, PINDIRECTION_OUT, PINLEVEL_HIGH, PINPULLSEL_DISABLE);
    // An error from the host-wake input is returned first, otherwise the device-wake result.
    return r < 0 ? r : w;
}

int ql_bt_wake_high()
{
    return Ql_GPIO_SetLevel(BT_DEVICE_WAKE_PIN, PINLEVEL_HIGH);
}

int ql_bt_wake_low()
{
    return Ql_GPIO_SetLevel(BT_DEVICE_WAKE_PIN, PINLEVEL_LOW);
}

int ql_ble_sleep_init()
{
    {
        std::lock_guard<std::mutex> hold(g_lock_mutex);
        if (g_wakelock < 0) {
            static const char kName[] = "low_power_bt";
            // The length passed excludes the terminating NUL.
            g_wakelock = Ql_SLP_WakeLock_Create(kName, sizeof kName - 1);
            if (g_wakelock < 0)
                return g_wakelock;
        }
    }
    // The mutex is released before this call, since the edge handler takes it through
    // ql_bt_lock_wakelock.
    return Ql_EINT_Enable(BT_HOST_WAKE_PIN, EINT_SENSE_BOTH, HostWakeEdge);
}

void ql_ble_sleep_check()
{
    if (Ql_GPIO_GetLevel(BT_HOST_WAKE_PIN) == PINLEVEL_LOW)
        ql_bt_unlock_wakelock();
}

int ql_bt_lock_wakelock()
{
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    if (g_wakelock < 0 || g_locked)
        return 0;
    if (Ql_SLP_WakeLock_Lock(g_wakelock) < 0) {
        Ql_SLP_WakeLock_Destroy(g_wakelock);
        g_wakelock = -1;
        return -1;
    }
    g_locked = true;
    return 0;
}

int ql_bt_unlock_wakelock()
{
    std::lock_guard<std::mutex> hold(g_lock_mutex);
    if (g_wakelock < 0 || !g_locked)
        return 0;
    if (Ql_SLP_WakeLock_Unlock(g_wakelock) < 0) {
        Ql_SLP_WakeLock_Destroy(g_wakelock);
        g_wakelock = -1;
        g_locked = false;
        return -1;
    }
    g_locked = false;
    return 0;
}
