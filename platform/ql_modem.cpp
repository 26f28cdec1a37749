// The modem services.  On the module they are reached through the modem's AT
// command port ("/dev/smd8", one request at a time); on a PC every service
// answers from files under "/var/modem" of the root:
//   imei, firmware, model, meid, esn, iccid   the text on the first line
//   sim          absent | ready | pin | puk | busy | blocked
//   signal       "RSSI TECHNOLOGY", e.g. "-71 4" (dBm and radio technology code)
//   datacall     what the network grants: result=ok|fail, ipv4=, gateway=, dns1=, dns2=, ipv6=
// and the services write what was asked of them, for people and tests:
//   datacall.state   profile=, family=, reconnect=, user=, state=up|down
//   airplane         1 radio off, 0 on
//   sgmii            enabled=, autoneg=, speed=, duplex=
//   wifi_ap<index>   running | stopped
// A missing file is a service without an answer.
#include "platform/ql_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/ql_modem_text.h"

namespace {

// Held around each modem access, so only one AT request is on /dev/smd8 at a time, and around the
// data-call and SGMII globals. std::mutex is not recursive, so data-call callbacks are invoked
// only after it is released.
std::mutex g_mutex;  // one request at a time, and the data-call state
ql_data_call_evt_cb_t g_data_call_callback = nullptr;
// Set by QL_Data_Call_Init and cleared by QL_Data_Call_Destroy. QL_Data_Call_Start refuses with
// NOT_INIT while it is false.
bool g_data_call_ready = false;
bool g_sgmii_enabled = false;
// The SGMII settings last asked for. Each setter stores one value, and SgmiiPublish writes all
// four fields together.
struct SgmiiSettings {
    int autoneg = 1, speed = 100, duplex = 1;
} g_sgmii;

bool OnHost()
{
    return !Platform_Root().empty();
}

std::string HostPath(const std::string &name)
{
    return Platform_Path("/var/modem/" + name);
}

bool HostRead(const std::string &name, std::string *text)
{
    int fd = ::open(HostPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t used = 0;
    // Reads at most 4096 bytes and retries reads interrupted by a signal, so a longer file is cut
    // there. An existing empty file returns true with empty text; a missing file returns false.
    while (used < sizeof buffer) {
        ssize_t n = ::read(fd, buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    text->assign(buffer, used);
    return true;
}

bool HostWrite(const std::string &name, const std::string &text)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(HostPath(name)).parent_path(), ec);
    // The text goes to name.new and is then renamed over the file, so a reader sees either the old
    // text or the whole new one. A failed write leaves the old file as it was.
    std::string temp = HostPath(name + ".new");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return std::rename(temp.c_str(), HostPath(name).c_str()) == 0;
}

// Module: one AT request on the modem port; the whole reply up to the final
// result line (or the time-out).
bool AtRequest(const std::string &command, std::string *reply, int timeout_ms = 3000)
{
    // The port is opened for each request and closed after it, while the caller holds g_mutex.
    int fd = ::open("/dev/smd8", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct termios tio {};
    // Raw mode turns off echo and line editing. The tcflush below discards bytes left over from an
    // earlier request so they are not taken as this reply.
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    ::tcflush(fd, TCIOFLUSH);
    std::string line = command + "\r";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    reply->clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ok) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        reply->append(buffer, static_cast<size_t>(n));
        // Stops at the final OK line or at any ERROR text, which also matches "+CME ERROR". It
        // also stops after more than 8192 bytes, when the deadline passes, or when poll reports
        // nothing.
        if (reply->find("\r\nOK\r\n") != std::string::npos || reply->find("ERROR") != std::string::npos)
            break;
        if (reply->size() > 8192)
            break;
    }
    ::close(fd);
    // True whenever the command was sent and anything came back, even an ERROR or a reply cut off
    // by the time-out. Callers that need success look for OK themselves.
    return ok && !reply->empty();
}

bool AtAnswer(const std::string &command, const char *prefix, std::string *answer)
{
    std::string reply;
    return AtRequest(command, &reply) && ModemText_AtAnswer(reply, prefix, answer);
}

int FillText(const std::string &text, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    // The buffer is always left terminated. Empty text gives an empty string and -1; longer text
    // is cut by snprintf, so size 8 keeps the first 7 characters.
    buffer[0] = '\0';
    if (text.empty())
        return -1;
    std::snprintf(buffer, size, "%s", text.c_str());
    return 0;
}

// Identity and SIM texts: a host file, or an AT query on the module.
int QueryText(const char *host_file, const char *at_command, const char *at_prefix, char *buffer, size_t size)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    // On a PC only the file's first line is used. On the module a null at_command, as for MEID and
    // ESN, gives -1 and an empty buffer without sending any request.
    if (OnHost()) {
        if (!HostRead(host_file, &text))
            return FillText("", buffer, size);
        return FillText(ModemText_FirstLine(text), buffer, size);
    }
    if (!at_command || !AtAnswer(at_command, at_prefix, &text))
        return FillText("", buffer, size);
    return FillText(text, buffer, size);
}

