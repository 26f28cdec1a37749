// COM1 commands that change settings: radio and data link, board power and
// routes, recording, work mode and base position, NTRIP links, cloud, WLAN.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "command/com1.h"
#include "command/com1_actions.h"
#include "command/radio_msg.h"
#include "core/config_file.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "gnss/oem_command.h"
#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"
#include "platform/platform_ops.h"
#include "platform/ql_gpio.h"
#include "platform/ql_modem.h"
#include "serial/uart.h"
#include "net/domain_ip.h"

namespace {


// "tcp client" / "tcp server" fill a block that the following "cors
// srctable" completes and stores.
enum class LinkSelection { None, Client, Server };
// The selection and both blocks persist between lines; "cors srctable" completes whichever block
// was selected last. Com1_ResetLinkSelection clears only the selection, not the blocks.
LinkSelection g_selection = LinkSelection::None;
NtripClientBlock g_client;
NtripServerBlock g_server;

// Accepts 1 to 5 digits with a value up to 65535, including "0". Inputs such as "65536", "-1" or
// "80a" are rejected and leave the port untouched.
bool ParsePort(const std::string &text, int32_t *port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535)
        return false;
    *port = static_cast<int32_t>(value);
    return true;
}

// The address token is taken as received so host names keep their case, while the port is taken
// from the lower-cased view. Each failure is logged separately, so a bad port does not stop a good
// address from being stored.
void SetAddressAndPort(const Com1Line &line, int address_token, int port_token, int32_t address[4], int32_t *port)
{
    std::string host = line.Token(address_token, true);
    if (!Com1_ParseAddress(host, address))
        LOG_ERROR("no usable address \"%s\": kept", host.c_str());
    if (!ParsePort(line.Token(port_token), port))
        LOG_ERROR("no usable port \"%s\": kept", line.Token(port_token).c_str());
}

}  // namespace

// Copies at most 32 bytes and at most size-1, after zero-filling the whole field, so the text ends
// with NUL. For example, a 40-character value into a 64-byte field keeps its first 32 characters.
void Com1_CopyText(char *field, size_t size, const std::string &value)
{
    size_t n = value.size() < 32 ? value.size() : 32;
    if (n > size - 1)
        n = size - 1;
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), n);
}

// A value equal to the stored serial number, ignoring case, gets "sn" in front. For example,
// serial "ABC123" and value "abc123" give "snabc123". An empty stored serial never matches.
std::string Com1_SerialRule(const std::string &value)
{
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    serial[15] = '\0';
    if (serial[0] != '\0' && strcasecmp(value.c_str(), serial) == 0)
        return "sn" + value;
    return value;
}

// Flushes after each message so console text appears at once.
void Com1_Console(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void Com1_SleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Com1_RoutePin(int level)
{
    Ql_GPIO_SetLevel(BOARD_COM1_ROUTE_PIN, level ? PINLEVEL_HIGH : PINLEVEL_LOW);
}

// Read-modify-write of the 3-byte flags item, so the other two flags keep their values. Here index
// 0 goes with the LEMO route, 1 with the radio and 2 with GNSS power.
void Com1_SetSwitch(int index, uint8_t value)
{
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    flags[index] = value;
    SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
}

uint8_t Com1_GetSwitch(int index)
{
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    return flags[index];
}

void Com1_SetMonitorByte(int item, uint8_t value)
{
    SetMonitorParaToShareMemory(item, &value);
}

// Switching on also resets RecMode to 0, while switching off leaves it. The item is stored before
// the operation is posted, and the update flag is raised last.
void Com1_SetStaticRecording(RecordChannelBlock *rec, bool on)
{
    if (on)
        rec->RecMode = 0;
    rec->DS.hdr.Enable = on ? 1 : 0;
    SetReceiverConfigParaToShareMemory(ITEM_REC1, rec);
    PostMonitorOperate(OP_RECORD1);
    SetReceiverRecUsrState(1, on ? 1 : 0);
    Com1_SetMonitorByte(MONITOR_DS_UPDATE_FLAG, 1);
}

// Nothing is stored or posted when the mode is already the wanted one, so repeated commands do not
// trigger the work-mode operation again.
void Com1_WorkModeChange(uint8_t wanted)
{
    uint8_t mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &mode);
    if (mode == wanted)
        return;
    SetReceiverConfigParaToShareMemory(ITEM_WORK_MODE, &wanted);
    PostMonitorOperate(OP_WORK_MODE);
}

