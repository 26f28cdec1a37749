// Data-stream message ID and interval code -> the OEM board's log and unlog
// commands.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "gnss/oem_command.h"

static int debug = 0;

namespace {

// What interval code -128 asks for.
enum class OnMarker : uint8_t {
    Period,     // simply a period of 128.00
    OnChanged,  // "onchanged"
    Ontime32,   // "ontime 3 2"
    Ontime31,   // "ontime 3 1"
};

// Logs whose command ignores the interval code.
enum class Fixed : uint8_t {
    None,
    M925,     // "log com%d m925a ontime 5"
    Version,  // "log com%d versiona"
};

struct OemLog {
    uint16_t id;
    const char *names[3];
    OnMarker marker;
    bool unlog;
    Fixed fixed;
};

constexpr OemLog L(uint16_t id, const char *name, OnMarker marker = OnMarker::Period, bool unlog = true)
{
    return {id, {name, nullptr, nullptr}, marker, unlog, Fixed::None};
}

constexpr OemLog kLogs[] = {
    L(1, "rtcm1b"),
    L(3, "rtcm3b"),
    L(9, "rtcm9b"),
    L(18, "rtcm1819b"),
    L(19, "rtcm1819b"),
    L(31, "rtcm31b"),
    L(41, "rawephemb", OnMarker::OnChanged),
    {42, {"rtcm42bdsb", "rtcm42gpsb", nullptr}, OnMarker::Period, true, Fixed::None},
    {59, {"rtcm59b", "rtcm59b3b", "rtcm59sm9b"}, OnMarker::Period, true, Fixed::None},
    L(63, "rtcm0063b"),
    L(71, "bd2ephemb", OnMarker::OnChanged),
    L(140, "rangecmpb", OnMarker::OnChanged),
    L(147, "cmrobsb"),
    L(207, "gptra"),
    L(217, "gpybm"),
    L(218, "gpgga"),
    L(219, "gpgll"),
    L(221, "gpgsa"),
    L(222, "gpgst"),
    L(223, "gpgsv"),
    L(224, "ptnlavr"),
    L(225, "gprmc"),
    L(226, "gpvtg"),
    L(227, "gpzda"),
    L(228, "gphdt"),
    L(229, "ptnlpjk"),
    L(233, "ksxt"),
    L(241, "bestxyzb", OnMarker::Period, false),
    L(242, "bestxyz"),
    L(391, "cmrrefb"),
    L(412, "bd2rawephemb", OnMarker::OnChanged),
    L(712, "gpsephemb", OnMarker::OnChanged),
    L(723, "gloephemerisb", OnMarker::OnChanged),
    L(792, "glorawephemb", OnMarker::OnChanged),
    L(971, "heading"),
    L(1002, "rtcm1002b"),
    L(1004, "rtcm1004b"),
    L(1005, "rtcm1005b", OnMarker::Ontime32),
    L(1006, "rtcm1006b"),
    L(1007, "rtcm1007b"),
    L(1008, "rtcm1008b"),
    L(1010, "rtcm1010b"),
    L(1012, "rtcm1012b"),
    L(1019, "rtcm1019b"),
    L(1020, "rtcm1020b"),
    L(1033, "rtcm1033b", OnMarker::Ontime32),
    L(1045, "rtcm1045b"),
    L(1046, "rtcm1046b"),
    L(1074, "rtcm1074b"),
    L(1075, "rtcm1075b"),
    L(1084, "rtcm1084b", OnMarker::Ontime32),
    L(1085, "rtcm1085b"),
    L(1094, "rtcm1094b", OnMarker::Ontime31),
    L(1095, "rtcm1095b"),
    L(1104, "rtcm1104b"),
    L(1114, "rtcm1114b"),
    L(1115, "rtcm1115b"),
    L(1122, "galephemerisb", OnMarker::OnChanged),
    L(1124, "rtcm1124b", OnMarker::Ontime31),
    L(1125, "rtcm1125b"),
    L(1177, "galephemerisb", OnMarker::OnChanged),
    L(1178, "irnephemb", OnMarker::OnChanged),
    L(1230, "rtcm1230b"),
    L(4011, "rtcm4011b"),
    {925, {"m925a", nullptr, nullptr}, OnMarker::Period, false, Fixed::M925},
    L(9001, "timea", OnMarker::Period, false),
    L(9002, "bestposa", OnMarker::Period, false),
    L(9003, "psrdopa", OnMarker::Period, false),
    {9999, {"versiona", nullptr, nullptr}, OnMarker::Period, false, Fixed::Version},
};

const OemLog *FindLog(int id)
{
    for (const OemLog &log : kLogs)
        if (log.id == id)
            return &log;
    return nullptr;
}

void FormatLog(char *out, const OemLog &log, const char *name, int port, float period)
{
    if (log.fixed == Fixed::M925) {
        std::snprintf(out, OEM_CMD_SIZE, "log com%d m925a ontime 5\r\n", port);
        return;
    }
    if (log.fixed == Fixed::Version) {
        std::snprintf(out, OEM_CMD_SIZE, "log com%d versiona\r\n", port);
        return;
    }
    if (period == 128.0f) {
        switch (log.marker) {
        case OnMarker::OnChanged:
            std::snprintf(out, OEM_CMD_SIZE, "log com%d %s onchanged\r\n", port, name);
            return;
        case OnMarker::Ontime32:
            std::snprintf(out, OEM_CMD_SIZE, "log com%d %s ontime 3 2\r\n", port, name);
            return;
        case OnMarker::Ontime31:
            std::snprintf(out, OEM_CMD_SIZE, "log com%d %s ontime 3 1\r\n", port, name);
            return;
        case OnMarker::Period:
            break;
        }
    }
    std::snprintf(out, OEM_CMD_SIZE, "log com%d %s ontime %.2f\r\n", port, name, static_cast<double>(period));
}

}  // namespace

int OEM_BuildLogCommands(int mode, int port, int id, int code, char out[3][OEM_CMD_SIZE])
{
    if (mode != OEM_CMD_LOG && mode != OEM_CMD_UNLOG)
        return 0;
    const OemLog *log = FindLog(id);
    if (!log)
        return 0;
    if (mode == OEM_CMD_UNLOG && !log->unlog)
        return 0;

    float period = code > 0 ? 1.0f / static_cast<float>(code) : std::fabs(static_cast<float>(code));
    int built = 0;
    for (const char *name : log->names) {
        if (!name)
            break;
        std::memset(out[built], 0, OEM_CMD_SIZE);
        if (mode == OEM_CMD_LOG)
            FormatLog(out[built], *log, name, port, period);
        else
            std::snprintf(out[built], OEM_CMD_SIZE, "unlog com%d %s\r\n", port, name);
        ++built;
    }
    return built;
}

int SendLogMsgCommandToOEMBoard(int mode, int port, int id, int code)
{
    char commands[3][OEM_CMD_SIZE];
    int count = OEM_BuildLogCommands(mode, port, id, code, commands);
    if (count == 0)
        LOG_DETAIL("no %s command for message %d", mode == OEM_CMD_UNLOG ? "unlog" : "log", id);
    int result = 0;
    for (int i = 0; i < count; ++i) {
        int length = static_cast<int>(std::strlen(commands[i]));
        if (GNSS_WriteCMDToOEM(&GNSSUartInfo, commands[i], length) != length)
            result = -1;
        else if (result >= 0)
            result = length;
    }
    return result;
}
