// What the PC and phone update tools send: "$$SX" frames of a package for
// COM1 (128-byte blocks) and for port 17777 (1024-byte blocks).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "update/update_frame.h"

inline std::string UpdateBytes(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// COM1: data frames of 128 bytes (the last padded with zeros) and the end
// frame with the transfer CRC; *crc gets that CRC.
inline std::vector<std::string> SerialToolFrames(const std::vector<uint8_t> &image, uint32_t *crc_out = nullptr)
{
    std::vector<std::string> frames;
    uint32_t crc = 0;
    for (size_t at = 0; at < image.size(); at += UPDATE_SX_DATA) {
        uint8_t data[UPDATE_SX_DATA] = {};
        for (size_t i = 0; i < UPDATE_SX_DATA && at + i < image.size(); ++i)
            data[i] = image[at + i];
        crc = Update_CrcChain(crc, data, sizeof data);
        uint8_t f[UPDATE_SX_FRAME_SIZE];
        Update_BuildSXFrame(f, UPDATE_SX_DATA_PC, 0, 0, 0, data);
        frames.emplace_back(reinterpret_cast<char *>(f), sizeof f);
    }
    uint8_t end[UPDATE_SX_DATA] = {};
    Update_PutLe32(end, crc);
    uint8_t f[UPDATE_SX_FRAME_SIZE];
    Update_BuildSXFrame(f, UPDATE_SX_END, 0, 0, 0, end);
    frames.emplace_back(reinterpret_cast<char *>(f), sizeof f);
    if (crc_out)
        *crc_out = crc;
    return frames;
}

// The phone's Bluetooth update frames.  A data block: "$$SX", 0x15, L (data + 5) at 5..8, block number at 9, the
// data from 14, XOR of bytes 2..L+8 at L+9, CR LF.
inline std::string PhoneBlock(int number, const std::string &data)
{
    uint32_t l = static_cast<uint32_t>(data.size() + 5);
    std::string f(14, '\0');
    f.replace(0, 4, "$$SX");
    Update_PutLe32(reinterpret_cast<uint8_t *>(f.data()) + 5, l);
    f[4] = 0x15;
    f[9] = static_cast<char>(number);
    f += data;
    f += static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, f.size() - 2));
    return f + "\r\n";
}

inline std::string PhoneEnd(uint32_t crc)
{
    std::string f(18, '\0');
    f.replace(0, 4, "$$SX");
    f[4] = 0x11;
    Update_PutLe32(reinterpret_cast<uint8_t *>(f.data()) + 14, crc);
    f += static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, 16));
    return f + "\r\n";
}

// Port 17777: a frame with a payload ("$$SS", "$$AT", "$$SP"): byte 5 the
// payload length, the XOR of bytes 2.. at 6 + n, CR LF.
inline std::string WebToolFrame(const char kind[3], const std::string &payload = "")
{
    std::string f = std::string("$$") + kind + '\0' + static_cast<char>(payload.size()) + payload;
    f += static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, f.size() - 2));
    return f + "\r\n";
}

// Port 17777: 1038-byte "$$SX" frames of 1024 data bytes and the end frame
// with the CRC and the four selection bytes.
inline std::vector<std::string> WebToolFrames(const std::vector<uint8_t> &package, const uint8_t selection[4],
                                              uint32_t crc_adjust = 0)
{
    std::vector<std::string> frames;
    uint32_t crc = 0;
    for (size_t at = 0; at < package.size(); at += 1024) {
        std::string f(1038, '\0');
        f.replace(0, 4, "$$SX");
        f[4] = 0x15;
        for (size_t i = 0; i < 1024 && at + i < package.size(); ++i)
            f[11 + i] = static_cast<char>(package[at + i]);
        crc = Update_CrcChain(crc, reinterpret_cast<const uint8_t *>(f.data()) + 11, 1024);
        f[1035] = static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, 1033));
        f[1036] = '\r';
        f[1037] = '\n';
        frames.push_back(f);
    }
    std::string end(1038, '\0');
    end.replace(0, 4, "$$SX");
    end[4] = 0x11;
    Update_PutLe32(reinterpret_cast<uint8_t *>(end.data()) + 11, crc + crc_adjust);
    for (int i = 0; i < 4; ++i)
        end[15 + i] = static_cast<char>(selection[i]);
    end[1035] = static_cast<char>(Update_Xor(reinterpret_cast<const uint8_t *>(end.data()) + 2, 1033));
    end[1036] = '\r';
    end[1037] = '\n';
    frames.push_back(end);
    return frames;
}