bool Com1_ParseAddress(const std::string &text, int32_t parts[4])
{
    if (text.empty())
        return false;
    const char *dotted = domain_to_ip(text.c_str());
    if (!dotted)
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, dotted, &address) != 1)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(&address.s_addr);
    for (int i = 0; i < 4; ++i)
        parts[i] = b[i];
    return true;
}

int Com1_ToBoard(const char *text)
{
    return GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

void Com1_ResetLinkSelection()
{
    g_selection = LinkSelection::None;
}

// Makes the radio the data link: its switch goes on, the link becomes 1, and both NTRIP blocks are
// disabled before the radio is powered.
int Com1Cmd_RadioOn(const Com1Line &)
{
    Com1_SetSwitch(1, 1);
    uint8_t link = 1;
    SetReceiverConfigParaToShareMemory(ITEM_DATA_LINK, &link);
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    client.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);
    NtripServerBlock server{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    server.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    J61_RadioCtrl(1);
    return COM1_RESULT_RADIO_ON;
}

// The link is cleared only when it is the radio (1); any other link is kept.
int Com1Cmd_RadioOff(const Com1Line &)
{
    uint8_t link = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_LINK, &link);
    if (link == 1) {
        link = 0;
        SetReceiverConfigParaToShareMemory(ITEM_DATA_LINK, &link);
    }
    Com1_SetSwitch(1, 0);
    J61_RadioCtrl(0);
    return COM1_RESULT_RADIO_OFF;
}

int Com1Cmd_GnssPower(const Com1Line &, int on)
{
    J61_AutoStartDev(on);
    // Charger variants also get the boost output enabled, for both on and off.
    if (Dev_IsChargerVariant(DevTypeNum)) {
        Boost_en_output();
        Boost_en_level(1);
    }
    Com1_SetSwitch(2, static_cast<uint8_t>(on));
    return on ? COM1_RESULT_GNSS_ON : COM1_RESULT_GNSS_OFF;
}

int Com1Cmd_LemoUhf(const Com1Line &)
{
    // Unlike the LCD route below, this one raises the route pin and sets UART1 control to 1. Both
    // routes leave COM1 in passthrough.
    Com1_SetSwitch(0, 1);
    Com1_RoutePin(1);
    J61_Uart1Ctrl(1);
    UartCom1.passthrough = 1;
    return COM1_RESULT_PANEL_TEST;
}

int Com1Cmd_LemoLcd(const Com1Line &)
{
    J61_Uart1Ctrl(0);
    Com1_SetSwitch(0, 0);
    UartCom1.passthrough = 1;
    return COM1_RESULT_PANEL_TEST;
}

int Com1Cmd_LcdReset(const Com1Line &)
{
    Com1_RoutePin(1);
    J61_Uart1Ctrl(0);
    Com1_SetSwitch(0, 0);
    lcd_power_ctrl(1);
    Com1_SleepMs(100);
    lcd_power_ctrl(0);
    return COM1_RESULT_LCD_RESET;
}

int Com1Cmd_RadioReset(const Com1Line &)
{
    // Powers the radio down for 100 ms, routes COM1 and UART1 to it, then power-cycles it a second
    // time with another 100 ms pause.
    J61_RadioCtrl(0);
    Com1_SleepMs(100);
    Com1_RoutePin(1);
    J61_Uart1Ctrl(1);
    J61_RadioCtrl(1);
    Com1_SetSwitch(0, 1);
    J61_RadioCtrl(0);
    Com1_SleepMs(100);
    J61_RadioCtrl(1);
    return COM1_RESULT_RADIO_RESET;
}

