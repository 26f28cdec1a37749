#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/runtime.h"
#include "platform/host_shell.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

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

TEST(HostShell, JournalsEveryCommandAndEmulatesFileCommandsUnderTheRoot)
{
    HostRoot root;
    root.write("/app/a.txt", "one\r\ntwo\r\nthree\r\n");
    const char *commands[] = {
        "mkdir -p /mnt/mmc/mmcblk0/REC1/day",
        "cp /app/a.txt /app/b.txt -rf",
        "mv /app/b.txt /app/c.txt",
        "touch /app/empty.txt",
        "chmod 444 /app/c.txt",
        "sed -i '2c TWO' /app/a.txt",
        "rm -rf /app/empty.txt",
        "cp -rf /app /mnt/mmc/mmcblk0/REC1/day",
        "mount -o remount rw /",
        "rm -rf /app; touch /app/pwned",
    };
    for (const char *c : commands)
        EXPECT_EQ(SystemCallExe(c), 2) << c;

    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              std::vector<std::string>(std::begin(commands), std::end(commands)));
    EXPECT_TRUE(fs::is_directory(root.at("/mnt/mmc/mmcblk0/REC1/day")));
    EXPECT_EQ(root.read("/app/c.txt"), "one\r\ntwo\r\nthree\r\n");
    EXPECT_FALSE(fs::exists(root.at("/app/b.txt")));
    EXPECT_FALSE(fs::exists(root.at("/app/empty.txt")));
    EXPECT_EQ(fs::status(root.at("/app/c.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(root.read("/app/a.txt"), "one\r\nTWO\nthree\r\n");
    EXPECT_TRUE(fs::exists(root.at("/mnt/mmc/mmcblk0/REC1/day/app/c.txt")));
    EXPECT_TRUE(fs::exists(root.at("/app/a.txt"))) << "a compound line is journalled, never run";
    EXPECT_FALSE(fs::exists(root.at("/app/pwned")));
}

TEST(HostShell, FailingCommandsReportFailure)
{
    HostRoot root;
    EXPECT_EQ(SystemCallExe("cp /app/missing.txt /app/x.txt"), 0);
    EXPECT_EQ(SystemCallExe("rm /app/missing.txt"), 0);
    EXPECT_EQ(SystemCallExe("rm -f /app/missing.txt"), 2);
    EXPECT_EQ(SystemCallExe("sed -i '9c x' /app/missing.txt"), 0);
}

TEST(HostShell, I2csetWritesTheRegisterImage)
{
    HostRoot root;
    EXPECT_EQ(SystemCallExe("i2cset -f -y 2 0x6a 0x07 0x88"), 2);
    EXPECT_EQ(SystemCallExe("i2cset -f -y 2 0x6a 0x00 0x7f"), 2);
    std::string image = ReadFile(Platform_I2cImagePath(2, 0x6a));
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(static_cast<uint8_t>(image[0x07]), 0x88);
    EXPECT_EQ(static_cast<uint8_t>(image[0x00]), 0x7f);
    EXPECT_EQ(image[0x01], 0);
    EXPECT_EQ(SystemCallExe("i2cset -f -y 2 0x6a 0x300 0x01"), 0) << "register out of range";
}

TEST(HostShell, FormattingTheCardEmptiesItsFolder)
{
    HostRoot root;
    root.write("/mnt/mmc/mmcblk0/REC1/a.gps", "x");
    EXPECT_EQ(SystemCallExe("mkfs.vfat -F 32 -I /dev/mmcblk0"), 2);
    EXPECT_TRUE(fs::is_directory(root.at("/mnt/mmc/mmcblk0")));
    EXPECT_TRUE(fs::is_empty(root.at("/mnt/mmc/mmcblk0")));
}

TEST(HostShellDeathTest, RebootAndShutdownEndTheProcessWithTheirOwnStatus)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must keep this root
    HostRoot root;
    EXPECT_EXIT(SystemCallExe("reboot"), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    EXPECT_EXIT(SystemCallExe("shutdown -h now"), ::testing::ExitedWithCode(PLATFORM_EXIT_SHUTDOWN), "");
    EXPECT_EQ(FileLines(root.at("/var/log/commands.log")),
              (std::vector<std::string>{"reboot", "shutdown -h now"}));
}

TEST(ModuleGpio, PinsOutsideTheTableAreRefused)
{
    HostRoot root;
    for (int pin : {-1, 0, 145, 7, 100})
        EXPECT_EQ(Ql_GPIO_Init(pin, PINDIRECTION_OUT, 1, 0), -2) << pin;
    EXPECT_FALSE(fs::exists(root.at("/sys/class/gpio")));
}

TEST(ModuleGpio, OutputLevelsLandInTheSysfsValueFile)
{
    HostRoot root;
    ASSERT_EQ(Ql_GPIO_Init(26, PINDIRECTION_OUT, PINLEVEL_LOW, 0), 0);
    EXPECT_EQ(root.read("/sys/class/gpio/gpio79/direction"), "out");
    EXPECT_EQ(Ql_GPIO_SetLevel(26, 1), 0);
    EXPECT_EQ(Ql_GPIO_GetLevel(26), 1);
    root.write("/sys/class/gpio/gpio79/value", "0\n");
    EXPECT_EQ(Ql_GPIO_GetLevel(26), 0);
}
