// The simulated board (a real process on a real pseudo-terminal) against the
// controller's own reading of the line: the reader and handler threads, the
// receive ring and the framers.  What the board says it sent per log must be
// what the controller counts as framed per message.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/counters.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "serial/uart.h"
#include "tests/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The simulator's state line as key -> value.
std::map<std::string, std::string> SimState(const HostRoot &root)
{
    std::map<std::string, std::string> values;
    std::string line = root.read("/var/run/oemsim.state");
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = line.size();
        std::string pair = line.substr(at, end - at);
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            values[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = end + 1;
    }
    return values;
}

// "sent=gpgga:40,rangecmpb:40" -> {gpgga: 40, rangecmpb: 40}
std::map<std::string, uint64_t> SentPerLog(const HostRoot &root)
{
    std::map<std::string, uint64_t> sent;
    std::string list = SimState(root)["sent"];
    size_t at = 0;
    while (at < list.size() && list != "-") {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(at, end - at);
        size_t colon = item.find(':');
        if (colon != std::string::npos)
            sent[item.substr(0, colon)] = std::stoull(item.substr(colon + 1));
        at = end + 1;
    }
    return sent;
}

template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class FrameCounts : public SharedMemoryTest {
protected:
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        fs::create_directories(root_.at("/var/log"));
        output_ = root_.at("/var/log/oemsim.out");
        sim_ = SpawnWithRoot(BinaryPath("tools/oemsim"), {}, root_.path(), output_);
        ASSERT_GT(sim_, 0);
        ASSERT_TRUE(WaitForText(output_, "oemsim: ready", 10)) << ReadFile(output_);
        Init_UartInfo(&GNSSUartInfo);
        GNSSUartInfo.fd = Open_Uart_Port(UART_LINE_GNSS);
        ASSERT_GT(GNSSUartInfo.fd, 0);
        // The line start-up: the board switches its port, then the line follows.
        ASSERT_EQ(Set_Uart_Port(GNSSUartInfo.fd, 115200, 8, 'N', 1), 0);
        SendSetCOMCommandToOEMBoard(2, 921600);
        ASSERT_TRUE(WaitFor([&] { return SimState(root_)["com2_baud"] == "921600"; }, 5s));
        ASSERT_EQ(Set_Uart_Port(GNSSUartInfo.fd, 921600, 8, 'N', 1), 0);
        ASSERT_TRUE(WaitFor([&] { return SimState(root_)["garbled"] == "0"; }, 5s));
        Counters_Reset();
        reader_ = std::thread([this] {
            while (running_)
                Read_UartPort(&GNSSUartInfo);
        });
        handler_ = std::thread([this] { GNSS_MessageHandle(&GNSSUartInfo, &running_); });
    }
    void TearDown() override
    {
        running_ = 0;
        if (reader_.joinable())
            reader_.join();
        if (handler_.joinable())
            handler_.join();
        if (sim_ > 0) {
            ::kill(sim_, SIGTERM);
            ::waitpid(sim_, nullptr, 0);
        }
        if (GNSSUartInfo.fd > 0)
            ::close(GNSSUartInfo.fd);
        GNSSUartInfo.fd = -1;
        SharedMemoryTest::TearDown();
    }
    void Send(const std::string &command) { GNSS_WriteCMDToOEM(&GNSSUartInfo, command.data(), command.size()); }

    pid_t sim_ = -1;
    std::string output_;
    volatile int running_ = 1;
    std::thread reader_, handler_;
};

uint64_t Framed(int framer)
{
    return g_counters.framer[framer].frames.load();
}

}  // namespace

