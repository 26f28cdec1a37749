// Board controls on the expanders' register images: which bits each control
// changes, the pulses, the family variants, the LED overrides and the
// start-up configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/config_file.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "device/board_pause.h"
#include "core/device_table.h"
#include "panel/keys_leds.h"
#include "platform/ql_eint.h"
#include "platform/ql_gpio.h"
#include "tests/test_support.h"
#include "update/serial_update.h"

namespace {

// The fixture gives each test a fresh expander register image behind the global i2c_file, a loaded
// factory configuration and the new-family type 107. It restores every global it or a test
// changes, so that no test's leftovers affect the next one.
class BoardHardware : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        root_.install_factory_config();
        // The board controls read TolvanConfig, so it must be loaded before any control runs.
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        // An empty /dev/i2c-2 file in the host root stands in as the bus; register reads and
        // writes go to images kept per device address.
        root_.write("/dev/i2c-2", "");
        i2c_file = ::open(root_.at("/dev/i2c-2").c_str(), O_RDWR);
        ASSERT_GE(i2c_file, 0);
        DevTypeNum = 107;  // the factory file's P14: new family
        // Board_Pause is saved here because some tests replace it with SnapshotPause, and TearDown
        // puts it back.
        saved_pause_ = Board_Pause;
    }
    void TearDown() override
    {
        Board_Pause = saved_pause_;
        ::close(i2c_file);
        i2c_file = -1;
        DevTypeNum = 0;
        flag_double_key_reboot = 0;
        EC20_Updata = 0;
        SharedMemoryTest::TearDown();
    }
    // This uses EXPECT rather than ASSERT so the helper can return a value, so a failed read is
    // reported and then returns 0.
    uint8_t Reg(uint8_t address, uint8_t reg)
    {
        uint8_t v = 0;
        EXPECT_EQ(get_i2c_register(i2c_file, address, reg, &v), 0);
        return v;
    }
    void Put(uint8_t address, uint8_t reg, uint8_t value)
    {
        ASSERT_EQ(set_i2c_register(i2c_file, address, reg, value), 0);
    }
    // The version is copied into a zero-padded 9-byte field, which keeps at most 8 characters, and
    // is stored as receiver parameter 1.
    void SetHwVersion(const char *hw)
    {
        char field[9] = {};
        std::snprintf(field, sizeof field, "%s", hw);
        SetReceiverConfigParaToShareMemory(1, field);
    }
    void (*saved_pause_)(long) = nullptr;
};

// Snapshots of one register taken while a pulse is held.
std::vector<uint8_t> g_during_pause;
uint8_t g_watch_address = 0, g_watch_reg = 0;
// This stands in for Board_Pause. It reads the watched register at the moment a pulse is held, so
// each entry shows the line state mid-pulse, and the vector's size counts the pauses.
void SnapshotPause(long)
{
    uint8_t v = 0;
    get_i2c_register(i2c_file, g_watch_address, g_watch_reg, &v);
    g_during_pause.push_back(v);
}

}  // namespace

