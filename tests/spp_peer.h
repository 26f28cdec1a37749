// A controller connected to a Bluetooth SPP service of the PC stand-in: a
// client of the service's local socket.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/nfbt.h"

// Test-side client of a Unix stream socket. It owns the descriptor, cannot be copied, and keeps
// received bytes in buffer_ between reads, so data that arrived after a match waits for the next
// read.
class SppPeer {
public:
    // The socket path comes from NFBT_ServiceSocket for the given service.
    explicit SppPeer(uint32_t service = NFBT_SERVICE_SPP) : SppPeer(NFBT_ServiceSocket(service)) {}
    explicit SppPeer(const std::string &path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most size - 1 bytes keeps the path terminated; a longer path is cut short.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If connect fails, fd_ goes back to -1: connected() is then false, and send and the reads
        // do nothing.
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SppPeer() { close(); }
    SppPeer(const SppPeer &) = delete;
    SppPeer &operator=(const SppPeer &) = delete;

    bool connected() const { return fd_ >= 0; }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string &bytes) const
    {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the
            // test process. The loop resends what a partial send left and gives up silently on an
            // error.
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Everything received until `text` arrived (included), or what came
    // within `limit_ms`.
    std::string read_through(const std::string &text, int limit_ms = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        // Each fill waits at most 50 ms, so the call can run past limit_ms by about that much.
        while (buffer_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            fill(50);
        size_t at = buffer_.find(text);
        // With no match, everything buffered is returned and the buffer is emptied.
        size_t end = at == std::string::npos ? buffer_.size() : at + text.size();
        std::string got = buffer_.substr(0, end);
        buffer_.erase(0, end);
        return got;
    }
    // What arrives until nothing came for `quiet_ms`.
    std::string read_quiet(int quiet_ms = 150)
    {
        // Keeps reading while each poll of quiet_ms brings data, and returns once a whole quiet_ms
        // passes with nothing.
        while (fill(quiet_ms)) {
        }
        std::string got;
        got.swap(buffer_);
        return got;
    }

private:
    // Returns false on timeout, poll error, recv error or end of stream (recv of 0), and true
    // after appending one chunk.
    bool fill(int wait_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, wait_ms) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};
