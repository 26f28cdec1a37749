// Module platform operations on the host platform: interrupts through the
// pins' value files, the I2C register images, ADC files, wake locks and the
// modem service files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/runtime.h"
#include "platform/platform_ops.h"
#include "platform/ql_adc.h"
#include "platform/ql_eint.h"
#include "platform/ql_gpio.h"
#include "platform/ql_modem.h"
#include "platform/ql_wakelock.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Callbacks can arrive while the test thread waits, so the queue is guarded by the mutex and
// signalled through the condition variable.
std::mutex g_events_mutex;
std::condition_variable g_events_cv;
std::deque<std::pair<int, int>> g_events;

void RecordEdge(int pin, int level)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.emplace_back(pin, level);
    g_events_cv.notify_all();
}

// This is registered only by the refused second enable, so it is never expected to run.
void OtherCallback(int, int) {}

// The next delivered edge, or {-1, -1} after two seconds.
std::pair<int, int> NextEdge()
{
    std::unique_lock<std::mutex> lock(g_events_mutex);
    if (!g_events_cv.wait_for(lock, std::chrono::seconds(2), [] { return !g_events.empty(); }))
        return {-1, -1};
    auto e = g_events.front();
    g_events.pop_front();
    return e;
}

// Earlier tests may leave undelivered edges, so each test empties the queue first.
void ClearEdges()
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.clear();
}

// Module pin numbers map to different sysfs GPIO numbers through Ql_GPIO_Number, for example pin 3
// to gpio74.
std::string GpioFile(int pin, const char *name)
{
    return "/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(pin)) + "/" + name;
}

}  // namespace

TEST(ModuleEint, ValueFileWritesReachTheCallbackOnBothEdges)
{
    HostRoot root;
    ClearEdges();
    // Setting the level to 1 before enabling means the later write of 0 is seen as a change, and
    // so as an edge.
    root.write(GpioFile(3, "value"), "1\n");  // released key, as the board's pull-up holds it
    ASSERT_EQ(Ql_EINT_Enable(3, EINT_SENSE_BOTH, RecordEdge), 0);
    EXPECT_EQ(root.read(GpioFile(3, "edge")), "both");
    EXPECT_EQ(root.read(GpioFile(3, "direction")), "in");

    root.write(GpioFile(3, "value"), "0\n");
    EXPECT_EQ(NextEdge(), std::make_pair(3, 0));
    root.write(GpioFile(3, "value"), "1\n");
    EXPECT_EQ(NextEdge(), std::make_pair(3, 1));

    EXPECT_EQ(Ql_EINT_Disable(3), 0);
    EXPECT_FALSE(fs::exists(root.at(GpioFile(3, "value")))) << "disable unexports the pin";
    // After unexporting, a second disable finds nothing registered and returns -2.
    EXPECT_EQ(Ql_EINT_Disable(3), -2);
}

TEST(ModuleEint, ASecondRegistrationIsRefusedAndTheFirstKeepsWorking)
{
    HostRoot root;
    ClearEdges();
    ASSERT_EQ(Ql_EINT_Enable(4, EINT_SENSE_BOTH, RecordEdge), 0);
    // An already-registered pin returns -3 and keeps its first callback and edge setting.
    EXPECT_EQ(Ql_EINT_Enable(4, EINT_SENSE_RISING, OtherCallback), -3);
    EXPECT_EQ(root.read(GpioFile(4, "edge")), "both") << "the refused call changed nothing";
    root.write(GpioFile(4, "value"), "1\n");
    EXPECT_EQ(NextEdge(), std::make_pair(4, 1));
    EXPECT_EQ(Ql_EINT_Disable(4), 0);
}

TEST(ModuleEint, TheEdgeSettingFiltersLevelChanges)
{
    HostRoot root;
    ClearEdges();
    ASSERT_EQ(Ql_EINT_Enable(25, EINT_SENSE_RISING, RecordEdge), 0);
    EXPECT_EQ(root.read(GpioFile(25, "edge")), "rising");
    root.write(GpioFile(25, "value"), "1\n");
    EXPECT_EQ(NextEdge(), std::make_pair(25, 1));
    root.write(GpioFile(25, "value"), "0\n");  // falling: no callback
    // This waits until the watcher has seen level 0. Otherwise the 0, 0, 1 writes could be read
    // only as 1, with no change, and the rising edge would not be delivered.
    ASSERT_TRUE(nettest::WaitUntil([] { return Ql_EINT_HostSeenLevel(25) == 0; }, 5000));
    root.write(GpioFile(25, "value"), "0\n");  // no change: no callback
    root.write(GpioFile(25, "value"), "1\n");
    EXPECT_EQ(NextEdge(), std::make_pair(25, 1)) << "the falling edge must not have been delivered";
    EXPECT_EQ(Ql_EINT_Disable(25), 0);
}