TEST_F(BoardHardware, EachOutputControlChangesOnlyItsOwnBit)
{
    struct Case {
        const char *name;
        std::function<void(int)> control;
        uint8_t address, output, bit;
        int family;  // 0 both, 1 new only, 2 old only
    };
    const Case cases[] = {
        {"J61_RadioCtrl", J61_RadioCtrl, TCA6424_A, TCA_OUTPUT0, 3, 0},
        {"J61_USB_SelectCtrl", J61_USB_SelectCtrl, TCA6424_A, TCA_OUTPUT0, 4, 0},
        {"J61_QC_Ctrl", J61_QC_Ctrl, TCA6424_A, TCA_OUTPUT0, 1, 0},
        {"J61_AutoStartDev", J61_AutoStartDev, TCA6424_A, TCA_OUTPUT0 + 2, 1, 0},
        {"J61_Bat1_Ctrl", J61_Bat1_Ctrl, TCA6424_A, TCA_OUTPUT0 + 1, 3, 0},
        {"J61_Bat2_Ctrl", J61_Bat2_Ctrl, TCA6424_A, TCA_OUTPUT0 + 1, 4, 0},
        {"J61_ChargeCtrl", J61_ChargeCtrl, TCA6424_A, TCA_OUTPUT0 + 1, 5, 0},
        {"Boost_en_level", Boost_en_level, TCA6424_A, TCA_OUTPUT0 + 2, 6, 0},
        {"download_led_control", download_led_control, TCA6424_A, TCA_OUTPUT0 + 1, 0, 0},
        {"network_led_control", network_led_control, TCA6424_A, TCA_OUTPUT0 + 2, 2, 0},
        {"bata_led_control", bata_led_control, TCA6424_A, TCA_OUTPUT0 + 2, 0, 0},
        {"batb_led_control", batb_led_control, TCA6424_A, TCA_OUTPUT0 + 1, 7, 0},
        {"lcd_power_ctrl new", lcd_power_ctrl, TCA6424_B, TCA_OUTPUT0, 4, 1},
        {"lcd_power_ctrl old", lcd_power_ctrl, TCA6424_B, TCA_OUTPUT0, 7, 2},
        {"J61_OEM_Reset new", J61_OEM_Reset, TCA6424_A, TCA_OUTPUT0, 2, 1},
        {"J61_OEM_Reset old", J61_OEM_Reset, TCA6424_A, TCA_OUTPUT0 + 2, 6, 2},
    };
    for (const auto &c : cases) {
        // Cases marked old-only run as type 103; every other case runs as 107.
        DevTypeNum = c.family == 2 ? 103 : 107;
        // Every output register gets a distinct, mixed bit pattern, so a write to the wrong
        // register or the wrong bit shows up as a changed byte.
        const uint8_t pattern[2][3] = {{0xa5, 0x5a, 0xc3}, {0x5a, 0xa5, 0x3c}};
        for (int a = 0; a < 2; ++a)
            for (int p = 0; p < 3; ++p)
                Put(a ? TCA6424_B : TCA6424_A, static_cast<uint8_t>(TCA_OUTPUT0 + p), pattern[a][p]);
        uint8_t before = Reg(c.address, c.output);
        // The OEM reset also switches the radio off (P0.3 of A).
        bool resets = std::string(c.name).rfind("J61_OEM_Reset", 0) == 0;
        // The sequence 1, 0, 1 checks both directions and a repeat. For example, J61_RadioCtrl on
        // A output 0 with before 0xa5 expects 0xad after level 1 and 0xa5 after level 0.
        for (int level : {1, 0, 1}) {
            c.control(level);
            uint8_t expected = static_cast<uint8_t>((before & ~(1u << c.bit)) | (level ? 1u << c.bit : 0));
            // The OEM reset also clears A P0.3, so that bit is expected low whenever A output 0 is
            // checked in a reset case.
            if (resets && c.address == TCA6424_A && c.output == TCA_OUTPUT0)
                expected &= static_cast<uint8_t>(~(1u << 3));
            EXPECT_EQ(Reg(c.address, c.output), expected) << c.name << " level " << level;
        }
        // Every other output register on both expanders must still hold its pattern, apart from
        // the radio bit the reset clears.
        for (int a = 0; a < 2; ++a)
            for (int p = 0; p < 3; ++p) {
                uint8_t address = a ? TCA6424_B : TCA6424_A;
                uint8_t reg = static_cast<uint8_t>(TCA_OUTPUT0 + p);
                if (address == c.address && reg == c.output)
                    continue;
                uint8_t expected = pattern[a][p];
                if (resets && address == TCA6424_A && reg == TCA_OUTPUT0)
                    expected &= static_cast<uint8_t>(~(1u << 3));
                EXPECT_EQ(Reg(address, reg), expected) << c.name << " touched 0x" << std::hex << int(address) << " "
                                                       << int(reg);
            }
    }
}

TEST_F(BoardHardware, ControlsThatOwnALineMakeItAnOutput)
{
    // All lines start as inputs (config bit 1), so every control that takes a line must clear that
    // line's config bit.
    Put(TCA6424_A, TCA_CONFIG0, 0xff);
    Put(TCA6424_A, TCA_CONFIG0 + 2, 0xff);
    Put(TCA6424_B, TCA_CONFIG0, 0xff);
    J61_RadioCtrl(1);
    // 0xff with bit 3 cleared gives 0xf7, which makes A P0.3 an output. The control also records
    // that the radio is on.
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0), 0xf7);
    EXPECT_EQ(radio_power_on.load(), 1);
    J61_AutoStartDev(1);
    network_led_control(0);
    // J61_AutoStartDev takes P2.1 and network_led_control takes P2.2, so 0xff becomes 0xf9.
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xf9);
    Boost_en_output();
    // Boost_en_output also clears P2.6: 0xf9 becomes 0xb9.
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xb9);
    lcd_power_ctrl(1);
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0), 0xef);
    J61_OEM_Reset(1);
    // The OEM reset takes A P0.2 in the new family, so 0xf7 becomes 0xf3.
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0), 0xf3);
    EXPECT_EQ(radio_power_on.load(), 0) << "the OEM reset switches the radio off";
}

