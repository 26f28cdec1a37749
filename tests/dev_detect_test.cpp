// Device detection from the hardware version, the series letter, the
// migration trigger and factory provisioning through the interface the COM1
// command set calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/dev_detect.h"
#include "core/device_table.h"
#include "device/provisioning.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

// Fixture over a factory-configured root: detection's sleeps are stubbed out and provisioning is
// reset, and TearDown restores the timing and clears the device type, the panel flag and the
// provisioning state.
class DevDetect : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        root_.install_factory_config();
        ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
        saved_ = dev_detect_timing;
        dev_detect_timing.sleep_ms = [](int) {};
        Provision_Reset();
    }
    void TearDown() override
    {
        dev_detect_timing = saved_;
        DevTypeNum = 0;
        Dev_Check_Lcd = 0;
        Provision_Reset();
        SharedMemoryTest::TearDown();
    }
    // The buffers are zero-filled and snprintf truncates, so the serial holds at most 14
    // characters and the hardware version at most 8, each NUL-terminated, stored as parameters 0
    // and 1.
    void SetIdentity(const char *serial, const char *hw)
    {
        char s[15] = {}, h[9] = {};
        std::snprintf(s, sizeof s, "%s", serial);
        std::snprintf(h, sizeof h, "%s", hw);
        SetReceiverConfigParaToShareMemory(0, s);
        SetReceiverConfigParaToShareMemory(1, h);
    }
    // Each line is one command the code under test ran, in the order it ran them.
    std::vector<std::string> Commands() { return FileLines(root_.at("/var/log/commands.log")); }
    DevDetectTiming saved_{};
};

}  // namespace

TEST_F(DevDetect, TheHardwareVersionSelectsTypePanelProductAndExtras)
{
    // Each hardware version with its expected device type, panel kind, product id and two extra
    // flags; "xP12-2" shows that a longer string holding P12 gets P12's results.
    const struct {
        const char *hw;
        int type, panel, product, no_inertial, no_radio;
    } cases[] = {
        {"J62", 0, 1, 10002, 0, 0},   {"P12", 106, 1, 3005, 0, 0},  {"P14", 107, 1, 6002, 0, 0},
        {"B31", 100, 1, 12005, 0, 0}, {"B36", 103, 1, 3014, 0, 0},  {"B35", 101, 2, 3007, 0, 0},
        {"P13", 108, 2, 6001, 0, 0},  {"B34", 102, 2, 12004, 0, 0}, {"P11", 105, 2, 3008, 0, 0},
        {"P17", 110, 2, 3015, 0, 1},  {"P16", 109, 2, 6003, 0, 0},  {"B37", 104, 2, 3006, 1, 0},
        {"P18", 111, 2, 6004, 0, 1},  {"VK6", 114, 2, 12005, 0, 0}, {"xP12-2", 106, 1, 3005, 0, 0},
    };
    for (const auto &c : cases) {
        SetIdentity("P14260001", c.hw);
        // Both flags start at 7, so a case expecting 0 proves that detection wrote them.
        Dev_Info[1] = Dev_Info[2] = 7;  // cleared by detection
        dev_detect();
        EXPECT_EQ(DevTypeNum, c.type) << c.hw;
        EXPECT_EQ(Dev_Check_Lcd, c.panel) << c.hw;
        EXPECT_EQ(pid, c.product) << c.hw;
        EXPECT_EQ(Dev_Info[1], c.no_inertial) << c.hw;
        EXPECT_EQ(Dev_Info[2], c.no_radio) << c.hw;
    }
}

TEST_F(DevDetect, AnEightCharacterSerialGetsItsSeriesLetter)
{
    // An eight-character serial gains a letter that depends on the device type; type 108 and other
    // lengths keep the serial as it is.
    const struct {
        const char *hw;
        const char *serial;
        const char *line;
    } cases[] = {
        {"B36", "26000123", "SerialNumber:J26000123"},   // type 103
        {"J62", "26000123", "SerialNumber:P26000123"},   // type 0
        {"P13", "26000123", "SerialNumber:26000123"},    // type 108: no letter
        {"B36", "260001234", "SerialNumber:260001234"},  // 9 characters: left alone
    };
    for (const auto &c : cases) {
        // shadow_file_fill writes the serial without a letter; detection rewrites the first line,
        // so the file must still hold exactly two lines.
        ASSERT_EQ(shadow_file_fill(c.serial, c.hw), 0);
        SetIdentity(c.serial, c.hw);
        dev_detect();
        auto lines = FileLines(root_.at("/app/shadow.txt"));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.line) << c.hw << " " << c.serial;
        EXPECT_EQ(lines[1], std::string("HWVersion:") + c.hw);
    }
}

