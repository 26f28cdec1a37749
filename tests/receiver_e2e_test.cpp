// The controller with the simulated OEM board: real processes, a real
// pseudo-terminal, shmtool as the web server.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "core/share_memory.h"
#include "tests/caster_peer.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");
const std::string kShmtool = BinaryPath("tools/shmtool");

class Receiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.install_factory_config();
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        fs::create_directories(root_.at("/var/log"));
        fs::create_directories(root_.at("/usrdata"));
        sim_ = SpawnWithRoot(kSimulator, {"--root", root_.path()}, root_.path(), root_.at("/var/log/oemsim.log"));
        ASSERT_GT(sim_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
        controller_ = SpawnWithRoot(kController, {}, root_.path(), root_.at("/var/log/controller.log"));
        ASSERT_GT(controller_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), "main loop running", 90))
            << ReadFile(root_.at("/var/log/controller.log"));
        ASSERT_EQ(AttachShareMemory(), 0);
    }
    void TearDown() override
    {
        for (pid_t pid : {controller_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (TolvanConfig.shm || AttachShareMemory() == 0)
            RemoveAllSegments();
    }
    std::string Shmtool(const std::vector<std::string> &args)
    {
        std::string out;
        RunWithRoot(kShmtool, args, root_.path(), &out);
        return out;
    }
    std::string BoardLog() { return root_.read("/var/log/oem-commands.log"); }
    std::string Gnss(int item)
    {
        char text[4097] = {};
        GetGNSSInfoFromShareMemory(item, text);
        return text;
    }
    // Waits until the GGA text changes from `before` (a new fix arrived).
    bool NewFixWithin(const std::string &before, int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            std::string now = Gnss(0);
            if (!now.empty() && now != before)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    HostRoot root_;
    pid_t sim_ = -1;
    pid_t controller_ = -1;
};

// Positions of the given board log lines, in the order given; -1 when missing.
std::vector<long> Positions(const std::string &log, const std::vector<std::string> &lines)
{
    std::vector<long> at;
    size_t from = 0;
    for (const auto &l : lines) {
        size_t p = log.find(l, from);
        at.push_back(p == std::string::npos ? -1 : static_cast<long>(p));
        if (p != std::string::npos)
            from = p + l.size();
    }
    return at;
}

}  // namespace

TEST_F(Receiver, ConfiguresTheBoardShowsLiveDataAndAppliesOperations)
{
    // The board received the start-up sequence in order.
    const std::vector<std::string> sequence = {
        "ok com com2 921600\\r\\n",          "ok com com2 921600\\r\\n",
        "ok interfacemode com2 compass compass on\\r\\n",
        "ok log versiona\\r\\n",             "ok log versiona\\r\\n",
        "ok log versionb\\r\\n",             "ok log versionb\\r\\n",
        "ok log com2 gpgga ontime 1.00\\r\\n", "ok log com2 gpzda ontime 1.00\\r\\n",
        "ok log com1 gpgga ontime 1.00\\r\\n", "ok log m925b ontime 1\\r\\n",
        "ok log bestposb ontime 1\\r\\n",     "ok log psrdopa ontime 1\\r\\n",
        "ok log timea ontime 1\\r\\n",        "ok undulation user 0\\r\\n",
        "ok log timea ontime 1\\r\\n",
    };
    std::string log = BoardLog();
    for (long p : Positions(log, sequence))
        EXPECT_GE(p, 0) << log;

    // Live data in the information segment within seconds.
    EXPECT_TRUE(NewFixWithin("", 5));
    EXPECT_EQ(Gnss(0).rfind("$GPGGA,", 0), 0u);
    for (int i = 0; i < 50 && Gnss(3).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Gnss(1).rfind("#M925A,", 0), 0u) << Gnss(1);
    EXPECT_EQ(Gnss(2).rfind("#TIMEA,", 0), 0u) << Gnss(2);
    EXPECT_EQ(Gnss(3).rfind("#BESTPOSA,", 0), 0u) << Gnss(3);
    uint8_t zda[12] = {};
    GetGNSSInfoFromShareMemory(6, zda);
    EXPECT_NE(std::vector<uint8_t>(zda, zda + 12), std::vector<uint8_t>(12, 0));
    char version[65] = {};
    GetReceiverConfigParaFromShareMemory(3, version);
    EXPECT_NE(std::string(version), "") << "the board's version arrived";

    // A new mask angle applied through the mailbox reaches the board and the file.
    Shmtool({"set", "config", "MaskAngle", "--int", "15"});
    EXPECT_NE(Shmtool({"op", "16", "10"}).find("operation 16 finished: state 0"), std::string::npos);
    EXPECT_TRUE(WaitForText(root_.at("/var/log/oem-commands.log"), "ok ECUTOFF 15\\r\\n", 5));
    EXPECT_TRUE(WaitForText(root_.at("/app/ConfigFile.txt"), "MaskAngle:15\r\n", 5));

    // 41 is acknowledged without saving.
    Shmtool({"set", "config", "MaskAngle", "--int", "20"});
    EXPECT_NE(Shmtool({"op", "41", "10"}).find("operation 41 finished: state 0"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("MaskAngle:15\r\n"), std::string::npos) << "41 saved the file";

    // A request already in state 1 is left alone.
    SetMonitorOperate(16);
    SetMonitorOperateState(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    uint8_t pair[2];
    GetMonitorOperate(pair);
    EXPECT_EQ(pair[0], 16);
    EXPECT_EQ(pair[1], 1);
    EXPECT_EQ(BoardLog().find("ok ECUTOFF 20"), std::string::npos);

    // Operation 9 with AutoGetIP 1 makes the main loop run DHCP.
    SetMonitorOperateState(0);
    Shmtool({"set", "config", "AutoGetIP", "--int", "1"});
    Shmtool({"op", "9", "10"});
    EXPECT_TRUE(WaitForText(root_.at("/var/log/commands.log"), "udhcpc -x hostname:GNSS-Receiver -n", 5));
}

TEST_F(Receiver, RestoringTheFactoryConfigurationReboots)
{
    Shmtool({"set", "config", "MaskAngle", "--int", "33"});
    Shmtool({"op", "16", "10"});
    // The result state is posted just before the file is saved.
    ASSERT_TRUE(WaitForText(root_.at("/app/ConfigFile.txt"), "MaskAngle:33\r\n", 5));

    std::string out = Shmtool({"op", "38", "10"});
    int status = 0;
    ASSERT_EQ(::waitpid(controller_, &status, 0), controller_);
    controller_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 100) << "the reboot status";
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), FactoryConfigText());
    auto journal = FileLines(root_.at("/var/log/commands.log"));
    auto restore = std::find(journal.begin(), journal.end(), "cp /app/ConfigFileBackup.txt /app/ConfigFile.txt -rf");
    std::vector<std::string> tail(restore, journal.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"cp /app/ConfigFileBackup.txt /app/ConfigFile.txt -rf", "sync",
                                              "sync", "reboot"}));
    std::string log = BoardLog();
    auto first = log.find("freset\\r\\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("freset\\r\\n", first + 1), std::string::npos) << "freset is sent twice";
}