TEST(ModuleEint, BadPinsAreRefusedWithoutTouchingSysfs)
{
    HostRoot root;
    // Pins outside the range (0, 145, -3) and in-range pins such as 7 and 100 are all refused with
    // -2.
    for (int pin : {0, 145, -3, 7, 100})
        EXPECT_EQ(Ql_EINT_Enable(pin, EINT_SENSE_BOTH, RecordEdge), -2) << pin;
    for (int pin : {0, 145, 7})
        EXPECT_EQ(Ql_GPIO_SetLevel(pin, 1), -2) << pin;
    // The refusals happen before any sysfs file or directory is created.
    EXPECT_FALSE(fs::exists(root.at("/sys/class/gpio")));
}

TEST(ModuleGpio, PullSelectionReplacesTheTwoLowBitsOfThePadRegister)
{
    HostRoot root;
    ASSERT_EQ(Ql_GPIO_SetPullSelection(3, PINPULLSEL_PULLUP), 0);
    ASSERT_EQ(Ql_GPIO_SetPullSelection(4, PINPULLSEL_PULLDOWN), 0);
    ASSERT_EQ(Ql_GPIO_SetPullSelection(3, PINPULLSEL_DISABLE), 0);
    // The pad image holds four bytes per GPIO, and the pull code is the low two bits of the first
    // byte. The later disable leaves GPIO 74 at 0, while pull-down leaves GPIO 11 at 1.
    std::string image = root.read("/var/gpio-pads");
    ASSERT_GE(image.size(), 4u * 75);
    EXPECT_EQ(image[4 * 74] & 3, 0) << "pin 3 is GPIO 74";
    EXPECT_EQ(image[4 * 11] & 3, 1) << "pin 4 is GPIO 11";
    EXPECT_EQ(Ql_GPIO_SetPullSelection(145, 1), -2);
}

TEST(ModuleGpio, InitSkipsThePullSelectionOfTheExtendedPins)
{
    HostRoot root;
    // Pin 6 maps to gpio1018, which has no pad entry, so no pad file is created; its value is
    // still set.
    ASSERT_EQ(Ql_GPIO_Init(6, PINDIRECTION_OUT, 1, PINPULLSEL_PULLUP), 0);
    EXPECT_FALSE(fs::exists(root.at("/var/gpio-pads")));
    EXPECT_EQ(root.read("/sys/class/gpio/gpio1018/value"), "1");
    ASSERT_EQ(Ql_GPIO_Init(5, PINDIRECTION_OUT, 1, PINPULLSEL_PULLUP), 0);
    // Pin 5 is GPIO 24, and pull-up is stored as 3.
    EXPECT_EQ(root.read("/var/gpio-pads")[4 * 24] & 3, 3);
}

TEST(ModuleI2c, TransfersAndI2csetShareOneRegisterImagePerAddress)
{
    HostRoot root;
    root.write("/dev/i2c-2", "");
    int fd = Ql_I2C_Init("/dev/i2c-2");
    ASSERT_GE(fd, 0);
    const uint8_t data[2] = {0x12, 0x34};
    // The transfer writes 0x12 and 0x34 to registers 5 and 6. The i2cset writes register 7 in the
    // same 256-byte image, so one read of 3 bytes returns all three.
    ASSERT_EQ(Ql_I2C_Write(fd, 0x22, 0x05, data, 2), 0);
    EXPECT_EQ(Platform_I2cSet(2, 0x22, 0x07, 0xab), 0);
    uint8_t back[3] = {};
    ASSERT_EQ(Ql_I2C_Read(fd, 0x22, 0x05, back, 3), 0);
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);
    EXPECT_EQ(back[2], 0xab);
    std::string image = root.read("/var/i2c-2/0x22");
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(image[6]), 0x34);
    EXPECT_EQ(Ql_I2C_Read(fd, 0x23, 0x05, back, 1), 0);
    EXPECT_EQ(back[0], 0) << "a new device image reads zero";

    // A 2-byte read from register 0xff would run past the 256-byte image, so it fails.
    EXPECT_EQ(Ql_I2C_Read(fd, 0x22, 0xff, back, 2), -1) << "past the last register";
    EXPECT_EQ(Ql_I2C_Read(-1, 0x22, 0x00, back, 1), -1);
    root.write("/dev/other", "");
    int other = ::open(root.at("/dev/other").c_str(), O_RDWR);
    // The descriptor belongs to a file that is not an I2C bus device, so the write is refused.
    EXPECT_EQ(Ql_I2C_Write(other, 0x22, 0x00, data, 1), -1) << "not a bus device";
    ::close(other);
    ::close(fd);
    EXPECT_EQ(Ql_I2C_Init("/dev/i2c-9"), -1);
}

