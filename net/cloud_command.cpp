// What the receiver does with the platform's responses, account answers and
// commands.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"
#include "net/cloud_frame.h"
#include "net/cloud_message.h"
#include "net/cloud_protocol.h"
#include "net/cloud_state.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "platform/platform_ops.h"
#include "serial/uart.h"
#include "net/domain_ip.h"

static int debug = 1;

int (*Cloud_FirmwareUpdate)(const CloudUpdateOrder *order) = nullptr;

namespace {

constexpr int kOemResetPulseMs = 100;
constexpr int kSmartBaseR32Entries[] = {0, 2, 4, 6, 8, 9, 12};

std::mutex g_domain_mutex;
char domain_buf[CLOUD_DOMAIN_SIZE];

// Dotted IPv4 text into four parts; false when it is not one.
bool AddressParts(const char *text, int32_t parts[4])
{
    in_addr address{};
    if (!text || ::inet_pton(AF_INET, text, &address) != 1)
        return false;
    uint32_t value = ntohl(address.s_addr);
    for (int i = 0; i < 4; ++i)
        parts[i] = static_cast<int32_t>((value >> (24 - 8 * i)) & 0xff);
    return true;
}

bool ResolveHost(const char *host, int32_t parts[4])
{
    const char *address = domain_to_ip(host);
    return address && AddressParts(address, parts);
}

// Texts handed on to programs and files: printable, and nothing a shell or a
// configuration line would give a meaning.
bool PlainText(const char *text)
{
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7e || std::strchr("\"'`$;&|<>\\(){}*?[]~#!", c))
            return false;
    }
    return true;
}

// An account, mount point or password for a caster: printable, no blank,
// no control character; the user name also without ':' (it is joined to
// the password with one).
bool CasterText(const char *text, bool may_be_empty, const char *extra_bad = "")
{
    if (!may_be_empty && !*text)
        return false;
    for (const char *p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x21 || c > 0x7e || std::strchr(extra_bad, c))
            return false;
    }
    return true;
}

// Why the platform's caster settings cannot be taken (null when they can);
// the caster host resolved into parts.
const char *CasterRefusal(const char *host, int port, const char *mount, const char *user, const char *password,
                          int32_t parts[4])
{
    if (!*host || !PlainText(host))
        return "the caster host is missing or holds characters that are not allowed";
    if (port < 1 || port > 65535)
        return "the caster port is missing or outside 1..65535";
    if (!CasterText(mount, false))
        return "the mount point is missing or holds a blank or control character";
    if (!CasterText(user, true, ":") || !CasterText(password, true))
        return "the user or password holds a blank, control character or ':'";
    if (!ResolveHost(host, parts))
        return "the caster host does not resolve";
    return nullptr;
}

void StartOemOnce()
{
    uint8_t switches[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, switches);
    if (switches[2] == 0) {
        switches[2] = 2;
        SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, switches);
    }
    PostMonitorOperate(OP_SAVE_61);
}

void CloseCloudSocket()
{
    TCPClientRecord *record = pTCPClientInfo.load();
    if (!record)
        return;
    pthread_mutex_lock(&record->mutex);
    if (record->cloud_socket >= 0)
        ::shutdown(record->cloud_socket, SHUT_RDWR);
    pthread_mutex_unlock(&record->mutex);
    flag_tcp = 0;
}

void Restart()
{
    cloud_restart = 1;
    stepByStep = CLOUD_STEP_RESTART;
    encode_vireoyun_send_data(CLOUD_MSG_ACK_RESTART);
    Shutdown_DizovEded_station();
    StartOemOnce();
    J61_OEM_Reset(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kOemResetPulseMs));
    J61_OEM_Reset(1);
    CloseCloudSocket();
    SystemBeep(1);
    if (Platform_Reboot() != 0)
        LOG_ERROR("cloud restart: reboot failed");
}

void UploadInterval(const CloudMessage &message)
{
    if (!message.has_upload_mode || message.upload_mode < 0 || message.upload_mode > 2) {
        LOG_ERROR("upload interval command refused: \"f47\" is missing or not 0, 1 or 2");
        return;
    }
    Cloud_SetUploadMode(message.upload_mode);
    encode_vireoyun_send_data(CLOUD_MSG_ACK_INTERVAL);
    PostMonitorOperate(OP_NONE);
}

