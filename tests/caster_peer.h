// Peers of the NTRIP threads on loopback: a scripted caster run by the test
// and RTKLIB's str2str as a real caster.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

// Polls a condition every 5 ms; false when it stayed false for `limit`.
inline bool WaitFor(const std::function<bool()> &condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A listening socket on 127.0.0.1 with a port the kernel chose.
class LoopbackListener {
public:
    LoopbackListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    int port() const { return port_; }
    // A connection, or -1 after `wait_ms`.
    int accept_within(int wait_ms) const
    {
        pollfd pfd = {fd_, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0)
            return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port nothing listens on (for connection failures).
inline int UnusedPort()
{
    LoopbackListener probe;
    return probe.port();
}

// What the caster does on one connection: after reading the request header
// it sends each piece with a pause before it (separate receive blocks for
// the client), then keeps reading until the peer closes, or closes itself
// `close_after_ms` after the last piece (negative: never).
// With `ack` set, piece i (from the second on) waits until the peer sent ack
// i times, so that each piece surely arrives as a block of its own.
struct CasterScript {
    CasterScript(std::vector<std::string> pieces_, int gap = 60, int close_after = -1, std::string ack_ = {})
        : pieces(std::move(pieces_)), gap_ms(gap), close_after_ms(close_after), ack(std::move(ack_))
    {
    }
    std::vector<std::string> pieces;
    int gap_ms;
    int close_after_ms;
    std::string ack;
};

class ScriptedCaster {
public:
    explicit ScriptedCaster(std::vector<CasterScript> scripts) : scripts_(std::move(scripts))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedCaster()
    {
        stop_ = true;
        thread_.join();
    }
    ScriptedCaster(const ScriptedCaster &) = delete;
    ScriptedCaster &operator=(const ScriptedCaster &) = delete;

    int port() const { return listener_.port(); }
    int connections()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<int>(requests_.size());
    }
    std::string request(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(requests_.size()) ? requests_[n] : std::string();
    }
    // Bytes received after the request header on connection n.
    std::string received(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(received_.size()) ? received_[n] : std::string();
    }
    // When connection n was accepted and when it ended.
    std::chrono::steady_clock::time_point accepted_at(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return accepted_[n];
    }
    std::chrono::steady_clock::time_point ended_at(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return ended_[n];
    }
    bool ended(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return n < static_cast<int>(ended_.size()) && ended_[n] != std::chrono::steady_clock::time_point{};
    }

private:
    void run()
    {
        while (!stop_) {
            int fd = listener_.accept_within(20);
            if (fd < 0)
                continue;
            int n;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                n = static_cast<int>(requests_.size());
                requests_.emplace_back();
                received_.emplace_back();
                accepted_.push_back(std::chrono::steady_clock::now());
                ended_.emplace_back();
            }
            serve(fd, n, scripts_[std::min<size_t>(n, scripts_.size() - 1)]);
            ::close(fd);
            std::lock_guard<std::mutex> hold(mutex_);
            ended_[n] = std::chrono::steady_clock::now();
        }
    }
    // Reads for up to wait_ms; false when the peer closed.
    bool read_some(int fd, int n, int wait_ms, bool header)
    {
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) <= 0)
            return true;
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        std::lock_guard<std::mutex> hold(mutex_);
        std::string &into = header ? requests_[n] : received_[n];
        into.append(buffer, static_cast<size_t>(got));
        if (header) {
            size_t end = into.find("\r\n\r\n");
            if (end != std::string::npos) {
                received_[n] = into.substr(end + 4);
                into.resize(end + 4);
            }
        }
        return true;
    }
    size_t acks(int n, const std::string &ack)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t count = 0;
        for (size_t at = received_[n].find(ack); at != std::string::npos; at = received_[n].find(ack, at + ack.size()))
            ++count;
        return count;
    }
    bool header_done(int n)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_[n].find("\r\n\r\n") != std::string::npos;
    }
    void serve(int fd, int n, const CasterScript &script)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!stop_ && !header_done(n) && std::chrono::steady_clock::now() < deadline)
            if (!read_some(fd, n, 20, true))
                return;
        for (size_t i = 0; i < script.pieces.size(); ++i) {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.gap_ms);
            auto ack_limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (std::chrono::steady_clock::now() < until ||
                   (i > 0 && !script.ack.empty() && acks(n, script.ack) < i &&
                    std::chrono::steady_clock::now() < ack_limit))
                if (!read_some(fd, n, 5, false))
                    return;
            const std::string &piece = script.pieces[i];
            ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
        auto close_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.close_after_ms);
        while (!stop_) {
            if (script.close_after_ms >= 0 && std::chrono::steady_clock::now() >= close_at)
                return;
            if (!read_some(fd, n, 10, false))
                return;
        }
    }

    LoopbackListener listener_;
    std::vector<CasterScript> scripts_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> received_;
    std::vector<std::chrono::steady_clock::time_point> accepted_;
    std::vector<std::chrono::steady_clock::time_point> ended_;
    std::thread thread_;
};

