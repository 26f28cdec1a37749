/*
 * Tests the configuration-file checks against a temporary root that the fixture's root_ maps onto
 * host files. It covers whether a file exists and is empty, how an empty active file is restored
 * from the backup, and single-line replacement. It also covers the series letter added to the
 * shadow serial number, the one-time migration that rewrites both files and ends in a reboot exit,
 * and the board-code table. Shell commands appear in the commands log under /var/log, so tests
 * check both file contents and the exact order of the commands.
 */
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

// Adds nothing to the shared-memory fixture; its root_ is the file tree every test here writes
// into and reads back.
class ConfigCheck : public SharedMemoryTest {};

}  // namespace

TEST_F(ConfigCheck, FileExistenceIsToldInCode)
{
    root_.write("/app/empty.txt", "");
    root_.write("/app/full.txt", "x");
    // check_file_exist tells three states apart: 0 for no file, 1 for a file of zero bytes, 2 for
    // a file with content.
    EXPECT_EQ(check_file_exist("/app/missing.txt"), 0);
    EXPECT_EQ(check_file_exist("/app/empty.txt"), 1);
    EXPECT_EQ(check_file_exist("/app/full.txt"), 2);
    // The commands log must stay absent, so the existence check ran no shell command.
    EXPECT_FALSE(fs::exists(root_.at("/var/log/commands.log"))) << "no shell needed to look";
}

TEST_F(ConfigCheck, AnEmptyActiveFileIsRestoredAndFlagged)
{
    root_.write("/app/ConfigFileBackup.txt", FactoryConfigText());
    root_.write("/app/ConfigFile.txt", "");
    // check_Config_file finds the active file empty and rebuilds it from the backup.
    check_Config_file();
    // A _cp copy of the backup is made first and kept; both the active file and the backup are
    // then written from that copy, so neither is copied from a file being rewritten.
    EXPECT_EQ(root_.read("/app/ConfigFileBackup_cp.txt"), FactoryConfigText());
    auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
    // The restored file keeps the factory's 307 lines, but index 305 becomes Update:2 and the last
    // line reads Relay_mode:0.
    ASSERT_EQ(lines.size(), 307u);
    EXPECT_EQ(lines[305], "Update:2");
    EXPECT_EQ(lines[306], "Relay_mode:0");
    EXPECT_EQ(root_.read("/app/ConfigFileBackup.txt"), FactoryConfigText());
    // The order checked is: copy the backup to _cp, sync twice, copy _cp over the active file,
    // copy _cp over the backup, then sync four times.
    EXPECT_EQ(FileLines(root_.at("/var/log/commands.log")),
              (std::vector<std::string>{
                  "cp /app/ConfigFileBackup.txt /app/ConfigFileBackup_cp.txt -rf", "sync", "sync",
                  "cp /app/ConfigFileBackup_cp.txt /app/ConfigFile.txt -rf",
                  "cp /app/ConfigFileBackup_cp.txt /app/ConfigFileBackup.txt -rf", "sync", "sync", "sync", "sync"}));
    // The restored file must load, and its Update value of 2 must reach the record.
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    EXPECT_EQ(Config_Record(&TolvanConfig)->Update, 2);
}

TEST_F(ConfigCheck, AMissingActiveFileIsLeftAlone)
{
    // Only an empty active file triggers a restore; a missing one gets no restore and no commands
    // at all.
    root_.install_factory_config();
    fs::remove(root_.at("/app/ConfigFile.txt"));
    check_Config_file();
    EXPECT_FALSE(fs::exists(root_.at("/app/ConfigFile.txt")));
    EXPECT_FALSE(fs::exists(root_.at("/var/log/commands.log")));
}

TEST_F(ConfigCheck, LineReplacementKeepsEverythingElse)
{
    // The backup is made read-only so the test can show that Config_ReplaceLine still rewrites it
    // and keeps the 0444 mode afterwards.
    root_.install_factory_config();
    ::chmod(root_.at("/app/ConfigFileBackup.txt").c_str(), 0444);
    ASSERT_EQ(Config_ReplaceLine("/app/ConfigFileBackup.txt", 20, "MaskAngle:5"), 0);
    auto lines = FileLines(root_.at("/app/ConfigFileBackup.txt"));
    auto factory = FileLines(SourcePath("core/factory/ConfigFile.txt"));
    ASSERT_EQ(lines.size(), factory.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i != 19) {
            EXPECT_EQ(lines[i], factory[i]);
        }
    }
    EXPECT_EQ(lines[19], "MaskAngle:5");
    struct stat st {};
    ::stat(root_.at("/app/ConfigFileBackup.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u) << "the file keeps its mode";
    EXPECT_EQ(Config_ReplaceLine("/app/ConfigFile.txt", 308, "x"), -1);
    EXPECT_EQ(Config_ReplaceLine("/app/none.txt", 1, "x"), -1);
}

TEST_F(ConfigCheck, SeriesLetterOnlyForEightCharacterSerialNumbers)
{
    // Only an eight-character serial gets a letter, and the device type picks it: 103 gives J, 107
    // and 0 give P, and 108 gives none. Serials of nine or seven characters stay unchanged.
    const struct {
        const char *serial;
        int device_type;
        const char *line1;
    } cases[] = {
        {"12345678", 103, "SerialNumber:J12345678"}, {"12345678", 107, "SerialNumber:P12345678"},
        {"12345678", 0, "SerialNumber:P12345678"},   {"123456789", 103, "SerialNumber:123456789"},
        {"12345678", 108, "SerialNumber:12345678"},  {"1234567", 101, "SerialNumber:1234567"},
    };
    for (const auto &c : cases) {
        root_.write("/app/shadow.txt", std::string("SerialNumber:") + c.serial + "\r\nHWVersion:B36\r\n");
        // Only the first line may change; the HWVersion line must come back exactly as written.
        shadow_add_series_letter(c.device_type, c.serial);
        auto lines = FileLines(root_.at("/app/shadow.txt"));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.line1) << c.serial << " type " << c.device_type;
        EXPECT_EQ(lines[1], "HWVersion:B36");
    }
}

