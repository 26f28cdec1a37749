// The TCP server fan-out: a 20 Hz stream fed through the transfer manager's
// feed to the clients of one link on loopback.  Latency is taken from the
// feed call to the kernel's receive time stamp of the segment that completes
// the frame on the client socket (on loopback the segment is received inside
// the server's send), and, for comparison, to the moment the client's reader
// thread holds the frame.  CPU is the server thread's own CPU clock.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/share_memory.h"
#include "net/network_trans.h"
#include "net/tcp_server.h"
#include "platform/platform.h"
#include "tests/net_support.h"

using namespace nettest;

namespace {

constexpr int kFramesPerRun = 200;  // 10 s at 20 Hz
constexpr size_t kPayload = 800;

int64_t RealNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ThreadCpuNs(pthread_t thread)
{
    clockid_t id;
    if (pthread_getcpuclockid(thread, &id) != 0)
        return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One host root with the segments and link 1's server in WorkMode 2.
class Server {
public:
    Server()
    {
        char pattern[] = "/tmp/receiver-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        Platform_InitWithRoot(root_);
        InitShareMemory();
        SetSerialNumber(kSerial);
        SetTcpLink(0, 2, DS_GROUP_R32, {{kSeqMsgId, 20}});
        NetworkTrans_InitTCPServerTransInfo();
        TCPServerInfo[0].port = 0;
        TCPServer_StartThread(1);
        WaitUntil([] { return TCPServerInfo[0].bound_port.load() != 0; }, 5000);
        port = TCPServerInfo[0].bound_port;
    }
    ~Server()
    {
        DestroyTCPServerThread(1);
        RemoveShareMemory(&TolvanConfig);
        RemoveShareMemory(&TolvanMonitor);
        RemoveShareMemory(&TolvanGNSS);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    static int Connected()
    {
        pthread_mutex_lock(&TCPServerInfo[0].mutex);
        int count = TCPServerInfo[0].connected;
        pthread_mutex_unlock(&TCPServerInfo[0].mutex);
        return count;
    }
    int port = 0;

private:
    std::string root_;
};

Server &TheServer()
{
    static Server server;
    return server;
}

struct Arrivals {
    std::vector<int64_t> kernel;  // CLOCK_REALTIME receive stamp
    std::vector<int64_t> reader;  // steady clock when the reader held the frame
    explicit Arrivals(size_t n) : kernel(n, 0), reader(n, 0) {}
};

// A client reading on its own thread, noting when each numbered frame is whole.
class TimedClient {
public:
    TimedClient(int port, Arrivals *arrivals, bool stalled)
        : fd_(Connect(port, stalled ? 4096 : 0)), arrivals_(arrivals)
    {
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        if (!stalled)
            thread_ = std::thread([this] { Run(); });
    }
    ~TimedClient()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }

private:
    void Run()
    {
        std::string pending;
        char buffer[65536];
        while (!stop_) {
            pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            iovec part = {buffer, sizeof buffer};
            alignas(cmsghdr) char control[256];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(fd_, &message, 0);
            if (n <= 0)
                return;
            int64_t now = NowNs();
            int64_t stamp = 0;
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    stamp = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t at = 0;
            while (pending.size() - at >= 3) {
                size_t length = ((static_cast<uint8_t>(pending[at + 1]) & 3u) << 8) |
                                static_cast<uint8_t>(pending[at + 2]);
                if (pending.size() - at < length + 6)
                    break;
                uint32_t seq = FrameSeq(pending.substr(at, 9));
                if (seq < arrivals_->reader.size()) {
                    arrivals_->reader[seq] = now;
                    arrivals_->kernel[seq] = stamp;
                }
                at += length + 6;
            }
            pending.erase(0, at);
        }
    }
    int fd_;
    Arrivals *arrivals_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int64_t Percentile(std::vector<int64_t> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Args: reading clients, stalled clients (connected, never reading).
void BM_TcpFanout20Hz(benchmark::State &state)
{
    Server &server = TheServer();
    const int readers = static_cast<int>(state.range(0));
    const int stalled = static_cast<int>(state.range(1));
    std::vector<int64_t> latencies, reader_latencies;
    int64_t cpu_ns = 0, wall_ns = 0, feed_cpu_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int64_t> fed(kFramesPerRun, 0), fed_real(kFramesPerRun, 0);
        std::vector<Arrivals> arrivals(readers, Arrivals(kFramesPerRun));
        std::vector<std::unique_ptr<TimedClient>> clients;
        for (int i = 0; i < readers; ++i)
            clients.push_back(std::make_unique<TimedClient>(server.port, &arrivals[i], false));
        for (int i = 0; i < stalled; ++i)
            clients.push_back(std::make_unique<TimedClient>(server.port, nullptr, true));
        WaitUntil([&] { return TCPServerInfo[0].receiving.load() == readers + stalled; }, 5000);
        state.ResumeTiming();

        int64_t cpu_start = ThreadCpuNs(TCPServerInfo[0].thread), wall_start = NowNs();
        int64_t next = NowNs();
        for (int seq = 0; seq < kFramesPerRun; ++seq) {
            next += 50000000;
            std::this_thread::sleep_for(std::chrono::nanoseconds(next - NowNs()));
            // Frame numbers restart each run: every run's clients join before its first frame.
            auto msg = Message(kSeqMsgId, SeqFrame(static_cast<uint32_t>(seq), kPayload));
            timespec t0{}, t1{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
            fed_real[seq] = RealNs();
            fed[seq] = NowNs();
            NetworkTrans_DataHandle(msg.get(), nullptr);
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            feed_cpu_ns += (t1.tv_sec - t0.tv_sec) * 1000000000 + (t1.tv_nsec - t0.tv_nsec);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cpu_ns += ThreadCpuNs(TCPServerInfo[0].thread) - cpu_start;
        wall_ns += NowNs() - wall_start;

        state.PauseTiming();
        for (int i = 0; i < readers; ++i)
            for (int seq = 0; seq < kFramesPerRun; ++seq)
                if (arrivals[i].reader[seq] > 0) {
                    latencies.push_back(arrivals[i].kernel[seq] - fed_real[seq]);
                    reader_latencies.push_back(arrivals[i].reader[seq] - fed[seq]);
                } else
                    state.SkipWithError("a frame did not arrive");
        clients.clear();
        WaitUntil([] { return Server::Connected() == 0; }, 5000);
        state.ResumeTiming();
    }
    size_t frames = static_cast<size_t>(state.iterations()) * kFramesPerRun;
    state.counters["p50_us"] = static_cast<double>(Percentile(latencies, 0.50)) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(Percentile(latencies, 0.99)) / 1000.0;
    state.counters["max_us"] = static_cast<double>(Percentile(latencies, 1.0)) / 1000.0;
    state.counters["reader_p50_us"] = static_cast<double>(Percentile(reader_latencies, 0.50)) / 1000.0;
    state.counters["reader_p99_us"] = static_cast<double>(Percentile(reader_latencies, 0.99)) / 1000.0;
    state.counters["server_cpu_pct"] = wall_ns > 0 ? 100.0 * static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
    state.counters["server_cpu_us_per_frame"] = static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(frames);
    state.counters["feed_cpu_us_per_frame"] = static_cast<double>(feed_cpu_ns) / 1000.0 / static_cast<double>(frames);
}
BENCHMARK(BM_TcpFanout20Hz)
    ->ArgNames({"readers", "stalled"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({9, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Connected clients and no data: the server thread should stay asleep.
void BM_TcpServerIdleClients(benchmark::State &state)
{
    Server &server = TheServer();
    const int count = static_cast<int>(state.range(0));
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(Connect(server.port));
    WaitUntil([&] { return Server::Connected() == count; }, 5000);
    int64_t cpu_ns = 0, wall_ns = 0;
    for (auto _ : state) {
        int64_t cpu_start = ThreadCpuNs(TCPServerInfo[0].thread), wall_start = NowNs();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu_ns += ThreadCpuNs(TCPServerInfo[0].thread) - cpu_start;
        wall_ns += NowNs() - wall_start;
    }
    for (int fd : fds)
        ::close(fd);
    WaitUntil([] { return Server::Connected() == 0; }, 5000);
    state.counters["server_cpu_us_per_s"] =
        wall_ns > 0 ? static_cast<double>(cpu_ns) / 1000.0 / (static_cast<double>(wall_ns) / 1e9) : 0;
}
BENCHMARK(BM_TcpServerIdleClients)
    ->ArgName("clients")
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
