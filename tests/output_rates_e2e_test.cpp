// The controller with the simulated board, both real processes: a TCP output
// that asked for RANGECMP at 20 Hz keeps that rate while other settings
// command the board's port 2 (recording start and stop, an NTRIP client
// restart with its "unlogall", a work-mode change).
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/share_memory.h"
#include "tests/net_support.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;
using namespace nettest;

namespace {

const std::string kController = BinaryPath("j6");
const std::string kSimulator = BinaryPath("tools/oemsim");

struct Arrival {
    int64_t at_ms;     // steady clock at the client
    uint32_t gps_ms;   // milliseconds of week in the frame's header
};

// A client of TCP link 1 that keeps the arrival time and GPS time of every
// RANGECMP frame it receives.
class RangeClient {
public:
    explicit RangeClient(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~RangeClient()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<Arrival> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    int64_t last_arrival()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.empty() ? 0 : frames_.back().at_ms;
    }
    size_t other_bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return other_;
    }

private:
    void Run()
    {
        std::string buffer;
        char chunk[8192];
        while (!stop_) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<size_t>(n));
            int64_t now = NowMs();
            size_t at = 0;
            while (buffer.size() - at >= 28) {
                if (buffer.compare(at, 3, "\xAA\x44\x12") != 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++other_;
                    ++at;
                    continue;
                }
                const auto *p = reinterpret_cast<const uint8_t *>(buffer.data() + at);
                size_t total = 32u + OEM_U16(p + 8);
                if (buffer.size() - at < total)
                    break;
                if (OEM_U16(p + 4) == 140) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back({now, OEM_U32(p + 16)});
                }
                at += total;
            }
            buffer.erase(0, at);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Arrival> frames_;
    size_t other_ = 0;
    std::thread thread_;
};

class OutputRates : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.install_factory_config();
        root_.write("/dev/i2c-2", "");
        root_.write("/sys/class/gpio/gpio75/value", "0\n");
        fs::create_directories(root_.at("/var/log"));
        fs::create_directories(root_.at("/usrdata"));
        // Free ports for every listener, so parallel runs cannot clash.
        {
            Listener tcp1, tcp2, upgrade, cloud, caster;
            tcp1_port_ = tcp1.port;
            ::setenv("RECEIVER_PORT_TCP1", std::to_string(tcp1.port).c_str(), 1);
            ::setenv("RECEIVER_PORT_TCP2", std::to_string(tcp2.port).c_str(), 1);
            ::setenv("RECEIVER_PORT_UPGRADE", std::to_string(upgrade.port).c_str(), 1);
            ::setenv("RECEIVER_PORT_CLOUD", std::to_string(cloud.port).c_str(), 1);
            closed_port_ = caster.port;
        }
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
        for (const char *name : {"RECEIVER_PORT_TCP1", "RECEIVER_PORT_TCP2", "RECEIVER_PORT_UPGRADE", "RECEIVER_PORT_CLOUD"})
            ::unsetenv(name);
        for (pid_t pid : {controller_, sim_}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (TolvanConfig.shm || AttachShareMemory() == 0)
            RemoveAllSegments();
    }
    std::string BoardLog() { return root_.read("/var/log/oem-commands.log"); }
    // Posts an operation as the web server does and waits for its result.
    void Operate(uint8_t code)
    {
        PostMonitorOperate(code);
        ASSERT_TRUE(WaitUntil([] { return GetMonitorOperateState() != 2; }, 10000)) << "operation " << int(code);
    }
    // Waits until the board has received every text, in order, after `from`.
    bool BoardReceives(size_t from, const std::vector<std::string> &texts, int timeout_ms = 10000)
    {
        return WaitUntil(
            [&] {
                std::string log = BoardLog();
                size_t at = from;
                for (const std::string &t : texts) {
                    at = log.find(t, at);
                    if (at == std::string::npos)
                        return false;
                    at += t.size();
                }
                return true;
            },
            timeout_ms);
    }
    // A number from the simulator's state line, -1 when it is not there.
    long SimState(const std::string &name)
    {
        std::string state = root_.read("/var/run/oemsim.state");
        size_t at = state.find(" " + name + "=");
        return at == std::string::npos ? -1 : std::stol(state.substr(at + name.size() + 2));
    }

    HostRoot root_;
    pid_t sim_ = -1;
    pid_t controller_ = -1;
    int tcp1_port_ = 0;
    int closed_port_ = 0;
};

int CountBetween(const std::vector<Arrival> &frames, int64_t from, int64_t to)
{
    int n = 0;
    for (const Arrival &a : frames)
        n += a.at_ms >= from && a.at_ms < to;
    return n;
}

}  // namespace