TEST(ModuleAdc, ChannelsReadMillivoltsFromTheVadcFolder)
{
    HostRoot root;
    // Before any qpnp-vadc- folder exists, every channel returns -1.
    EXPECT_EQ(ql_adc_show(1), -1) << "no qpnp-vadc- folder";
    root.write("/sys/devices/qpnp-vadc-8/mpp4_vadc", "Result:3712345 Raw:4a2c\n");
    root.write("/sys/devices/qpnp-vadc-8/mpp6_vadc", "Result:999 Raw:1\n");
    root.write("/sys/devices/qpnp-vadc-8/vbat_sns", "Result:4200000\n");
    root.write("/sys/devices/qpnp-vadc-8/pa_therm1", "Result:garbage\n");
    // Channel 1 reads mpp4_vadc, 2 reads mpp6_vadc, 3 reads vbat_sns and 4 reads pa_therm1. The
    // Result value is divided by 1000, so 3712345 gives 3712, and 999 gives 0.
    EXPECT_EQ(ql_adc_show(1), 3712);
    EXPECT_EQ(ql_adc_show(2), 0);
    EXPECT_EQ(ql_adc_show(3), 4200);
    EXPECT_EQ(ql_adc_show(4), -1);
    EXPECT_EQ(ql_adc_show(0), -1);
    EXPECT_EQ(ql_adc_show(5), -1);
    // A driver that comes back under another number is found again.
    std::filesystem::rename(root.at("/sys/devices/qpnp-vadc-8"), root.at("/sys/devices/qpnp-vadc-9"));
    EXPECT_EQ(ql_adc_show(3), 4200);
}