TEST_F(ConfigCheck, TheMigrationRewritesBothFilesAndReboots)
{
    // With the fast style the forked child runs update_config_file directly, and the parent then
    // checks the files the child left in the shared root.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this root
    root_.install_factory_config();
    auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
    // Values the migration must replace or extend: a serial for the shadow file, a non-default IP,
    // and stream lists shorter than the defaults; Update:1 marks the file as not yet migrated.
    lines[0] = "SerialNumber:26000123";
    lines[6] = "IP:10.0.0.5";
    lines[20] = "MoothFun:1";
    lines[41] = "COM1-DS-NMEA:,218,";
    lines[193] = "NRPS-DS-R23-E:,0,";
    lines[305] = "Update:1";
    std::string text;
    for (auto &l : lines)
        text += l + "\r\n";
    root_.write("/app/ConfigFile.txt", text);
    root_.write("/app/ConfigFileBackup.txt", text);
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    // Type 103 is the one that gives the J letter in the series-letter test; it is reset to 0 once
    // the child has exited.
    DevTypeNum = 103;

    // update_config_file does not return: the child must exit with PLATFORM_EXIT_REBOOT.
    EXPECT_EXIT(update_config_file(), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    DevTypeNum = 0;

    auto active = FileLines(root_.at("/app/ConfigFile.txt"));
    auto backup = FileLines(root_.at("/app/ConfigFileBackup.txt"));
    ASSERT_EQ(active.size(), 307u);
    ASSERT_EQ(backup.size(), 307u);
    const struct {
        int line;
        const char *text;
    } expected[] = {
        {7, "IP:192.168.1.8"},
        {21, "MoothFun:0"},
        {25, "GALEnable:3"},
        {33, "Antenna-High:1.8"},
        {42, "COM1-DS-NMEA:,218,227,225,219,226,217,228,207,229,224,971,233,222,242,"},
        {149, "TCP2-DS-NMEA-T:,1,0,0,0,0,0,0,0,0,0,0,0,0,0,"},
        {84, "COM2-DS-R23-E:,1,1,0,1,1,0,0,0,1,"},
        {194, "NRPS-DS-R23-E:,1,1,1,1,1,1,1,1,1,"},
        {158, "TCP2-DS-R30-T:,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,"},
        {199, "NRPS-DS-R32-T:,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,0,-1,-1,-1,"},
        {294, "Radio-DS-R32-E:,1,0,1,0,1,0,1,0,1,1,0,0,0,0,0,"},
        {127, "TCP1-DS-CMR:,147,391,"},
        {274, "Wlan-AP-PWD:58203917"},
    };
    // The expected line numbers are 1-based, hence e.line - 1, and both files must hold the same
    // migrated text.
    for (const auto &e : expected) {
        EXPECT_EQ(active[e.line - 1], e.text) << "line " << e.line;
        EXPECT_EQ(backup[e.line - 1], e.text) << "backup line " << e.line;
    }
    EXPECT_EQ(active[305], "Update:0");
    // The backup keeps Update:1; only the active file is set to 0.
    EXPECT_EQ(backup[305], "Update:1") << "only the active file is marked done";
    // The shadow serial gains the J letter chosen for device type 103.
    EXPECT_EQ(FileLines(root_.at("/app/shadow.txt"))[0], "SerialNumber:J26000123");
    auto journal = FileLines(root_.at("/var/log/commands.log"));
    ASSERT_FALSE(journal.empty());
    // The reboot must be the last command issued.
    EXPECT_EQ(journal.back(), "reboot");

    // The migrated file still loads whole.
    ASSERT_EQ(ReadTolvanConfigFile(&TolvanConfig), 0);
    ConfigRecord *cfg = Config_Record(&TolvanConfig);
    EXPECT_EQ(cfg->GALEnable, 3);
    EXPECT_FLOAT_EQ(cfg->Antenna.High, 1.8f);
    EXPECT_EQ(cfg->COM[0].DS.NMEA[13].MsgID, 242);
    EXPECT_EQ(cfg->Relay_mode, 0);
    EXPECT_STREQ(cfg->SerialNumber, "J26000123");
}

// Board codes are case-sensitive: "p18" is unknown while "P18" is valid. A valid code such as J62
// may have type 0, and unknown codes give a null table entry, shown here as type -1.
TEST(HardwareVersion, KnownBoardCodesAreValid)
{
    const struct {
        const char *text;
        int valid;
        int type;
    } cases[] = {{"P18", 1, 111}, {"HW-VK6-2", 1, 114}, {"J62", 1, 0}, {"B37V2", 1, 104},
                 {"P19", 0, -1},  {"", 0, -1},          {"p18", 0, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(check_hw_valid(c.text), c.valid) << c.text;
        const DeviceModel *m = DevTable_Find(c.text);
        EXPECT_EQ(m ? m->type : -1, c.type) << c.text;
    }
    EXPECT_TRUE(DevTable_Find("P18")->no_radio);
    EXPECT_EQ(DevTable_Find("P18")->panel, 2);
    EXPECT_TRUE(DevTable_Find("B37")->no_inertial);
}
