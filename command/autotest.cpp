// The factory self-test: radio, panel, board, card, Bluetooth, Wi-Fi,
// charging, cellular, inertial unit and the board's own test report.
//
// What it reads: the radio, panel and board version texts in configuration
// blocks 6, 7 and 3 (stored by the panel link and the board link); the card
// figures of the card root; the Bluetooth stack's local name (a name means
// the stack is up); the access point's name in block 52 while the WLAN is
// on, and the "wlan0" hardware address from sysfs; the charger status pin
// (module pin 25), external-power sense (ADC channel 2) and charger
// register 0x0b; the modem services for SIM, signal and data call; the
// solution status of GNSS information block 5.
#include "command/autotest.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bluetooth/bt_link.h"
#include "command/com1_actions.h"
#include "command/com1_ins.h"
#include "core/config_file.h"
#include "core/config_record.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "device/dev_detect.h"
#include "core/device_table.h"
#include "device/power.h"
#include "gnss/oem_command.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_adc.h"
#include "platform/ql_gpio.h"
#include "platform/ql_modem.h"
#include "record/record_manager.h"
#include "core/log.h"

// Set while autotest_handle runs its sections; the compare-and-swap there keeps a second request
// out.
std::atomic<int> autotest_is_running{0};
// A nonzero value asks the next EMMC section to format the card. The section clears it as it reads
// it, so one request formats once.
std::atomic<int> autotest_format_request{0};

