#include "device/dev_detect.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "core/config_check.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "device/board_pause.h"
#include "core/device_table.h"
#include "device/provisioning.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"

static int debug = 1;

int pid = 0;
uint8_t Dev_Info[3] = {};
void (*DevDetect_StartCom1)() = nullptr;

namespace {

void RealSleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Console(const char *text)
{
    std::printf("%s", text);
    std::fflush(stdout);
}

void KickWatchdogByShell()
{
    int failed = Platform_I2cSet(2, 0x22, 0x05, 0x40) != 0;
    Board_Pause(1);
    failed += Platform_I2cSet(2, 0x22, 0x05, 0x00) != 0;
    if (failed)
        LOG_ERROR("provisioning: kicking the watchdog failed");
}

// Prompts until the value is written, repeating the prompt and kicking the
// watchdog each period.
void WaitForValue(int which, const char *prompt)
{
    Console(prompt);
    while (!Provision_WaitFor(which, dev_detect_timing.prompt_period)) {
        Console(prompt);
        KickWatchdogByShell();
    }
}

[[noreturn]] void ProvisioningMode()
{
    LOG_ERROR("unknown hardware version: provisioning mode");
    Provision_AllowRewrite();
    Ql_GPIO_SetLevel(BOARD_COM1_ROUTE_PIN, PINLEVEL_HIGH);
    All_dev_watchdog_func();
    dev_detect_timing.sleep_ms(20000);

    if (DevDetect_StartCom1)
        DevDetect_StartCom1();
    Ql_GPIO_SetLevel(BOARD_COM1_ROUTE_PIN, PINLEVEL_LOW);
    SystemBeep(0);

    WaitForValue(0, "\r\nplease input \"set sn *********\"\r");
    WaitForValue(1, "\r\nplease input \"set HWVersion ***\"\r");

    int unsynced = Platform_Sync() != 0;
    dev_detect_timing.sleep_ms(1000);
    int uncopied = Platform_CopyFile("/app/ConfigFile.txt", "/app/ConfigFileBackup.txt") != 0;
    uncopied += Platform_CopyFile("/app/ConfigFile.txt", "/app/ConfigFileBackup_cp.txt") != 0;
    if (uncopied)
        LOG_ERROR("provisioning: the configuration file is not in both backups");
    // The identity is stored: the receiver restarts to use it even without
    // a card, which "fdisk emmc" can partition later.
    if (Platform_PartitionCard() != 0)
        LOG_ERROR("provisioning: partitioning the card failed");
    unsynced += Platform_Sync() != 0;
    dev_detect_timing.sleep_ms(2000);
    unsynced += Platform_Sync() != 0;
    SystemBeep(3);
    dev_detect_timing.sleep_ms(3000);
    unsynced += Platform_Sync() != 0;
    if (unsynced)
        LOG_ERROR("provisioning: sync failed");
    SystemBeep(3);
    for (;;) {
        if (Platform_Reboot() != 0)
            LOG_ERROR("provisioning: reboot failed; trying again");
        dev_detect_timing.sleep_ms(10000);
    }
}

}  // namespace

DevDetectTiming dev_detect_timing = {RealSleep, std::chrono::seconds(22)};

void All_dev_watchdog_func()
{
    if (set_i2c_register(i2c_file, TCA6424_A, TCA_CONFIG0 + 1, 0xbf) == 0)
        return;
    Ql_GPIO_Init(BOARD_POWER_PATH_PIN, PINDIRECTION_OUT, PINLEVEL_HIGH, PINPULLSEL_DISABLE);
    set_i2c_register(i2c_file, TCA6424_A, TCA_CONFIG0 + 1, 0xbf);
}

void dev_detect()
{
    std::memset(Dev_Info, 0, sizeof Dev_Info);
    char hw[10] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    hw[9] = '\0';
    const DeviceModel *model = DevTable_Find(hw);
    if (!model)
        ProvisioningMode();
    DevTypeNum = model->type;
    Dev_Check_Lcd = model->panel;
    pid = model->product_id;
    Dev_Info[1] = model->no_inertial ? 1 : 0;
    Dev_Info[2] = model->no_radio ? 1 : 0;
    LOG_INFO("hardware %s: device type %d, panel %d, product %d", model->code, DevTypeNum, Dev_Check_Lcd, pid);

    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    serial[15] = '\0';
    if (std::strlen(serial) == 8)
        shadow_add_series_letter(DevTypeNum, serial);

    uint8_t update = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_UPDATE, &update);
    if (update == 1) {
        dev_detect_timing.sleep_ms(10000);
        if (Platform_RemountRootWritable() != 0)
            LOG_ERROR("configuration update: the root file system stays read-only; update left for the next start");
        else
            update_config_file();
    }
}