TEST(ModuleAdc, TheParserTakesTheFirstBlankSeparatedToken)
{
    const struct {
        const char *text;
        int millivolts;
    } cases[] = {
        {"3712345 Raw:4a2c", 3712}, {"  1999", 1}, {"0", 0}, {"", -1}, {"x12", -1}, {"12x", -1},
        {"-5000", -1}, {"99999999999999999999999", -1}, {"2147483647000", 2147483647}, {"2147483648000", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Ql_ADC_ParseMillivolts(c.text, std::strlen(c.text)), c.millivolts) << c.text;
}

TEST(ModuleWakeLock, NamesUpTo28BytesAreRegisteredUnderTheProcessId)
{
    HostRoot root;
    std::string name28(28, 'a'), name29(29, 'b');
    errno = 0;
    // A 29-byte name is refused with errno EINVAL, so 28 bytes is the largest name accepted.
    EXPECT_EQ(Ql_SLP_WakeLock_Create(name29.c_str(), 29), -1);
    EXPECT_EQ(errno, EINVAL);
    int handle = Ql_SLP_WakeLock_Create(name28.c_str(), 28);
    ASSERT_GE(handle, 0);
    int other = Ql_SLP_WakeLock_Create("gnss", 4);
    ASSERT_GE(other, 0);
    std::string full = std::to_string(::getpid()) + "." + name28;
    ASSERT_EQ(Ql_SLP_WakeLock_Lock(handle), 0);
    ASSERT_EQ(Ql_SLP_WakeLock_Lock(other), 0);
    // Each lock is stored as "pid.name"; the held locks are joined by spaces and end with a
    // newline.
    EXPECT_EQ(root.read("/sys/power/wake_lock"), full + " " + std::to_string(::getpid()) + ".gnss\n");
    ASSERT_EQ(Ql_SLP_WakeLock_Unlock(handle), 0);
    // Unlocking removes only that handle's entry.
    EXPECT_EQ(root.read("/sys/power/wake_lock"), std::to_string(::getpid()) + ".gnss\n");
    errno = 0;
    EXPECT_EQ(Ql_SLP_WakeLock_Lock(-1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Ql_SLP_WakeLock_Destroy(handle), 0);
    // Destroy frees the handle, so locking it again fails.
    EXPECT_EQ(Ql_SLP_WakeLock_Lock(handle), -1) << "a destroyed handle";
    EXPECT_EQ(Ql_SLP_WakeLock_Destroy(other), 0);
}

TEST(ModemServices, SignalQualityIsConvertedToTheCsqScale)
{
    const struct {
        int rssi, technology, csq;
    } cases[] = {
        {-75, 1, 31}, {-100, 1, 15}, {-125, 1, 0}, {-130, 1, 0}, {-50, 1, 31},  // ((125 - |rssi|) * 31) / 50
        {-71, 4, 21}, {-113, 4, 0}, {-120, 4, 0}, {-51, 4, 31}, {-40, 4, 31},  // 27.007 CSQ
        {-116, 5, 100}, {-120, 5, 100}, {-70, 5, 146}, {-25, 5, 191}, {-10, 5, 191},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QL_NW_CsqFromRssi(c.rssi, c.technology), c.csq) << c.rssi << " tech " << c.technology;

    HostRoot root;
    int csq = 0;
    EXPECT_EQ(QL_NW_GetCSQ(&csq), 0);
    // A missing signal file still returns 0, with 99 as the reading.
    EXPECT_EQ(csq, 99) << "no signal file: not available";
    root.write("/var/modem/signal", "-100 1\n");
    EXPECT_EQ(QL_NW_GetCSQ(&csq), 0);
    EXPECT_EQ(csq, 15);
    root.write("/var/modem/signal", "strong\n");
    EXPECT_EQ(QL_NW_GetCSQ(&csq), 0);
    // Text that does not parse also gives 99, not an error.
    EXPECT_EQ(csq, 99);
}

TEST(ModemServices, IdentityAndSimAnswerFromTheServiceFiles)
{
    HostRoot root;
    char text[32] = "stale";
    // On failure the buffer is cleared, so the stale text is gone.
    EXPECT_EQ(QL_DEV_GetImei(text, sizeof text), -1);
    EXPECT_STREQ(text, "");
    root.write("/var/modem/imei", "867698041234567\n");
    root.write("/var/modem/firmware", "EC20CEHCR06A03M1G\n");
    root.write("/var/modem/iccid", "89860012345678901234\n");
    EXPECT_EQ(QL_DEV_GetImei(text, sizeof text), 0);
    EXPECT_STREQ(text, "867698041234567");
    EXPECT_EQ(QL_DEV_GetFirmwareVersion(text, 8), 0);
    // A buffer of 8 bytes keeps 7 characters plus the terminator.
    EXPECT_STREQ(text, "EC20CEH") << "cut to the buffer";
    EXPECT_EQ(QL_SIM_GetICCID(text, sizeof text), 0);
    EXPECT_STREQ(text, "89860012345678901234");
    // With no file for this value, the call returns -1.
    EXPECT_EQ(QL_DEV_GetMeid(text, sizeof text), -1);

    int state = -1;
    EXPECT_EQ(QL_SIM_GetState(&state), -1);
    const struct {
        const char *word;
        int state;
    } sims[] = {{"absent", E_QL_SIM_STAT_NOT_INSERTED}, {"ready\n", E_QL_SIM_STAT_READY},
                {"pin", E_QL_SIM_STAT_PIN_REQ}, {"what", E_QL_SIM_STAT_UNKNOWN}};
    for (const auto &s : sims) {
        root.write("/var/modem/sim", s.word);
        EXPECT_EQ(QL_SIM_GetState(&state), 0);
        EXPECT_EQ(state, s.state) << s.word;
    }
}

namespace {
std::vector<std::pair<int, int>> g_call_events;
void RecordCall(int profile, int state)
{
    g_call_events.emplace_back(profile, state);
}
}  // namespace

TEST(ModemServices, DataCallStartsWhenTheNetworkGrantsItAndReportsItsAddresses)
{
    HostRoot root;
    g_call_events.clear();
    ql_data_call_s call{};
    call.profile_idx = 1;
    call.ip_family = QL_DATA_CALL_IPV4;
    call.reconnect = true;
    std::strcpy(call.user, "card");
    int error = -1;
    // Destroy resets any state from earlier tests, so Start must fail with NOT_INIT before Init is
    // called.
    QL_Data_Call_Destroy();
    EXPECT_EQ(QL_Data_Call_Start(&call, &error), -1);
    EXPECT_EQ(error, QL_DATA_CALL_ERROR_NOT_INIT);
    ASSERT_EQ(QL_Data_Call_Init(RecordCall), 0);

    ql_data_call_s bad = call;
    // Profile 25 and ip_family 3 are both outside the accepted values and are refused as invalid
    // parameters.
    bad.profile_idx = 25;
    EXPECT_EQ(QL_Data_Call_Start(&bad, &error), -1);
    EXPECT_EQ(error, QL_DATA_CALL_ERROR_INVALID_PARAM);
    bad = call;
    bad.ip_family = 3;
    EXPECT_EQ(QL_Data_Call_Start(&bad, &error), -1);
    EXPECT_EQ(error, QL_DATA_CALL_ERROR_INVALID_PARAM);

    // Until a datacall answer file exists, Start reports NO_SERVICE.
    EXPECT_EQ(QL_Data_Call_Start(&call, &error), -1) << "no network answer";
    EXPECT_EQ(error, QL_DATA_CALL_ERROR_NO_SERVICE);
    root.write("/var/modem/datacall", "result=ok\nipv4=10.64.1.2\ngateway=10.64.1.1\ndns1=8.8.8.8\n");
    ASSERT_EQ(QL_Data_Call_Start(&call, &error), 0);
    // A successful start writes state=up and the user name to datacall.state.
    EXPECT_NE(root.read("/var/modem/datacall.state").find("state=up"), std::string::npos);
    EXPECT_NE(root.read("/var/modem/datacall.state").find("user=card"), std::string::npos);
    ql_data_call_info_s info{};
    ASSERT_EQ(QL_Data_Call_Info_Get(1, QL_DATA_CALL_IPV4, &info, &error), 0);
    EXPECT_EQ(info.state, 1);
    EXPECT_STREQ(info.ipv4, "10.64.1.2");
    EXPECT_STREQ(info.gateway, "10.64.1.1");
    EXPECT_STREQ(info.dns1, "8.8.8.8");
    // An address that is missing from the answer, such as dns2, is returned as an empty string.
    EXPECT_STREQ(info.dns2, "");

    ASSERT_EQ(QL_Data_Call_Stop(1, QL_DATA_CALL_IPV4, &error), 0);
    EXPECT_NE(root.read("/var/modem/datacall.state").find("state=down"), std::string::npos);
    // After Stop the call is down, so Info_Get fails.
    EXPECT_EQ(QL_Data_Call_Info_Get(1, QL_DATA_CALL_IPV4, &info, &error), -1);
    // The callback gets (profile, state) pairs: 1 when the call comes up, 0 when it goes down.
    EXPECT_EQ(g_call_events, (std::vector<std::pair<int, int>>{{1, 1}, {1, 0}}));
    root.write("/var/modem/datacall", "result=fail\n");
    // An answer of result=fail makes Start fail even after Init.
    EXPECT_EQ(QL_Data_Call_Start(&call, &error), -1);
    EXPECT_EQ(QL_Data_Call_Destroy(), 0);
}

TEST(ModemServices, AirplaneSgmiiAndWifiWriteWhatWasAsked)
{
    HostRoot root;
    int handle = 0;
    ASSERT_EQ(QL_MCM_DM_Client_Init(&handle), 0);
    EXPECT_EQ(QL_MCM_DM_SetAirplaneMode(handle, 1), 0);
    EXPECT_EQ(root.read("/var/modem/airplane"), "1\n");
    EXPECT_EQ(QL_MCM_DM_SetAirplaneMode(handle, 0), 0);
    EXPECT_EQ(root.read("/var/modem/airplane"), "0\n");
    // Only 0 and 1 are accepted as airplane modes.
    EXPECT_EQ(QL_MCM_DM_SetAirplaneMode(handle, 2), -1);

    EXPECT_EQ(ql_sgmii_enable(), 0);
    EXPECT_EQ(ql_sgmii_speed_set(1000), 0);
    // Speed 55 is refused and the stored speed stays 1000.
    EXPECT_EQ(ql_sgmii_speed_set(55), -1);
    EXPECT_EQ(ql_sgmii_duplex_set(0), 0);
    testing::internal::CaptureStdout();
    // A second enable still returns 0 but prints "already enabled".
    EXPECT_EQ(ql_sgmii_enable(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("already enabled"), std::string::npos);
    // autoneg=1 appears even though no call in this test set it.
    EXPECT_EQ(root.read("/var/modem/sgmii"), "enabled=1\nautoneg=1\nspeed=1000\nduplex=0\n");

    EXPECT_EQ(ql_wifi_ap_restart(0), 0);
    EXPECT_EQ(root.read("/var/modem/wifi_ap0"), "running\n");
    EXPECT_EQ(ql_wifi_ap_stop(0), 0);
    EXPECT_EQ(root.read("/var/modem/wifi_ap0"), "stopped\n");
    // Access point index 7 is refused.
    EXPECT_EQ(ql_wifi_ap_stop(7), -1);
}
