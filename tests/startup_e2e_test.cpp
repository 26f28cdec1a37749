// The controller and shmtool as real processes in a host root.
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "core/share_memory.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kShmtool = BinaryPath("tools/shmtool");

// A host root laid out like ./run does, with the controller running in it.
class RunningController : public ::testing::Test {
protected:
    // Installs the factory configuration and applies each change to the file. It creates files the
    // controller finds under the root, starts the controller with its output sent to
    // controller.log, and waits (limit 90 passed to WaitForText) for "main loop running".
    void Start(const std::vector<std::string> &config_changes = {})
    {
        root_.install_factory_config();
        for (const auto &change : config_changes) {
            auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
            // The key is the change up to and including its first ':'. For example,
            // "GNSS_Enable:2" gives "GNSS_Enable:", and any line starting with it is replaced
            // whole.
            std::string key = change.substr(0, change.find(':') + 1);
            std::string text;
            // Lines are joined again with CRLF. The file is rewritten after each change so the
            // next change reads the result.
            for (auto &l : lines)
                text += (l.rfind(key, 0) == 0 ? change : l) + "\r\n";
            root_.write("/app/ConfigFile.txt", text);
        }
        // Created before start: an empty /dev/i2c-2 and a gpio75 value of 0.
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        output_ = root_.at("/var/log/controller.log");
        fs::create_directories(root_.at("/var/log"));
        pid_ = SpawnWithRoot(kController, {}, root_.path(), output_);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(WaitForText(output_, "main loop running", 90)) << ReadFile(output_);
    }
    void TearDown() override
    {
        // SIGKILL, then a reap so no child is left. Segments are removed only if they can still be
        // attached.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (AttachShareMemory() == 0) {
            RemoveAllSegments();
        }
    }
    // Returns shmtool's output; the exit status goes into *status only when a pointer is given.
    std::string Shmtool(const std::vector<std::string> &args, int *status = nullptr)
    {
        std::string out;
        int rc = RunWithRoot(kShmtool, args, root_.path(), &out);
        if (status)
            *status = rc;
        return out;
    }

    HostRoot root_;
    pid_t pid_ = -1;
    std::string output_;
};

}  // namespace

