// Fixed commands and the set routines that turn one configuration value into
// its OEM board command.
#include "gnss/oem_command.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/ds_sample.h"

static int debug = 0;

namespace {

LogRepeat g_command_write_failures;

constexpr int kSmallBlock = 32, kSatelliteBlock = 64;

// Keeps the last write's result, or -1 once any write failed.
class Results {
public:
    void add(int r) { last_ = (r < 0 || last_ < 0) ? -1 : r; }
    int value() const { return last_; }

private:
    int last_ = 0;
};

int SendText(const char *text)
{
    return GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

// The text followed by zero bytes up to `size`, written as one block.
int SendBlock(const char *text, int size)
{
    char block[kSatelliteBlock] = {};
    std::snprintf(block, static_cast<size_t>(size), "%s", text);
    return GNSS_WriteCMDToOEM(&GNSSUartInfo, block, size);
}

// Whether a line of text that other software has the board execute makes it
// drop its port-2 logs: "unlogall" for every port or port 2, "reset",
// "freset".
bool LineDropsPort2Logs(std::string_view line)
{
    std::string lower;
    for (char c : line.substr(0, 40))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!lower.empty() && (lower.back() == '\r' || lower.back() == '\n' || lower.back() == ' '))
        lower.pop_back();
    if (lower == "reset" || lower == "freset" || lower.rfind("freset ", 0) == 0)
        return true;
    if (lower.rfind("unlogall", 0) != 0)
        return false;
    return lower.find("com1") == std::string::npos && lower.find("com3") == std::string::npos;
}

bool DropsPort2Logs(const char *text, int length)
{
    std::string_view all(text, static_cast<size_t>(length));
    while (!all.empty()) {
        size_t end = all.find('\n');
        std::string_view line = all.substr(0, end == std::string_view::npos ? all.size() : end + 1);
        if (LineDropsPort2Logs(line))
            return true;
        all.remove_prefix(line.size());
    }
    return false;
}

}  // namespace

int GNSS_WriteCMDToOEM(UART_INFO *uart, const void *text, int length)
{
    if (!uart || !text)
        return -1;
    LOG_DETAIL("OEM command: %.*s", length, static_cast<const char *>(text));
    if (length > 0 && DropsPort2Logs(static_cast<const char *>(text), length))
        GNSS_Port2Lost();
    int written = Write_Msg_To_Uart(uart, text, length);
    if (written != length)
        LOG_ERROR_REPEAT(g_command_write_failures, "OEM command write failed (%d of %d bytes)", written, length);
    else
        LOG_REPEAT_END(g_command_write_failures);
    return written;
}

int SendSetCOMCommandToOEMBoard(int port, int baud)
{
    if (baud > 921600)
        return -1;
    char command[OEM_CMD_SIZE];
    std::snprintf(command, sizeof command, "com com%d %d\r\n", port, baud);
    return SendText(command);
}

int SendRestartCommandToOEMBoard()
{
    GNSS_Port2Lost();
    return SendText("reset\r\n");
}

int GNSS_Saveconfig()
{
    return SendText("saveconfig\r\n");
}

int GNSS_UnlogAll()
{
    GNSS_Port2Lost();
    return SendText("unlogall\r\n");
}

int GNSS_UnlogAllOnPort(int port)
{
    if (port == OEM_PORT_SYSTEM)
        GNSS_Port2Lost();
    char command[OEM_CMD_SIZE];
    std::snprintf(command, sizeof command, "unlogall com%d\r\n", port);
    return SendText(command);
}

int GNSS_UnAutoPosition(int on)
{
    return SendText(on ? "set autotobase on\r\n" : "set autotobase off\r\n");
}

int OEM_CancelRoverMode(int port)
{
    char command[OEM_CMD_SIZE];
    int length = std::snprintf(command, sizeof command, "interfacemode com%d compass compass on\r\n", port);
    return Write_Msg_To_Uart(&GNSSUartInfo, command, length);
}

