// Installing the software part: operation 45 on a good and a damaged
// archive, the application replaced only by a whole new file, and the
// cloud-ordered download with its checkCode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/runtime.h"
#include "core/share_memory.h"
#include "net/cloud_protocol.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "tests/test_support.h"
#include "tests/update_test_support.h"
#include "update/bt_update.h"
#include "update/update_install.h"
#include "update/update_package.h"

namespace {

// Turns text into the byte vectors that Update_BuildZip and the MD5 helper take.
std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

class UpdateInstallTest : public SharedMemoryTest {
protected:
    // Each test starts from the factory config, the folders the installer writes into, an old
    // /app/j6 to compare against, and a reset Bluetooth update state. The time scale and the
    // refused-package flag are put back in TearDown, so no test passes them on to the next.
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        Platform_SetTimeScale(0.001);
        root_.install_factory_config();
        for (const char *dir : {"/usrdata", "/usr/lib", "/usr/bin", "/WEBSERVER"})
            std::filesystem::create_directories(root_.at(dir));
        root_.write("/app/j6", "old application");
        BtUpdate_Reset();
    }
    void TearDown() override
    {
        Update_SetPackageRefused(false);
        Platform_SetTimeScale(1);
        SharedMemoryTest::TearDown();
    }
    // Stores bytes at a root path through UpdateBytes, the same way the controller's staged files
    // are written.
    void Write(const std::string &path, const std::vector<uint8_t> &data) { root_.write(path, UpdateBytes(data)); }
    // Gives the queued operation's number only while its state is pending, else 0; so 45 means
    // operation 45 was posted and has not run yet.
    int PendingOperation()
    {
        uint8_t pair[2] = {};
        GetMonitorOperate(pair);
        return pair[1] == OPERATE_STATE_PENDING ? pair[0] : 0;
    }
};

}  // namespace

TEST_F(UpdateInstallTest, Operation45InstallsTheSoftwarePartOfAGoodArchive)
{
    // Because the package holds libINSRTK_LIB.so, the other library is installed too;
    // NEW_ConfigFile.txt is expected to end up as ConfigFileBackup.txt.
    Write("/usrdata/J6.zip", Update_BuildZip({{"EG_j6", Bytes("new application")},
                                              {"libINSRTK_LIB.so", Bytes("ins")},
                                              {"libextra.so", Bytes("extra")},
                                              {"NEW_ConfigFile.txt", Bytes(FactoryConfigText())}}));
    uint32_t all = 0;
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &all);
    // Success returns 0, sets bit 0x10 of the update info, moves the web update state to 2 and
    // removes the staged J6.zip.
    EXPECT_EQ(update_ec20_web(), 0);
    EXPECT_EQ(ReadFile(root_.at("/app/j6")), "new application");
    struct stat st {};
    ASSERT_EQ(::stat(root_.at("/app/j6").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // With libINSRTK_LIB.so in the package every library goes in.
    EXPECT_EQ(ReadFile(root_.at("/usr/lib/libINSRTK_LIB.so")), "ins");
    EXPECT_EQ(ReadFile(root_.at("/usr/lib/libextra.so")), "extra");
    EXPECT_EQ(ReadFile(root_.at("/app/ConfigFileBackup.txt")), FactoryConfigText());
    EXPECT_EQ(FileLines(root_.at("/app/ConfigFile.txt"))[305], "Update:1");
    EXPECT_EQ(get_update_info() & 0x10, 0x10);
    EXPECT_EQ(get_web_update_state(), 2);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/J6.zip")));
    EXPECT_FALSE(Update_PackageRefused());
}

TEST_F(UpdateInstallTest, ADamagedArchiveInstallsNothingAndStopsTheChain)
{
    std::string zip = UpdateBytes(Update_BuildZip({{"EG_j6", Bytes("new application, damaged")}}));
    // Flips bits in one byte of the stored file.
    zip[40] ^= 0x55;  // inside the stored file: its CRC-32 no longer checks
    root_.write("/usrdata/J6.zip", zip);
    // Refusal returns -1, sets the web update state to -1 and the refused flag, and leaves no
    // staging folder behind.
    EXPECT_EQ(update_ec20_web(), -1);
    EXPECT_EQ(ReadFile(root_.at("/app/j6")), "old application");
    EXPECT_EQ(get_web_update_state(), -1);
    EXPECT_TRUE(Update_PackageRefused());
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update")));
}

TEST_F(UpdateInstallTest, TheOldApplicationStaysUntilTheNewOneIsWhole)
{
    std::filesystem::create_directories(root_.at("/usrdata/update"));
    root_.write("/usrdata/update/EG_j6", "new application");
    // A folder at /app/j6.new blocks the copy; the install then returns -1 and must leave the old
    // file in place.
    std::filesystem::create_directories(root_.at("/app/j6.new"));  // the copy cannot be made
    EXPECT_EQ(Update_InstallApplication(), -1);
    EXPECT_EQ(ReadFile(root_.at("/app/j6")), "old application");
    std::filesystem::remove(root_.at("/app/j6.new"));
    // Once the path is free, the install returns 0 and consumes the staged file; a third call
    // returns 1 because nothing is staged.
    EXPECT_EQ(Update_InstallApplication(), 0);
    EXPECT_EQ(ReadFile(root_.at("/app/j6")), "new application");
    EXPECT_FALSE(std::filesystem::exists(root_.at("/usrdata/update/EG_j6")));
    EXPECT_EQ(Update_InstallApplication(), 1);  // none left
}

TEST_F(UpdateInstallTest, StatusWordBitsChangeOnlyForZeroOrOne)
{
    // The word starts with its two low bits set. The expected words show 0x20 being set and later
    // cleared while those bits stay, and the call with 7 leaves the word alone.
    uint32_t word = 0x3;
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &word);
    set_update_success_failed(1, 1);
    set_update_success_failed(2, 7);
    set_update_success_failed(5, 1);
    EXPECT_EQ(get_update_info(), 0x23);
    set_update_success_failed(1, 0);
    EXPECT_EQ(get_update_info(), 0x03);
}