TEST_F(RunningController, StartsUpAndSharesItsRecordWithShmtool)
{
    Start();
    // commands.log lists the commands the controller ran, one per line.
    auto journal = FileLines(root_.at("/var/log/commands.log"));
    // No /dev/mmcblk0p1 exists in this root, so deldisk.sh must not appear; the next test creates
    // it.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "/home/root/fdisk/deldisk.sh"), 0)
        << "no card partition, no clean-up";
    std::vector<std::string> i2c;
    for (auto &l : journal)
        if (l.rfind("i2cset", 0) == 0)
            i2c.push_back(l);
    // Charger, then expander B all inputs and expander A of the new family (the factory P14), then charger.
    EXPECT_EQ(i2c, (std::vector<std::string>{"i2cset -f -y 2 0x6a 0x00 0x7f", "i2cset -f -y 2 0x6a 0x03 0x0a",
                                             "i2cset -f -y 2 0x23 0x0c 0xff", "i2cset -f -y 2 0x23 0x0d 0xff",
                                             "i2cset -f -y 2 0x23 0x0e 0xff", "i2cset -f -y 2 0x22 0x0c 0x0f",
                                             "i2cset -f -y 2 0x22 0x0d 0xbf", "i2cset -f -y 2 0x22 0x0e 0xff",
                                             "i2cset -f -y 2 0x6a 0x04 0x0d", "i2cset -f -y 2 0x6a 0x03 0x0a",
                                             "i2cset -f -y 2 0x6a 0x07 0x88"}));
    EXPECT_NE(ReadFile(output_).find("normal open dev!"), std::string::npos);
    // The backup copy written at start-up equals the factory configuration text.
    EXPECT_EQ(root_.read("/app/ConfigFileBackup_cp.txt"), FactoryConfigText());

    int status = -1;
    std::string out = Shmtool({"get", "config", "SerialNumber"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("text: \"P14260001\""), std::string::npos) << out;
    // An item can also be named by its number.
    out = Shmtool({"get", "config", "2"});
    EXPECT_NE(out.find("text: \"V1.3.8\""), std::string::npos) << out;

    out = Shmtool({"set", "config", "MaskAngle", "--int", "15"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("value: 15"), std::string::npos) << out;
    // This process attaches the segments itself to see shmtool's write through Config_Record.
    ASSERT_EQ(AttachShareMemory(), 0);
    EXPECT_EQ(Config_Record(&TolvanConfig)->MaskAngle, 15);
    EXPECT_EQ(Config_Record(&TolvanConfig)->Rec[0].DS.hdr.Enable, 0) << "cleared at start-up, manual recording";

    // Writes GGA text into the gnss segment; slot 0 read back holds the same string.
    out = Shmtool({"set", "gnss", "GGA", "--text", "$GPGGA,hello"});
    char gga[128] = {};
    GetGNSSInfoFromShareMemory(0, gga);
    EXPECT_STREQ(gga, "$GPGGA,hello");

    // 17 characters are refused for SerialNumber with status 2.
    out = Shmtool({"set", "config", "SerialNumber", "--text", "0123456789ABCDEFG"}, &status);
    EXPECT_EQ(status, 2) << "too long for the 15-byte field";
    out = Shmtool({"get", "config", "NoSuchItem"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("unknown item"), std::string::npos);

    // config-file prints the live record in the configuration file's CRLF form, 307 lines in all.
    out = Shmtool({"config-file"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("MaskAngle:15\r\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 307);
}

TEST_F(RunningController, CleansTheCardAndHonoursAutomaticPowerOn)
{
    // With the card partition present, deldisk.sh and then sync are the first two commands run.
    root_.write("/dev/mmcblk0p1", "");
    Start({"GNSS_Enable:2"});
    auto journal = FileLines(root_.at("/var/log/commands.log"));
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0], "/home/root/fdisk/deldisk.sh");
    EXPECT_EQ(journal[1], "sync");
    EXPECT_NE(ReadFile(output_).find("auto open dev!"), std::string::npos);
    ASSERT_EQ(AttachShareMemory(), 0);
    EXPECT_EQ(Config_Record(&TolvanConfig)->GNSS_Enable, 0) << "2 starts once and is reset in the record";
    auto lines = FileLines(root_.at("/app/ConfigFile.txt"));
    // lines[269] is the GNSS_Enable line of the file (counting from 0).
    EXPECT_EQ(lines[269], "GNSS_Enable:2") << "the file keeps 2 until the next save";
}

TEST(Shmtool, PostsAfterTheBusyWaitAndReportsTheResult)
{
    HostRoot root;
    // No controller runs here: the test creates the segments itself and later acts as the
    // executor.
    InitShareMemory();
    SetMonitorOperate(7);  // someone else's request is pending
    std::string out_path = root.at("/shmtool.txt");
    // The operation is given by its number, 41, with the parameter 20.
    pid_t pid = SpawnWithRoot(kShmtool, {"op", "41", "20"}, root.path(), out_path);
    ASSERT_GT(pid, 0);
    // The monitor semaphore names the last process that took it.  shmtool
    // taking it, this test taking it, and shmtool taking it again means
    // shmtool is going round its busy-wait: the check is made while it waits.
    auto last_user = [] { return ::semctl(TolvanMonitor.semid, 0, GETPID); };
    uint8_t pair[2];
    // Round 0 waits until shmtool has read. The test's own read then makes it the last user, so
    // round 1 waiting for shmtool again proves shmtool is still looping. Both rounds check that
    // request 7 is still there.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Eventually([&] { return last_user() == pid; }, 10000)) << "shmtool never read the state";
        GetMonitorOperate(pair);
        EXPECT_EQ(pair[0], 7) << "a pending request must not be overwritten";
    }

    // Act as the executor: finish 7, then take 41 and report state 1.
    ClearMonitorOperate();
    // Finishing 7 frees the slot, and shmtool then posts 41; the loop below waits up to 5 s for
    // it.
    SetMonitorOperateState(0);
    for (int i = 0; i < 500; ++i) {
        GetMonitorOperate(pair);
        if (pair[0] == 41 && pair[1] == OPERATE_STATE_PENDING)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(pair[0], 41);
    // State 1 is reported as the result. shmtool prints it and still exits 0.
    SetMonitorOperateState(1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(ReadFile(out_path).find("operation 41 finished: state 1"), std::string::npos) << ReadFile(out_path);
    // Segments this test created itself are removed here, since no fixture does it.
    RemoveAllSegments();
}

TEST(Shmtool, TellsThePersonWhenNoControllerRuns)
{
    HostRoot root;
    std::string out;
    // With no segments to attach, shmtool exits 1 and asks whether the controller is running.
    EXPECT_EQ(RunWithRoot(kShmtool, {"get", "config", "0"}, root.path(), &out), 1);
    EXPECT_NE(out.find("is the controller running"), std::string::npos) << out;
    EXPECT_EQ(RunWithRoot(kShmtool, {"--help"}, root.path(), &out), 0);
    EXPECT_NE(out.find("shmtool get SEGMENT ITEM"), std::string::npos);
}
