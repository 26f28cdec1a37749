// The controller with the simulated board against hostile and restarting
// peers on loopback: a caster that takes the upload and drops it, a server
// that takes the TCP link client's connection and closes it, a caster that
// restarts, a caster that refused the password and is put right, and a cloud
// platform that drops the link while TCP1 is a client.  shmtool is the web
// server.  The pause schedule over a whole minute is proven on an injected
// clock (link_backoff_test); here a window of 11 s, between the fourth
// attempt (at 7 s) and the fifth (at 15 s), holds at most 4 attempts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/share_memory.h"
#include "net/link_backoff.h"
#include "platform/ql_gpio.h"
#include "tests/host_run.h"
#include "tests/test_support.h"
#include "tools/cloudsim/cloud_platform.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kShmtool = BinaryPath("tools/shmtool");

// A peer on a fixed loopback port that can go away and come back on the
// same port.  Casters read the request header first; then, by mode:
enum class PeerMode {
    UPLOAD,    // "ICY 200 OK" and take the upload
    DROP,      // "ICY 200 OK", then close at once
    REFUSE,    // "ERROR - Bad Password", then close
    HANG_UP,   // (no header) close as soon as accepted
    SINK,      // (no header) keep the connection and take what comes
};

class Peer {
public:
    explicit Peer(PeerMode mode) : mode_(mode)
    {
        Listen(0);
        thread_ = std::thread([this] { Run(); });
    }
    ~Peer()
    {
        stop_ = true;
        thread_.join();
        CloseAll();
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int port() const { return port_; }
    void set_mode(PeerMode mode) { mode_ = mode; }
    // Closes the listener and every connection (returns once done), or
    // listens again on the same port.
    void go_down() { Switch(true); }
    void come_back() { Switch(false); }

    int connections()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(conns_.size());
    }
    std::vector<Clock::time_point> accepted()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<Clock::time_point> out;
        for (auto &c : conns_)
            out.push_back(c.accepted);
        return out;
    }
    std::string request(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(conns_.size()) ? conns_[n].request : std::string();
    }
    std::string data(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(conns_.size()) ? conns_[n].data : std::string();
    }
    Clock::time_point accepted_at(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return conns_.at(n).accepted;
    }
    Clock::time_point first_data_at(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return conns_.at(n).first_data;
    }
    bool open(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(conns_.size()) && conns_[n].fd >= 0;
    }

private:
    struct Conn {
        int fd;
        Clock::time_point accepted;
        Clock::time_point first_data;
        std::string request;
        std::string data;
        bool header_done;
    };

    void Listen(int port)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 8) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            return;
        }
        socklen_t size = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    void CloseAll()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto &c : conns_)
            if (c.fd >= 0) {
                ::close(c.fd);
                c.fd = -1;
            }
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
    }
    void Switch(bool down)
    {
        want_down_ = down;
        for (int i = 0; i < 500 && down != is_down_; ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(down, is_down_.load()) << "the peer did not switch";
    }
    void CloseConn(Conn &c)
    {
        ::close(c.fd);
        c.fd = -1;
    }
    void Run()
    {
        while (!stop_) {
            if (want_down_ && !is_down_) {
                CloseAll();
                is_down_ = true;
            } else if (!want_down_ && is_down_) {
                Listen(port_);
                is_down_ = listen_fd_ < 0;
            }
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (listen_fd_ >= 0)
                    fds.push_back({listen_fd_, POLLIN, 0});
                for (auto &c : conns_)
                    if (c.fd >= 0)
                        fds.push_back({c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            std::lock_guard<std::mutex> hold(mutex_);
            for (const pollfd &p : fds) {
                if (!p.revents)
                    continue;
                if (p.fd == listen_fd_) {
                    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd < 0)
                        continue;
                    conns_.push_back(Conn{fd, Clock::now(), {}, {}, {}, false});
                    PeerMode mode = mode_;
                    if (mode == PeerMode::HANG_UP)
                        CloseConn(conns_.back());
                    else if (mode == PeerMode::SINK)
                        conns_.back().header_done = true;
                    continue;
                }
                for (auto &c : conns_) {
                    if (c.fd != p.fd)
                        continue;
                    char buffer[4096];
                    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n <= 0) {
                        CloseConn(c);
                        break;
                    }
                    if (c.header_done) {
                        if (c.data.empty())
                            c.first_data = Clock::now();
                        c.data.append(buffer, static_cast<size_t>(n));
                        break;
                    }
                    c.request.append(buffer, static_cast<size_t>(n));
                    size_t end = c.request.find("\r\n\r\n");
                    if (end == std::string::npos)
                        break;
                    c.header_done = true;
                    std::string rest = c.request.substr(end + 4);
                    c.request.resize(end + 4);
                    PeerMode mode = mode_;
                    const char *reply = mode == PeerMode::REFUSE ? "ERROR - Bad Password\r\n" : "ICY 200 OK\r\n";
                    ::send(c.fd, reply, std::strlen(reply), MSG_NOSIGNAL);
                    if (mode == PeerMode::REFUSE || mode == PeerMode::DROP) {
                        CloseConn(c);
                    } else if (!rest.empty()) {
                        c.first_data = Clock::now();
                        c.data = rest;
                    }
                    break;
                }
            }
        }
    }

    std::atomic<PeerMode> mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> want_down_{false};
    std::atomic<bool> is_down_{false};
    std::mutex mutex_;
    std::vector<Conn> conns_;
    std::thread thread_;
};