int Com1Cmd_RadioConfig(const Com1Line &line)
{
    size_t at = line.text.find("$$0000");
    // The offset is found in the lower-cased view and applied to the original, so the frame keeps
    // its received case.
    std::string_view frame = line.original.substr(at);
    if (!DecodeRadioMessage(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), RADIO_FRAME_CONFIG))
        return CMD_RESULT_NONE;
    // Channel characters at 7..13, parameters at 14..16 of the frame.
    if (frame.size() < 17) {
        LOG_ERROR("radio configuration frame of %zu bytes: too short, ignored", frame.size());
        return CMD_RESULT_NONE;
    }
    // The field is cleared first so that nothing from an earlier value remains after the 7 copied
    // characters.
    std::memset(Radio_msg.Frequency, 0, sizeof Radio_msg.Frequency);
    std::memcpy(Radio_msg.Frequency, frame.data() + 7, 7);
    Radio_msg.Workmode = static_cast<uint8_t>(frame[14]);
    Radio_msg.Protocol = static_cast<uint8_t>(frame[15]);
    Radio_msg.Power = static_cast<uint8_t>(frame[16]);
    return CMD_RESULT_NONE;
}

int Com1Cmd_OemUpdate(const Com1Line &)
{
    // The flag is set first. "reset" is sent once before and once after the route pin is lowered,
    // and then the hardware is reset.
    oem_update = 1;
    Com1_ToBoard("reset\r\n");
    Com1_RoutePin(0);
    Com1_ToBoard("reset\r\n");
    SYS_HWRESET();
    return CMD_RESULT_NONE;
}

int Com1Cmd_StaticOn(const Com1Line &)
{
    static_mode = 1;
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    Com1_SetStaticRecording(&rec, true);
    return COM1_RESULT_STATIC_ON;
}

int Com1Cmd_StaticOff(const Com1Line &)
{
    static_mode = 0;
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    Com1_SetStaticRecording(&rec, false);
    return COM1_RESULT_STATIC_OFF;
}

int Com1Cmd_FixPosition(const Com1Line &line)
{
    // atof gives 0 for a missing or non-numeric token. The hemispheres come from the current GGA,
    // not from the command.
    double latitude = std::atof(line.Token(3).c_str());
    double longitude = std::atof(line.Token(4).c_str());
    double height = std::atof(line.Token(5).c_str());
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    BasePosition station{};
    GetReceiverConfigParaFromShareMemory(ITEM_BASE_POSITION, &station);
    station.Longitude = longitude;
    station.LongitudeHemisphere = gga.lon_hemisphere;
    station.Latitude = latitude;
    station.LatitudeHemisphere = gga.lat_hemisphere;
    station.Height = height;
    station.State = 1;
    SetReceiverConfigParaToShareMemory(ITEM_BASE_POSITION, &station);
    // The position is stored before the work mode is switched to 1 and the station state is set to
    // 0.
    Com1_WorkModeChange(1);
    Com1_SetMonitorByte(MONITOR_STATION_STATE, 0);
    return COM1_RESULT_FIX_POSITION;
}

int Com1Cmd_TcpClient(const Com1Line &line)
{
    g_selection = LinkSelection::Client;
    // The stored block is loaded first, so fields this line does not set keep their values. Tokens
    // 7 and 8 give address and port, and the block is stored only by a following "cors srctable".
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &g_client);
    g_client.Enable = 1;
    SetAddressAndPort(line, 7, 8, g_client.CasterIP, &g_client.CasterPort);
    return COM1_RESULT_TCP_CLIENT;
}

int Com1Cmd_TcpServer(const Com1Line &line)
{
    g_selection = LinkSelection::Server;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &g_server);
    g_server.Enable = 1;
    SetAddressAndPort(line, 7, 8, g_server.CasterIP, &g_server.CasterPort);
    return COM1_RESULT_TCP_SERVER;
}

