#include "core/operate_check.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/config_file.h"
#include "core/items.h"
#include "core/log.h"
#include "core/share_memory.h"

namespace {

// Collects the first refused value of a check.
struct Checker {
    OperateRefusal *out;
    int item;

    bool Refuse(const std::string &what)
    {
        if (out->reason.empty())
            out->reason = what;
        bool listed = false;
        for (int i : out->items)
            listed = listed || i == item;
        if (!listed)
            out->items.push_back(item);
        return false;
    }
    bool Flag(const char *name, int value)
    {
        return value == 0 || value == 1 ? true : Refuse(std::string(name) + " " + std::to_string(value) + " is not 0 or 1");
    }
    bool Range(const char *name, long value, long low, long high)
    {
        if (value >= low && value <= high)
            return true;
        return Refuse(std::string(name) + " " + std::to_string(value) + " is outside " + std::to_string(low) + ".." +
                      std::to_string(high));
    }
    bool Number(const char *name, double value, double low, double high)
    {
        if (std::isfinite(value) && value >= low && value <= high)
            return true;
        char text[160];
        std::snprintf(text, sizeof text, "%s %g is outside %g..%g", name, value, low, high);
        return Refuse(text);
    }
    bool Address(const char *name, const int32_t parts[4])
    {
        for (int i = 0; i < 4; ++i)
            if (parts[i] < 0 || parts[i] > 255) {
                char text[160];
                std::snprintf(text, sizeof text, "%s %d.%d.%d.%d is not an IPv4 address", name, parts[0], parts[1],
                              parts[2], parts[3]);
                return Refuse(text);
            }
        return true;
    }
    bool Mask(const char *name, const int32_t parts[4])
    {
        if (!Address(name, parts))
            return false;
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i)
            bits = bits << 8 | static_cast<uint32_t>(parts[i]);
        // A mask is ones followed by zeros.
        if ((~bits & (~bits + 1)) != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "%s %d.%d.%d.%d is not a network mask", name, parts[0], parts[1], parts[2],
                          parts[3]);
            return Refuse(text);
        }
        return true;
    }
    // A text field: NUL-terminated inside its size, printable ASCII, at most
    // `longest` characters; `extra_bad` lists further characters refused.
    bool Text(const char *name, const char *field, size_t size, size_t shortest, size_t longest,
              const char *extra_bad = "")
    {
        size_t n = strnlen(field, size);
        if (n == size)
            return Refuse(std::string(name) + " is not terminated inside its field");
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(field[i]);
            if (c < 0x20 || c > 0x7e)
                return Refuse(std::string(name) + " holds a control character, a line break or a non-ASCII byte");
            if (std::strchr(extra_bad, c))
                return Refuse(std::string(name) + " holds the character '" + static_cast<char>(c) + "'");
        }
        if (n < shortest || n > longest)
            return Refuse(std::string(name) + " has " + std::to_string(n) + " characters, not " +
                          std::to_string(shortest) + ".." + std::to_string(longest));
        return true;
    }
    bool DataStreamHeader(const char *name, const DSConfigHeader &hdr)
    {
        std::string n = name;
        return Flag((n + " data-stream enable").c_str(), hdr.Enable) &&
               Range((n + " data-stream type").c_str(), hdr.Type, 0, DS_GROUP_CUSTOM);
    }
};

constexpr char kBlank[] = " ";