TEST_F(OutputRates, A20HzTcpOutputKeepsItsRateWhileOtherSettingsCommandPort2)
{
    // TCP1 as a server that sends RANGECMP at 20 per second to its clients.
    SetTcpLink(0, 2, DS_GROUP_CUSTOM, {{140, 20}});
    uint8_t flag = 1;
    SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    ASSERT_TRUE(BoardReceives(0, {"ok log com2 rangecmpb ontime 0.05\\r\\n"})) << BoardLog();

    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = Connect(tcp1_port_)) >= 0; }, 10000));
    RangeClient client(fd);
    auto settle = [&](int64_t until) { return WaitUntil([&] { return client.last_arrival() >= until; }, 10000); };
    ASSERT_TRUE(settle(NowMs() + 2000)) << "RANGECMP reaches the client";

    struct Step {
        const char *name;
        int64_t at_ms;
    };
    std::vector<Step> steps;
    auto step = [&](const char *name, const std::function<void()> &change, const std::vector<std::string> &board) {
        size_t from = BoardLog().size();
        int64_t at = NowMs();
        change();
        EXPECT_TRUE(BoardReceives(from, board)) << name << "\n" << BoardLog().substr(from);
        steps.push_back({name, at});
        EXPECT_TRUE(settle(NowMs() + 2000)) << name;
    };

    step("recording start", [&] {
        RecordChannelBlock rec{};
        GetReceiverConfigParaFromShareMemory(39, &rec);
        rec.DS.hdr.Enable = 1;
        SetReceiverConfigParaToShareMemory(39, &rec);
        Operate(26);
    }, {"ok log com2 rawephemb onchanged\\r\\n"});
    step("recording stop", [&] {
        RecordChannelBlock rec{};
        GetReceiverConfigParaFromShareMemory(39, &rec);
        rec.DS.hdr.Enable = 0;
        SetReceiverConfigParaToShareMemory(39, &rec);
        Operate(26);
    }, {"ok unlog com2 rawephemb\\r\\n"});
    step("NTRIP client restart", [&] {
        NtripClientBlock ntrip{};
        GetReceiverConfigParaFromShareMemory(47, &ntrip);
        ntrip.Enable = 1;
        int32_t ip[4] = {127, 0, 0, 1};
        std::memcpy(ntrip.CasterIP, ip, sizeof ip);
        ntrip.CasterPort = closed_port_;
        std::strcpy(ntrip.MountPoint, "MOUNT");
        SetReceiverConfigParaToShareMemory(47, &ntrip);
        Operate(59);
    }, {"ok unlogall\\r\\n", "ok log com2 rangecmpb ontime 0.05\\r\\n", "ok log m925b ontime 1\\r\\n"});
    step("work-mode change", [&] {
        uint8_t mode = 2;
        SetReceiverConfigParaToShareMemory(23, &mode);
        Operate(12);
    }, {"ok fix none\\r\\n"});

    std::vector<Arrival> frames = client.frames();
    ASSERT_GT(frames.size(), 100u);
    for (const Step &s : steps) {
        int before = CountBetween(frames, s.at_ms - 1000, s.at_ms);
        int during = CountBetween(frames, s.at_ms, s.at_ms + 1000);
        int after = CountBetween(frames, s.at_ms + 1000, s.at_ms + 2000);
        // Arrival seconds jitter with scheduling; the slot check below is exact.
        EXPECT_GE(before, 17) << s.name << ": messages in the second before";
        EXPECT_GE(during, 17) << s.name << ": messages in the second of the change";
        EXPECT_GE(after, 17) << s.name << ": messages in the second after";
        EXPECT_LE(during, 23) << s.name;
    }

    // Every 50 ms slot from the first frame to the last reached the client,
    // except slots the board itself reports it skipped or dropped.
    long missing = 0;
    std::string gaps;
    for (size_t i = 1; i < frames.size(); ++i) {
        int64_t step_ms = static_cast<int64_t>(frames[i].gps_ms) - frames[i - 1].gps_ms;
        if (step_ms != 50) {
            missing += step_ms > 50 ? step_ms / 50 - 1 : 0;
            gaps += " " + std::to_string(frames[i - 1].gps_ms) + "->" + std::to_string(frames[i].gps_ms);
        }
    }
    // The board reports slots it skipped and frames its own output queue
    // dropped; anything missing beyond those was lost in the controller, and
    // its counters say where (framing, TCP1 drops).
    long late = SimState("late_slots"), dropped = SimState("dropped");
    ASSERT_GE(late, 0);
    ASSERT_GE(dropped, 0);
    EXPECT_LE(missing, late + dropped) << "slots missing at the client:" << gaps << "\nboard: late " << late
                                       << " dropped " << dropped << "\ncontroller counters:\n"
                                       << root_.read("/var/run/j6.counters");
    EXPECT_EQ(client.other_bytes(), 0u) << "only whole RANGECMP frames";
}
