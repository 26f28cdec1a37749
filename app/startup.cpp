// The start-up order of the controller and the once-per-second main loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/startup.h"
#include "command/com1.h"
#include "core/config_check.h"
#include "core/config_file.h"
#include "core/log.h"
#include "app/operate.h"
#include "core/runtime.h"
#include "app/status_line.h"
#include "device/board_hardware.h"
#include "device/dev_detect.h"
#include "core/device_table.h"
#include "panel/display.h"
#include "device/power.h"
#include "gnss/gnss_link.h"
#include "gnss/position_ring.h"
#include "ins/inrtk.h"
#include "net/network.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "record/record_manager.h"
#include "serial/uart.h"

namespace {

// GPIO numbers: the charger-enable output, the charger-present input, and the pin driven low when
// start-up ends.
constexpr int CHARGER_ENABLE_PIN = 5;
constexpr int CHARGER_PRESENT_PIN = 62;
constexpr int STARTUP_DONE_PIN = 27;

bool PathExists(const char *system_path)
{
    struct stat st {};
    // Tests the path as mapped by Platform_Path, not the literal system path.
    return ::stat(Platform_Path(system_path).c_str(), &st) == 0;
}

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void Startup_Run(MainLoopState *state)
{
    state->network_state = 0;
    state->free_space_counter = 0;
    // Cleared only when the power flags request no auto-start and the charger-present pin reads 0;
    // the 6 s wait before the network is then skipped.
    bool wait_before_network = true;

    // What the browser console reads besides the shared memory.
    {
        std::error_code ec;
        std::filesystem::create_directories(Platform_Path("/var/run"), ec);
    }
    Log_OpenCopy(Platform_Path(LOG_COPY_FILE), LOG_COPY_PART_BYTES);
    PositionRing_Open(Platform_Path(POSITION_RING_FILE), PositionRing_NowMs());

    // If the card's first partition exists, it is deleted and synced; a failure is logged and
    // start-up goes on.
    if (PathExists("/dev/mmcblk0p1")) {
        int failed = Platform_DeleteCardPartition() != 0;
        failed += Platform_Sync() != 0;
        if (failed)
            LOG_ERROR("start-up: removing the card partition failed");
    }
    // The configuration file is checked before the shared memory is set up and read, and the
    // shared-memory reads below come after both.
    check_Config_file();
    InitShareMemory();
    ReadTolvanConfigFile(&TolvanConfig);

    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &Radio_Info);
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &Radio_msg);
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wifiConfig);

    J61_gpio_init();

    {
        RecordChannelBlock rec;
        GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
        rec.DS.hdr.Enable = 0;  // auto_rec_handle sets it again for automatic recording
        SetReceiverConfigParaToShareMemory(ITEM_REC1, &rec);
    }

    // A failed open is only reported; i2c_file is left negative.
    i2c_file = ::open(Platform_Path("/dev/i2c-2").c_str(), O_RDWR | O_CLOEXEC);
    if (i2c_file < 0)
        std::perror("Unable to open i2c control file");

    dev_detect();
    Creat_Timer_WorkThread();
    Creat_Status_WorkThread();

    // Charger variants drive the enable pin high and write two charger registers on I2C bus 2,
    // address 0x6a; the other variants start with the pin low.
    bool charger_variant = Dev_IsChargerVariant(DevTypeNum);
    if (charger_variant) {
        Ql_GPIO_Init(CHARGER_ENABLE_PIN, PINDIRECTION_OUT, PINLEVEL_HIGH, PINPULLSEL_DISABLE);
        Ql_GPIO_SetLevel(CHARGER_ENABLE_PIN, PINLEVEL_HIGH);
        int failed = Platform_I2cSet(2, 0x6a, 0x00, 0x7f) != 0;
        failed += Platform_I2cSet(2, 0x6a, 0x03, 0x0a) != 0;
        if (failed)
            LOG_ERROR("start-up: charger set-up not written");
    } else {
        Ql_GPIO_Init(CHARGER_ENABLE_PIN, PINDIRECTION_OUT, PINLEVEL_LOW, PINPULLSEL_DISABLE);
    }

    init_i2c_tca6424L();
    J61_I2c_Init();
    fd_i2c = Ql_I2C_Init("/dev/i2c-2");

    if (!charger_variant) {
        // On the other variants, an AC reading of 1 or 2 drives the enable pin low again.
        int ac = J61_AC_Read();
        if (ac == 1 || ac == 2)
            Ql_GPIO_SetLevel(CHARGER_ENABLE_PIN, PINLEVEL_LOW);
    }

    J61_USB_SelectCtrl(0);
    OLED_InitUartPort();
    if (Platform_I2cSet(2, 0x6a, 0x04, 0x0d) != 0)
        LOG_ERROR("start-up: charger input current not written");

    Creat_WorkThread1();
    Creat_LED_KEY_WorkThread();

    // Power-on decision.
    uint8_t flags[3] = {};  // Uart2-Channel-Select, Radio_Enable, GNSS_Enable
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    // Any non-zero GNSS_Enable auto-starts the device; a value of 2 is a one-time request and is
    // reset to 0 in shared memory first.
    if (flags[2] != 0) {
        std::printf("auto open dev!\r");
        std::fflush(stdout);
        if (flags[2] == 2) {
            flags[2] = 0;  // the file keeps 2 until the configuration is next saved
            SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
        }
        J61_AutoStartDev(1);
        if (charger_variant) {
            Boost_en_output();
            Boost_en_level(1);
        }
    } else {
        if (Ql_GPIO_GetLevel(CHARGER_PRESENT_PIN) == 0)
            wait_before_network = false;
        std::printf("normal open dev!\r");
        std::fflush(stdout);
        J61_AutoStartDev(0);
    }

    // Charging-only phase: the device stays here while it only charges.
    if (charge_status_det()) {
        if (charger_variant) {
            charging_config_BQ25890H();
            J61_set_bat_charge();
        }
        while (charge_status_det()) {
            SleepMs(800);
            handle_charging_status();
        }
    }
    is_charge_sta = 1;

    if (charger_variant) {
        int failed = Platform_I2cSet(2, 0x6a, 0x03, 0x0a) != 0;
        failed += Platform_I2cSet(2, 0x6a, 0x07, 0x88) != 0;
        if (failed)
            LOG_ERROR("start-up: charger run settings not written");
    }
    J61_set_bat_input();
    Dev_interrupt_init();
    J61_RadioCtrl(1);

    // 17 is the length of the command text, line end included.
    WriteMsgToUartx(&Uart2Info, "log lcd version\r\n", 17);
    // Keeps the timer tick at which the display version was asked for.
    Ask_version_Timer = ec20_timer.load();

    // A fixed 6 s wait, skipped only in the case noted for wait_before_network.
    if (wait_before_network)
        Platform_FixedWait(6000);

    state->network_state = Network_SystemInit();
    GNSS_UartInit();
    OEM_CancelRoverMode(2);
    Creat_WorkThread2();
    // The result is kept; MainLoop_Steps retries the data call on every pass while it is
    // 0xffffffff.
    DateCallErr = DataCall_Handle();
    // With the board line missing, GNSS_SystemInit waits for MainLoop_Steps, which runs it once
    // GNSS_RetryUartPort succeeds.
    if (GNSS_LineMissing()) {
        std::printf("OEM board line missing: the board is configured when it appears\r\n");
        std::fflush(stdout);
    } else {
        GNSS_SystemInit(&TolvanConfig);
    }
    Ql_GPIO_SetLevel(STARTUP_DONE_PIN, PINLEVEL_LOW);
    COM1_InitUartPort();
    Creat_Com1_WorkThread();
    SystemBeep(0);
    auto_rec_handle();
    // init_over is set last, after automatic recording has been started.
    init_over = 1;
    std::printf("start-up complete, main loop running\r\n");
    std::fflush(stdout);
}