void CheckItem(int item, const ConfigRecord &r, OperateRefusal *out)
{
    Checker c{out, item};
    switch (item) {
    case ITEM_IP: c.Address("IP", r.IP); break;
    case ITEM_NETMASK: c.Mask("NetMask", r.NetMask); break;
    case ITEM_GATEWAY: c.Address("Gateway", r.Gateway); break;
    case ITEM_DNS1: c.Address("DNS1", r.DNS1); break;
    case ITEM_DNS2: c.Address("DNS2", r.DNS2); break;
    case ITEM_HTTP_PORT: c.Range("HttpPort", r.HttpPort, 1, 65535); break;
    case ITEM_FTP_PORT: c.Range("FtpPort", r.FtpPort, 1, 65535); break;
    case ITEM_DEVICE_NAME:
        // Also offered to DHCP as the host name, which takes it only when it
        // is one (and goes without it otherwise).
        c.Text("DeviceName", r.DeviceName, sizeof r.DeviceName, 0, sizeof r.DeviceName - 1);
        break;
    case ITEM_AUTO_GET_IP: c.Flag("AutoGetIP", r.AutoGetIP); break;
    case ITEM_WORK_MODE: c.Range("WorkMode", r.WorkMode, 0, 3); break;
    case ITEM_PPS: c.Flag("PPS", r.PPS); break;
    case ITEM_EVENT: c.Flag("Event", r.Event); break;
    case ITEM_MASK_ANGLE: c.Range("MaskAngle", r.MaskAngle, -90, 90); break;
    case ITEM_SMOOTHING: c.Flag("MoothFun", r.MoothFun); break;
    case ITEM_GPS_ENABLE: c.Flag("GPSEnable", r.GPSEnable); break;
    case ITEM_BDS_ENABLE: c.Flag("BDEnable", r.BDEnable); break;
    case ITEM_GLO_ENABLE: c.Flag("GLOEnable", r.GLOEnable); break;
    case ITEM_GAL_ENABLE: c.Range("GALEnable", r.GALEnable, 0, 7); break;
    case ITEM_DATA_CALL:
        c.Flag("DataCall-E", r.DataCall.Enable) &&
            c.Text("DataCall-APN", r.DataCall.APN, sizeof r.DataCall.APN, 0, 32, kBlank) &&
            c.Text("DataCall-UNAME", r.DataCall.UserName, sizeof r.DataCall.UserName, 0, 16) &&
            c.Text("DataCall-UPWD", r.DataCall.Password, sizeof r.DataCall.Password, 0, 16);
        break;
    case ITEM_ANTENNA: c.Number("Antenna-High", r.Antenna.High, 0, 100); break;
    case ITEM_REC1:
    case ITEM_REC2: {
        const RecordChannelBlock &rec = r.Rec[item == ITEM_REC1 ? 0 : 1];
        const char *name = item == ITEM_REC1 ? "REC1" : "REC2";
        std::string n = name;
        if (rec.FileType != 1 && rec.FileType != 2 && rec.FileType != 4) {
            c.Refuse(n + "-FileType " + std::to_string(rec.FileType) + " is not 1, 2 or 4");
            break;
        }
        c.Flag((n + "-RecMode").c_str(), rec.RecMode) &&
            c.Number((n + "-RecInterval").c_str(), rec.RecInterval, 0, 24) &&
            c.Range((n + "-RecMaxSpace").c_str(), rec.RecMaxSpace, 0, 1000000) &&
            c.Flag((n + "-RecCircular").c_str(), rec.RecCircular) && c.DataStreamHeader(name, rec.DS.hdr);
        break;
    }
    case ITEM_COM1:
    case ITEM_COM2: {
        const SerialPortBlock &com = r.COM[item == ITEM_COM1 ? 0 : 1];
        const char *name = item == ITEM_COM1 ? "COM1" : "COM2";
        static const int32_t kRates[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
        bool known = false;
        for (int32_t rate : kRates)
            known = known || com.Baudrate == rate;
        if (!known) {
            c.Refuse(std::string(name) + "-Baudrate " + std::to_string(com.Baudrate) + " is not a rate of the board");
            break;
        }
        c.Range((std::string(name) + "-Verify").c_str(), com.Verify, 0, 2) && c.DataStreamHeader(name, com.DS.hdr);
        break;
    }
    case ITEM_TCP1:
    case ITEM_TCP2: {
        const TCPLinkBlock &tcp = r.TCP[item == ITEM_TCP1 ? 0 : 1];
        std::string n = item == ITEM_TCP1 ? "TCP1" : "TCP2";
        c.Range((n + "-WorkMode").c_str(), tcp.WorkMode, 0, 2) &&
            c.Range((n + "-LocalPort").c_str(), tcp.LocalPort, 1, 65535) &&
            c.Address((n + "-ServerIP").c_str(), tcp.ServerIP) &&
            c.Range((n + "-ServerPort").c_str(), tcp.ServerPort, tcp.WorkMode == 1 ? 1 : 0, 65535) &&
            c.DataStreamHeader(n.c_str(), tcp.DS.hdr);
        break;
    }
    case ITEM_NTRIP_CLIENT: {
        // The caster may still be missing (the command channels enable the
        // link and fill it in separately); what is there must be usable.
        const NtripClientBlock &b = r.NtripClient;
        c.Flag("NRPC-EN", b.Enable) && c.Address("NRPC-SIP", b.CasterIP) &&
            c.Range("NRPC-SP", b.CasterPort, 0, 65535) &&
            c.Text("NRPC-UN", b.User, sizeof b.User, 0, 32, " :") &&
            c.Text("NRPC-UP", b.Password, sizeof b.Password, 0, 32, kBlank) &&
            c.Text("NRPC-MP", b.MountPoint, sizeof b.MountPoint, 0, 32, kBlank);
        break;
    }
    case ITEM_NTRIP_SERVER: {
        const NtripServerBlock &b = r.NtripServer;
        c.Flag("NRPS-VS", b.Enable) && c.Address("NRPS-CIP", b.CasterIP) &&
            c.Range("NRPS-CP", b.CasterPort, 0, 65535) && c.Text("NRPS-UN", b.User, sizeof b.User, 0, 32, " :") &&
            c.Text("NRPS-UP", b.Password, sizeof b.Password, 0, 32, kBlank) &&
            c.Text("NRPS-MP", b.MountPoint, sizeof b.MountPoint, 0, 32, kBlank) &&
            c.DataStreamHeader("NRPS", b.DS.hdr);
        break;
    }
    case ITEM_WLAN: {
        const WlanBlock &w = r.Wlan;
        bool ok = c.Flag("Wlan-E", w.Enable) && c.Flag("Wlan-Mode", w.Mode) &&
                  c.Text("Wlan-AP-SSID", w.APSSID, sizeof w.APSSID, 0, 32) &&
                  c.Text("Wlan-STA-SSID", w.STASSID, sizeof w.STASSID, 0, 32, "\"") &&
                  c.Text("Wlan-AP-PWD", w.APPassword, sizeof w.APPassword, 0, 32) &&
                  c.Text("Wlan-STA-PWD", w.STAPassword, sizeof w.STAPassword, 0, 32, "\"") &&
                  c.Address("Wlan-AP-IP", w.APIP);
        // WPA passphrases have 8 to 63 characters.
        if (ok && w.Mode == 0)
            c.Text("Wlan-AP-PWD", w.APPassword, sizeof w.APPassword, 8, 32);
        if (ok && w.Enable == 1 && w.Mode == 1)
            c.Text("Wlan-STA-SSID", w.STASSID, sizeof w.STASSID, 1, 32) &&
                c.Text("Wlan-STA-PWD", w.STAPassword, sizeof w.STAPassword, 8, 32);
        break;
    }
    case ITEM_POWER_FLAGS:
        c.Range("Uart2-Channel-Select", r.Uart2ChannelSelect, 0, 2) && c.Flag("Radio_Enable", r.Radio_Enable) &&
            c.Range("GNSS_Enable", r.GNSS_Enable, 0, 2);
        break;
    case ITEM_RADIO: {
        const RadioBlock &radio = r.Radio;
        if (!c.Flag("Radio-E", radio.Enable))
            break;
        if (radio.Workmode != '0' && radio.Workmode != '1') {
            c.Refuse("Radio-Workmode " + std::to_string(radio.Workmode) + " is not the character '0' or '1'");
            break;
        }
        if (!c.Text("Radio-Frequency", radio.Frequency, sizeof radio.Frequency, 0, 7))
            break;
        for (const char *p = radio.Frequency; *p; ++p)
            if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.') {
                c.Refuse("Radio-Frequency may hold only digits and '.'");
                break;
            }
        c.DataStreamHeader("Radio", radio.DS.hdr);
        break;
    }
    case ITEM_BLUETOOTH:
        c.Flag("BT-SW", r.BT_SW) && c.Text("BT-NAME", r.BT_NAME, sizeof r.BT_NAME, 1, 19);
        break;
    case ITEM_RELAY_MODE: c.Flag("Relay_mode", r.Relay_mode); break;
    default: break;
    }
}