bool ValidCall(int profile_idx, int ip_family)
{
    // Accepts profiles 0 to QL_DATA_CALL_MAX_PROFILE - 1 and families from QL_DATA_CALL_IPV4
    // through QL_DATA_CALL_IPV4V6, both ends included.
    return profile_idx >= 0 && profile_idx < QL_DATA_CALL_MAX_PROFILE && ip_family >= QL_DATA_CALL_IPV4 &&
           ip_family <= QL_DATA_CALL_IPV4V6;
}

int InvalidParam(int *error)
{
    std::printf("Invalid param\r\n");
    if (error)
        *error = QL_DATA_CALL_ERROR_INVALID_PARAM;
    return -1;
}

void CopyField(char *dst, size_t size, const std::string &text)
{
    std::snprintf(dst, size, "%s", text.c_str());
}

}  // namespace

int QL_DEV_GetImei(char *buffer, size_t size)
{
    return QueryText("imei", "AT+CGSN", "", buffer, size);
}

int QL_DEV_GetFirmwareVersion(char *buffer, size_t size)
{
    return QueryText("firmware", "AT+CGMR", "", buffer, size);
}

int QL_DEV_GetDeviceModel(char *buffer, size_t size)
{
    return QueryText("model", "AT+CGMM", "", buffer, size);
}

// LTE-only modules have no CDMA identity: the module answers nothing.
int QL_DEV_GetMeid(char *buffer, size_t size)
{
    return QueryText("meid", nullptr, nullptr, buffer, size);
}

int QL_DEV_GetEsn(char *buffer, size_t size)
{
    return QueryText("esn", nullptr, nullptr, buffer, size);
}

int QL_SIM_GetICCID(char *buffer, size_t size)
{
    return QueryText("iccid", "AT+QCCID", "+QCCID:", buffer, size);
}

int QL_SIM_GetState(int *state)
{
    if (!state)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    if (OnHost()) {
        if (!HostRead("sim", &text))
            return -1;
        *state = ModemText_SimState(text);
        return 0;
    }
    std::string reply;
    if (!AtRequest("AT+CPIN?", &reply))
        return -1;
    // The modem reports a missing SIM as "+CME ERROR: 10" instead of a +CPIN answer, so this is
    // checked before the answer is parsed.
    if (reply.find("+CME ERROR: 10") != std::string::npos) {
        *state = E_QL_SIM_STAT_NOT_INSERTED;
        return 0;
    }
    if (!ModemText_AtAnswer(reply, "", &text))
        return -1;
    *state = ModemText_SimState(text);
    return 0;
}

int QL_NW_CsqFromRssi(int rssi, int technology)
{
    // The sign is dropped, so -71 and 71 give the same result.
    int magnitude = rssi < 0 ? -rssi : rssi;
    if (technology == 1) {
        // For example, -100 dBm gives (25 * 31) / 50 = 15, while -71 gives 33, which is clamped to
        // 31.
        int v = ((125 - magnitude) * 31) / 50;
        return v < 0 ? 0 : (v > 31 ? 31 : v);
    }
    if (technology == 5) {  // extended range: 100 = -116 dBm or less ... 191 = -25 dBm or more
        // For example, -71 gives 145, and -130 gives 86, which is raised to 100.
        int v = 216 - magnitude;
        return v < 100 ? 100 : (v > 191 ? 191 : v);
    }
    // For example, -71 gives (113 - 71) / 2 = 21. Integer division rounds toward zero, so -112
    // gives 0.
    int v = (113 - magnitude) / 2;  // 0 = -113 dBm or less ... 31 = -51 dBm or more
    return v < 0 ? 0 : (v > 31 ? 31 : v);
}

int QL_NW_GetCSQ(int *csq)
{
    if (!csq)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    *csq = 99;
    std::string text;
    if (OnHost()) {
        int rssi = 0, technology = 0;
        if (HostRead("signal", &text) && ModemText_Signal(text, &rssi, &technology))
            *csq = QL_NW_CsqFromRssi(rssi, technology);
        return 0;
    }
    // The module's +CSQ already is the 0..31 scale (99 unknown).
    if (!AtAnswer("AT+CSQ", "+CSQ:", &text))
        return 0;
    // atoi stops at the comma, so the answer "21,99" gives 21. Values outside 0..31 and 100..191
    // become 99.
    int value = std::atoi(text.c_str());
    *csq = (value >= 0 && value <= 31) || (value >= 100 && value <= 191) ? value : 99;
    return 0;
}

