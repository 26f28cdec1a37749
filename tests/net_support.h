// Helpers for the network tests: loopback sockets, numbered RTCM 3 frames
// that show whether a stream holds only whole frames, and link settings.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "gnss/ds_sample.h"
#include "gnss/oem_msg.h"

namespace nettest {

constexpr char kSerial[] = "J6TEST01";
constexpr uint16_t kSeqMsgId = 1004;

inline int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class Predicate>
bool WaitUntil(Predicate done, int timeout_ms)
{
    int64_t deadline = NowMs() + timeout_ms;
    while (!done()) {
        if (NowMs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A blocking connection to a loopback port; receive buffer set first when given.
inline int Connect(int port, int receive_buffer = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback listener on a free port (or the given one).
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int wanted_port = 0, int receive_buffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (receive_buffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(wanted_port));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0 || ::listen(fd, 16) < 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Accepts one connection within timeout_ms; -1 when none came.
    int Accept(int timeout_ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Appends what arrives within wait_ms of quiet; false when the peer closed
// or failed.
inline bool ReadQuiet(int fd, std::string *out, int wait_ms)
{
    char buffer[65536];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return true;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        out->append(buffer, static_cast<size_t>(n));
    }
}

// Reads until out holds at least `bytes` bytes; false on timeout or close.
inline bool ReadAtLeast(int fd, std::string *out, size_t bytes, int timeout_ms)
{
    int64_t deadline = NowMs() + timeout_ms;
    char buffer[65536];
    while (out->size() < bytes) {
        int64_t left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        out->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Reads everything until the peer closes (true) or timeout_ms pass (false).
inline bool ReadToClose(int fd, std::string *out, int timeout_ms)
{
    int64_t deadline = NowMs() + timeout_ms;
    char buffer[65536];
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
        out->append(buffer, static_cast<size_t>(n));
    }
}

// An RTCM 3 message 1004 frame numbered `seq`, payload_length bytes of payload.
inline std::string SeqFrame(uint32_t seq, size_t payload_length = 200)
{
    std::string payload(payload_length < 6 ? 6 : payload_length, '\0');
    payload[0] = static_cast<char>(kSeqMsgId >> 4);
    payload[1] = static_cast<char>((kSeqMsgId & 0xF) << 4);
    payload[2] = static_cast<char>(seq >> 24);
    payload[3] = static_cast<char>(seq >> 16);
    payload[4] = static_cast<char>(seq >> 8);
    payload[5] = static_cast<char>(seq);
    for (size_t i = 6; i < payload.size(); ++i)
        payload[i] = static_cast<char>((seq + i) * 31);
    std::string frame;
    frame += '\xD3';
    frame += static_cast<char>((payload.size() >> 8) & 0x03);
    frame += static_cast<char>(payload.size() & 0xFF);
    frame += payload;
    uint32_t crc = CalculateCRC24(frame.data(), frame.size());
    frame += static_cast<char>(crc >> 16);
    frame += static_cast<char>(crc >> 8);
    frame += static_cast<char>(crc);
    return frame;
}

inline uint32_t FrameSeq(const std::string &frame)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(frame[i])); };
    return (b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8);
}

// Splits a stream into RTCM 3 frames.  False when it holds anything but whole
// frames with good CRCs; an unfinished last frame is allowed only when
// allow_cut_end is set (a connection that ended).
inline bool SplitFrames(const std::string &stream, std::vector<std::string> *frames, bool allow_cut_end = false)
{
    size_t at = 0;
    while (at < stream.size()) {
        if (static_cast<uint8_t>(stream[at]) != 0xD3)
            return false;
        if (at + 3 > stream.size())
            return allow_cut_end;
        size_t length = ((static_cast<uint8_t>(stream[at + 1]) & 3u) << 8) | static_cast<uint8_t>(stream[at + 2]);
        if (at + length + 6 > stream.size())
            return allow_cut_end;
        if (CalculateCRC24(stream.data() + at, length + 6) != 0)
            return false;
        frames->push_back(stream.substr(at, length + 6));
        at += length + 6;
    }
    return true;
}

inline std::unique_ptr<DecodedOEMMsg> Message(uint16_t id, const std::string &frame)
{
    auto msg = std::make_unique<DecodedOEMMsg>();
    std::memset(msg.get(), 0, sizeof *msg);
    msg->msg_id = id;
    msg->frame_length = static_cast<uint16_t>(frame.size());
    std::memcpy(msg->frame, frame.data(), frame.size());
    msg->complete = 1;
    return msg;
}

inline void SetSerialNumber(const char *serial)
{
    char item[15] = {};
    std::strncpy(item, serial, sizeof item);
    SetReceiverConfigParaToShareMemory(0, item);
}

struct Selection {
    uint16_t id;
    int8_t interval;
};

// TCP link 0 or 1: work mode, selection group type and its entries.
inline void SetTcpLink(int link, int work_mode, int type, const std::vector<Selection> &entries, int enable = 1,
                       const char *server_ip = "0.0.0.0", int server_port = 0)
{
    TCPLinkBlock block{};
    GetReceiverConfigParaFromShareMemory(45 + link, &block);
    std::memset(&block.DS, 0, sizeof block.DS);
    block.WorkMode = work_mode;
    in_addr address{};
    ::inet_pton(AF_INET, server_ip, &address);
    const auto *parts = reinterpret_cast<const uint8_t *>(&address.s_addr);
    for (int i = 0; i < 4; ++i)
        block.ServerIP[i] = parts[i];
    block.ServerPort = server_port;
    block.DS.hdr.Enable = 1;
    block.DS.hdr.Type = static_cast<int8_t>(type);
    int capacity = 0;
    DSMsgEntry *group = GetCOMOrTCPEnableTransDSMsgPointer(&block.DS, &capacity);
    for (size_t i = 0; group && i < entries.size() && static_cast<int>(i) < capacity; ++i) {
        group[i].MsgID = entries[i].id;
        group[i].Interval = entries[i].interval;
        group[i].Enable = 1;
    }
    block.DS.hdr.Enable = static_cast<uint8_t>(enable);
    SetReceiverConfigParaToShareMemory(45 + link, &block);
}

inline void SetTcpLinkEnable(int link, int enable)
{
    TCPLinkBlock block{};
    GetReceiverConfigParaFromShareMemory(45 + link, &block);
    block.DS.hdr.Enable = static_cast<uint8_t>(enable);
    SetReceiverConfigParaToShareMemory(45 + link, &block);
}

inline void SetNtripServerSelection(int type, const std::vector<Selection> &entries, int enable = 1)
{
    NtripServerBlock block{};
    GetReceiverConfigParaFromShareMemory(48, &block);
    std::memset(&block.DS, 0, sizeof block.DS);
    block.DS.hdr.Enable = 1;
    block.DS.hdr.Type = static_cast<int8_t>(type);
    int capacity = 0;
    DSMsgEntry *group = GetNtripServerEnableTransDSMsgPointer(&block.DS, &capacity);
    for (size_t i = 0; group && i < entries.size() && static_cast<int>(i) < capacity; ++i) {
        group[i].MsgID = entries[i].id;
        group[i].Interval = entries[i].interval;
        group[i].Enable = 1;
    }
    block.DS.hdr.Enable = static_cast<uint8_t>(enable);
    SetReceiverConfigParaToShareMemory(48, &block);
}

}  // namespace nettest
