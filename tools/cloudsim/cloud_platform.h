// A stand-in for the cloud platform on loopback (used by the tests and by the
// cloudsim tool): it accepts the receiver's
// connection, checks every frame (start bytes, header length, CRC-32),
// answers logins, versions, account requests and base reports as told, and
// sends commands.  Frames are built and checked here independently of the
// receiver's own code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

// Bitwise CRC over the reflected polynomial 0xEDB88320, starting from 0 with no final inversion;
// TakeFrames uses the same function, so building and checking agree.
inline uint32_t Crc32(const uint8_t *data, size_t length)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

// Builds a 28-byte header, the body and a 4-byte big-endian CRC over header and body; a 10-byte
// body gives a 42-byte frame with bytes 9 and 10 holding 0 and 10.
inline std::string Frame(int id, const std::string &body)
{
    std::string f(28, '\0');
    // 'f' and 'e' are the bytes 0x66 and 0x65 that TakeFrames checks at offsets 1 and 27.
    f[0] = '\xCC';
    f[1] = 'f';
    f[2] = 0x12;
    f[3] = 28;
    // The ID and the body length are stored big-endian in two bytes each; bytes 6 to 8 stay zero.
    f[4] = static_cast<char>(id >> 8);
    f[5] = static_cast<char>(id);
    f[9] = static_cast<char>(body.size() >> 8);
    f[10] = static_cast<char>(body.size());
    f[11] = 2;
    f[27] = 'e';
    f += body;
    uint32_t crc = Crc32(reinterpret_cast<const uint8_t *>(f.data()), f.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        f += static_cast<char>(crc >> shift);
    return f;
}

// Characters outside the alphabet, '=' included, are skipped; each 6-bit value is appended and a
// byte is emitted once 8 bits are pending, so "TWE=" gives "Ma" and the 2 leftover bits are
// dropped.
inline std::string Base64Decode(const std::string &text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    for (char c : text) {
        size_t v = alphabet.find(c);
        if (c == '=' || v == std::string::npos)
            continue;
        // Bits shifted out of the top are never needed, since at most 13 pending bits are read.
        bits = (bits << 6) | static_cast<uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>((bits >> have) & 0xff);
        }
    }
    return out;
}

// One frame taken off a connection; connection numbers start at 1 and follow the order of
// acceptance.
struct Received {
    int connection;
    int id;
    std::string type;  // bytes 6..8
    std::string body;  // as sent
    std::string json;  // the JSON text (decoded for 23 and 24)
};

// Takes whole frames off the front of `stream`; false on a broken frame.
inline bool TakeFrames(std::string &stream, int connection, std::vector<Received> &out)
{
    for (;;) {
        // 32 is the 28-byte header plus the 4-byte CRC, the least a frame can occupy; a shorter
        // stream is kept for the next call.
        if (stream.size() < 32)
            return true;
        const auto *b = reinterpret_cast<const uint8_t *>(stream.data());
        // The fixed bytes are checked before the length is used, so garbage is reported as broken
        // instead of being waited on.
        if (b[0] != 0xCC || b[1] != 0x66 || b[2] != 0x12 || b[3] != 28 || b[27] != 0x65)
            return false;
        size_t n = (static_cast<size_t>(b[9]) << 8) | b[10];
        // A frame whose body has not fully arrived leaves the stream untouched: with n of 10, 42
        // bytes are needed.
        if (stream.size() < n + 32)
            return true;
        uint32_t crc = (static_cast<uint32_t>(b[28 + n]) << 24) | (static_cast<uint32_t>(b[29 + n]) << 16) |
                       (static_cast<uint32_t>(b[30 + n]) << 8) | b[31 + n];
        if (Crc32(b, 28 + n) != crc)
            return false;
        Received r;
        r.connection = connection;
        r.id = (b[4] << 8) | b[5];
        r.type = stream.substr(6, 3);
        r.body = stream.substr(28, n);
        r.json = (r.id == 23 || r.id == 24) ? Base64Decode(r.body) : r.body;
        out.push_back(r);
        // Consumed frames are erased so the loop examines the next one at offset 0.
        stream.erase(0, n + 32);
    }
}

