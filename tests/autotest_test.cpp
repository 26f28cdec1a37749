// The factory self-test on the host platform: the board line, the panel and
// radio versions, the card, the charger and expanders, the modem files and
// the GPIO files stand for the hardware; the test's waits are watched
// instead of slept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command/autotest.h"
#include "command/com1_ins.h"
#include "core/config_file.h"
#include "core/runtime.h"
#include "device/board_hardware.h"
#include "device/board_pause.h"
#include "device/dev_detect.h"
#include "core/device_table.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"
#include "platform/ql_modem.h"
#include "record/record_manager.h"
#include "tests/oem_line_fixture.h"

namespace {

// One replaced sleep: its length and the COM1 route pin's level at that moment.
struct Wait {
    int ms;
    int route;  // COM1 route line during the wait
};
std::vector<Wait> g_waits;
std::vector<std::string> g_board_during;  // board bytes seen at each 100 ms wait
// Set only by the step-ten test; WatchWait then samples the board peer at each 100 ms wait.
PtyPeer *g_board = nullptr;

// Stands in for autotest_sleep_ms. It records each wait instead of sleeping, so a run takes no
// real time, and it reads what the board got within 30 ms.
void WatchWait(int ms)
{
    g_waits.push_back({ms, Ql_GPIO_GetLevel(BOARD_COM1_ROUTE_PIN)});
    if (ms == 100 && g_board)
        g_board_during.push_back(g_board->read_quiet(std::chrono::milliseconds(30)));
}

void NoPause(long) {}

// Each piece appears, in this order.
::testing::AssertionResult InOrder(const std::string &text, const std::vector<std::string> &pieces)
{
    // Each piece is searched from the end of the previous match, so a repeated piece must appear
    // again further on: {"\r", "\r"} needs two separate carriage returns.
    size_t at = 0;
    for (const std::string &p : pieces) {
        size_t found = text.find(p, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing after offset " << at << ": \"" << p << "\" in\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

int Count(const std::string &text, const std::string &what)
{
    int n = 0;
    // Searching resumes one character after each hit, so overlapping matches count: "aaa" holds
    // "aa" twice.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class Autotest : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        root_.install_factory_config();
        // SetUp stops here if the factory configuration cannot be read.
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        root_.write("/dev/i2c-2", "");
        // The shared i2c_file descriptor points at an empty file for bus 2; TearDown closes it.
        i2c_file = ::open(root_.at("/dev/i2c-2").c_str(), O_RDWR);
        ASSERT_GE(i2c_file, 0);
        // saved_pause_ is captured here. saved_sleep_ was captured when the fixture was built,
        // before autotest_sleep_ms is replaced below.
        saved_pause_ = Board_Pause;
        Board_Pause = NoPause;
        autotest_sleep_ms = WatchWait;
        g_waits.clear();
        g_board_during.clear();
        g_board = nullptr;
        // init_over at 1 lets a run start; the first test clears it to get the retry line.
        init_over = 1;
        // The new-family tests run with device type 107; the old-family test switches to 101.
        DevTypeNum = 107;
        Dev_Check_Lcd = 0;
        Dev_Info[1] = 0;
        DateCallErr = 0;
        std::filesystem::create_directories(root_.at("/mnt/mmc/mmcblk0"));
        // Both pins start high; the step-ten test expects the route pin high again after the run.
        for (int pin : {BOARD_CHARGING_PIN, BOARD_COM1_ROUTE_PIN})
            SetPin(pin, 1);
        // Items 6, 7 and 3 hold the radio, panel and board versions that sections 1 to 3 of the
        // report print.
        Text(6, "V1.0.5(K37)");
        Text(7, "GD1.07");
        Text(3, "OEM719-7.08.10");
        WlanBlock wlan{};
        wlan.Enable = 1;
        std::strcpy(wlan.APSSID, "M62-P14260001");
        // Item 52 carries the wireless block; its SSID becomes the report's WIFI name.
        SetReceiverConfigParaToShareMemory(52, &wlan);
        root_.write("/sys/class/net/wlan0/address", "02:11:22:33:44:55\n");
        // Modem files for SIM, signal and data call. The signal pair -71 4 also yields the
        // expected strength through QL_NW_CsqFromRssi.
        root_.write("/var/modem/sim", "ready\n");
        root_.write("/var/modem/signal", "-71 4\n");
        root_.write("/var/modem/datacall", "result=ok\nipv4=10.64.0.2\n");
        root_.write("/var/modem/datacall.state", "state=up\n");
        ExternalPower(true);
        ChargerStatus(0x08);  // pre-charge
    }
    void TearDown() override
    {
        // Restores both hooks and zeroes every global that SetUp or a test changed, so each test
        // starts from the same state.
        autotest_sleep_ms = saved_sleep_;
        Board_Pause = saved_pause_;
        ::close(i2c_file);
        i2c_file = -1;
        init_over = 0;
        DevTypeNum = 0;
        Dev_Check_Lcd = 0;
        Dev_Info[1] = 0;
        // The full run leaves ins_debug at 2, so it is reset here.
        ins_debug = 0;
        g_board = nullptr;
        OemLineTest::TearDown();
    }
    // Copies text into a zeroed 64-byte field, cut to 63 characters, before storing it under item.
    void Text(int item, const char *text)
    {
        char field[64] = {};
        std::snprintf(field, sizeof field, "%s", text);
        SetReceiverConfigParaToShareMemory(item, field);
    }
    void SetPin(int pin, int level)
    {
        // Writes the pin's value file under Ql_GPIO_Folder's path, made relative to the test root.
        std::string folder = Ql_GPIO_Folder(pin);
        std::filesystem::create_directories(folder);
        root_.write(folder.substr(root_.path().size()) + "/value", std::to_string(level) + "\n");
    }
    void ExternalPower(bool on)
    {
        // The second reading stands for the plug being out: with it, a new-family run prints
        // "Power plug is not inserted!".
        root_.write("/sys/devices/qpnp-vadc-8/mpp6_vadc", on ? "Result:5000000 Raw:1\n" : "Result:12000 Raw:1\n");
    }
    void ChargerStatus(uint8_t value)
    {
        // A 256-byte register image for the charger at bus 2, address 0x6a, with only register
        // 0x0b set to value.
        std::string image(256, '\0');
        image[0x0b] = static_cast<char>(value);
        std::string path = Platform_I2cImagePath(2, 0x6a);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        root_.write(path.substr(root_.path().size()), image);
    }
    std::string Run()
    {
        // The report is whatever the run prints to stdout.
        testing::internal::CaptureStdout();
        autotest_handle(nullptr);
        return testing::internal::GetCapturedStdout();
    }
    // The shell commands the run issued, as logged.
    std::string Commands() { return ReadFile(root_.at("/var/log/commands.log")); }
    void (*saved_pause_)(long) = nullptr;
    void (*saved_sleep_)(int) = autotest_sleep_ms;
};

TEST_F(Autotest, RequestBeforeStartUpCompletePrintsOnlyTheRetryLine)
{
    init_over = 0;
    EXPECT_EQ(Run(), "init...please try again later!\r");
    EXPECT_EQ(autotest_is_running.load(), 0);
    EXPECT_TRUE(g_waits.empty());
    EXPECT_EQ(Received(), "") << "nothing reached the board";
}

TEST_F(Autotest, ASecondRunWhileOneRunsIsRefused)
{
    // Marked busy by hand, and cleared again afterwards so later tests can run.
    autotest_is_running = 1;
    EXPECT_EQ(Run(), "auto test in progress!try again later!\r");
    EXPECT_EQ(autotest_is_running.load(), 1);
    autotest_is_running = 0;
}

TEST_F(Autotest, NewFamilyReportWithEveryPeripheralAnswering)
{
    std::string report = Run();
    EXPECT_EQ(autotest_is_running.load(), 0);
    int csq = QL_NW_CsqFromRssi(-71, 4);
    EXPECT_TRUE(InOrder(report, {"1.Radio:\r", "Radio:V1.0.5(K37)\r\n", "\r", "2.LCD:\r", "Lcd:GD1.07\r\n", "\r",
                                 "3.Board:\r", "Board:OEM719-7.08.10\r\n", "\r", "4.EMMC:\r", "emmc Capacity:", "M/",
                                 "M\r\n", "\r", "5.BT:\r"}));
    EXPECT_TRUE(InOrder(report, {"5.BT:\r", "\r6.WIFI:\r", "WIFI_MAC:02:11:22:33:44:55\r\n",
                                 "WIFI name:M62-P14260001\r\n", "\r", "7.Charge:\r", "Charged state detecting...\r",
                                 "Battery A charge OK!\r", "Battery B charge OK!\r", "\r", "8.4G:\r", "SimState:OK\r",
                                 "NetState:OK\r", "GPRS strength:" + std::to_string(csq) + "\r\n", "\r",
                                 "9.INSRTK:\r", "IMU Err!fix_status:0 get IMU data failed!\r\n", "\r",
                                 "10.TESTINFOR:\r", "TESTINFOR end\r"}));
    // The Bluetooth section either names the stack or gives up after four tries.
    size_t bt = report.find("5.BT:\r"), wifi = report.find("\r6.WIFI:\r");
    std::string section = report.substr(bt, wifi - bt);
    EXPECT_TRUE(section.find("BT:") != std::string::npos || (Count(section, "BT init...\r") == 4 &&
                                                              section.find("Init BT failed!\r") != std::string::npos))
        << section;
    // Everything except the Bluetooth section, whose outcome varies, must be free of the failure
    // words.
    std::string others = report.substr(0, bt) + report.substr(wifi);
    for (const char *absent : {"infor failed", "init failed", "ERR", "not inserted", "4G init", "WIFI init", "DateCallErr"})
        EXPECT_EQ(others.find(absent), std::string::npos) << absent << " in\n" << report;
    EXPECT_TRUE(report.ends_with("\r10.TESTINFOR:\rTESTINFOR end\r")) << "the last section";

    // Charging: set-up, A, B, back to normal input; the expander pins as wired.
    EXPECT_TRUE(InOrder(Commands(), {"i2cset -f -y 2 0x6a 0x03 0x1a", "i2cset -f -y 2 0x6a 0x03 0x1a",
                                     "i2cset -f -y 2 0x6a 0x03 0x0a", "i2cset -f -y 2 0x6a 0x07 0x88"}));
    // Three charger readings a second apart per battery.
    int seconds = 0;
    for (const Wait &w : g_waits)
        seconds += w.ms == 1000;
    EXPECT_EQ(seconds, 4);

    // The inertial unit: switched on and stored, the board told.
    int32_t item[2] = {};
    // Item 56 is the inertial switch; its first word must now be 1.
    GetReceiverConfigParaFromShareMemory(56, item);
    EXPECT_EQ(item[0], 1);
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("InsRTKSW:1"), std::string::npos);
    EXPECT_EQ(ins_debug.load(), 2);
    EXPECT_EQ(Received(), "tst insrtk on\r\nset rtkfreq 5\r\nrtkdynamics foot\r\n"
                          "log com1 testinfor\r\nlog com1 testinfor\r\nlog com1 testinfor\r\n");
}

TEST_F(Autotest, OldFamilyOnBatteryStillRunsTheChargeTest)
{
    struct Case {
        int pin;
        const char *a_line;
        const char *verdict_a;
        const char *verdict_b;
    } cases[] = {{1, "A charge_status:1\r\n", "Battery A charge OK!\r", "Battery B charge OK!\r"},
                 {0, "A charge_status:0\r\n", "Battery A charge ERR 0!\r\n", "Battery B charge ERR 0!\r\n"}};
    for (const Case &c : cases) {
        // Each case reapplies the old family, no external power and the charging pin level under
        // test.
        DevTypeNum = 101;  // old family
        ExternalPower(false);
        SetPin(BOARD_CHARGING_PIN, c.pin);
        g_waits.clear();
        std::string report = Run();
        EXPECT_EQ(report.find("Power plug is not inserted!"), std::string::npos);
        EXPECT_EQ(Count(report, c.a_line), 10) << report;
        // a_line + 1 drops the leading A, so "A charge_status:1\r\n" gives the B line "B
        // charge_status:1\r\n".
        EXPECT_EQ(Count(report, std::string("B") + (c.a_line + 1)), 10) << report;
        EXPECT_TRUE(InOrder(report, {"7.Charge:\r", "Charged state detecting...\r", c.verdict_a, c.verdict_b, "8.4G:\r"}));
        int fives = 0, halves = 0;
        for (const Wait &w : g_waits) {
            fives += w.ms == 5000;
            halves += w.ms == 500;
        }
        EXPECT_EQ(fives, 2) << "5 s of charging before each battery's samples";
        EXPECT_GE(halves, 18);
        Received();
    }
}

TEST_F(Autotest, NewFamilyChargeVerdicts)
{
    struct Case {
        bool power;
        uint8_t status;
        std::vector<std::string> lines;
        bool charger_commands;
    } cases[] = {
        {false, 0x08, {"7.Charge:\r", "Charged state detecting...\r", "Power plug is not inserted!\r", "\r8.4G:"}, false},
        {true, 0x00, {"Battery A charge ERR!\r", "Battery B charge ERR!\r"}, true},
        {true, 0x18, {"Battery A charge OK!\r", "Battery B charge OK!\r"}, true},
        {true, 0x10, {"Battery A charge OK!\r", "Battery B charge OK!\r"}, true},
    };
    for (const Case &c : cases) {
        // Removed per case so the check below sees only this run's i2cset commands.
        std::filesystem::remove(root_.at("/var/log/commands.log"));
        ExternalPower(c.power);
        ChargerStatus(c.status);
        std::string report = Run();
        EXPECT_TRUE(InOrder(report, c.lines)) << int(c.status);
        // Without external power the charger is never set up; with it, the set-up command appears
        // whatever the status.
        EXPECT_EQ(Commands().find("0x6a 0x03 0x1a") != std::string::npos, c.charger_commands);
        Received();
    }
}

TEST_F(Autotest, StepTenSendsTheBoardTestReportWhileTheRouteLineIsLow)
{
    // With g_board set, WatchWait captures the board's bytes at each 100 ms wait, three of them
    // here.
    g_board = board_.get();
    Dev_Info[1] = 1;  // no inertial unit: step 9 sends nothing
    std::string report = Run();
    EXPECT_TRUE(InOrder(report, {"9.INSRTK:\r", "INSRTK:NONSUPPORT_INS\r", "\r10.TESTINFOR:\r", "TESTINFOR end\r"}));
    ASSERT_EQ(g_board_during.size(), 3u);
    for (const std::string &got : g_board_during)
        EXPECT_EQ(got, "log com1 testinfor\r\n");
    std::vector<int> tail;
    for (size_t i = g_waits.size() - 6; i < g_waits.size(); ++i)
        tail.push_back(g_waits[i].ms);
    EXPECT_EQ(tail, (std::vector<int>{500, 200, 100, 100, 100, 500}));
    // The last five waits (200, three of 100, then 500) must all happen with the route pin low.
    for (size_t i = g_waits.size() - 5; i < g_waits.size(); ++i)
        EXPECT_EQ(g_waits[i].route, 0) << "the connector goes straight to the board";
    EXPECT_EQ(Ql_GPIO_GetLevel(BOARD_COM1_ROUTE_PIN), 1) << "and back afterwards";
    int32_t item[2] = {};
    GetReceiverConfigParaFromShareMemory(56, item);
    EXPECT_EQ(item[0], 0) << "the switch stays off without an inertial unit";
}

TEST_F(Autotest, InertialStepWaitsForASolutionAtMostSixTimes)
{
    struct Case {
        uint8_t quality;
        int polls;
        bool error;
    } cases[] = {{0, 6, true}, {4, 0, false}};
    for (const Case &c : cases) {
        GGAInfo gga{};
        gga.quality = c.quality;
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
        g_waits.clear();
        std::string report = Run();
        EXPECT_EQ(report.find("IMU Err!") != std::string::npos, c.error);
        size_t nine = report.find("9.INSRTK:"), ten = report.find("10.TESTINFOR:");
        ASSERT_NE(nine, std::string::npos);
        // Step 9 waits 200 ms after "tst insrtk on", then 500 ms per poll;
        // step 10 begins with 500 ms and 200 ms.
        std::vector<int> after;
        // Collects every wait after the first 200 ms one; quality 0 expects six 500s followed by
        // 500, 200, 100, 100, 100, 500.
        bool seen = false;
        for (const Wait &w : g_waits) {
            if (seen)
                after.push_back(w.ms);
            seen = seen || w.ms == 200;
        }
        std::vector<int> expected(static_cast<size_t>(c.polls), 500);
        for (int ms : {500, 200, 100, 100, 100, 500})
            expected.push_back(ms);
        EXPECT_EQ(after, expected) << report.substr(nine, ten - nine);
        Received();
    }
}

TEST_F(Autotest, FormatRequestIsDoneOnceAndCleared)
{
    root_.write("/mnt/mmc/mmcblk0/old.txt", "x");
    // The record layer's sleeps become no-ops for the format; the hook is reset to nullptr at the
    // end.
    Record_SetSleepFunction([](int) {});
    autotest_format_request = 1;
    std::string report = Run();
    EXPECT_TRUE(InOrder(report, {"4.EMMC:\r", "Format emmc...\r", "emmc Capacity:"}));
    EXPECT_EQ(autotest_format_request.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/mnt/mmc/mmcblk0/old.txt")));
    EXPECT_NE(Commands().find("mount /dev/mmcblk0 /mnt/mmc/mmcblk0"), std::string::npos);
    Received();
    // A second run shows the request was cleared: no format line appears.
    report = Run();
    EXPECT_EQ(report.find("Format emmc"), std::string::npos);
    Record_SetSleepFunction(nullptr);
}

TEST_F(Autotest, MissingAnswersGiveTheFailureLines)
{
    // Empty versions, a zeroed wireless block, no SIM file, no data-call state and every
    // DateCallErr bit set send each section down its failure path.
    Text(6, "");
    Text(7, "");
    Text(3, "");
    WlanBlock wlan{};
    SetReceiverConfigParaToShareMemory(52, &wlan);
    std::filesystem::remove(root_.at("/var/modem/sim"));
    std::filesystem::remove(root_.at("/var/modem/datacall.state"));
    DateCallErr = 0xffffffffu;
    std::string report = Run();
    EXPECT_TRUE(InOrder(report, {"Read radio infor failed!\r", "Read lcd infor failed!\r", "Read board infor failed!\r",
                                 "WIFI init...\r", "WIFI init failed\r", "8.4G:\r", "4G init...\r", "DateCallErr...\r",
                                 "SimState:ERR\r", "\r9.INSRTK:"}));
    // Both the 4G and WIFI sections try four times before giving up.
    EXPECT_EQ(Count(report, "4G init...\r"), 4);
    EXPECT_EQ(Count(report, "WIFI init...\r"), 4) << "the MAC is there, only the name is missing";
    // Dev_Check_Lcd at 2 makes the panel section report it missing; TearDown resets it.
    Dev_Check_Lcd = 2;
    Received();
    report = Run();
    EXPECT_TRUE(InOrder(report, {"2.LCD:\r", "Lcd not exist\r", "\r3.Board:"}));
    Received();
}

}  // namespace
