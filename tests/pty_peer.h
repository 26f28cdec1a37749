// The far end of a serial line in tests: a pseudo-terminal master whose slave
// is linked at a device path under the host root (for example /dev/ttyHSL1),
// so that the code under test opens it like the real line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/test_support.h"

class PtyPeer {
public:
    PtyPeer(const HostRoot &root, const std::string &device)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            std::abort();
        slave_path_ = ::ptsname(master_);
        link_ = root.at(device);
        std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
        std::filesystem::create_symlink(slave_path_, link_);
        // Holding the slave open keeps the master from reporting a hang-up
        // between the test's opens and closes.
        hold_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPeer()
    {
        if (hold_ >= 0)
            ::close(hold_);
        ::close(master_);
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    int master() const { return master_; }
    const std::string &slave_path() const { return slave_path_; }

    // Everything the far end received until `quiet` passed with no new byte.
    std::string read_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) const
    {
        std::string got = TakeLeftOver();
        for (;;) {
            pollfd pfd = {master_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(quiet.count())) <= 0 || !(pfd.revents & POLLIN))
                return got;
            char buffer[4096];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }

    // Everything received up to and including `marker` (waits up to 2 s);
    // the marker is cut off.  Writing a marker after the calls under test
    // makes "nothing else was sent" checks exact without waiting.  Bytes
    // read past the marker are kept for the next read.
    std::string read_until(const std::string &marker) const
    {
        std::string got = TakeLeftOver();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        size_t at = got.find(marker);
        if (at == std::string::npos)
            return got + "<marker missing>";
        left_over_ = got.substr(at + marker.size());
        return got.substr(0, at);
    }

    // Up to `count` bytes, waiting at most `limit` in all.
    std::string read_bytes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        std::string got = TakeLeftOver();
        if (got.size() > count) {
            left_over_ = got.substr(count);
            got.resize(count);
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd = {master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            char buffer[4096];
            size_t want = std::min(sizeof buffer, count - got.size());
            ssize_t n = ::read(master_, buffer, want);
            if (n > 0)
                got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    // Writes all bytes to the master (the line's receive direction).
    void send(const std::string &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd pfd = {master_, POLLOUT, 0};
            ::poll(&pfd, 1, 100);
        }
    }

private:
    std::string TakeLeftOver() const
    {
        std::string out;
        out.swap(left_over_);
        return out;
    }

    mutable std::string left_over_;  // read past a marker, not yet returned
    int master_ = -1;
    int hold_ = -1;
    std::string slave_path_;
    std::string link_;
};
