// The controller with the simulated OEM board: real processes, a real
// pseudo-terminal, shmtool as the web server.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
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
        Prepare();
        StartSimulator();
        if (!HasFatalFailure())
            StartController();
    }
    void Prepare()
    {
        root_.install_factory_config();
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        fs::create_directories(root_.at("/var/log"));
        fs::create_directories(root_.at("/usrdata"));
    }
    void StartSimulator()
    {
        sim_ = SpawnWithRoot(kSimulator, {"--root", root_.path()}, root_.path(), root_.at("/var/log/oemsim.log"));
        ASSERT_GT(sim_, 0);
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
    }
    void StartController()
    {
        controller_ = SpawnWithRoot(kController, {}, root_.path(), ControllerLog());
        ASSERT_GT(controller_, 0);
        ASSERT_TRUE(WaitForText(ControllerLog(), "main loop running", 60)) << ReadFile(ControllerLog());
        ASSERT_EQ(AttachShareMemory(), 0);
    }
    std::string ControllerLog() const { return root_.at("/var/log/controller.log"); }
    // Runs one operation to its end through the mailbox.
    void Operation(const char *code)
    {
        EXPECT_NE(Shmtool({"op", code, "10"}).find(std::string("operation ") + code + " finished"), std::string::npos)
            << code;
    }
    // Returns once the main loop has begun two passes after the call: each
    // pass consumes the data-stream update flag before it takes an operation,
    // so whatever the previous pass started has finished.
    bool MainLoopPassed()
    {
        for (int i = 0; i < 2; ++i) {
            uint8_t flag = 1;
            SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
            if (!Eventually(
                    [&] {
                        GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
                        return flag == 0;
                    },
                    10000))
                return false;
        }
        return true;
    }
    // A counter of the simulator's state line.
    long SimulatorCount(const std::string &key)
    {
        std::string state = root_.read("/var/run/oemsim.state");
        size_t at = state.find(" " + key + "=");
        return at == std::string::npos ? -1 : std::atol(state.c_str() + at + key.size() + 2);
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
        return Eventually(
            [&] {
                std::string now = Gnss(0);
                return !now.empty() && now != before;
            },
            seconds * 1000);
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
    EXPECT_TRUE(Eventually([&] { return !Gnss(1).empty() && !Gnss(2).empty() && !Gnss(3).empty(); }, 5000));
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

    // 41 is acknowledged without saving.  The main loop takes one operation
    // a pass, so once the next one finished, 41's handler has returned.
    Shmtool({"set", "config", "MaskAngle", "--int", "20"});
    EXPECT_NE(Shmtool({"op", "41", "10"}).find("operation 41 finished: state 0"), std::string::npos);
    Operation("41");
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("MaskAngle:15\r\n"), std::string::npos) << "41 saved the file";

    // A request already in state 1 is left alone, pass after pass.
    SetMonitorOperate(16);
    SetMonitorOperateState(1);
    ASSERT_TRUE(MainLoopPassed());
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

    // Every few seconds a line for people and the counters for shmtool.
    EXPECT_TRUE(WaitForText(ControllerLog(), "status: fix DGPS sats 9 | frames/s binary ", 15)) << ReadFile(ControllerLog());
    EXPECT_TRUE(WaitForText(root_.at("/var/run/j6.counters"), "binary.frames ", 5));

    // top -H tells every thread by what it does: only the main thread keeps
    // the program's name.
    std::set<std::string> names;
    std::string task = "/proc/" + std::to_string(controller_) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(task)) {
        std::string name = ReadFile(entry.path().string() + "/comm");
        name.erase(name.find_last_not_of('\n') + 1);
        if (entry.path().filename() == std::to_string(controller_))
            continue;
        EXPECT_NE(name, "j6") << "thread " << entry.path().filename() << " has no name of its own";
        names.insert(name);
    }
    for (const char *expected : {"gnss-read", "gnss-handle", "net-manage", "record-user1", "record-user2", "device"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
}

TEST_F(Receiver, RestoringTheFactoryConfigurationReboots)
{
    Shmtool({"set", "config", "MaskAngle", "--int", "33"});
    Shmtool({"op", "16", "10"});
    // The result state is posted just before the file is saved.
    ASSERT_TRUE(WaitForText(root_.at("/app/ConfigFile.txt"), "MaskAngle:33\r\n", 5));

    // The controller reboots instead of answering: the web server's request
    // is not waited for.
    pid_t web = SpawnWithRoot(kShmtool, {"op", "38", "10"}, root_.path(), root_.at("/var/log/shmtool.log"));
    ASSERT_GT(web, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(controller_, &status, 0), controller_);
    controller_ = -1;
    ::kill(web, SIGTERM);
    ::waitpid(web, nullptr, 0);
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
        long faulted = SimulatorCount("faulted");
        ASSERT_GE(faulted, 0) << root_.read("/var/run/oemsim.state");
        root_.write("/var/run/oemsim.fault", std::string(fault) + "\n");
        // About a second of the board's output spoilt by the fault.
        EXPECT_TRUE(Eventually([&] { return SimulatorCount("faulted") >= faulted + 8; }, 10000))
            << fault << ": " << root_.read("/var/run/oemsim.state");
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
    ASSERT_TRUE(Eventually(
        [&] {
            GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &state);
            return state == 1;
        },
        10000))
        << "the manager started the client";
    // The caster passes its stream only to clients it has taken: a short
    // piece is fed again and again until the board receives it, then the
    // whole stream follows on the same connection.
    std::string rtcm = ReadFile(SourcePath("data/testglo.rtcm3"));
    ASSERT_GT(rtcm.size(), 1000u);
    std::string first = rtcm.substr(0, 40);
    std::string corrections = root_.at("/var/log/oem-corrections.bin");
    ASSERT_TRUE(Eventually(
        [&] {
            caster.feed(first);
            return !ReadFile(corrections).empty();
        },
        15000))
        << "no correction reached the board";
    // str2str hangs up on a client whose socket cannot take a whole write
    // at once: the stream goes at the pace the board takes it (a real
    // caster's few kB a second never come near), a piece at a time.
    size_t before = ReadFile(corrections).size();
    constexpr size_t kAhead = 8000;
    for (size_t at = 0; at < rtcm.size(); at += 1500) {
        caster.feed(rtcm.substr(at, 1500));
        size_t fed = std::min(rtcm.size(), at + 1500);
        Eventually([&] { return ReadFile(corrections).size() + kAhead >= before + fed; }, 10000);
    }
    std::string got;
    Eventually(
        [&] {
            got = ReadFile(corrections);
            return got.size() >= rtcm.size() && got.compare(got.size() - rtcm.size(), rtcm.size(), rtcm) == 0;
        },
        15000);
    ASSERT_GE(got.size(), rtcm.size());
    std::string primes = got.substr(0, got.size() - rtcm.size());
    // Before it only the repeated piece (the caster may have taken us in the
    // middle of one).
    std::string repeated;
    while (repeated.size() < primes.size() + first.size())
        repeated += first;
    EXPECT_EQ(repeated.compare(repeated.size() - primes.size(), primes.size(), primes), 0);
    got = got.substr(primes.size());
    EXPECT_TRUE(Eventually([&] { return caster.relayed_back().find("$GPGGA,") != std::string::npos; }, 5000))
        << "the caster sees our GGA";
    EXPECT_TRUE(got == rtcm) << "the board's corrections equal the caster's stream";
}