TEST_F(BoardHardware, Uart1RouteKeepsTheLowPinsAndIsStoredInTheConfiguration)
{
    const struct {
        int route;
        uint8_t high_bits;  // P0.5..P0.7
    } routes[] = {{0, 0x40}, {1, 0x20}, {2, 0x80}};
    for (const auto &r : routes) {
        // 0xfb sets all three route bits (P0.5 to P0.7) and gives the low pins the 1,1,0,1,1
        // pattern (0x1b). The low pins must survive each route.
        Put(TCA6424_A, TCA_OUTPUT0, 0xfb);  // P0.0-P0.4 = 1,1,0,1,1 and all route bits set
        // Each route sets exactly one of P0.5 to P0.7 and clears the other two: route 0 gives
        // 0x40, route 1 gives 0x20, route 2 gives 0x80.
        J61_Uart1Ctrl(r.route);
        EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0), 0x1b | r.high_bits) << r.route;
        uint8_t flags[3] = {};
        // The chosen route is also stored as receiver parameter 53, whose first byte is checked.
        GetReceiverConfigParaFromShareMemory(53, flags);
        EXPECT_EQ(flags[0], r.route);
    }
    Put(TCA6424_A, TCA_OUTPUT0, 0x5b);
    // Route 3 changes neither the register nor the stored route, so the parameter keeps 2 from the
    // last valid call.
    J61_Uart1Ctrl(3);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0), 0x5b) << "other routes change nothing";
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(53, flags);
    EXPECT_EQ(flags[0], 2);
}

TEST_F(BoardHardware, HardwareResetPulsesTheFamilysResetLine)
{
    const struct {
        int type;
        uint8_t output, config, bit, other_output;
    } boards[] = {{106, TCA_OUTPUT0, TCA_CONFIG0, 2, TCA_OUTPUT0 + 2}, {103, TCA_OUTPUT0 + 2, TCA_CONFIG0 + 2, 6, TCA_OUTPUT0}};
    for (const auto &b : boards) {
        DevTypeNum = static_cast<uint16_t>(b.type);
        Put(TCA6424_A, TCA_OUTPUT0, 0xff);
        Put(TCA6424_A, TCA_OUTPUT0 + 2, 0xff);
        Put(TCA6424_A, TCA_CONFIG0, 0xff);
        Put(TCA6424_A, TCA_CONFIG0 + 2, 0xff);
        g_during_pause.clear();
        g_watch_address = TCA6424_A;
        g_watch_reg = b.output;
        Board_Pause = SnapshotPause;
        SYS_HWRESET();
        // Exactly one pause is expected, so the line is pulled low once, held, and released.
        ASSERT_EQ(g_during_pause.size(), 1u) << b.type;
        EXPECT_EQ(g_during_pause[0], static_cast<uint8_t>(0xff & ~(1u << b.bit))) << "held in reset, type " << b.type;
        EXPECT_EQ(Reg(TCA6424_A, b.output), 0xff) << "running again, type " << b.type;
        // The reset line stays an output after the pulse, so its config bit remains clear.
        EXPECT_EQ(Reg(TCA6424_A, b.config), static_cast<uint8_t>(0xff & ~(1u << b.bit))) << b.type;
        EXPECT_EQ(Reg(TCA6424_A, b.other_output), 0xff) << "the other family's line is left alone, type " << b.type;
    }
}