namespace {

void RealSleep(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Output is flushed after every message, so each line reaches the console as the test goes.
void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// Every pause of the sections goes through autotest_sleep_ms, which starts as RealSleep and can be
// reassigned.
void Sleep(int milliseconds)
{
    autotest_sleep_ms(milliseconds);
}

void ToBoard(const char *text)
{
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

// A version text of a configuration block, or "" when none was stored.
std::string BlockText(int item)
{
    char text[65] = {};
    GetReceiverConfigParaFromShareMemory(item, text);
    // At most 64 characters are taken. An empty text means nothing was stored, and the section
    // then reports a failed read.
    text[64] = '\0';
    return text;
}

void Radio()
{
    Say("1.Radio:\r");
    std::string version = BlockText(6);
    if (!version.empty())
        Say("Radio:%s\r\n", version.c_str());
    else
        Say("Read radio infor failed!\r");
}

void Lcd()
{
    Say("2.LCD:\r");
    if (Dev_Check_Lcd == 2) {
        Say("Lcd not exist\r");
        return;
    }
    std::string version = BlockText(7);
    if (!version.empty())
        Say("Lcd:%s\r\n", version.c_str());
    else
        Say("Read lcd infor failed!\r");
}

void Board()
{
    Say("3.Board:\r");
    std::string version = BlockText(3);
    if (!version.empty())
        Say("Board:%s\r\n", version.c_str());
    else
        Say("Read board infor failed!\r");
}

void Emmc()
{
    Say("4.EMMC:\r");
    // Formats, then mounts the card again, with a second's pause on each side. A mount failure is
    // only logged, and the figures below are still printed.
    if (autotest_format_request.exchange(0)) {
        Say("Format emmc...\r");
        Storage_DeviceFormat();
        Sleep(1000);
        if (Platform_Mount("/dev/mmcblk0", "/mnt/mmc/mmcblk0") != 0)
            LOG_ERROR("autotest: mounting the card after formatting failed");
        Sleep(1000);
    }
    Say("emmc Capacity:%dM/%dM\r\n", static_cast<int>(GetMMCFreeSpace(RECORD_CARD_ROOT)),
        static_cast<int>(GetMMCCapacity(RECORD_CARD_ROOT)));
}

bool BtName(char *name, int size)
{
    name[0] = '\0';
    // A call that succeeds but leaves the name empty also counts as not up.
    return BT_GetLocalName(name, size) >= 0 && name[0] != '\0';
}

void Bt()
{
    Say("5.BT:\r");
    char name[64];
    // Up to four tries two seconds apart, then one last check that decides the report.
    for (int i = 0; i < 4 && !BtName(name, sizeof name); ++i) {
        Say("BT init...\r");
        Sleep(2000);
    }
    if (BtName(name, sizeof name))
        Say("BT:%s\r\n", name);
    else
        Say("Init BT failed!\r");
}

std::string WlanName()
{
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    wlan.APSSID[sizeof wlan.APSSID - 1] = '\0';
    // A disabled WLAN gives an empty name, the same as having none.
    return wlan.Enable ? std::string(wlan.APSSID) : std::string();
}

bool WlanMac()
{
    // The interface's hardware address as the kernel shows it.
    int fd = ::open(Platform_Path("/sys/class/net/wlan0/address").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[32] = {};
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned b[6];
    // 17 is the length of "xx:xx:xx:xx:xx:xx"; shorter or unparsable text counts as no address.
    if (n < 17 || std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    Say("WIFI_MAC:%02x:%02x:%02x:%02x:%02x:%02x\r\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    return true;
}

void Wifi()
{
    Say("6.WIFI:\r");
    // Name and address are waited for separately, up to eight seconds each, and both must be
    // present for success.
    for (int i = 0; i < 4 && WlanName().empty(); ++i) {
        Say("WIFI init...\r");
        Sleep(2000);
    }
    bool mac = false;
    for (int i = 0; i < 4 && !(mac = WlanMac()); ++i) {
        Say("WIFI init...\r");
        Sleep(2000);
    }
    std::string name = WlanName();
    if (!name.empty() && mac)
        Say("WIFI name:%s\r\n", name.c_str());
    else
        Say("WIFI init failed\r");
}

void OldFamilyBattery(char which)
{
    if (which == 'A') {
        J61_Bat1_Ctrl(0);
        J61_Bat2_Ctrl(1);
    } else {
        J61_Bat1_Ctrl(1);
        J61_Bat2_Ctrl(1);
    }
    J61_ChargeCtrl(1);
    Sleep(5000);
    int charging = 0;
    // Ten samples 500 ms apart after a 5 s settle. The battery passes when at least 8 of them read
    // 1; any level other than 1 counts as 0.
    for (int i = 0; i < 10; ++i) {
        int status = Ql_GPIO_GetLevel(BOARD_CHARGING_PIN);
        status = status == 1 ? 1 : 0;
        Say("%c charge_status:%d\r\n", which, status);
        charging += status;
        if (i < 9)
            Sleep(500);
    }
    if (charging >= 8)
        Say("Battery %c charge OK!\r", which);
    else
        Say("Battery %c charge ERR %d!\r\n", which, charging);
}

// Charge-status field of charger register 0x0b, three readings a second apart.
bool ChargerCharging()
{
    bool all = true;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            Sleep(1000);
        uint8_t value = 0;
        // Uses bits 3 and 4 of the register: 0x18 gives 3 and counts as charging, while 0x04 gives
        // 0 and does not. A failed read also fails, and all three readings must pass.
        if (get_i2c_register(i2c_file, 0x6a, 0x0b, &value) != 0 || ((value >> 3) & 3) == 0)
            all = false;
    }
    return all;
}

void NewFamilyBattery(char which)
{
    if (which == 'A') {
        // Pins 13 and 14 are driven opposite to each other for A and B, and pin 22 is driven low
        // before the check.
        tca6424a_pin_output(TCA6424_A, 13, 0);
        tca6424a_pin_output(TCA6424_A, 14, 1);
    } else {
        tca6424a_pin_output(TCA6424_A, 14, 0);
        tca6424a_pin_output(TCA6424_A, 13, 1);
    }
    tca6424a_pin_output(TCA6424_A, 22, 0);
    if (ChargerCharging())
        Say("Battery %c charge OK!\r", which);
    else
        Say("Battery %c charge ERR!\r", which);
}

void Charge()
{
    Say("7.Charge:\r");
    Say("Charged state detecting...\r");
    // The old family is judged by the status pin and writes no charger registers.
    if (!Board_IsNewFamily()) {
        // The old family charges from its own supply: no external-power check.
        J61_set_bat_charge();
        OldFamilyBattery('A');
        OldFamilyBattery('B');
        J61_set_bat_input();
        return;
    }
    // An ADC reading below 401 on channel 2 ends the section before any charging setup.
    if (ql_adc_show(2) < 401) {
        Say("Power plug is not inserted!\r");
        return;
    }
    charging_config_BQ25890H();
    J61_set_bat_charge();
    // Write failures are counted rather than stopping the sequence; battery B is checked after pin
    // 22 is driven high again.
    int failed = Platform_I2cSet(2, 0x6a, 0x03, 0x1a) != 0;
    NewFamilyBattery('A');
    tca6424a_pin_output(TCA6424_A, 22, 1);
    failed += Platform_I2cSet(2, 0x6a, 0x03, 0x1a) != 0;
    NewFamilyBattery('B');
    failed += Platform_I2cSet(2, 0x6a, 0x03, 0x0a) != 0;
    failed += Platform_I2cSet(2, 0x6a, 0x07, 0x88) != 0;
    if (failed)
        LOG_ERROR("autotest: %d charger register writes failed", failed);
    J61_set_bat_input();
}

bool NetworkUp()
{
    ql_data_call_info_s info{};
    int error = 0;
    // The network counts as up when profile 1's IPv4 data call reports state 1.
    return QL_Data_Call_Info_Get(1, QL_DATA_CALL_IPV4, &info, &error) == 0 && info.state == 1;
}

void Cellular()
{
    Say("8.4G:\r");
    for (int i = 0; i < 4 && !NetworkUp(); ++i) {
        Say("4G init...\r");
        Sleep(2000);
    }
    // An all-ones DateCallErr adds a notice but does not stop the section.
    if (DateCallErr == 0xffffffffu)
        Say("DateCallErr...\r");
    int sim = E_QL_SIM_STAT_UNKNOWN;
    // A failed SIM query counts the same as an unknown or missing SIM.
    if (QL_SIM_GetState(&sim) == 0 && sim != E_QL_SIM_STAT_NOT_INSERTED && sim != E_QL_SIM_STAT_UNKNOWN) {
        Say("SimState:OK\r");
        if (NetworkUp()) {
            // csq starts at 99 and is printed whatever QL_NW_GetCSQ returns.
            int csq = 99;
            QL_NW_GetCSQ(&csq);
            Say("NetState:OK\r");
            Say("GPRS strength:%d\r\n", csq);
        } else {
            Say("NetState:ERR\r");
        }
    } else {
        Say("SimState:ERR\r");
    }
}

void Inertial()
{
    Say("9.INSRTK:\r");
    if (Dev_Info[1] == 1) {
        Say("INSRTK:NONSUPPORT_INS\r");
        return;
    }
    // Turns the INS RTK item on and writes the configuration file before commanding the board.
    int32_t item[2] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, item);
    item[0] = 1;
    SetReceiverConfigParaToShareMemory(ITEM_INS_RTK, item);
    WriteTolvanConfigPara(&TolvanConfig);
    ToBoard("tst insrtk on\r\n");
    Sleep(200);
    ToBoard("set rtkfreq 5\r\n");
    ToBoard("rtkdynamics foot\r\n");
    ins_debug = 2;
    GGAInfo gga{};
    // Polls the GGA quality six times 500 ms apart, about three seconds. Any nonzero quality ends
    // the section with no message.
    for (int i = 0; i < 6; ++i) {
        GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
        if (gga.quality != 0)
            return;
        Sleep(500);
    }
    Say("IMU Err!fix_status:%d get IMU data failed!\r\n", gga.quality);
}

void TestInformation()
{
    Say("10.TESTINFOR:\r");
    Sleep(500);
    Com1_RoutePin(0);  // the COM1 connector straight to the board
    Sleep(200);
    // The request is sent three times 100 ms apart while COM1 is routed to the board, and the
    // routing goes back to 1 afterwards.
    for (int i = 0; i < 3; ++i) {
        ToBoard("log com1 testinfor\r\n");
        Sleep(100);
    }
    Sleep(500);
    Com1_RoutePin(1);
    Say("TESTINFOR end\r");
}

}  // namespace

void (*autotest_sleep_ms)(int milliseconds) = RealSleep;

void *autotest_handle(void *)
{
    // Before init_over is set, the request is refused without touching autotest_is_running.
    if (!init_over) {
        Say("init...please try again later!\r");
        return nullptr;
    }
    // Two requests close together both pass the command's check; only one runs.
    int idle = 0;
    if (!autotest_is_running.compare_exchange_strong(idle, 1)) {
        Say("auto test in progress!try again later!\r");
        return nullptr;
    }
    // The sections run in this fixed order, each printing its own numbered heading, with a bare CR
    // between them.
    void (*const sections[])() = {Radio, Lcd, Board, Emmc, Bt, Wifi, Charge, Cellular, Inertial, TestInformation};
    bool first = true;
    for (auto section : sections) {
        if (!first)
            Say("\r");
        first = false;
        section();
    }
    // Cleared only after the last section, so a new request is accepted only once the whole run
    // has finished.
    autotest_is_running = 0;
    return nullptr;
}
