#include "device/provisioning.h"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "core/log.h"

uint8_t Dev_Set_Ctrl[3] = {};

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;

std::string Upper(const char *value)
{
    std::string text = value ? value : "";
    for (char &c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void SetFlag(int which, uint8_t value)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Dev_Set_Ctrl[which] = value;
    }
    g_changed.notify_all();
}

uint8_t Flag(int which)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Dev_Set_Ctrl[which];
}

void ReadIdentity(char serial[16], char hw[10])
{
    std::memset(serial, 0, 16);
    std::memset(hw, 0, 10);
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    serial[15] = '\0';
    hw[9] = '\0';
}

// Rewrites the protected identity file with both values; -1 when it could
// not be made writable (nothing written then).
int WriteIdentityFile(const char *serial, const char *hw)
{
    check_shadow_file();
    if (Platform_SetMode("/app/shadow.txt", 0777) != 0) {
        LOG_ERROR("identity file cannot be made writable: not rewritten");
        return -1;
    }
    shadow_file_fill(serial, hw);
    int failed = Platform_Sync() != 0;
    failed += Platform_SetMode("/app/shadow.txt", 0444) != 0;
    failed += Platform_Sync() != 0;
    if (failed)
        LOG_ERROR("identity file rewritten but not protected again or not synced");
    return 0;
}

// The sync and protection steps of finishing a rewrite: logged, nothing
// after them depends on them.
void Protect(const char *what)
{
    int failed = Platform_SetMode("/app/shadow.txt", 0444) != 0;
    failed += Platform_Sync() != 0;
    if (failed)
        LOG_ERROR("%s: identity file not protected again", what);
}

bool ValidSerial(const std::string &serial)
{
    if (serial.size() != 9 && serial.size() != 14)
        return false;
    for (char c : serial)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void StoreText(int item, const std::string &text, size_t size)
{
    char field[16] = {};
    std::memcpy(field, text.data(), text.size() < size - 1 ? text.size() : size - 1);
    SetReceiverConfigParaToShareMemory(item, field);
}

}  // namespace

void Provision_AllowRewrite()
{
    SetFlag(2, 1);
}

void Provision_EnableRewrite()
{
    SetFlag(2, 1);
    if (Platform_SetMode("/app/shadow.txt", 0777) != 0)
        LOG_ERROR("rewrite: identity file cannot be made writable");
}

bool Provision_RewriteEnabled()
{
    return Flag(2) != 0;
}

bool Provision_FinishRewrite()
{
    Protect("rewrite done");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Platform_Sync() != 0)
        LOG_ERROR("rewrite done: sync failed");
    if (!Provision_RewriteEnabled())
        return false;
    SetFlag(2, 0);
    return true;
}

int Provision_SetSerialNumber(const char *value)
{
    if (!Provision_RewriteEnabled())
        return -2;
    Ql_GPIO_SetLevel(BOARD_COM1_ROUTE_PIN, PINLEVEL_HIGH);
    std::string serial = Upper(value);
    if (!ValidSerial(serial)) {
        std::printf("sn err!!!\n");
        std::fflush(stdout);
        return -1;
    }
    char old_serial[16], hw[10];
    ReadIdentity(old_serial, hw);
    if (WriteIdentityFile(serial.c_str(), hw) != 0)
        return -1;
    StoreText(0, serial, 15);
    WriteTolvanConfigPara(&TolvanConfig);
    SetFlag(0, 1);
    std::printf("sn:%s   \n", serial.c_str());
    std::fflush(stdout);
    return 0;
}

int Provision_SetHwVersion(const char *value)
{
    if (!Provision_RewriteEnabled())
        return -2;
    std::string hw = Upper(value);
    if (hw.size() != 3 || !check_hw_valid(hw.c_str())) {
        std::printf("hard_ver err!!!\n");
        std::fflush(stdout);
        return -1;
    }
    char serial[16], old_hw[10];
    ReadIdentity(serial, old_hw);
    if (WriteIdentityFile(serial, hw.c_str()) != 0)
        return -1;
    StoreText(1, hw, 9);
    WriteTolvanConfigPara(&TolvanConfig);
    std::printf("hard_ver:%s   \n", hw.c_str());
    std::fflush(stdout);
    SetFlag(1, 1);
    return 0;
}

int Provision_SetTool(const char *serial_value, const char *hw_value)
{
    std::string serial = Upper(serial_value), hw = Upper(hw_value);
    if (hw.size() != 3 || !ValidSerial(serial)) {
        std::printf("hard_ver err!!!\n");
        std::fflush(stdout);
        return -1;
    }
    check_shadow_file();
    if (Platform_SetMode("/app/shadow.txt", 0777) != 0) {
        LOG_ERROR("set tool: identity file cannot be made writable: nothing stored");
        return -1;
    }
    shadow_file_fill(serial.c_str(), hw.c_str());
    int failed = Platform_SetMode("/app/shadow.txt", 0444) != 0;
    StoreText(0, serial, 15);
    StoreText(1, hw, 9);
    WriteTolvanConfigPara(&TolvanConfig);
    failed += Platform_Sync() != 0;
    failed += Platform_Sync() != 0;
    if (failed)
        LOG_ERROR("set tool: identity file not protected again or not synced");
    return 0;
}

bool Provision_WaitFor(int which, std::chrono::milliseconds timeout)
{
    if (which < 0 || which > 1)
        return false;
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, timeout, [which] { return Dev_Set_Ctrl[which] != 0; });
}

void Provision_Reset()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::memset(Dev_Set_Ctrl, 0, sizeof Dev_Set_Ctrl);
    }
    g_changed.notify_all();
}
