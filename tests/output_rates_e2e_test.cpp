// The controller with the simulated board, both real processes: a TCP output
// that asked for RANGECMP at 20 Hz and three logs at 1 Hz receives every
// message while other settings command the board (recording starts and
// stops, NTRIP client restarts, work-mode changes).
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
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

// Milliseconds of the day of an NMEA sentence's "hhmmss.ss" field 1, -1 when
// it has none.
int64_t SentenceTime(const std::string &sentence)
{
    size_t comma = sentence.find(',');
    if (comma == std::string::npos || sentence.size() < comma + 10)
        return -1;
    const std::string t = sentence.substr(comma + 1, 9);
    if (t[6] != '.')
        return -1;
    for (int i : {0, 1, 2, 3, 4, 5, 7, 8})
        if (!std::isdigit(static_cast<unsigned char>(t[i])))
            return -1;
    int64_t h = std::stoi(t.substr(0, 2)), m = std::stoi(t.substr(2, 2)), sec = std::stoi(t.substr(4, 2));
    return ((h * 60 + m) * 60 + sec) * 1000 + std::stoi(t.substr(7, 2)) * 10;
}

// A client of TCP link 1 that keeps the arrival time and time stamp of every
// message it receives, by message: binary logs by ID ("140"), sentences by
// name ("GPGGA").
class RangeClient {
public:
    explicit RangeClient(int fd) : fd_(fd), thread_([this] { Run(); }) {}
    ~RangeClient()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::map<std::string, std::vector<Arrival>> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<Arrival> frames(const std::string &name = "140")
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_[name];
    }
    int64_t last_arrival()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<Arrival> &f = messages_["140"];
        return f.empty() ? 0 : f.back().at_ms;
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
            std::lock_guard<std::mutex> lock(mutex_);
            while (at < buffer.size()) {
                if (buffer[at] == '$') {
                    size_t end = buffer.find("\r\n", at);
                    if (end == std::string::npos)
                        break;
                    std::string sentence = buffer.substr(at, end - at);
                    int64_t t = SentenceTime(sentence);
                    if (t < 0 || sentence.size() < 7)
                        other_ += end + 2 - at;
                    else
                        messages_[sentence.substr(1, 5)].push_back({now, static_cast<uint32_t>(t)});
                    at = end + 2;
                    continue;
                }
                if (buffer.size() - at < 28)
                    break;
                if (buffer.compare(at, 3, "\xAA\x44\x12") != 0) {
                    ++other_;
                    ++at;
                    continue;
                }
                const auto *p = reinterpret_cast<const uint8_t *>(buffer.data() + at);
                size_t total = 32u + OEM_U16(p + 8);
                if (buffer.size() - at < total)
                    break;
                messages_[std::to_string(OEM_U16(p + 4))].push_back({now, OEM_U32(p + 16)});
                at += total;
            }
            buffer.erase(0, at);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::vector<Arrival>> messages_;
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

}  // namespace