// The board's recording with `used` satellites in every position log
// (BESTPOS), its frames' checksums made anew.
std::string RecordingWithSatellites(int used)
{
    std::string b = ReadFile(SourcePath("data/oemv_200911218.gps"));
    constexpr int kBestpos = 42;
    for (size_t at = 0; at + 28 <= b.size(); ++at) {
        auto u = [&](size_t i) { return static_cast<uint8_t>(b[at + i]); };
        if (u(0) != 0xAA || u(1) != 0x44 || u(2) != 0x12 || u(3) != 28)
            continue;
        size_t length = u(8) | (u(9) << 8);
        if (at + 28 + length + 4 > b.size())
            break;
        if ((u(4) | (u(5) << 8)) == kBestpos && length > 65) {
            b[at + 28 + 65] = static_cast<char>(used);
            uint32_t crc = 0;
            for (size_t i = 0; i < 28 + length; ++i) {
                crc ^= u(i);
                for (int k = 0; k < 8; ++k)
                    crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            }
            for (int k = 0; k < 4; ++k)
                b[at + 28 + length + k] = static_cast<char>(crc >> (8 * k));
        }
        at += 28 + length + 3;
    }
    return b;
}

class LinkPeers : public ::testing::Test {
protected:
    void SetUp() override { run_ = std::make_unique<HostRun>(root_); }
    void StartBoard(const std::vector<std::string> &args = {}) { ASSERT_TRUE(run_->StartBoard(args)); }
    void StartController()
    {
        if (!board_started_) {
            StartBoard();
            board_started_ = true;
        }
        ASSERT_TRUE(run_->StartController());
        ASSERT_EQ(AttachShareMemory(), 0);
    }
    void TearDown() override { run_.reset(); }
    std::string Shmtool(const std::vector<std::string> &args)
    {
        std::string out;
        RunWithRoot(kShmtool, args, root_.path(), &out);
        return out;
    }
    void Set(const std::vector<std::string> &fields)
    {
        std::vector<std::string> args = {"set", "config"};
        args.insert(args.end(), fields.begin(), fields.end());
        std::string out = Shmtool(args);
        EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    }
    void Operation(const std::string &name)
    {
        std::string out = Shmtool({"op", name, "30"});
        EXPECT_NE(out.find("finished"), std::string::npos) << name << ": " << out;
    }
    void UploadTo(int port)
    {
        Set({"NtripServer.CasterIP", "127.0.0.1", "NtripServer.CasterPort", std::to_string(port),
             "NtripServer.Password", "pw", "NtripServer.MountPoint", "BASE", "NtripServer.DS-TYPE", "R30",
             "NtripServer.DS-EN", "1"});
        Operation("ntrip-server");
    }
    void LinkClientTo(int port)
    {
        Set({"TCP1.WorkMode", "1", "TCP1.ServerIP", "127.0.0.1", "TCP1.ServerPort", std::to_string(port),
             "TCP1.Enable", "1"});
        Operation("save");
    }
    uint8_t Monitor(int item)
    {
        uint8_t value = 0;
        GetMonitorParaFromShareMemory(item, &value);
        return value;
    }
    std::string Log() { return ReadFile(run_->log()); }