TEST_F(Receiver, ABoardThatMisbehavesNeverStallsTheController)
{
    ASSERT_TRUE(NewFixWithin("", 5));
    for (const char *fault : {"silence", "garbage", "truncate", "badcrc"}) {
        root_.write("/var/run/oemsim.fault", std::string(fault) + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_EQ(::waitpid(controller_, nullptr, WNOHANG), 0) << "the controller ended during " << fault;
        std::string before = Gnss(0);
        root_.write("/var/run/oemsim.fault", "none\n");
        EXPECT_TRUE(NewFixWithin(before, 3)) << "no fresh fix after " << fault;
    }
    // The controller still answers the web server.
    EXPECT_NE(Shmtool({"op", "41", "10"}).find("finished"), std::string::npos);
}

TEST_F(Receiver, BaseModeWithAStoredPositionFixesTheBoard)
{
    BasePosition base{};
    base.Latitude = 3030.5;
    base.LatitudeHemisphere = 'N';
    base.Longitude = 11430.25;
    base.LongitudeHemisphere = 'E';
    base.Height = 50.0;
    base.State = 3;  // NMEA form
    std::string hex;
    for (size_t i = 0; i < sizeof base; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", reinterpret_cast<const uint8_t *>(&base)[i]);
        hex += two;
    }
    Shmtool({"set", "config", "StationPos", hex});
    Shmtool({"set", "config", "WorkMode", "--int", "1"});
    Shmtool({"set", "monitor", "StationState", "--int", "0"});  // a base start is pending
    EXPECT_NE(Shmtool({"op", "12", "10"}).find("operation 12 finished"), std::string::npos);
    ASSERT_TRUE(WaitForText(root_.at("/var/log/oem-commands.log"), "saveconfig", 5));
    std::string log = BoardLog();
    auto at = Positions(log, {"ok set appscene refstation\\r\\n", "ok undulation user 0\\r\\n",
                              "fix position 30.50833333 114.50416667 ", "saveconfig\\r\\n"});
    for (long p : at)
        EXPECT_GE(p, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    BasePosition after{};
    GetReceiverConfigParaFromShareMemory(36, &after);
    EXPECT_EQ(after.State, 0) << "the position is applied once";
}

TEST_F(Receiver, NtripClientCorrectionsReachTheBoardThroughTheManager)
{
    Str2strCaster caster("user:pass", "MOUNT", "", true);
    ASSERT_TRUE(caster.ready());
    NtripClientBlock client{};
    client.Enable = 1;
    int32_t ip[4] = {127, 0, 0, 1};
    std::memcpy(client.CasterIP, ip, sizeof ip);
    client.CasterPort = caster.port();
    std::strcpy(client.User, "user");
    std::strcpy(client.Password, "pass");
    std::strcpy(client.MountPoint, "MOUNT");
    std::string hex;
    for (size_t i = 0; i < sizeof client; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", reinterpret_cast<const uint8_t *>(&client)[i]);
        hex += two;
    }
    Shmtool({"set", "config", "NtripClient", hex});
    EXPECT_NE(Shmtool({"op", "59", "10"}).find("operation 59 finished"), std::string::npos);
    uint8_t state = 0;
    for (int i = 0; i < 100 && state != 1; ++i) {
        GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(state, 1) << "the manager started the client";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // let it connect and send its request
    std::string rtcm = ReadFile(SourcePath("data/testglo.rtcm3"));
    caster.feed(rtcm);
    std::string got;
    for (int i = 0; i < 150 && got.size() < rtcm.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = root_.read("/var/log/oem-corrections.bin");
    }
    EXPECT_EQ(got.size(), rtcm.size());
    EXPECT_TRUE(got == rtcm) << "the board's corrections equal the caster's stream";
    EXPECT_NE(caster.relayed_back().find("$GPGGA,"), std::string::npos) << "the caster sees our GGA";
}