TEST_F(BoardHardware, WatchdogKickAndPowerOffRequestArePulses)
{
    Put(TCA6424_A, TCA_OUTPUT0 + 1, 0x00);
    g_during_pause.clear();
    g_watch_address = TCA6424_A;
    g_watch_reg = TCA_OUTPUT0 + 1;
    Board_Pause = SnapshotPause;
    // The watchdog kick is a high pulse on A P1.6: output 1 goes from 0x00 to 0x40 while held,
    // then back to 0x00.
    J61_WatchDog();
    ASSERT_EQ(g_during_pause.size(), 1u);
    EXPECT_EQ(g_during_pause[0], 0x40);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1), 0x00);

    Put(TCA6424_A, TCA_OUTPUT0, 0x00);
    Put(TCA6424_A, TCA_OUTPUT0 + 1, 0xff);
    Put(TCA6424_A, TCA_CONFIG0, 0x0f);
    Put(TCA6424_A, TCA_CONFIG0 + 1, 0xff);
    g_during_pause.clear();
    g_watch_reg = TCA_OUTPUT0;
    // The power-off request drives A P0.0 high for one pause and then low. It also makes P1.7 an
    // output driven 0: config and output 1 both go from 0xff to 0x7f.
    J61_DevClose();
    ASSERT_EQ(g_during_pause.size(), 1u);
    EXPECT_EQ(g_during_pause[0], 0x01) << "power-off request held high";
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0), 0x00);
    // 0x0f becomes 0x0e because only P0.0 is turned into an output. P0.2's config bit was already
    // 1 and stays 1.
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0), 0x0e) << "P0.0 output, P0.2 released as input";
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 1), 0x7f);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1), 0x7f) << "battery-low line driven 0";
}

TEST_F(BoardHardware, DoubleKeyFlagAndUpdatesForceTheLedsOn)
{
    Put(TCA6424_B, TCA_CONFIG0 + 2, 0xff);
    // Without any override, oem_led_ctrl(0) drives B P2.6 and P2.7 low and makes them outputs:
    // config 2 goes from 0xff to 0x3f.
    oem_led_ctrl(0);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0 + 2) & 0xc0, 0x00);
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0 + 2), 0x3f);
    flag_double_key_reboot = 1;
    // While flag_double_key_reboot is set, a request for 0 still lights the OEM and download LEDs.
    oem_led_ctrl(0);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0 + 2) & 0xc0, 0xc0) << "double-key flag lights the OEM LEDs";
    download_led_control(0);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1) & 0x01, 0x01);
    flag_double_key_reboot = 0;

    download_led_control(0);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1) & 0x01, 0x00);
    // A web update in progress overrides a request for 0 on the download LED (A P1.0) and battery
    // A LED (A P2.0).
    set_web_update_state(1);
    download_led_control(0);
    bata_led_control(0);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1) & 0x01, 0x01) << "web update in progress";
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 2) & 0x01, 0x01);
    set_web_update_state(0);

    network_led_control(0);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 2) & 0x04, 0x00);
    // EC20_Updata set to 2 keeps the network LED (A P2.2) lit. TearDown resets it to 0.
    EC20_Updata = 2;
    network_led_control(0);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 2) & 0x04, 0x04) << "serial update running";
}

TEST_F(BoardHardware, P18BatteryLedsAreLitByClearingTheirPairOnExpanderB)
{
    // The P18 version and type 111 move the battery LEDs onto pairs of lines on expander B.
    SetHwVersion("P18");
    DevTypeNum = 111;
    Put(TCA6424_B, TCA_OUTPUT0, 0xff);
    Put(TCA6424_B, TCA_OUTPUT0 + 2, 0xff);
    // No external power: the pairs used while not charging.
    bata_led_control(1);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0), 0xf7) << "battery A: P0.3";
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0 + 2), 0xbf) << "battery A: P2.6";
    batb_led_control(1);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0), 0xf5) << "battery B: P0.1";
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0 + 2), 0x3f) << "battery B: P2.7";
    // Switching battery A off sets only its own pair again, giving 0xfd and 0x7f, and leaves
    // battery B lit.
    bata_led_control(0);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0), 0xfd);
    EXPECT_EQ(Reg(TCA6424_B, TCA_OUTPUT0 + 2), 0x7f);
    // Expander A's output 2 was never written in this test, so its new image still reads 0x00.
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 2), 0x00) << "expander A's battery LED untouched";
}

TEST_F(BoardHardware, ExternalPowerStateComesFromInputPortOne)
{
    const struct {
        uint8_t input;
        int state;
    } cases[] = {{0x00, 4}, {0x02, 3}, {0x04, 1}, {0x06, 2}, {0xf9, 4}, {0xff, 2}, {0xfb, 3}};
    for (const auto &c : cases) {
        Put(TCA6424_A, TCA_INPUT0 + 1, c.input);
        EXPECT_EQ(J61_AC_Read(), c.state) << std::hex << int(c.input);
    }
    int saved = i2c_file;
    // With no open bus, the read fails and the function returns -1 instead of a state. The
    // descriptor is restored afterwards for TearDown.
    i2c_file = -1;
    EXPECT_EQ(J61_AC_Read(), -1) << "an unreadable register is not a power state";
    i2c_file = saved;
}