int QL_Data_Call_Init(ql_data_call_evt_cb_t callback)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null callback is allowed, and Start and Stop then signal nothing.
    g_data_call_callback = callback;
    g_data_call_ready = true;
    return 0;
}

int QL_Data_Call_Start(const ql_data_call_s *call, int *error)
{
    // strnlen with a limit of 128 checks that user and password end within 127 characters. A field
    // with no terminator in its first 128 bytes is rejected without being read further.
    if (!call || !ValidCall(call->profile_idx, call->ip_family) || strnlen(call->user, 128) > 127 ||
        strnlen(call->password, 128) > 127)
        return InvalidParam(error);
    ql_data_call_evt_cb_t callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_data_call_ready) {
            if (error)
                *error = QL_DATA_CALL_ERROR_NOT_INIT;
            return -1;
        }
        bool up = false;
        if (OnHost()) {
            std::string grant, result;
            // On a PC the call comes up only when the datacall file says result=ok. The request is
            // recorded in datacall.state either way, with state=down on refusal.
            up = HostRead("datacall", &grant) && ModemText_Value(grant, "result", &result) && result == "ok";
            char state[512];
            std::snprintf(state, sizeof state, "profile=%d\nfamily=%d\nreconnect=%d\nuser=%s\nstate=%s\n",
                          call->profile_idx, call->ip_family, call->reconnect ? 1 : 0, call->user, up ? "up" : "down");
            HostWrite("datacall.state", state);
        } else {
            std::string reply;
            // Activation may take long, hence the 30-second limit. The call counts as up only when
            // the final OK arrives.
            up = AtRequest("AT+CGACT=1," + std::to_string(call->profile_idx), &reply, 30000) &&
                 reply.find("\r\nOK\r\n") != std::string::npos;
        }
        if (!up) {
            if (error)
                *error = QL_DATA_CALL_ERROR_NO_SERVICE;
            return -1;
        }
        if (error)
            *error = QL_DATA_CALL_ERROR_NONE;
        // The callback is copied under the lock and called after it is released, so the callback
        // may call these functions again without deadlocking.
        callback = g_data_call_callback;
    }
    if (callback)
        callback(call->profile_idx, 1);
    return 0;
}

int QL_Data_Call_Info_Get(int profile_idx, int ip_family, ql_data_call_info_s *info, int *error)
{
    if (!info || !ValidCall(profile_idx, ip_family))
        return InvalidParam(error);
    // Zeroed first, so every field that is not filled reads as an empty string.
    std::memset(info, 0, sizeof *info);
    info->profile_idx = profile_idx;
    info->ip_family = ip_family;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (OnHost()) {
        std::string state, grant, value;
        // Needs state=up left by an earlier Start and an existing grant file. Keys missing from
        // the grant leave their fields empty.
        if (!HostRead("datacall.state", &state) || !ModemText_Value(state, "state", &value) || value != "up" ||
            !HostRead("datacall", &grant)) {
            if (error)
                *error = QL_DATA_CALL_ERROR_NO_SERVICE;
            return -1;
        }
        info->state = 1;
        CopyField(info->interface_name, sizeof info->interface_name, "rmnet_data0");
        const struct {
            const char *key;
            char *field;
            size_t size;
        } fields[] = {{"ipv4", info->ipv4, sizeof info->ipv4},    {"gateway", info->gateway, sizeof info->gateway},
                      {"dns1", info->dns1, sizeof info->dns1},    {"dns2", info->dns2, sizeof info->dns2},
                      {"ipv6", info->ipv6, sizeof info->ipv6}};
        for (const auto &f : fields)
            if (ModemText_Value(grant, f.key, &value))
                CopyField(f.field, f.size, value);
    } else {
        std::string answer;
        if (!AtAnswer("AT+CGPADDR=" + std::to_string(profile_idx), "+CGPADDR:", &answer)) {
            if (error)
                *error = QL_DATA_CALL_ERROR_NO_SERVICE;
            return -1;
        }
        size_t comma = answer.find(',');
        std::string address = comma == std::string::npos ? "" : answer.substr(comma + 1);
        if (!address.empty() && address.front() == '"')
            address = address.substr(1, address.find('"', 1) - 1);
        info->state = address.empty() || address == "0.0.0.0" ? 0 : 1;
        CopyField(info->interface_name, sizeof info->interface_name, "rmnet_data0");
        CopyField(info->ipv4, sizeof info->ipv4, address);
    }
    if (error)
        *error = QL_DATA_CALL_ERROR_NONE;
    return 0;
}

