// Sending a package the way the PC tool does: over a serial line (COM1) or
// over TCP (the upgrade port).
#include "tools/mkpackage/send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "update/update_frame.h"

namespace {

// Retries partial writes; a write that takes nothing waits up to a second for the descriptor to
// become writable, and only a timed-out or failed poll gives false.
bool WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return false;
    }
    return true;
}

// Reads until a reply "$$" + kind arrives; its first payload byte (the
// serial and network replies carry their length at byte 5), or -1.
int WaitReply(int fd, const char *kind, int timeout_ms, int want_status = -1)
{
    // Each pass rescans all bytes read so far, so a reply with another status is stepped over and
    // a later one of the same kind is still found.
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (size_t at = got.find(std::string("$$") + kind); at != std::string::npos;
             at = got.find(std::string("$$") + kind, at + 2)) {
            // The status at offset 6 needs seven bytes from the marker; a partial reply ends this
            // scan until more bytes arrive.
            if (got.size() < at + 7)
                break;
            int status = static_cast<uint8_t>(got[at + 6]);
            if (want_status < 0 || status == want_status)
                return status;
        }
        // The deadline is fixed once; each poll waits only for the time left, and a timed-out or
        // interrupted poll loops back to this check.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return -1;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// Layout: $$SX, the kind at byte 4, zeros at 5 to 10, up to block data bytes from byte 11 padded
// with zeros, the XOR at size-3, then CR LF; with 142 and 128 the data fills bytes 11 to 138 and
// the XOR sits at 139.
std::string Frame(size_t size, uint8_t kind, const std::vector<uint8_t> &data, size_t at, size_t block)
{
    std::string f(size, '\0');
    f.replace(0, 4, "$$SX");
    f[4] = static_cast<char>(kind);
    for (size_t i = 0; i < block && at + i < data.size(); ++i)
        f[11 + i] = static_cast<char>(data[at + i]);
    size_t check = size - 3;
    // A 142-byte frame's XOR covers bytes 0 to 138; other sizes start at byte 2, so a 1038-byte
    // frame's XOR covers bytes 2 to 1034.
    f[check] = static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + (size == 142 ? 0 : 2),
                                            size == 142 ? check : check - 2));
    f[size - 2] = '\r';
    f[size - 1] = '\n';
    return f;
}

int SendBlocks(int fd, const std::vector<uint8_t> &data, size_t size, size_t block, const uint8_t *selection)
{
    uint32_t crc = 0;
    // Rounds up: 1000 bytes in 128-byte blocks make 8 frames, the last with 104 data bytes and 24
    // zeros; empty data sends only the closing frame, with CRC 0.
    size_t count = (data.size() + block - 1) / block;
    for (size_t b = 0; b < count; ++b) {
        std::string f = Frame(size, 0x15, data, b * block, block);
        // The CRC chains over each frame's padded payload once, before any resend, so retries do
        // not change it.
        crc = Update_CrcChain(crc, reinterpret_cast<const uint8_t *>(f.data()) + 11, block);
        int tries = 0;
        // At most five writes of the frame, each followed by up to 3 s waiting for an SX reply
        // with status 1; a sixth attempt ends the transfer with 1.
        do {
            if (++tries > 5) {
                std::fprintf(stderr, "block %zu of %zu not accepted\n", b + 1, count);
                return 1;
            }
            WriteAll(fd, f);
        } while (WaitReply(fd, "SX", 3000, 1) != 1);
        if ((b + 1) % 100 == 0 || b + 1 == count)
            std::printf("block %zu of %zu accepted\n", b + 1, count);
    }
    // The closing frame carries the chained CRC in its first four bytes and, when a selection is
    // given, its four bytes next; no reply is awaited here, the callers wait for SC.
    std::vector<uint8_t> tail(block, 0);
    Update_PutLe32(tail.data(), crc);
    if (selection)
        std::memcpy(tail.data() + 4, selection, 4);
    WriteAll(fd, Frame(size, 0x11, tail, 0, block));
    return 0;
}

// Builds $$, the kind, two zero bytes, the XOR of all bytes after $$, then CR LF.
std::string WebFrame(const char *kind)
{
    std::string f = std::string("$$") + kind + '\0' + '\0';
    f += static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, f.size() - 2));
    return f + "\r\n";
}

}  // namespace

int Send_Serial(const std::vector<uint8_t> &image, const std::string &device)
{
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(device.c_str());
        return 1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    WriteAll(fd, "eg25 update\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteAll(fd, "$$SS\r\n");
    // An SS reply with any status must come first, then an AT reply with status 9; the comma
    // operator sends $$AT only once SS has answered.
    if (WaitReply(fd, "SS", 3000) < 0 || (WriteAll(fd, "$$AT\r\n"), WaitReply(fd, "AT", 3000) != 9)) {
        std::fprintf(stderr, "%s: the receiver does not answer the update start\n", device.c_str());
        return 1;
    }
    if (SendBlocks(fd, image, 142, 128, nullptr) != 0)
        return 1;
    // Up to two minutes for an SC reply whose status byte is 142.
    if (WaitReply(fd, "SC", 120000) != 142) {
        std::fprintf(stderr, "no \"$$SC\": the package was refused (see the controller's output)\n");
        return 1;
    }
    std::printf("installed; the receiver reboots\n");
    ::close(fd);
    return 0;
}

int Send_Network(const std::vector<uint8_t> &package, const std::string &host, int port, const uint8_t selection[4])
{
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Only the first address getaddrinfo returns is tried.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "%s: unknown host\n", host.c_str());
        return 1;
    }
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    if (!connected) {
        std::perror("connect");
        return 1;
    }
    WriteAll(fd, WebFrame("SS"));
    if (WaitReply(fd, "SS", 3000) < 0 || (WriteAll(fd, WebFrame("AT")), WaitReply(fd, "AT", 3000) != 9)) {
        std::fprintf(stderr, "the receiver does not answer the update start\n");
        return 1;
    }
    if (SendBlocks(fd, package, 1038, 1024, selection) != 0)
        return 1;
    if (WaitReply(fd, "SC", 30000) < 0) {
        std::fprintf(stderr, "no \"$$SC\": the transfer's CRC did not check\n");
        return 1;
    }
    std::printf("package written; installing (web update state, selection):\n");
    // Twenty SP queries a second apart; each status prints as a signed byte, so 255 shows as -1,
    // and a missed reply prints nothing.
    for (int i = 0; i < 20; ++i) {
        WriteAll(fd, WebFrame("SP"));
        int state = WaitReply(fd, "SP", 3500);
        if (state >= 0)
            std::printf("  state %d\n", static_cast<int8_t>(state));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ::close(fd);
    return 0;
}