void FirmwareUpdate(const CloudMessage &message)
{
    CloudUpdateOrder order = message.update;
    if (!message.has_settings) {
        LOG_ERROR("firmware update order refused: no \"f26\"");
        return;
    }
    // These go to the download program: a value that could be taken for
    // anything but itself is refused, never passed on.
    for (const char *text : {order.f19, order.f20, order.f21, order.f23, order.f24, order.f25}) {
        if (!PlainText(text)) {
            LOG_ERROR("firmware update order refused: a server, account or path value holds characters that are not allowed");
            return;
        }
    }
    if (order.f22 < 1 || order.f22 > 65535) {
        LOG_ERROR("firmware update order refused: the server port is outside 1..65535");
        return;
    }
    const char *address = order.f21[0] ? domain_to_ip(order.f21) : nullptr;
    std::snprintf(order.f21, sizeof order.f21, "%s", address ? address : "");
    if (order.f21[0] == '\0') {
        LOG_ERROR("firmware update order refused: the server does not resolve");
        return;
    }
    encode_vireoyun_send_data(CLOUD_MSG_ACK_UPDATE);
    StartOemOnce();
    if (!Cloud_FirmwareUpdate) {
        LOG_ERROR("no firmware update function in this build");
        return;
    }
    if (Cloud_FirmwareUpdate(&order) == 1) {
        std::printf("cloud firmware update success!\r\n");
        SetMonitorByte(MONITOR_STATION_STATE, STATION_NONE);
    }
}

void CopyText(char *to, size_t size, const char *from)
{
    std::memset(to, 0, size);
    std::snprintf(to, size, "%s", from);
}

// ddmm.mmmm and hemisphere of signed degrees.
void DegreesToNmea(double degrees, char positive, char negative, double *value, char *hemisphere)
{
    *hemisphere = degrees < 0 ? negative : positive;
    double a = degrees < 0 ? -degrees : degrees;
    double whole = static_cast<double>(static_cast<int>(a));
    *value = whole * 100.0 + (a - whole) * 60.0;
}

// The base position: the current fix, with the platform's values in place
// of its own.  A height from the platform makes the record signed degrees
// (format 2); without one the record stays in NMEA form (format 3), the
// platform's degrees converted into it.
void SmartBasePosition(const CloudSmartBase &base)
{
    if (GNSS_SetCurPosition() < 0)
        return;
    BasePosition record{};
    GetMonitorParaFromShareMemory(MONITOR_CURRENT_POSITION, &record);
    if (base.has_height) {
        double latitude = 0, longitude = 0;
        GNSS_BasePositionDegrees(&record, &latitude, &longitude);
        record.Latitude = base.has_latitude ? base.latitude : latitude;
        record.Longitude = base.has_longitude ? base.longitude : longitude;
        record.LatitudeHemisphere = record.Latitude < 0 ? 'S' : 'N';
        record.LongitudeHemisphere = record.Longitude < 0 ? 'W' : 'E';
        record.Height = base.height;
        record.State = BASE_POSITION_DEGREES;
    } else {
        if (base.has_latitude)
            DegreesToNmea(base.latitude, 'N', 'S', &record.Latitude, &record.LatitudeHemisphere);
        if (base.has_longitude)
            DegreesToNmea(base.longitude, 'E', 'W', &record.Longitude, &record.LongitudeHemisphere);
    }
    SetMonitorParaToShareMemory(MONITOR_CURRENT_POSITION, &record);
}

// Why a smart-base order cannot be carried out (null when it can).
const char *SmartBaseRefusal(const CloudMessage &message, int32_t parts[4])
{
    const CloudSmartBase &base = message.base;
    if (!message.has_settings)
        return "no \"f26\"";
    if (base.has_latitude && !(base.latitude >= -90 && base.latitude <= 90))
        return "the latitude is outside -90..90";
    if (base.has_longitude && !(base.longitude >= -180 && base.longitude <= 180))
        return "the longitude is outside -180..180";
    if (base.has_height && !(base.height >= -1000 && base.height <= 10000))
        return "the height is outside -1000..10000 m";
    return CasterRefusal(base.host, base.port, base.mount, base.user, base.password, parts);
}

void SmartBase(const CloudMessage &message)
{
    const CloudSmartBase &base = message.base;
    int32_t parts[4];
    if (const char *why = SmartBaseRefusal(message, parts)) {
        LOG_ERROR("smart base command refused: %s; nothing changed", why);
        return;
    }
    NtripServerBlock server{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    std::memcpy(server.CasterIP, parts, sizeof parts);
    server.CasterPort = base.port;
    CopyText(server.User, sizeof server.User, base.user);
    CopyText(server.Password, sizeof server.Password, base.password);
    CopyText(server.MountPoint, sizeof server.MountPoint, base.mount);

    static const char kInterfaceMode[] = "interfacemode com2 compass compass on\r\n";
    GNSS_WriteCMDToOEM(&GNSSUartInfo, kInterfaceMode, sizeof kInterfaceMode - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(CloudTimes.smart_base_wait_ms));
    SmartBasePosition(base);
    Set_DizovEded_station();

    server.DS.hdr.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    std::this_thread::sleep_for(std::chrono::milliseconds(CloudTimes.server_toggle_wait_ms));
    server.DS.hdr.Enable = 1;
    server.DS.hdr.Type = DS_GROUP_R32;
    for (int entry : kSmartBaseR32Entries)
        server.DS.R32[entry].Enable = 1;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    SetMonitorByte(MONITOR_DS_UPDATE_FLAG, 0);
    SetMonitorByte(MONITOR_NTRIP_CLIENT_STATE, 0);
    SetMonitorByte(MONITOR_NTRIP_SERVER_STATE, 1);
    GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);
    encode_vireoyun_send_data(CLOUD_MSG_ACK_SMART_BASE);
    stepByStep = CLOUD_STEP_POSITION;
}

}  // namespace