TEST_F(BoardHardware, DisplayConnectorSenseByFamily)
{
    // The two families check different sense lines. Old family: B P2.2 low means connected. New
    // family: A P2.4 low means connected. The other expander's line is ignored.
    Put(TCA6424_A, TCA_INPUT0 + 2, 0xff);
    Put(TCA6424_B, TCA_INPUT0 + 2, 0xff & ~0x04);
    DevTypeNum = 107;
    EXPECT_EQ(oled_lemo_recover_check(), 0);
    DevTypeNum = 103;
    EXPECT_EQ(oled_lemo_recover_check(), 1) << "old family: B P2.2 low";
    Put(TCA6424_A, TCA_INPUT0 + 2, 0xff & ~0x10);
    DevTypeNum = 107;
    EXPECT_EQ(oled_lemo_recover_check(), 1) << "new family: A P2.4 low";
}

TEST_F(BoardHardware, BatteryLineConfigurations)
{
    Put(TCA6424_A, TCA_CONFIG0 + 1, 0x06);
    Put(TCA6424_A, TCA_CONFIG0 + 2, 0xfa);
    // J61_set_bat_charge sets A P1.7 and P2.0 to inputs: 0x06 becomes 0x86, and 0xfa becomes 0xfb.
    J61_set_bat_charge();
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 1), 0x86);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xfb);
    // J61_set_bat_input also releases P1.3 and P1.4: 0x86 becomes 0x9e.
    J61_set_bat_input();
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 1), 0x9e);
    // Pin numbers are port times ten plus bit, so 25 is P2.5. It becomes an output (0xfb becomes
    // 0xdb) driven high.
    tca6424a_pin_output(TCA6424_A, 25, 1);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xdb);
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 2) & 0x20, 0x20);
    tca6424a_pin_config(TCA6424_A, 25, 1);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xfb);
    // Pin 18 would be bit 8 and pin 30 would be port 3, so neither names a line, and the config
    // register stays 0xfb.
    tca6424a_pin_output(TCA6424_A, 18, 1);  // no such pin: nothing
    tca6424a_pin_config(TCA6424_A, 30, 1);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xfb);
    Put(TCA6424_A, TCA_INPUT0 + 1, 0x80);
    // Pin 17 is P1.7, the only set bit of 0x80, so it reads 1 and pin 16 reads 0.
    EXPECT_EQ(get_tca6424a_pin(TCA6424_A, 17), 1);
    EXPECT_EQ(get_tca6424a_pin(TCA6424_A, 16), 0);
}

// Three threads toggle bits 3, 4 and 5 of the same register and end at 1, so the result must be
// 0x38. A read-modify-write that is not serialised would leave one of those bits clear.
TEST_F(BoardHardware, ConcurrentControlsOnOneRegisterLoseNoBits)
{
    Put(TCA6424_A, TCA_OUTPUT0 + 1, 0x00);
    auto toggle = [](void (*control)(int)) {
        for (int i = 0; i < 300; ++i)
            control(i & 1);
        control(1);
    };
    std::thread a(toggle, J61_Bat1_Ctrl), b(toggle, J61_Bat2_Ctrl), c(toggle, J61_ChargeCtrl);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(Reg(TCA6424_A, TCA_OUTPUT0 + 1), 0x38);
}

