// What the PC and phone update tools send: "$$SX" frames of a package for
// COM1 (128-byte blocks) and for port 17777 (1024-byte blocks).
#pragma once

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