    HostRoot root_;
    std::unique_ptr<HostRun> run_;
    bool board_started_ = false;
};

// Attempts within `window` of the first one.
int AttemptsWithin(const std::vector<Clock::time_point> &times, Clock::duration window)
{
    int n = 0;
    for (auto t : times)
        n += (t - times.front()) < window ? 1 : 0;
    return n;
}

}  // namespace

TEST_F(LinkPeers, ACasterThatDropsTheUploadAndAServerThatClosesArePausedBetweenAttempts)
{
    StartController();
    Peer caster(PeerMode::DROP);
    Peer server(PeerMode::HANG_UP);
    UploadTo(caster.port());
    LinkClientTo(server.port());
    ASSERT_TRUE(Eventually([&] { return caster.connections() >= 1 && server.connections() >= 1; }, 10000)) << Log();
    // Attempts due at 0, 1, 3 and 7 s, the next at 15 s.
    std::this_thread::sleep_until(std::max(caster.accepted_at(0), server.accepted_at(0)) + 11s);
    auto uploads = caster.accepted();
    auto links = server.accepted();
    EXPECT_EQ(caster.request(0).rfind("SOURCE pw /BASE\r\n", 0), 0u) << caster.request(0);
    for (const auto *times : {&uploads, &links}) {
        const char *who = times == &uploads ? "NTRIP server" : "TCP link client";
        ASSERT_GE(times->size(), 3u) << who << "\n" << Log();
        EXPECT_LE(AttemptsWithin(*times, 11s), 4) << who;
        // Each pause about twice the one before.
        size_t not_growing = 0;
        for (size_t i = 2; i < times->size(); ++i)
            if ((*times)[i] - (*times)[i - 1] <= ((*times)[i - 1] - (*times)[i - 2]) * 3 / 2)
                ++not_growing;
        EXPECT_EQ(not_growing, 0u) << who << ": pauses that did not grow, of " << times->size() - 2;
        EXPECT_GE((*times)[1] - (*times)[0], 900ms) << who;
        std::printf("%s: %d attempts in 11 s, at", who, AttemptsWithin(*times, 11s));
        for (auto t : *times)
            std::printf(" %.1f", std::chrono::duration<double>(t - times->front()).count());
        std::printf(" s\n");
    }
}