// The items each operation applies.  Operations that only save the record
// (the web server stored something that needs no action now) check every
// item with a rule, as they save them all.
const std::vector<int> &ItemsOf(int code)
{
    static const std::vector<int> kNone;
    static const std::vector<int> kAll = {
        ITEM_IP,         ITEM_NETMASK,    ITEM_GATEWAY,     ITEM_DNS1,        ITEM_DNS2,         ITEM_HTTP_PORT,
        ITEM_FTP_PORT,   ITEM_DEVICE_NAME, ITEM_AUTO_GET_IP, ITEM_WORK_MODE,  ITEM_PPS,          ITEM_EVENT,
        ITEM_MASK_ANGLE, ITEM_SMOOTHING,  ITEM_GPS_ENABLE,  ITEM_BDS_ENABLE,  ITEM_GLO_ENABLE,   ITEM_GAL_ENABLE,
        ITEM_DATA_CALL,  ITEM_ANTENNA,    ITEM_REC1,        ITEM_REC2,        ITEM_COM1,         ITEM_COM2,
        ITEM_TCP1,       ITEM_TCP2,       ITEM_NTRIP_CLIENT, ITEM_NTRIP_SERVER, ITEM_WLAN,       ITEM_POWER_FLAGS,
        ITEM_RADIO,      ITEM_BLUETOOTH,  ITEM_RELAY_MODE,
    };
    static const struct {
        int code;
        std::vector<int> items;
    } kTable[] = {
        {OP_IP, {ITEM_IP}},
        {OP_NETMASK, {ITEM_NETMASK, ITEM_GATEWAY}},
        {OP_GATEWAY, {ITEM_GATEWAY}},
        {OP_DNS1, {ITEM_DNS1}},
        {OP_DNS2, {ITEM_DNS2}},
        {OP_HTTP_PORT, {ITEM_HTTP_PORT}},
        {OP_FTP_PORT, {ITEM_FTP_PORT}},
        {OP_DEVICE_NAME, {ITEM_DEVICE_NAME}},
        {OP_ADDRESS_MODE, {ITEM_AUTO_GET_IP}},
        {OP_WORK_MODE, {ITEM_WORK_MODE}},
        {OP_WORK_MODE_35, {ITEM_WORK_MODE}},
        {OP_PPS, {ITEM_PPS}},
        {OP_EVENT, {ITEM_EVENT}},
        {OP_MASK_ANGLE, {ITEM_MASK_ANGLE}},
        {OP_SMOOTHING, {ITEM_SMOOTHING}},
        {OP_GPS, {ITEM_GPS_ENABLE}},
        {OP_BEIDOU, {ITEM_BDS_ENABLE}},
        {OP_GLONASS, {ITEM_GLO_ENABLE}},
        {OP_GALILEO, {ITEM_GAL_ENABLE}},
        {OP_DATA_CALL, {ITEM_DATA_CALL}},
        {OP_ANTENNA_HEIGHT, {ITEM_ANTENNA}},
        {OP_RECORD1, {ITEM_REC1}},
        {OP_RECORD2, {ITEM_REC2}},
        {OP_COM1, {ITEM_COM1}},
        {OP_COM2, {ITEM_COM2}},
        {OP_WLAN, {ITEM_WLAN}},
        {OP_RADIO, {ITEM_RADIO, ITEM_POWER_FLAGS}},
        {OP_NTRIP_SERVER, {ITEM_NTRIP_SERVER, ITEM_POWER_FLAGS}},
        {OP_NTRIP_CLIENT, {ITEM_NTRIP_CLIENT}},
        {OP_BLUETOOTH_NAME, {ITEM_BLUETOOTH}},
    };
    for (const auto &entry : kTable)
        if (entry.code == code)
            return entry.items;
    switch (code) {
    case OP_SAVE: case OP_SAVE_11: case OP_SAVE_13: case OP_SAVE_23: case OP_SAVE_24: case OP_SAVE_30:
    case OP_SAVE_31: case OP_SAVE_32: case OP_SAVE_33: case OP_SAVE_34: case OP_SAVE_60: case OP_SAVE_61:
    case OP_BASE_HERE:
        return kAll;
    default: return kNone;
    }
}