TEST_F(UpdateInstallTest, TheDownloadIsCheckedAgainstItsCheckCode)
{
    std::vector<uint8_t> archive = Update_BuildZip({{"EG_j6", Bytes("downloaded application")}});
    std::string md5 = Update_Md5Hex(archive.data(), archive.size());
    std::string upper = md5;
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string check;
        int expected;
    } cases[] = {{"\"" + upper + "\"", 0}, {"\"other\"", 0}, {"\"md5:" + md5 + "\"", 1}};
    UpdateFtpOrder order{21, "user", "secret", "10.0.0.9", "/firmware/J6updata.zip"};
    for (auto &c : cases) {
        // Each case starts with no queued operation and no staged J6.zip, so a result cannot carry
        // over from the previous case.
        SetMonitorOperateState(0);
        ClearMonitorOperate();
        ASSERT_EQ(Platform_RemoveFile("/usrdata/J6.zip"), 0);
        // The host's ftpget does nothing: the "downloaded" file is already there.
        Write("/usrdata/J6updata.zip", Update_BuildZip({{"message.cfg", Bytes("{\"checkCode\":" + c.check + "}")},
                                                        {"J6.bin", archive}}));
        // A file staged earlier must survive whether the download is accepted or refused.
        root_.write("/usrdata/LCD.bin", "a firmware staged earlier, not the download");
        EXPECT_EQ(updata_func(order), c.expected) << c.check;
        EXPECT_EQ(std::filesystem::exists(root_.at("/usrdata/J6.zip")), c.expected == 1) << c.check;
        EXPECT_EQ(PendingOperation(), c.expected == 1 ? 45 : 0) << c.check;
        EXPECT_TRUE(std::filesystem::exists(root_.at("/usrdata/LCD.bin")));
    }
    // The last case is the accepted one, so J6.zip holds the inner archive unchanged and the web
    // update state is 1.
    EXPECT_EQ(ReadFile(root_.at("/usrdata/J6.zip")), UpdateBytes(archive));
    EXPECT_EQ(get_web_update_state(), 1);
    std::string commands = ReadFile(root_.at("/var/log/commands.log"));
    EXPECT_NE(commands.find("ftpget -u user -p secret 10.0.0.9:21 /usrdata/J6updata.zip /firmware/J6updata.zip\n"),
              std::string::npos);
}

TEST_F(UpdateInstallTest, DownloadOrdersThatAShellWouldReadAreRefused)
{
    // Orders are refused with -1 when a field holds ";", "$(", a leading "-" or a space, or when
    // the port is 0. Because commands.log is never created, each refusal comes before any command
    // is issued.
    for (UpdateFtpOrder order : {UpdateFtpOrder{21, "u;reboot", "p", "h", "/f"}, UpdateFtpOrder{21, "u", "$(id)", "h", "/f"},
                                 UpdateFtpOrder{21, "u", "p", "-oProxy=x", "/f"}, UpdateFtpOrder{21, "u", "p", "h", "a b"},
                                 UpdateFtpOrder{0, "u", "p", "h", "/f"}})
        EXPECT_EQ(updata_func(order), -1);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/var/log/commands.log")));
}

TEST_F(UpdateInstallTest, TheCloudsOrderReachesTheDownloadFieldByField)
{
    std::vector<uint8_t> archive = Update_BuildZip({{"EG_j6", Bytes("ordered by the cloud")}});
    std::string md5 = Update_Md5Hex(archive.data(), archive.size());
    Write("/usrdata/J6updata.zip", Update_BuildZip({{"message.cfg", Bytes("{\"checkCode\":\"md5:" + md5 + "\"}")},
                                                    {"J6.bin", archive}}));
    // The ftpget line expected below shows how the fields are used: f19 as user, f20 as password,
    // f21 as host, f22 as port and f23 as remote path.
    CloudUpdateOrder order{};
    std::strcpy(order.f19, "cloudy");
    std::strcpy(order.f20, "pass");
    std::strcpy(order.f21, "10.1.2.3");
    order.f22 = 2121;
    std::strcpy(order.f23, "/fw/J6updata.zip");
    // A verified download returns 1 and queues operation 45, as updata_func does.
    EXPECT_EQ(Cloud_DownloadUpdate(&order), 1);
    EXPECT_EQ(PendingOperation(), 45);
    std::string commands = ReadFile(root_.at("/var/log/commands.log"));
    EXPECT_NE(commands.find("ftpget -u cloudy -p pass 10.1.2.3:2121 /usrdata/J6updata.zip /fw/J6updata.zip\n"),
              std::string::npos)
        << commands;
}