int GNSS_OEMPPSFuncControl()
{
    return SendText(GetConfigByte(ITEM_PPS) ? "ppscontrol enable positive 1 1000\r\n" : "ppscontrol disable\r\n");
}

int GNSS_OEMEventFuncControl()
{
    return SendText(GetConfigByte(ITEM_EVENT) ? "markcontrol mark1 enable negative 0 0\r\n"
                                           : "markcontrol mark1 disable negative 0 0\r\n");
}

int GNSS_OEMCutoffAngleControl()
{
    int32_t angle = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_MASK_ANGLE, &angle);
    if (angle > 90 || angle < -90) {
        LOG_ERROR("mask angle %d out of range", angle);
        return -1;
    }
    char command[OEM_CMD_SIZE];
    std::snprintf(command, sizeof command, "ECUTOFF %d\r\n", angle);
    return SendText(command);
}

int GNSS_OEMMoothFuncControl()
{
    return SendText(GetConfigByte(ITEM_SMOOTHING) ? "set cpsmoothpr on 20 15\r\n" : "set cpsmoothpr off\r\n");
}

int GNSS_SetAntennaPara()
{
    AntennaBlock antenna = {};
    GetReceiverConfigParaFromShareMemory(ITEM_ANTENNA, &antenna);
    if (!std::isfinite(antenna.High)) {
        LOG_ERROR("antenna height is not a number");
        return -1;
    }
    char command[OEM_CMD_SIZE];
    std::snprintf(command, sizeof command, "set antennaheight %.4f\r\n", static_cast<double>(antenna.High));
    return SendText(command);
}

int GNSS_OEMCleanRawEph()
{
    Results results;
    results.add(SendBlock("tst erase gpseph\r\n", kSmallBlock));
    results.add(SendBlock("tst erase bd2eph\r\n", kSmallBlock));
    results.add(SendBlock("tst erase gloeph\r\n", kSmallBlock));
    return results.value();
}

int GNSS_OEMVersionLog()
{
    return SendText("log versiona\r\n");
}

int GNSS_OEMVersionBLog()
{
    return SendText("log versionb\r\n");
}

int GNSS_OEMSatelliteSystemControl(int system)
{
    switch (system) {
    case 18:
        return SendBlock(GetConfigByte(ITEM_GPS_ENABLE) ? "unlockout gps\r\n" : "lockout gps\r\n", kSatelliteBlock);
    case 19:
        return SendBlock(GetConfigByte(ITEM_BDS_ENABLE) ? "unlockout bd2\r\nunlockout bd3\r\n"
                                                   : "lockout bd2\r\nlockout bd3\r\n",
                         kSatelliteBlock);
    case 20:
        return SendBlock(GetConfigByte(ITEM_GLO_ENABLE) ? "unlockout glonass\r\n" : "lockout glonass\r\n",
                         kSatelliteBlock);
    case 21: {
        uint8_t mask = GetConfigByte(ITEM_GAL_ENABLE);
        Results results;
        results.add(SendBlock((mask & 1) ? "unlockout galileo\r\n" : "lockout galileo\r\n", kSatelliteBlock));
        results.add(SendBlock((mask & 2) ? "unlockout qzss\r\n" : "lockout qzss\r\n", kSatelliteBlock));
        results.add(SendBlock((mask & 4) ? "unlockout sbas\r\n" : "lockout sbas\r\n", kSatelliteBlock));
        return results.value();
    }
    default:
        return -1;
    }
}

int OEM_DEFAULT_CMD()
{
    Results results;
    results.add(GNSS_Port2Ensure(218, 1));
    results.add(GNSS_Port2Ensure(227, 1));
    results.add(SendText("log m925b ontime 1\r\n"));
    results.add(SendText("log bestposb ontime 1\r\n"));
    results.add(SendText("log psrdopa ontime 1\r\n"));
    results.add(SendText("log timea ontime 1\r\n"));
    results.add(SendText("undulation user 0\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    results.add(SendText("log timea ontime 1\r\n"));
    // GGA and ZDA at 1 Hz must not stay slower than what an output asked for.
    GNSS_DSSampleReissue();
    return results.value();
}