void MainLoop_Steps(MainLoopState *state)
{
    if (DateCallErr == 0xffffffffu)
        DateCallErr = DataCall_Handle();

    // A board line missing at start-up is tried once a pass; the board gets
    // the start-up configuration when it appears.
    if (GNSS_RetryUartPort() == 0) {
        OEM_CancelRoverMode(2);
        GNSS_SystemInit(&TolvanConfig);
    }

    uint8_t update = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_UPDATE, &update);
    // While the update item stays at 2, every pass prints the error and calls SystemBeep(3).
    if (update == 2) {
        std::printf("ConfigFile already error!!!\r");
        std::fflush(stdout);
        SystemBeep(3);
    }

    GNSS_DSParaSampleUpdateHandle(&TolvanConfig);

    // A return of 9 (OP_ADDRESS_MODE) copies the automatic-address setting into network_state, so
    // 1 asks for DHCP below and 0 drops it.
    if (Tolvan_OperateHandle(&TolvanConfig) == 9) {
        uint8_t auto_ip = 0;
        GetReceiverConfigParaFromShareMemory(ITEM_AUTO_GET_IP, &auto_ip);
        state->network_state = auto_ip;
    }

    // State 1 runs udhcpc once per pass until it succeeds; then the state becomes 2 and the
    // network configuration is read.
    if (state->network_state == 1) {
        if (Network_UDHCPC() == 0) {
            state->network_state = 2;
            Network_GetNetConfig();
        } else {
            LOG_ERROR("network udhcpc failed!");
        }
    }
}

void MainLoop_FreeSpaceRefresh(MainLoopState *state)
{
    // The counter is compared before it is incremented, so values 0 to 20 return and 21 refreshes:
    // one refresh every 22 passes, about every 22 s with the 1 s sleep.
    if (state->free_space_counter++ != 21)
        return;
    state->free_space_counter = 0;
    float free_space = GetMMCFreeSpace("/mnt/mmc/mmcblk0");
    SetMonitorParaToShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
}

void MainLoop_Pass(MainLoopState *state)
{
    // Each pass takes at least one second because of the sleep; the free-space refresh runs after
    // that sleep.
    MainLoop_Steps(state);
    Config_CheckOutsideWrites();
    Record_NoticeStates();
    InsRtk_StartWhenSwitchedOn();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    MainLoop_FreeSpaceRefresh(state);
}

void auto_rec_handle()
{
    RecordChannelBlock rec;
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    // RecMode 1 enables user 1, posts OP_RECORD1 and raises the DS update flag; RecMode 0
    // disables; any other mode keeps Enable as read. The block is written back in every case, and
    // the board's log command is sent only after that write.
    bool automatic = rec.RecMode == 1;
    if (automatic) {
        std::printf("\nRecPara.RecMode Auto!!!!!!!!!!!!!!");
        std::fflush(stdout);
        rec.DS.hdr.Enable = 1;
        PostMonitorOperate(OP_RECORD1);
        SetReceiverRecUsrState(1, 1);
        uint8_t flag = 1;
        SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    } else if (rec.RecMode == 0) {
        rec.DS.hdr.Enable = 0;
    }
    SetReceiverConfigParaToShareMemory(ITEM_REC1, &rec);
    if (automatic)
        SendLogRecordCommandToOEMBoard(0);
}