int Com1Cmd_CorsSrctable(const Com1Line &line)
{
    std::string mount = line.Token(6, true), user = line.Token(7, true), password = line.Token(8, true);
    // The Enable check requires the matching tcp command to have filled the block. The client's
    // user and password pass through Com1_SerialRule, while the server's are taken as given and
    // the update flag is raised before its store.
    if (g_selection == LinkSelection::Server && g_server.Enable) {
        Com1_CopyText(g_server.MountPoint, sizeof g_server.MountPoint, mount);
        Com1_CopyText(g_server.User, sizeof g_server.User, user);
        Com1_CopyText(g_server.Password, sizeof g_server.Password, password);
        Com1_SetMonitorByte(MONITOR_DS_UPDATE_FLAG, 1);
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &g_server);
    } else if (g_selection == LinkSelection::Client && g_client.Enable) {
        Com1_CopyText(g_client.MountPoint, sizeof g_client.MountPoint, mount);
        Com1_CopyText(g_client.User, sizeof g_client.User, Com1_SerialRule(user));
        Com1_CopyText(g_client.Password, sizeof g_client.Password, Com1_SerialRule(password));
        SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &g_client);
    }
    return COM1_RESULT_CORS;
}

int Com1Cmd_Cloud(const Com1Line &line)
{
    uint8_t mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &mode);
    // In smart station mode, the station is shut down, the mode is set to 0 and the radio is
    // switched off before the TCP1 address is changed.
    if (mode == WORK_MODE_SMART_STATION) {
        Shutdown_DizovEded_station();
        Com1_WorkModeChange(0);
        J61_RadioCtrl(0);
        Com1_SetSwitch(1, 0);
    }
    TCPLinkBlock tcp{};
    GetReceiverConfigParaFromShareMemory(ITEM_TCP1, &tcp);
    SetAddressAndPort(line, 2, 3, tcp.ServerIP, &tcp.ServerPort);
    SetReceiverConfigParaToShareMemory(ITEM_TCP1, &tcp);
    PostMonitorOperate(OP_SAVE_30);
    return COM1_RESULT_CLOUD;
}

int Com1Cmd_Dizoveded(const Com1Line &, int on)
{
    // On selects smart station mode with station state 1; off selects mode 0 with state 2.
    Com1_WorkModeChange(on ? WORK_MODE_SMART_STATION : 0);
    Com1_SetMonitorByte(MONITOR_STATION_STATE, on ? 1 : 2);
    return COM1_RESULT_STATION;
}

int Com1Cmd_Wifi(const Com1Line &, int up)
{
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    wlan.Enable = static_cast<uint8_t>(up);
    SetReceiverConfigParaToShareMemory(ITEM_WLAN, &wlan);
    PostMonitorOperate(OP_WLAN);
    // Sync runs only when the WLAN goes down, and its failure is only logged.
    if (!up && Platform_Sync() != 0)
        LOG_ERROR("tst wifi down: sync failed");
    return COM1_RESULT_WIFI;
}

int Com1Cmd_WifiPasswordReset(const Com1Line &)
{
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    // Nine bytes copy the literal together with its terminating NUL.
    std::memcpy(wlan.APPassword, "58203917", 9);
    SetReceiverConfigParaToShareMemory(ITEM_WLAN, &wlan);
    Com1_Console("\r\neffective after restart\r\n");
    WriteTolvanConfigPara(&TolvanConfig);
    return COM1_RESULT_SERVICE;
}

int Com1Cmd_Csq(const Com1Line &)
{
    char reply[64];
    int n;
    // The missing-SIM reply ends with CR LF; the strength reply has no line end.
    if (!Board_SimPresent()) {
        n = std::snprintf(reply, sizeof reply, "Please check SIM1 status\r\n");
    } else {
        int csq = 0;
        QL_NW_GetCSQ(&csq);
        n = std::snprintf(reply, sizeof reply, "SIM1 GPRS strength:%d", csq);
    }
    Com1_Write(reply, n);
    return CMD_RESULT_NONE;
}

int Com1Cmd_Imei(const Com1Line &)
{
    char imei[64] = {};
    QL_DEV_GetImei(imei, sizeof imei);
    Com1_Console("%s\r\n", imei);
    return CMD_RESULT_NONE;
}
