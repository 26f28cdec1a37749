/*
 * Exercises the platform layer in its two modes. With an empty root the calls behave as on the
 * module and pass paths, IPC keys and ports through unchanged; each host test first creates a
 * HostRoot, and the Platform calls after it resolve against that root. Named file, mount, I2C and
 * program operations act on the root's files and append the module command they stand for to
 * /var/log/commands.log, which the tests read back in order. Commands the host does not emulate
 * fail and are counted, or end the process when RECEIVER_STRICT_HOST is set.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/host_shell.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

// An I2C image path is checked only for its prefix: rfind at position 0 matches only when the
// string begins with "/var/i2c-2/0x6a".
TEST(ModulePlatform, PathsKeysAndPortsAreTheFixedOnes)
{
    Platform_InitWithRoot("");
    EXPECT_EQ(Platform_Path("/app/ConfigFile.txt"), "/app/ConfigFile.txt");
    EXPECT_EQ(Platform_IpcKey(3456), 3456);
    EXPECT_EQ(Platform_IpcKey(5000), 5000);
    EXPECT_EQ(Platform_Port(12345), 12345);
    EXPECT_EQ(Platform_I2cImagePath(2, 0x6a).rfind("/var/i2c-2/0x6a", 0), 0u);
}

TEST(HostPlatform, PathsResolveUnderTheRoot)
{
    HostRoot root;
    EXPECT_EQ(Platform_Path("/app/ConfigFile.txt"), root.path() + "/app/ConfigFile.txt");
    EXPECT_EQ(Platform_Path("/dev/ttyHSL1"), root.path() + "/dev/ttyHSL1");
}

// The mask shows how a host key is built: the low 16 bits still hold the fixed key (config_a &
// 0xffff == 3456) while the upper bits differ per root, so two roots never share key 3456.
TEST(HostPlatform, KeysDependOnTheRootAndKeepTheFixedKeyApart)
{
    std::string a, b;
    int config_a, monitor_a, config_b;
    {
        HostRoot root;
        config_a = Platform_IpcKey(3456);
        monitor_a = Platform_IpcKey(4567);
        EXPECT_EQ(config_a, Platform_IpcKey(3456)) << "same root, same key";
    }
    {
        HostRoot root;
        config_b = Platform_IpcKey(3456);
    }
    EXPECT_NE(config_a, 3456);
    EXPECT_NE(config_a, monitor_a);
    EXPECT_NE(config_a, config_b);
    EXPECT_EQ(config_a & 0xffff, 3456);
}

// Only 12345 has a valid override and becomes 40001; 12346 has none and keeps its number; the test
// ties the malformed "not-a-port" value to 17777, which also keeps its number. Both variables are
// unset at the end so later tests see the fixed ports.
TEST(HostPlatform, PortOverridesComeFromTheEnvironment)
{
    ::setenv("RECEIVER_PORT_TCP1", "40001", 1);
    ::setenv("RECEIVER_PORT_UPGRADE", "not-a-port", 1);
    EXPECT_EQ(Platform_Port(12345), 40001);
    EXPECT_EQ(Platform_Port(12346), 12346);
    EXPECT_EQ(Platform_Port(17777), 17777) << "a malformed override is ignored";
    ::unsetenv("RECEIVER_PORT_TCP1");
    ::unsetenv("RECEIVER_PORT_UPGRADE");
}

// Single quotes, double quotes and a backslash each keep a space inside one word. A semicolon,
// pipe, $( ), redirection, && or an unterminated quote makes Split return false instead of
// producing words.
TEST(HostShell, SplitsWordsLikeShAndRefusesCompoundLines)
{
    std::vector<std::string> words;
    ASSERT_TRUE(HostShell_Split("sed -i '306c Update:2' /app/ConfigFile.txt", words));
    EXPECT_EQ(words, (std::vector<std::string>{"sed", "-i", "306c Update:2", "/app/ConfigFile.txt"}));
    ASSERT_TRUE(HostShell_Split("cp \"a b\" c\\ d", words));
    EXPECT_EQ(words, (std::vector<std::string>{"cp", "a b", "c d"}));
    for (const char *line : {"rm -rf /app; touch /x", "ls | wc", "echo $(id)", "cat > /etc/x", "a && b", "'open"})
        EXPECT_FALSE(HostShell_Split(line, words)) << line;
}

// Each named operation acts on the root's files and journals the command the
// module runs for it; the table keeps the order the journal shows.
TEST(HostPlatformOps, EachOperationActsOnTheRootAndJournalsTheModuleCommand)
{
    HostRoot root;
    root.write("/app/a.txt", "one\r\ntwo\r\nthree\r\n");
    root.write("/app/x/y.txt", "y");
    // Each case pairs an operation with the exact journal line it must append.
    struct Case {
        std::function<int()> op;
        const char *journal;
    };
    // The order matters: b.txt exists only because the copy before the move made it, c.txt is set
    // to 0444 before it is moved into REC1, and /app/x is copied before it is removed. The
    // RemoveTree case with "; touch" must journal the whole string as one path and run nothing
    // else.
    const Case cases[] = {
        {[] { return Platform_MakeDirectory("/mnt/mmc/mmcblk0/REC1/day"); }, "mkdir -p /mnt/mmc/mmcblk0/REC1/day"},
        {[] { return Platform_CopyFile("/app/a.txt", "/app/b.txt"); }, "cp /app/a.txt /app/b.txt -rf"},
        {[] { return Platform_MoveFile("/app/b.txt", "/app/c.txt"); }, "mv /app/b.txt /app/c.txt -f"},
        {[] { return Platform_Touch("/app/empty.txt"); }, "touch /app/empty.txt"},
        {[] { return Platform_SetMode("/app/c.txt", 0444); }, "chmod 444 /app/c.txt"},
        {[] { return Platform_ReplaceLine("/app/a.txt", 2, "TWO"); }, "sed -i '2c TWO' /app/a.txt"},
        {[] { return Platform_RemoveFile("/app/empty.txt"); }, "rm -f /app/empty.txt"},
        {[] { return Platform_CopyFile("/app/x", "/mnt/mmc/mmcblk0/REC1/day"); }, "cp /app/x /mnt/mmc/mmcblk0/REC1/day -rf"},
        {[] { return Platform_MakeExecutable("/mnt/mmc/mmcblk0/REC1", true); }, "chmod a+x -R /mnt/mmc/mmcblk0/REC1"},
        {[] { return Platform_MoveFile("/app/c.txt", "/mnt/mmc/mmcblk0/REC1"); }, "mv /app/c.txt /mnt/mmc/mmcblk0/REC1 -f"},
        {[] { return Platform_RemoveTree("/app/x"); }, "rm /app/x -rf"},
        {[] { return Platform_RemoveTree("/app; touch /app/pwned"); }, "rm /app; touch /app/pwned -rf"},
        {[] { return Platform_I2cSet(2, 0x6a, 0x07, 0x88); }, "i2cset -f -y 2 0x6a 0x07 0x88"},
        {[] { return Platform_Sync(); }, "sync"},
        {[] { return Platform_RemountRootWritable(); }, "mount -o remount rw /"},
        {[] { return Platform_Mount("/dev/mmcblk0", "/mnt/mmc/mmcblk0"); }, "mount /dev/mmcblk0 /mnt/mmc/mmcblk0"},
        {[] { return Platform_MountAll(); }, "mount -af"},
        {[] { return Platform_KillUsers("/etc", true); }, "fuser -mk /etc"},
        {[] { return Platform_Unmount("/mnt/mmc/mmcblk0", true); }, "umount -l /mnt/mmc/mmcblk0"},
        {[] { return Platform_StopProgram("hostapd"); }, "killall hostapd"},
        {[] { return Platform_DeleteCardPartition(); }, "/home/root/fdisk/deldisk.sh"},
        {[] { return Platform_RunProgram({"/etc/example_data_call_v2", "-r"}, true); }, "/etc/example_data_call_v2 -r &"},
        {[] { return Platform_RunProgram({"ftpget", "-u", "a b", "-p", "x", "h:21", "/usrdata/J6updata.zip", "/f"}); },
         "ftpget -u 'a b' -p x h:21 /usrdata/J6updata.zip /f"},
    };
    std::vector<std::string> expected;
    // Every operation must return 0, and expected grows in the same order, so the final comparison
    // checks both the lines and their order.
    for (const Case &c : cases) {
        EXPECT_EQ(c.op(), 0) << c.journal;
        expected.push_back(c.journal);
    }
    // SetClock journals two lines, the TZ export and then the quoted date command.
    EXPECT_EQ(Platform_SetClock("2024-05-02 02:30:00"), 0);
    expected.push_back("export TZ=CST-8");
    expected.push_back("date -s \"2024-05-02 02:30:00\"");
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")), expected);

    EXPECT_TRUE(fs::is_directory(root.at("/mnt/mmc/mmcblk0/REC1/day")));
    EXPECT_EQ(root.read("/mnt/mmc/mmcblk0/REC1/c.txt"), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(fs::status(root.at("/mnt/mmc/mmcblk0/REC1/c.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The directory copied with -rf into day/ is reached by the later recursive chmod a+x, so
    // y.txt gains the others-execute bit.
    EXPECT_EQ(fs::status(root.at("/mnt/mmc/mmcblk0/REC1/day/x/y.txt")).permissions() & fs::perms::others_exec,
              fs::perms::others_exec);
    EXPECT_FALSE(fs::exists(root.at("/app/b.txt")));
    EXPECT_FALSE(fs::exists(root.at("/app/c.txt")));
    EXPECT_FALSE(fs::exists(root.at("/app/empty.txt")));
    // The replaced line ends with a bare "\n" while its neighbours keep "\r\n".
    EXPECT_EQ(root.read("/app/a.txt"), "one\r\nTWO\nthree\r\n");
    EXPECT_EQ(root.read("/mnt/mmc/mmcblk0/REC1/day/x/y.txt"), "y");
    EXPECT_FALSE(fs::exists(root.at("/app/x")));
    EXPECT_TRUE(fs::exists(root.at("/app/a.txt"))) << "a path with shell characters is only a name";
    EXPECT_FALSE(fs::exists(root.at("/app/pwned")));
}

// A failing operation returns -1 and creates nothing, while removing a path that is already absent
// counts as success. SetClock refuses a time string carrying shell characters.
TEST(HostPlatformOps, FailingOperationsReportFailure)
{
    HostRoot root;
    EXPECT_EQ(Platform_CopyFile("/app/missing.txt", "/app/x.txt"), -1);
    EXPECT_EQ(Platform_MoveFile("/app/missing.txt", "/app/x.txt"), -1);
    EXPECT_EQ(Platform_SetMode("/app/missing.txt", 0444), -1);
    EXPECT_EQ(Platform_RemoveFile("/app/missing.txt"), 0) << "already gone";
    EXPECT_EQ(Platform_RemoveTree("/app/missing"), 0) << "already gone";
    EXPECT_EQ(Platform_ReplaceLine("/app/missing.txt", 9, "x"), -1);
    EXPECT_EQ(Platform_ReplaceLine("/app/a.txt", 1, "two\nlines"), -1);
    EXPECT_EQ(Platform_CopyFile("", "/app/x.txt"), -1);
    EXPECT_EQ(Platform_SetClock("tomorrow; reboot"), -1);
    EXPECT_FALSE(fs::exists(root.at("/app/x.txt")));
}

// The image is one 256-byte file per bus and address, one byte per register; registers never
// written read as 0.
TEST(HostPlatformOps, I2cSetWritesTheRegisterImage)
{
    HostRoot root;
    EXPECT_EQ(Platform_I2cSet(2, 0x6a, 0x07, 0x88), 0);
    EXPECT_EQ(Platform_I2cSet(2, 0x6a, 0x00, 0x7f), 0);
    std::string image = ReadFile(Platform_I2cImagePath(2, 0x6a));
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(image[0x07]), 0x88);
    EXPECT_EQ(static_cast<uint8_t>(image[0x00]), 0x7f);
    EXPECT_EQ(image[0x01], 0);
    // Register above 0xff, value above 0xff and address 0x80 are each refused, and refused calls
    // add nothing to the journal, which holds only the two good writes.
    EXPECT_EQ(Platform_I2cSet(2, 0x6a, 0x300, 0x01), -1) << "register out of range";
    EXPECT_EQ(Platform_I2cSet(2, 0x6a, 0x01, 0x100), -1) << "value out of range";
    EXPECT_EQ(Platform_I2cSet(2, 0x80, 0x01, 0x01), -1) << "address out of range";
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              (std::vector<std::string>{"i2cset -f -y 2 0x6a 0x07 0x88", "i2cset -f -y 2 0x6a 0x00 0x7f"}));
}

TEST(HostPlatformOps, FormattingOrPartitioningTheCardEmptiesItsFolder)
{
    HostRoot root;
    // The unary + turns each captureless lambda into a function pointer, so both list elements
    // share one type. Each round writes a file first and checks that formatting or partitioning
    // left the mount folder present but empty.
    for (auto format : {+[] { return Platform_FormatCard("/dev/mmcblk0"); }, +[] { return Platform_PartitionCard(); }}) {
        root.write("/mnt/mmc/mmcblk0/REC1/a.gps", "x");
        EXPECT_EQ(format(), 0);
        EXPECT_TRUE(fs::is_directory(root.at("/mnt/mmc/mmcblk0")));
        EXPECT_TRUE(fs::is_empty(root.at("/mnt/mmc/mmcblk0")));
    }
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              (std::vector<std::string>{"mkfs.vfat -F 32 -I /dev/mmcblk0", "/home/root/fdisk/fdisk.sh"}));
}

TEST(HostPlatformOpsDeathTest, RebootAndPowerOffEndTheProcessWithTheirOwnStatus)
{
    // The fast style forks the test process directly, so the child keeps the HostRoot set up in
    // this process and journals into its files, which the parent reads afterwards.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must keep this root
    HostRoot root;
    EXPECT_EXIT((void)Platform_Reboot(), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    EXPECT_EXIT((void)Platform_PowerOff(), ::testing::ExitedWithCode(PLATFORM_EXIT_SHUTDOWN), "");
    // Each child appends its command before exiting, so the parent sees reboot then shutdown -h
    // now.
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              (std::vector<std::string>{"reboot", "shutdown -h now"}));
}

// A program the host does not emulate is a failure, never a silent success;
// with RECEIVER_STRICT_HOST=1 (as every test runs) it ends the process.
TEST(HostPlatformOpsDeathTest, AnUnknownCommandFails)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    HostRoot root;
    // The current setting is kept so it can be put back; strict mode is switched off to observe
    // plain failures first.
    std::string strict = std::getenv("RECEIVER_STRICT_HOST") ? std::getenv("RECEIVER_STRICT_HOST") : "";
    ::unsetenv("RECEIVER_STRICT_HOST");
    int before = HostShell_UnknownCount();
    EXPECT_EQ(Platform_RunProgram({"no-such-program", "x"}), -1);
    EXPECT_NE(Platform_Exec({"no-such-program"}), 0);
    std::string output;
    EXPECT_EQ(Platform_CommandOutput("cat /etc/passwd", &output), -1);
    EXPECT_EQ(Platform_CommandOutput("ifconfig wlan0; reboot", &output), -1);
    // Four unknown commands, including the compound line as typed, raise the counter by exactly
    // four and are still journaled.
    EXPECT_EQ(HostShell_UnknownCount(), before + 4);
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              (std::vector<std::string>{"no-such-program x", "no-such-program", "cat /etc/passwd",
                                        "ifconfig wlan0; reboot"}));
    ::setenv("RECEIVER_STRICT_HOST", "1", 1);
    // With strict mode on, the same kind of call ends the process, and its message names the
    // command as written.
    EXPECT_DEATH((void)Platform_RunProgram({"no-such-program"}), "no emulation for the module command \"no-such-program\"");
    EXPECT_DEATH(Platform_CommandOutput("uname -a", &output), "no emulation for the module command \"uname -a\"");
    if (strict.empty())
        ::unsetenv("RECEIVER_STRICT_HOST");
}

TEST(ModuleGpio, PinsOutsideTheTableAreRefused)
{
    HostRoot root;
    // Out-of-table pins return -2, and nothing is created under /sys/class/gpio.
    for (int pin : {-1, 0, 145, 7, 100})
        EXPECT_EQ(Ql_GPIO_Init(pin, PINDIRECTION_OUT, 1, 0), -2) << pin;
    EXPECT_FALSE(fs::exists(root.at("/sys/class/gpio")));
}

TEST(ModuleGpio, OutputLevelsLandInTheSysfsValueFile)
{
    HostRoot root;
    // Pin 26 is exported as sysfs gpio79; its direction file reads "out".
    ASSERT_EQ(Ql_GPIO_Init(26, PINDIRECTION_OUT, PINLEVEL_LOW, 0), 0);
    EXPECT_EQ(root.read("/sys/class/gpio/gpio79/direction"), "out");
    EXPECT_EQ(Ql_GPIO_SetLevel(26, 1), 0);
    EXPECT_EQ(Ql_GPIO_GetLevel(26), 1);
    // GetLevel reads the value file each time, so a level written straight into the file is what
    // it reports.
    root.write("/sys/class/gpio/gpio79/value", "0\n");
    EXPECT_EQ(Ql_GPIO_GetLevel(26), 0);
}