void CheckArgument(const char *argument, OperateRefusal *out)
{
    Checker c{out, -1};
    size_t n = argument ? strnlen(argument, 513) : 0;
    if (n == 0 || n > 512) {
        c.Refuse("the board command is empty or longer than 512 characters");
        out->items.clear();
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char ch = static_cast<unsigned char>(argument[i]);
        if ((ch < 0x20 && ch != '\r' && ch != '\n' && ch != '\t') || ch > 0x7e) {
            c.Refuse("the board command holds a control character or a non-ASCII byte");
            out->items.clear();
            return;
        }
    }
}

}  // namespace

OperateRefusal Operate_CheckRecord(int code, const ConfigRecord &record, const char *argument)
{
    OperateRefusal out;
    if (code == OP_OEM_COMMAND) {
        CheckArgument(argument, &out);
        return out;
    }
    for (int item : ItemsOf(code))
        CheckItem(item, record, &out);
    return out;
}

int Operate_CheckValues(int code)
{
    auto record = std::make_unique<ConfigRecord>();
    char argument[514] = {};
    if (code == OP_OEM_COMMAND)
        GetMonitorParaFromShareMemory(MONITOR_OPERATE_ARGUMENT, argument);
    else if (!Config_Record(&TolvanConfig))
        return 0;
    else {
        semaphore_p(TolvanConfig.semid);
        std::memcpy(record.get(), Config_Record(&TolvanConfig), sizeof *record);
        semaphore_v(TolvanConfig.semid);
    }
    OperateRefusal refusal = Operate_CheckRecord(code, *record, argument);
    if (refusal.reason.empty())
        return 0;
    LOG_ERROR("operation %d refused: %s; nothing saved or sent", code, refusal.reason.c_str());
    if (refusal.items.empty())
        return -1;
    // The refused items go back to what the file holds.
    auto saved = std::make_unique<ConfigRecord>();
    if (Config_ReadFileRecord(saved.get()) != 0) {
        LOG_ERROR("no configuration file to put the refused values back from");
        return -1;
    }
    const auto *from = reinterpret_cast<const uint8_t *>(saved.get());
    for (int item : refusal.items) {
        ShareMemoryItem layout = ConfigItemLayout(item);
        if (layout.size > 0)
            SetReceiverConfigParaToShareMemory(item, from + layout.offset);
    }
    return -1;
}