class Platform {
public:
    // Port 0 lets the kernel choose and getsockname reads back the bound port; if bind or listen
    // fails port_ stays 0 and listening() reports false, though the worker thread still starts.
    explicit Platform(int port = 0)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(listen_fd_, 4) == 0) {
            socklen_t size = sizeof address;
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size);
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    // The worker checks stop_ after each poll of at most 20 ms, so join returns shortly after.
    ~Platform()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    Platform(const Platform &) = delete;
    Platform &operator=(const Platform &) = delete;

    int port() const { return port_; }
    bool listening() const { return port_ != 0; }

    // Answers: "f0" for responses 1, 2 and 25; the account answer (JSON text,
    // empty = none); replies sent one byte at a time; the connection closed
    // after answering this many logins (0 = never).
    std::atomic<int> login_result{0};
    std::atomic<int> version_result{0};
    std::atomic<int> base_result{0};
    std::atomic<bool> byte_by_byte{false};
    std::atomic<int> close_after_logins{0};
    // Guarded by the mutex because Serve reads account_ on the worker thread.
    void set_account(const std::string &json)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        account_ = json;
    }

    // Queues a frame; it leaves only when Serve flushes outgoing_ at the top of its loop, so
    // frames sent with no connection wait for the next one.
    void send(int id, const std::string &body)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        outgoing_ += Frame(id, body);
    }

    // Returns a copy taken under the lock, so callers can iterate while the worker keeps
    // appending.
    std::vector<Received> frames()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return frames_;
    }
    int connections() const { return connections_.load(); }
    bool broken() const { return broken_.load(); }
    // Frames of one ID so far.
    std::vector<Received> of(int id)
    {
        std::vector<Received> out;
        for (auto &f : frames())
            if (f.id == id)
                out.push_back(f);
        return out;
    }
    // Polls every 5 ms until at least count frames with this ID have arrived; false once
    // timeout_ms has passed.
    bool wait_for(int id, size_t count, int timeout_ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (of(id).size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // Connections are served one at a time: a second one waits in the listen backlog until the
    // first is closed.
    void Run()
    {
        while (!stop_) {
            pollfd pfd = {listen_fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int connection = ++connections_;
            Serve(fd, connection);
            ::close(fd);
        }
    }
    void Reply(int id, const std::string &body)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        outgoing_ += Frame(id, body);
    }
    // Each pass flushes queued frames first, then waits up to 5 ms for input, so replies queued in
    // one pass go out at the start of the next.
    void Serve(int fd, int connection)
    {
        std::string stream;
        int logins = 0;
        while (!stop_) {
            std::string out;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                out.swap(outgoing_);
            }
            if (!out.empty()) {
                if (byte_by_byte) {
                    for (char c : out) {
                        ::send(fd, &c, 1, MSG_NOSIGNAL);
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                    }
                } else {
                    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
            pollfd pfd = {fd, POLLIN, 0};
            if (::poll(&pfd, 1, 5) <= 0)
                continue;
            char buffer[4096];
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // A closed or failed receive ends this connection; Run then closes the descriptor and
            // accepts the next.
            if (got <= 0)
                return;
            stream.append(buffer, static_cast<size_t>(got));
            std::vector<Received> taken;
            // A broken frame sets broken_ and drops the connection without reading further.
            if (!TakeFrames(stream, connection, taken)) {
                broken_ = true;
                return;
            }
            for (auto &r : taken) {
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    frames_.push_back(r);
                }
                if (r.id == 1) {
                    Reply(1, "{\"f0\":" + std::to_string(login_result.load()) + "}");
                    // With close_after_logins of 2 the first login is answered normally and the
                    // second is answered and then the connection is dropped; resetting the count
                    // to 0 keeps later connections open.
                    if (close_after_logins && ++logins >= close_after_logins) {
                        close_after_logins = 0;
                        std::string last;
                        {
                            std::lock_guard<std::mutex> hold(mutex_);
                            // The login answer is sent directly here because returning skips the
                            // flush at the top of the loop; the 20 ms pause comes before the
                            // socket is closed.
                            last.swap(outgoing_);
                        }
                        ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        return;
                    }
                } else if (r.id == 2) {
                    Reply(2, "{\"f0\":" + std::to_string(version_result.load()) + "}");
                } else if (r.id == 25) {
                    Reply(25, "{\"f0\":" + std::to_string(base_result.load()) + "}");
                } else if (r.id == 23) {
                    std::string account;
                    {
                        std::lock_guard<std::mutex> hold(mutex_);
                        account = account_;
                    }
                    // An empty account answer means account requests get no reply at all.
                    if (!account.empty())
                        Reply(23, account);
                }
            }
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> broken_{false};
    std::mutex mutex_;
    std::string account_;
    std::string outgoing_;
    std::vector<Received> frames_;
    std::thread thread_;
};

}  // namespace cloudsim