void Cloud_DomainName(char out[CLOUD_DOMAIN_SIZE])
{
    std::lock_guard<std::mutex> hold(g_domain_mutex);
    std::memcpy(out, domain_buf, CLOUD_DOMAIN_SIZE);
    out[CLOUD_DOMAIN_SIZE - 1] = '\0';
}

void RcvResponseMsg(const CloudMessage &message)
{
    if (message.result != 0) {
        std::printf("RcvResponseMsg  fail! msgID = %d\n", message.id);
        return;
    }
    switch (message.id) {
    case CLOUD_MSG_LOGIN: stepByStep = CLOUD_STEP_VERSION; break;
    case CLOUD_MSG_VERSION: stepByStep = CLOUD_STEP_ACCOUNT; break;
    case CLOUD_MSG_BASE_REPORT: stepByStep = CLOUD_STEP_POSITION; break;
    default: break;
    }
    std::printf("RcvResponseMsg success! msgID = %d\n", message.id);
}

void RcvDifCount(const CloudMessage &message)
{
    if (message.result != 0) {
        std::printf("RcvDifCount_ret_err:%d\n", message.result);
        if (message.result == 1)
            Err_Code = CLOUD_ERR_RESPONSE_NOT_OK;
        else if (message.result == 2)
            Err_Code = CLOUD_ERR_ACCOUNT_REFUSED;
        stepByStep = CLOUD_STEP_POSITION;
        return;
    }
    if (!message.has_account) {
        LOG_ERROR("account answer without an account: asking again");
        return;
    }
    const CloudAccount &account = message.account;
    int32_t parts[4];
    if (const char *why =
            CasterRefusal(account.host, account.port, account.mount, account.user, account.password, parts)) {
        LOG_ERROR("account answer refused: %s; asking again", why);
        return;
    }
    if (NtripClient_Thread != 0)
        DestroyNtripClientThread();
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    {
        std::lock_guard<std::mutex> hold(g_domain_mutex);
        CopyText(domain_buf, sizeof domain_buf, account.host);
    }
    std::memcpy(client.CasterIP, parts, sizeof parts);
    client.CasterPort = account.port;
    CopyText(client.MountPoint, sizeof client.MountPoint, account.mount);
    CopyText(client.User, sizeof client.User, account.user);
    CopyText(client.Password, sizeof client.Password, account.password);
    client.Enable = 1;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_CLIENT, &client);

    NtripServerBlock server{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    server.DS.hdr.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    SetMonitorByte(MONITOR_NTRIP_CLIENT_STATE, 1);
    SetMonitorByte(MONITOR_NTRIP_SERVER_STATE, 0);
    stepByStep = CLOUD_STEP_POSITION;
}

void RcvCmdMsg(const CloudMessage &message)
{
    switch (message.command) {
    case CLOUD_CMD_RESTART: Restart(); break;
    case CLOUD_CMD_UPLOAD_INTERVAL: UploadInterval(message); break;
    case CLOUD_CMD_FIRMWARE_UPDATE: FirmwareUpdate(message); break;
    case CLOUD_CMD_SMART_BASE: SmartBase(message); break;
    default: LOG_INFO("cloud command %d not handled", message.command); break;
    }
}

void Cloud_HandleMessage(const CloudMessage &message)
{
    switch (message.kind) {
    case CLOUD_MSG_RESPONSE: RcvResponseMsg(message); break;
    case CLOUD_MSG_ACCOUNT:
        if (stepByStep == CLOUD_STEP_ACCOUNT)
            RcvDifCount(message);
        else
            LOG_INFO("account answer outside the account step ignored");
        break;
    case CLOUD_MSG_COMMAND: RcvCmdMsg(message); break;
    default: break;
    }
}

int ZAZ_Command_Parsing(ZAZMessage *record)
{
    if (!record || record->state != ZAZ_COMPLETE)
        return -1;
    if (CloudFrame_Check(record->frame, record->count) != 0) {
        LOG_ERROR("cloud frame of %d bytes dropped: bad header or CRC", record->count);
        return -1;
    }
    int id = CloudFrame_MessageId(record->frame);
    CloudMessage message;
    if (Cloud_DecodeMessage(id, reinterpret_cast<const char *>(record->frame + CLOUD_HEADER_SIZE),
                            CloudFrame_BodyLength(record->frame), &message) != 0) {
        LOG_ERROR("cloud message %d ignored: not understood", id);
        return -1;
    }
    Cloud_HandleMessage(message);
    return 0;
}