TEST_F(OutputRates, ATcpClientMissesNoMessageWhileOtherSettingsCommandTheBoard)
{
    // TCP1 as a server that sends RANGECMP at 20 per second and three logs
    // once a second to its clients.
    SetTcpLink(0, 2, DS_GROUP_CUSTOM, {{140, 20}, {241, 1}, {218, 1}, {225, 1}});
    uint8_t flag = 1;
    SetMonitorParaToShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    ASSERT_TRUE(BoardReceives(0, {"ok log com2 rangecmpb ontime 0.05\\r\\n"})) << BoardLog();

    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = Connect(tcp1_port_)) >= 0; }, 10000));
    RangeClient client(fd);
    auto settle = [&](int64_t until) { return WaitUntil([&] { return client.last_arrival() >= until; }, 10000); };
    ASSERT_TRUE(settle(NowMs() + 1500)) << "RANGECMP reaches the client";

    const size_t steps_from = BoardLog().size();
    const int64_t steps_at = NowMs();
    auto step = [&](const std::string &name, const std::function<void()> &change,
                    const std::vector<std::string> &board) {
        size_t from = BoardLog().size();
        change();
        EXPECT_TRUE(BoardReceives(from, board)) << name << "\n" << BoardLog().substr(from);
    };
    auto recording = [&](uint8_t enable) {
        RecordChannelBlock rec{};
        GetReceiverConfigParaFromShareMemory(39, &rec);
        rec.DS.hdr.Enable = enable;
        SetReceiverConfigParaToShareMemory(39, &rec);
        Operate(26);
    };
    for (int i = 0; i < 10; ++i) {
        step("recording start " + std::to_string(i), [&] { recording(1); }, {"ok log com2 rawephemb onchanged\\r\\n"});
        step("recording stop " + std::to_string(i), [&] { recording(0); }, {"ok unlog com2 rawephemb\\r\\n"});
        step("NTRIP client restart " + std::to_string(i), [&] {
            NtripClientBlock ntrip{};
            GetReceiverConfigParaFromShareMemory(47, &ntrip);
            ntrip.Enable = 1;
            int32_t ip[4] = {127, 0, 0, 1};
            std::memcpy(ntrip.CasterIP, ip, sizeof ip);
            ntrip.CasterPort = closed_port_;
            std::strcpy(ntrip.MountPoint, "MOUNT");
            SetReceiverConfigParaToShareMemory(47, &ntrip);
            Operate(59);
        }, {"ok log m925b ontime 1\\r\\n", "ok saveconfig\\r\\n"});
        if (i % 5 == 0) {
            for (uint8_t mode : {2, 0}) {
                step("work mode " + std::to_string(mode), [&] {
                    SetReceiverConfigParaToShareMemory(23, &mode);
                    Operate(12);
                }, {mode == 2 ? "ok fix none\\r\\n" : "ok "});
            }
        }
    }
    const int64_t steps_end = NowMs();
    ASSERT_TRUE(settle(NowMs() + 1500));

    // Nothing an output receives was stopped or asked for again: no
    // board-wide "unlogall", no command for the client's messages.
    std::string during = BoardLog().substr(steps_from);
    for (const char *text : {"unlogall\\r\\n", "com2 rangecmpb", "com2 bestxyzb", "com2 gpgga", "com2 gprmc"})
        EXPECT_EQ(during.find(text), std::string::npos) << text << " sent during the changes:\n" << during;

    // Every message, counted per second of its own time stamps: each step
    // between two messages of one kind is its period.
    long late = SimState("late_slots"), dropped = SimState("dropped");
    ASSERT_GE(late, 0);
    ASSERT_GE(dropped, 0);
    const struct {
        const char *name;
        uint32_t period_ms;
        uint32_t wrap_ms;
    } kinds[] = {{"140", 50, 604800000}, {"241", 1000, 604800000}, {"GPGGA", 1000, 86400000}, {"GPRMC", 1000, 86400000}};
    long missing = 0, missing_binary = 0;
    std::string all_gaps;
    for (const auto &kind : kinds) {
        std::vector<Arrival> frames = client.frames(kind.name);
        size_t span = (steps_end - steps_at) / kind.period_ms;
        ASSERT_GT(frames.size(), span) << kind.name;
        std::map<uint32_t, int> per_second;
        std::string gaps;
        for (size_t i = 0; i < frames.size(); ++i) {
            per_second[frames[i].gps_ms / 1000]++;
            if (i == 0)
                continue;
            uint32_t step_ms = (frames[i].gps_ms + kind.wrap_ms - frames[i - 1].gps_ms) % kind.wrap_ms;
            if (step_ms != kind.period_ms) {
                long lost = step_ms > kind.period_ms ? step_ms / kind.period_ms - 1 : 0;
                missing += lost;
                if (std::isdigit(static_cast<unsigned char>(kind.name[0])))
                    missing_binary += lost;
                gaps += " " + std::to_string(frames[i - 1].gps_ms) + "->" + std::to_string(frames[i].gps_ms);
            }
        }
        all_gaps += gaps.empty() ? "" : std::string("\n") + kind.name + ":" + gaps;
        // Whole seconds between the first and the last carry every message
        // (unless the board itself reports slots it could not send).
        int full = static_cast<int>(1000 / kind.period_ms);
        if (late + dropped == 0) {
            for (auto it = std::next(per_second.begin()); it != per_second.end() && std::next(it) != per_second.end(); ++it)
                EXPECT_EQ(it->second, full) << kind.name << " in second " << it->first;
        }
    }
    // Only slots the board itself reports it skipped or dropped may be
    // missing (a machine too busy to run the simulator in time).
    EXPECT_LE(missing, late + dropped) << "gaps at the client:" << all_gaps << "\nboard: late " << late << " dropped "
                                       << dropped << "\ncontroller counters:\n"
                                       << root_.read("/var/run/j6.counters");
    EXPECT_EQ(client.other_bytes(), 0u) << "only whole messages";

    // The board's command replies are replies: a clean run has no framing
    // errors on the status line.
    std::string log;
    auto status_lines = [&] {
        log = root_.read("/var/log/controller.log");
        size_t n = 0;
        for (size_t at = log.find("status: "); at != std::string::npos; at = log.find("status: ", at + 1))
            ++n;
        return n;
    };
    size_t before = status_lines();
    ASSERT_TRUE(WaitUntil([&] { return status_lines() > before; }, 7000));
    std::string last = log.substr(log.rfind("status: "));
    last = last.substr(0, last.find('\n'));
    EXPECT_NE(last.find("framing 0 B"), std::string::npos) << last;
    // Slots the board left out of the binary logs are the controller's
    // skipped slots (counters written with the line).
    std::string counters = root_.read("/var/run/j6.counters");
    size_t at = counters.find("board.skipped_slots ");
    ASSERT_NE(at, std::string::npos) << counters;
    EXPECT_GE(std::stol(counters.substr(at + 20)), missing_binary) << last;
    EXPECT_EQ(last.find("board replies 0 "), std::string::npos) << last;
}