// A wrong password gives the upload up; once the caster's side is put right,
// saving the unchanged settings (operation 58) starts it again.  After it has
// lasted, a 3 s restart of the caster takes it off the air for seconds only.
TEST_F(LinkPeers, OperationRestartsAGivenUpUploadAndARestartedCasterIsBackWithinSeconds)
{
    StartController();
    Peer caster(PeerMode::REFUSE);
    UploadTo(caster.port());
    ASSERT_TRUE(WaitForText(run_->log(), "given up", 15)) << Log();
    EXPECT_EQ(caster.connections(), 1);
    EXPECT_EQ(Monitor(MONITOR_NTRIP_SERVER_STATE), 0);

    caster.set_mode(PeerMode::UPLOAD);
    Operation("ntrip-server");
    ASSERT_TRUE(Eventually([&] { return caster.data(1).size() > 0; }, 10000))
        << "uploading again\n"
        << Log() << ReadFile(root_.at("/var/log/oem-commands.log")) << ReadFile(root_.at("/var/run/oemsim.state"));
    EXPECT_EQ(caster.connections(), 2);
    EXPECT_EQ(caster.request(1), caster.request(0)) << "the same settings";
    EXPECT_TRUE(Eventually([&] { return Monitor(MONITOR_NTRIP_SERVER_STATE) == 1; }, 2000));

    // Let the upload last, then restart the caster for 3 s.
    std::this_thread::sleep_until(caster.accepted_at(1) + std::chrono::milliseconds(LINK_LASTING_MS) + 1s);
    ASSERT_TRUE(caster.open(1)) << "the upload went on";
    caster.go_down();
    auto down = Clock::now();
    std::this_thread::sleep_for(3s);
    caster.come_back();
    int before = caster.connections();
    ASSERT_TRUE(Eventually([&] { return caster.connections() > before && !caster.data(before).empty(); }, 10000))
        << Log();
    auto on_air = caster.accepted_at(before) - down;
    EXPECT_LT(on_air, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(on_air).count() << " ms";
    EXPECT_GE(on_air, 3s);
    auto data = caster.first_data_at(before) - down;
    EXPECT_LT(data, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(data).count() << " ms";
    std::printf("caster down for 3 s: upload accepted again after %lld ms, first data after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(on_air).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(data).count()));
}

// The web server writes the settings, then posts operation 58.  When the
// manager sees the write first, the upload it starts is trying those
// settings: the operation must not cut that attempt short with a second one.
TEST_F(LinkPeers, SavingSettingsTheManagerAlreadyStartedAddsNoSecondUpload)
{
    StartController();
    Peer caster(PeerMode::SINK);  // takes the request and leaves it unanswered
    Set({"NtripServer.CasterIP", "127.0.0.1", "NtripServer.CasterPort", std::to_string(caster.port()),
         "NtripServer.Password", "pw", "NtripServer.MountPoint", "BASE", "NtripServer.DS-TYPE", "R30",
         "NtripServer.DS-EN", "1"});
    ASSERT_TRUE(Eventually([&] { return caster.connections() == 1; }, 10000)) << Log();
    Operation("ntrip-server");
    ASSERT_TRUE(WaitForText(run_->log(), "the upload is already trying them", 10)) << Log();
    EXPECT_EQ(caster.connections(), 1);
}

// Smart station with the network manager and TCP1 a client at the same time:
// when the platform drops the link the controller connects to the platform
// again and logs in there; TCP1's server never sees a cloud frame.
TEST_F(LinkPeers, CloudPlatformThatDropsTheLinkIsReconnectedWhileTcp1IsAClient)
{
    cloudsim::Platform platform;
    ASSERT_TRUE(platform.listening());
    platform.close_after_logins = 1;
    Peer tcp1_server(PeerMode::SINK);
    ::setenv("RECEIVER_PORT_CLOUD", std::to_string(platform.port()).c_str(), 1);
    root_.write("/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(13)) + "/value", "0\n");
    // The base needs more than 9 satellites in use.
    root_.write("/var/recording.gps", RecordingWithSatellites(12));
    StartBoard({"--recording", root_.at("/var/recording.gps"), "--rtcm3", SourcePath("data/testglo.rtcm3"),
                "--rtcm2", SourcePath("data/testglo.rtcm2")});
    board_started_ = true;
    StartController();
    ::unsetenv("RECEIVER_PORT_CLOUD");
    LinkClientTo(tcp1_server.port());
    ASSERT_TRUE(Eventually([&] { return tcp1_server.connections() >= 1; }, 10000)) << Log();

    Set({"WorkMode", "3"});
    Shmtool({"set", "monitor", "StationState", "--int", "0"});  // a base start is pending
    Operation("work-mode");
    ASSERT_TRUE(platform.wait_for(1, 1, 30000)) << "first login\n" << Log();
    ASSERT_TRUE(Eventually(
        [&] {
            auto logins = platform.of(1);
            return platform.connections() >= 2 && !logins.empty() && logins.back().connection >= 2;
        },
        30000))
        << "after the drop: connected to the platform and logged in again\n"
        << Log();
    auto logins = platform.of(1);
    EXPECT_NE(logins.back().json.find("\"P14260001\""), std::string::npos) << logins.back().json;
    EXPECT_FALSE(platform.broken());
    for (int n = 0; n < tcp1_server.connections(); ++n)
        EXPECT_EQ(tcp1_server.data(n).find("\xCC\x66\x12\x1C"), std::string::npos) << "a cloud frame on TCP1's link";
    EXPECT_TRUE(tcp1_server.open(0)) << "TCP1's client link kept its connection";
}