TEST_F(FrameCounts, TheControllerFramesEveryFrameTheBoardSentAt20Hz)
{
    // From the first command on: the board may send its first slot before the
    // controller has sent the last of them.
    auto start = std::chrono::steady_clock::now();
    Send("log com2 rangecmpb ontime 0.05\r\n");
    Send("log com2 gpgga ontime 0.05\r\n");
    Send("log com2 rtcm1004b ontime 0.05\r\n");
    Send("log com2 timea ontime 1\r\n");
    ASSERT_TRUE(WaitFor([&] { return SentPerLog(root_)["rangecmpb"] >= 100; }, 15s)) << ReadFile(output_);
    Send("unlogall\r\n");
    ASSERT_TRUE(WaitFor([&] { return SimState(root_)["logs_com2"] == "-"; }, 5s));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::map<std::string, uint64_t> sent;
    auto counted = [&] {
        sent = SentPerLog(root_);
        return g_counters.binary_by_id[140].load() == sent["rangecmpb"] &&
               g_counters.rtcm3_by_type[1004].load() == sent["rtcm1004b"] &&
               Framed(COUNTER_FRAMER_ASCII) == sent["gpgga"] + sent["timea"];
    };
    bool equal = WaitFor(counted, 5s);
    std::map<std::string, std::string> state = SimState(root_);
    EXPECT_TRUE(equal) << "board sent rangecmpb " << sent["rangecmpb"] << ", gpgga " << sent["gpgga"] << ", timea "
                       << sent["timea"] << ", rtcm1004b " << sent["rtcm1004b"] << "; controller framed RANGECMP "
                       << g_counters.binary_by_id[140].load() << ", ASCII " << Framed(COUNTER_FRAMER_ASCII)
                       << ", RTCM 1004 " << g_counters.rtcm3_by_type[1004].load() << "; ring drops "
                       << GNSSUartInfo.dropped << "; board dropped " << state["dropped"];
    EXPECT_EQ(Framed(COUNTER_FRAMER_BINARY), g_counters.binary_by_id[140].load()) << "nothing else binary was logged";
    EXPECT_EQ(Framed(COUNTER_FRAMER_RTCM3), g_counters.rtcm3_by_type[1004].load());
    for (int k = 0; k < COUNTER_FRAMER_COUNT; ++k)
        EXPECT_EQ(g_counters.framer[k].crc_errors.load(), 0u) << Counters_FramerName(k);
    EXPECT_EQ(GNSSUartInfo.dropped, 0u) << "the receive ring never overflowed";
    EXPECT_EQ(state["dropped"], "0") << "the board's queue never overflowed";

    // Only the command replies fall between frames.
    uint64_t discarded = 0;
    for (const FramerCounters &f : g_counters.framer)
        discarded += f.discarded_bytes.load();
    EXPECT_LT(discarded, 200u) << "five replies of \"<OK\\r\\n[COM2]\\r\\n\" at most";

    // The board kept its rate: every 50 ms slot was sent, or counted as late
    // and reported in its log.
    uint64_t late = std::stoull(state["late_slots"]);
    double slots = sent["rangecmpb"] + late;
    EXPECT_GT(slots, (seconds - 1.2) * 20) << seconds << " s";
    EXPECT_LT(slots, (seconds + 0.2) * 20) << seconds << " s";
    if (late > 0) {
        EXPECT_NE(ReadFile(output_).find("slots skipped"), std::string::npos) << "late slots are reported";
    }
}

// The simulator never skips a slot silently: a board held up for half a
// second skips the slots it missed, counts them and says so.
TEST_F(FrameCounts, ABoardHeldUpCountsAndReportsTheSlotsItSkipped)
{
    Send("log com2 gpgga ontime 0.05\r\n");
    ASSERT_TRUE(WaitFor([&] { return SentPerLog(root_)["gpgga"] >= 10; }, 10s));
    ASSERT_EQ(::kill(sim_, SIGSTOP), 0);
    std::this_thread::sleep_for(500ms);  // the hold-up under test, not a wait for an event
    ASSERT_EQ(::kill(sim_, SIGCONT), 0);
    ASSERT_TRUE(WaitForText(output_, "slots skipped", 5)) << ReadFile(output_);
    ASSERT_TRUE(WaitFor([&] { return std::stoull("0" + SimState(root_)["late_slots"]) >= 5; }, 5s))
        << root_.read("/var/run/oemsim.state");
    Send("unlogall\r\n");
    ASSERT_TRUE(WaitFor([&] { return SimState(root_)["logs_com2"] == "-"; }, 5s));
    EXPECT_TRUE(WaitFor([&] { return Framed(COUNTER_FRAMER_ASCII) == SentPerLog(root_)["gpgga"]; }, 5s))
        << "what was sent was framed; the skipped slots were never sent";
}