// Reply frames of the serial channel: "$$", two letters, flag, length,
// payload, XOR, CR LF; "SX" frames as (letters, status) pairs.
struct ToolReply {
    std::string kind;
    std::string payload;
};
inline std::vector<ToolReply> ParseToolReplies(const std::string &bytes)
{
    std::vector<ToolReply> out;
    size_t at = 0;
    while ((at = bytes.find("$$", at)) != std::string::npos && at + 6 <= bytes.size()) {
        size_t n = static_cast<uint8_t>(bytes[at + 5]);
        if (at + 6 + n + 3 > bytes.size())
            break;
        out.push_back({bytes.substr(at + 2, 2), bytes.substr(at + 6, n)});
        at += 6 + n + 3;
    }
    return out;
}

// Sends one frame of the PC tool on a connected socket and waits up to 10 s
// for the reply of the given kind; {"none", what came} otherwise.
inline ToolReply ExchangeToolFrame(int fd, const std::string &frame, const std::string &kind)
{
    if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
        return {"none", ""};
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto &r : ParseToolReplies(got))
            if (r.kind == kind)
                return r;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[2048];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    return {"none", got};
}

// A zip archive member as a hostile tool may write it: any name, any Unix
// file type (a link's data is its target), deflated or stored, optionally
// `zeros` zero bytes instead of `data`, and headers that may list a size
// other than the real one.
struct ZipMember {
    std::string name;
    std::string data;
    uint32_t mode = 0100644;
    bool deflate = false;
    uint64_t zeros = 0;
    int64_t listed_size = -1;  // -1: the real size
};

inline std::vector<uint8_t> ZipOf(const std::vector<ZipMember> &members)
{
    auto put16 = [](std::string &o, uint32_t v) {
        o += static_cast<char>(v & 0xFF);
        o += static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::string &o, uint32_t v) {
        put16(o, v & 0xFFFF);
        put16(o, v >> 16);
    };
    std::string out, central;
    for (const ZipMember &m : members) {
        std::string stored;
        uint64_t size = m.zeros ? m.zeros : m.data.size();
        uLong crc = crc32(0, nullptr, 0);
        if (m.deflate || m.zeros) {
            z_stream z{};
            deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
            std::string zero(1 << 20, '\0');
            std::vector<uint8_t> buffer(1 << 16);
            uint64_t left = size;
            const std::string &source = m.zeros ? zero : m.data;
            do {
                size_t take = m.zeros ? static_cast<size_t>(std::min<uint64_t>(left, zero.size())) : m.data.size();
                left -= take;
                crc = crc32(crc, reinterpret_cast<const Bytef *>(source.data()), static_cast<uInt>(take));
                z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(source.data()));
                z.avail_in = static_cast<uInt>(take);
                int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
                do {
                    z.next_out = buffer.data();
                    z.avail_out = static_cast<uInt>(buffer.size());
                    deflate(&z, flush);
                    stored.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
                } while (z.avail_out == 0);
            } while (left > 0);
            deflateEnd(&z);
        } else {
            stored = m.data;
            crc = crc32(crc, reinterpret_cast<const Bytef *>(m.data.data()), static_cast<uInt>(m.data.size()));
        }
        uint32_t listed = static_cast<uint32_t>(m.listed_size >= 0 ? static_cast<uint64_t>(m.listed_size) : size);
        uint32_t method = (m.deflate || m.zeros) ? 8 : 0;
        uint32_t offset = static_cast<uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, method);
        put32(out, 0);
        put32(out, static_cast<uint32_t>(crc));
        put32(out, static_cast<uint32_t>(stored.size()));
        put32(out, listed);
        put16(out, static_cast<uint32_t>(m.name.size()));
        put16(out, 0);
        out += m.name + stored;
        put32(central, 0x02014b50);
        put16(central, 0x031E);
        put16(central, 20);
        put16(central, 0);
        put16(central, method);
        put32(central, 0);
        put32(central, static_cast<uint32_t>(crc));
        put32(central, static_cast<uint32_t>(stored.size()));
        put32(central, listed);
        put16(central, static_cast<uint32_t>(m.name.size()));
        put32(central, 0);
        put32(central, 0);
        put32(central, m.mode << 16);
        put32(central, offset);
        central += m.name;
    }
    uint32_t at = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, static_cast<uint32_t>(members.size()));
    put16(out, static_cast<uint32_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, at);
    put16(out, 0);
    return std::vector<uint8_t>(out.begin(), out.end());
}

inline std::string ZipText(const std::vector<ZipMember> &members)
{
    return UpdateBytes(ZipOf(members));
}