TEST_F(DevDetect, TheFileUpdateRequestRunsTheMigrationAndReboots)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this root
    // Parameter 57 set to 1 is the file update request that makes detection migrate and reboot.
    uint8_t update = 1;
    SetReceiverConfigParaToShareMemory(57, &update);
    EXPECT_EXIT(dev_detect(), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    auto commands = Commands();
    auto mount = std::find(commands.begin(), commands.end(), "mount -o remount rw /");
    ASSERT_NE(mount, commands.end());
    EXPECT_EQ(commands.back(), "reboot");
    // Index 305 is the 306th line of the configuration file, where the migration clears the
    // request.
    EXPECT_EQ(FileLines(root_.at("/app/ConfigFile.txt"))[305], "Update:0");
}

TEST_F(DevDetect, ProvisioningRefusesBadValuesAndStoresGoodOnes)
{
    // Without Provision_EnableRewrite the serial setter returns -2, which is distinct from the -1
    // for a bad value.
    EXPECT_EQ(Provision_SetSerialNumber("P14269999"), -2) << "rewrite not enabled";
    Provision_EnableRewrite();
    EXPECT_EQ(Commands().back(), "chmod 777 /app/shadow.txt");
    std::string shadow = root_.read("/app/shadow.txt");

    testing::internal::CaptureStdout();
    EXPECT_EQ(Provision_SetSerialNumber("12345678"), -1);
    EXPECT_EQ(Provision_SetSerialNumber("1234567890"), -1);
    EXPECT_EQ(Provision_SetSerialNumber("p1426'9999"), -1);
    EXPECT_EQ(Provision_SetHwVersion("p1"), -1);
    EXPECT_EQ(Provision_SetHwVersion("zzz"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sn err!!!"), std::string::npos);
    EXPECT_NE(out.find("hard_ver err!!!"), std::string::npos);
    // A refused value leaves the shadow file and both Dev_Set_Ctrl flags untouched.
    EXPECT_EQ(root_.read("/app/shadow.txt"), shadow) << "refused values change nothing";
    EXPECT_EQ(Dev_Set_Ctrl[0], 0);
    EXPECT_EQ(Dev_Set_Ctrl[1], 0);

    testing::internal::CaptureStdout();
    // Lower-case input is stored in upper case, and the confirmation pads the value with three
    // spaces.
    EXPECT_EQ(Provision_SetSerialNumber("p14269999"), 0);
    EXPECT_EQ(Provision_SetHwVersion("b36"), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sn:P14269999   \n"), std::string::npos);
    EXPECT_NE(out.find("hard_ver:B36   \n"), std::string::npos);
    EXPECT_EQ(FileLines(root_.at("/app/shadow.txt")),
              (std::vector<std::string>{"SerialNumber:P14269999", "HWVersion:B36"}));
    auto config = FileLines(root_.at("/app/ConfigFile.txt"));
    EXPECT_EQ(config[0], "SerialNumber:P14269999");
    EXPECT_EQ(config[1], "HWVersion:B36");
    // Each accepted value raises its own Dev_Set_Ctrl flag: index 0 for the serial and 1 for the
    // hardware version.
    EXPECT_EQ(Dev_Set_Ctrl[0], 1);
    EXPECT_EQ(Dev_Set_Ctrl[1], 1);
    EXPECT_EQ(Provision_SetSerialNumber("P1426999912345"), 0) << "14 characters";

    // Finishing succeeds once per enabled rewrite; a second call returns false, and the shadow
    // file is made read-only again with chmod 444.
    EXPECT_TRUE(Provision_FinishRewrite());
    EXPECT_FALSE(Provision_FinishRewrite());
    EXPECT_NE(std::find(Commands().begin(), Commands().end(), "chmod 444 /app/shadow.txt"), Commands().end());
}

TEST_F(DevDetect, AnInvalidToolCommandChangesNothing)
{
    std::string shadow = root_.read("/app/shadow.txt");
    std::string config = root_.read("/app/ConfigFile.txt");
    size_t commands = Commands().size();
    testing::internal::CaptureStdout();
    // Provision_SetTool refuses a short serial and a short hardware version alike, without writing
    // a file or running a command.
    EXPECT_EQ(Provision_SetTool("123", "P18"), -1);
    EXPECT_EQ(Provision_SetTool("P14269999", "P1"), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("hard_ver err!!!"), std::string::npos);
    EXPECT_EQ(root_.read("/app/shadow.txt"), shadow);
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), config);
    EXPECT_EQ(Commands().size(), commands);

    // Unlike Provision_SetSerialNumber, the tool command needs no Provision_EnableRewrite first;
    // it upper-cases both values and writes them to the shadow file and to the second line of
    // ConfigFile.txt.
    EXPECT_EQ(Provision_SetTool("p14269999", "p18"), 0);
    EXPECT_EQ(FileLines(root_.at("/app/shadow.txt")),
              (std::vector<std::string>{"SerialNumber:P14269999", "HWVersion:P18"}));
    EXPECT_EQ(FileLines(root_.at("/app/ConfigFile.txt"))[1], "HWVersion:P18");
}

namespace {

bool JournalHas(const std::string &path, const std::string &line)
{
    auto lines = FileLines(path);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs in the death-test child: plays the factory tool on the provisioning
// interface.  Exits with a status of its own when detection did not wait.
void FactoryTool(std::string journal)
{
    // Polls the journal every 10 ms for about 10 s, then checks once more, so the result tells
    // whether the line appeared at all.
    auto wait_for = [&](const std::string &line) {
        for (int i = 0; i < 1000 && !JournalHas(journal, line); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return JournalHas(journal, line);
    };
    // The prompt repeats with a watchdog kick while no serial number comes.
    if (!wait_for("i2cset -f -y 2 0x22 0x05 0x40"))
        _exit(3);
    // A refused serial must not end the wait; only a good one counts.
    if (Provision_SetSerialNumber("12345678") != -1 || Provision_SetSerialNumber("p14260777") != 0)
        _exit(4);
    // 150 ms is five prompt periods of 30 ms, long enough for detection to have rebooted had it
    // not waited for the hardware version.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (JournalHas(journal, "reboot") || JournalHas(journal, "/home/root/fdisk/fdisk.sh"))
        _exit(5);  // must still wait for the hardware version
    if (Provision_SetHwVersion("p18") != 0)
        _exit(6);
}

}  // namespace

TEST_F(DevDetect, AnUnknownHardwareVersionWaitsForBothValuesThenReboots)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // An empty serial and an unknown hardware version make detection prompt for both over the
    // provisioning interface.
    SetIdentity("", "XYZ");
    // The child opens this empty file as i2c_file, which gives detection's I2C writes a target.
    root_.write("/dev/i2c-2", "");
    std::string journal = root_.at("/var/log/commands.log");
    // In the child, the factory tool runs on its own thread while detection blocks; exit codes 3
    // to 7 identify the step that went wrong instead of the reboot code.
    EXPECT_EXIT(
        {
            i2c_file = ::open(root_.at("/dev/i2c-2").c_str(), O_RDWR);
            dev_detect_timing.prompt_period = std::chrono::milliseconds(30);
            std::thread(FactoryTool, journal).detach();
            dev_detect();
            _exit(7);  // never returns
        },
        ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    auto commands = Commands();
    auto at = [&](const std::string &line) { return std::find(commands.begin(), commands.end(), line); };
    // The prompt comes before the first backup and the two backups come in order, followed by the
    // partition script, with reboot last.
    ASSERT_NE(at("cp /app/ConfigFile.txt /app/ConfigFileBackup.txt -rf"), commands.end());
    EXPECT_LT(at("i2cset -f -y 2 0x22 0x05 0x40"), at("cp /app/ConfigFile.txt /app/ConfigFileBackup.txt -rf"));
    EXPECT_LT(at("cp /app/ConfigFile.txt /app/ConfigFileBackup.txt -rf"),
              at("cp /app/ConfigFile.txt /app/ConfigFileBackup_cp.txt -rf"));
    EXPECT_LT(at("cp /app/ConfigFile.txt /app/ConfigFileBackup_cp.txt -rf"), at("/home/root/fdisk/fdisk.sh"));
    EXPECT_EQ(commands.back(), "reboot");
    EXPECT_EQ(FileLines(root_.at("/app/shadow.txt")),
              (std::vector<std::string>{"SerialNumber:P14260777", "HWVersion:P18"}));
    EXPECT_EQ(FileLines(root_.at("/app/ConfigFileBackup_cp.txt"))[1], "HWVersion:P18");
    // Register 0x0d of the 256-byte expander image at address 0x22 must hold the value that the
    // watchdog set-up writes.
    std::string expander = root_.read("/var/i2c-2/0x22");
    ASSERT_EQ(expander.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(expander[0x0d]), 0xbf) << "watchdog set-up";
}