TEST_F(BoardHardware, StartupConfigurationByFamily)
{
    DevTypeNum = 107;
    // init_i2c_tca6424L sets expander B's config, and J61_I2c_Init sets expander A's config
    // according to the family in DevTypeNum.
    init_i2c_tca6424L();
    J61_I2c_Init();
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0), 0xff);
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0 + 2), 0xff);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0), 0x0f);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 1), 0xbf);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xff);
    DevTypeNum = 103;
    J61_I2c_Init();
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0), 0x0d);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 1), 0x06);
    EXPECT_EQ(Reg(TCA6424_A, TCA_CONFIG0 + 2), 0xfa);
    // The lines of the command log that start with "i2cset" must be exactly the nine config
    // writes, in call order: three for B, three for new-family A, then three for old-family A.
    std::vector<std::string> i2c_commands;
    for (auto &line : FileLines(root_.at("/var/log/commands.log")))
        if (line.rfind("i2cset", 0) == 0)
            i2c_commands.push_back(line);
    EXPECT_EQ(i2c_commands,
              (std::vector<std::string>{
                  "i2cset -f -y 2 0x23 0x0c 0xff", "i2cset -f -y 2 0x23 0x0d 0xff", "i2cset -f -y 2 0x23 0x0e 0xff",
                  "i2cset -f -y 2 0x22 0x0c 0x0f", "i2cset -f -y 2 0x22 0x0d 0xbf", "i2cset -f -y 2 0x22 0x0e 0xff",
                  "i2cset -f -y 2 0x22 0x0c 0x0d", "i2cset -f -y 2 0x22 0x0d 0x06", "i2cset -f -y 2 0x22 0x0e 0xfa"}));

    // With version P18, B's battery LED lines become outputs: P0.1 and P0.3 give 0xf5, and P2.6
    // and P2.7 give 0x3f. The i2cset check above is done before this call.
    SetHwVersion("P18");
    init_i2c_tca6424L();
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0), 0xf5) << "P18: B P0.1 and P0.3 outputs";
    EXPECT_EQ(Reg(TCA6424_B, TCA_CONFIG0 + 2), 0x3f) << "P18: B P2.6 and P2.7 outputs";
}

TEST_F(BoardHardware, ModulePinsAreSetUp)
{
    J61_gpio_init();
    const struct {
        int pin;
        const char *direction;
        const char *value;
    } pins[] = {{3, "in", nullptr}, {4, "in", nullptr}, {13, "in", nullptr}, {25, "in", nullptr}, {62, "in", nullptr},
                {26, "out", "0"},   {27, "out", "1"},   {37, "out", "1"},    {40, "out", "1"}};
    // Each module pin is found in sysfs under its mapped GPIO number. The value file is checked
    // only for outputs.
    for (const auto &p : pins) {
        std::string dir = "/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(p.pin));
        EXPECT_EQ(root_.read(dir + "/direction"), p.direction) << p.pin;
        if (p.value) {
            EXPECT_EQ(root_.read(dir + "/value"), p.value) << p.pin;
        }
    }
}

TEST_F(BoardHardware, KeyPressesReachTheKeyStamps)
{
    // Both keys start released (high), so the first write of 0 is a falling edge.
    root_.write("/sys/class/gpio/gpio74/value", "1\n");  // both keys released
    root_.write("/sys/class/gpio/gpio11/value", "1\n");
    // ec20_timer is the value stamped into the key timers, so changing it lets the test tell which
    // edge wrote a stamp.
    ec20_timer = 5000;
    Dev_interrupt_init();
    EXPECT_EQ(root_.read("/sys/class/gpio/gpio74/edge"), "both");
    EXPECT_EQ(root_.read("/sys/class/gpio/gpio11/edge"), "both");
    // The wait polls for up to 2 s (400 × 5 ms), because edges are handled off the test thread.
    auto wait_for = [](const std::function<bool()> &condition) {
        for (int i = 0; i < 400 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    };
    root_.write("/sys/class/gpio/gpio74/value", "0\n");  // power key down
    EXPECT_TRUE(wait_for([] { return Power_Key_Holdon_Timer != 0; }));
    EXPECT_EQ(Static_Key_Holdon_Timer, 0u);
    ec20_timer = 6000;
    root_.write("/sys/class/gpio/gpio11/value", "0\n");  // both down
    // Both keys down stamps the double-key timer with ec20_timer (6000) and clears the power key
    // stamp.
    EXPECT_TRUE(wait_for([] { return Double_Key_Holdon_Timer == 6000; }));
    EXPECT_EQ(Power_Key_Holdon_Timer, 0u) << "a double press clears the single stamps";
    root_.write("/sys/class/gpio/gpio74/value", "1\n");  // power key up, static key still down
    // Releasing the power key while the static key stays down moves the stamp to
    // Static_Key_Holdon_Timer and clears the double stamp.
    EXPECT_TRUE(wait_for([] { return Static_Key_Holdon_Timer == 6000 && Double_Key_Holdon_Timer == 0; }));
    root_.write("/sys/class/gpio/gpio11/value", "1\n");
    EXPECT_TRUE(wait_for([] { return Static_Key_Holdon_Timer == 0; }));
    // The key interrupts are disabled so no edge handling for pins 3 and 4 stays registered after
    // the test.
    EXPECT_EQ(Ql_EINT_Disable(3), 0);
    EXPECT_EQ(Ql_EINT_Disable(4), 0);
    ec20_timer = 0;
}