int QL_Data_Call_Stop(int profile_idx, int ip_family, int *error)
{
    if (!ValidCall(profile_idx, ip_family))
        return InvalidParam(error);
    ql_data_call_evt_cb_t callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (OnHost()) {
            std::string state;
            HostRead("datacall.state", &state);
            size_t at = state.find("state=");
            // Keeps every line before "state=" and appends state=down, so a missing file becomes
            // just "state=down".
            state = (at == std::string::npos ? state : state.substr(0, at)) + "state=down\n";
            HostWrite("datacall.state", state);
        } else {
            std::string reply;
            // The reply is not checked, so Stop always reports QL_DATA_CALL_ERROR_NONE and calls
            // the callback with 0.
            AtRequest("AT+CGACT=0," + std::to_string(profile_idx), &reply, 30000);
        }
        callback = g_data_call_callback;
    }
    if (error)
        *error = QL_DATA_CALL_ERROR_NONE;
    if (callback)
        callback(profile_idx, 0);
    return 0;
}

int QL_Data_Call_Destroy()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // After this, Start fails with NOT_INIT until QL_Data_Call_Init runs again.
    g_data_call_callback = nullptr;
    g_data_call_ready = false;
    return 0;
}

int QL_MCM_DM_Client_Init(int *handle)
{
    if (!handle)
        return -1;
    *handle = 1;
    return 0;
}

int QL_MCM_DM_SetAirplaneMode(int handle, int mode)
{
    if (handle != 1 || (mode != 0 && mode != 1))
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (OnHost())
        return HostWrite("airplane", mode ? "1\n" : "0\n") ? 0 : -1;
    std::string reply;
    // Mode 1 sends AT+CFUN=4 and mode 0 sends AT+CFUN=1, with a 15-second limit. Success needs the
    // final OK.
    return AtRequest(mode ? "AT+CFUN=4" : "AT+CFUN=1", &reply, 15000) && reply.find("\r\nOK\r\n") != std::string::npos
               ? 0
               : -1;
}

namespace {

// SGMII and the Wi-Fi access point are run by the module's own management
// service, which this build does not reach: on the module they report "not
// available" and the caller carries on without them.
int SgmiiPublish()
{
    // Callers must hold g_mutex, since this reads the SGMII globals. On the module it always
    // returns -1.
    if (!OnHost()) {
        std::printf("sgmii service not available\r\n");
        return -1;
    }
    char text[128];
    std::snprintf(text, sizeof text, "enabled=%d\nautoneg=%d\nspeed=%d\nduplex=%d\n", g_sgmii_enabled ? 1 : 0,
                  g_sgmii.autoneg, g_sgmii.speed, g_sgmii.duplex);
    return HostWrite("sgmii", text) ? 0 : -1;
}

int WifiAp(int index, const char *state)
{
    // Index 0 or 1 selects the file wifi_ap0 or wifi_ap1.
    if (index < 0 || index > 1)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!OnHost()) {
        std::printf("wifi ap service not available\r\n");
        return -1;
    }
    return HostWrite("wifi_ap" + std::to_string(index), std::string(state) + "\n") ? 0 : -1;
}

}  // namespace

int ql_sgmii_enable()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A second enable returns 0 without publishing again.
    if (g_sgmii_enabled) {
        std::printf("sgmii already enabled\r\n");
        return 0;
    }
    g_sgmii_enabled = true;
    int ret = SgmiiPublish();
    // The flag is rolled back so a failed enable can be retried. On the module it therefore always
    // stays disabled.
    if (ret != 0)
        g_sgmii_enabled = false;
    return ret;
}

int ql_sgmii_autoneg_set(int on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The value is stored even when publishing fails, and any nonzero argument becomes 1;
    // ql_sgmii_duplex_set works the same way.
    g_sgmii.autoneg = on ? 1 : 0;
    return SgmiiPublish();
}

int ql_sgmii_speed_set(int megabits)
{
    // Any speed other than 10, 100 or 1000 is rejected before anything is stored.
    if (megabits != 10 && megabits != 100 && megabits != 1000)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sgmii.speed = megabits;
    return SgmiiPublish();
}

int ql_sgmii_duplex_set(int full)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sgmii.duplex = full ? 1 : 0;
    return SgmiiPublish();
}

int ql_wifi_ap_restart(int index)
{
    return WifiAp(index, "running");
}

int ql_wifi_ap_stop(int index)
{
    return WifiAp(index, "stopped");
}