// str2str relaying what the test writes to it (as a TCP source it connects
// to) to NTRIP clients of its caster on `port`.
class Str2strCaster {
public:
    // With relay_back, what the clients send the caster (their GGA) comes
    // back on the source connection: see relayed_back().
    Str2strCaster(const std::string &credentials, const std::string &mount, const std::string &source_table,
                  bool relay_back = false)
    {
        caster_port_ = UnusedPort();
        std::string in = "tcpcli://127.0.0.1:" + std::to_string(source_.port());
        std::string out = "ntripc://" + credentials + "@:" + std::to_string(caster_port_) + "/" + mount + ":" +
                          source_table;
        std::vector<std::string> args = {"str2str", "-in", in, "-out", out};
        if (relay_back) {
            args.push_back("-b");
            args.push_back("1");
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "str2str", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            feed_ = source_.accept_within(5000);
    }
    ~Str2strCaster()
    {
        if (feed_ >= 0)
            ::close(feed_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Str2strCaster(const Str2strCaster &) = delete;
    Str2strCaster &operator=(const Str2strCaster &) = delete;

    bool ready() const { return pid_ > 0 && feed_ >= 0; }
    int port() const { return caster_port_; }
    // The caster's input: str2str passes it on to the connected clients.
    void feed(const std::string &bytes) const { ::send(feed_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything relayed back so far (non-blocking).
    std::string relayed_back()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(feed_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            back_.append(buffer, static_cast<size_t>(n));
        return back_;
    }

private:
    LoopbackListener source_;
    int caster_port_ = 0;
    pid_t pid_ = -1;
    int feed_ = -1;
    std::string back_;
};

// Payload of "$$VD" correction packets; `sizes` gets each packet's data
// count.  Returns false at the first malformed packet.
inline bool UnwrapCorrections(const std::string &bytes, std::string *payload, std::vector<int> *sizes = nullptr,
                              size_t *consumed = nullptr)
{
    size_t at = 0;
    while (at + 6 <= bytes.size()) {
        if (bytes.compare(at, 4, "$$VD") != 0 || static_cast<uint8_t>(bytes[at + 4]) != 0x18)
            return false;
        size_t n = static_cast<uint8_t>(bytes[at + 5]);
        if (n > 55)
            return false;
        if (at + 9 + n > bytes.size())
            break;
        uint8_t x = 0;
        for (size_t i = at + 2; i < at + 6 + n; ++i)
            x ^= static_cast<uint8_t>(bytes[i]);
        if (static_cast<uint8_t>(bytes[at + 6 + n]) != x || bytes[at + 7 + n] != '\r' || bytes[at + 8 + n] != '\n')
            return false;
        payload->append(bytes, at + 6, n);
        if (sizes)
            sizes->push_back(static_cast<int>(n));
        at += 9 + n;
    }
    if (consumed)
        *consumed = at;
    return true;
}