// The controller starts before the board's line exists (a board powered up
// late, the simulator started later): it keeps trying and configures the
// board when the line appears.
class ReceiverBeforeBoard : public Receiver {
protected:
    void SetUp() override
    {
        Prepare();
        StartController();
    }
};

TEST_F(ReceiverBeforeBoard, ConfiguresTheBoardWhenItsLineAppears)
{
    std::string log = ReadFile(ControllerLog());
    EXPECT_NE(log.find("open gnss uart error!"), std::string::npos) << log;
    EXPECT_NE(log.find("OEM board line missing"), std::string::npos) << log;
    EXPECT_EQ(Gnss(0), "");

    StartSimulator();
    ASSERT_TRUE(WaitForText(ControllerLog(), "OEM board line opened", 10)) << ReadFile(ControllerLog());
    EXPECT_TRUE(NewFixWithin("", 10)) << ReadFile(ControllerLog());
    EXPECT_EQ(Gnss(0).rfind("$GPGGA,", 0), 0u);
    std::string board = BoardLog();
    for (long p : Positions(board, {"ok com com2 921600\\r\\n", "ok com com2 921600\\r\\n",
                                    "ok interfacemode com2 compass compass on\\r\\n", "ok log versiona\\r\\n",
                                    "ok log com2 gpgga ontime 1.00\\r\\n", "ok log bestposb ontime 1\\r\\n"}))
        EXPECT_GE(p, 0) << board;
    EXPECT_TRUE(Eventually([&] { return Gnss(3).rfind("#BESTPOSA,", 0) == 0; }, 5000)) << Gnss(3);
    // The controller still takes operations.
    Operation("41");
}
