/*
 * Builds the JSON bodies the receiver sends to the cloud platform. vireoyun_rebuild_data picks a
 * builder by message ID; each builder reads current values from shared memory and globals (serial
 * number, configuration items, the last GGA fix, radio and NTRIP client blocks, pid, utc,
 * Err_Code), fills a Body and writes it into the caller's buffer. The account ask and account
 * release bodies are sent as Base64. Cloud_NmeaToDegrees and Cloud_CurrentFix turn the GGA fix
 * into signed degrees and ECEF, and the upload-mode helpers keep the mode in a spare configuration
 * word.
 */
#include "net/cloud_message.h"

#include <json-c/json.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config_record.h"
#include "core/items.h"
#include "core/share_memory.h"
#include "device/dev_detect.h"
#include "gnss/frame_handlers.h"
#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"
#include "net/cloud_decode.h"
#include "net/cloud_frame.h"
#include "net/cloud_protocol.h"
#include "net/cloud_state.h"

namespace {

constexpr char kLoginKey[] = "qk904317";
constexpr char kVersionKey[] = "8067wqrtzm529";
constexpr char kSoftwareFile[] = "V1.3.8.18.bin";
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr int kBatteryUnknown = 101;

// Owns the object being built.
struct Body {
    // Each add hands the new value to object, so the single put in the destructor frees the whole
    // tree.
    json_object *object = json_object_new_object();
    ~Body() { json_object_put(object); }
    void text(const char *key, const char *value) { json_object_object_add(object, key, json_object_new_string(value)); }
    void integer(const char *key, int value) { json_object_object_add(object, key, json_object_new_int(value)); }
    void integer64(const char *key, int64_t value)
    {
        json_object_object_add(object, key, json_object_new_int64(value));
    }
    void real(const char *key, double value) { json_object_object_add(object, key, json_object_new_double(value)); }
    // A real written with exactly the decimals of `format`.
    void fixed(const char *key, const char *format, double value)
    {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        // json_object_new_double_s keeps text as the serialised form, so latitude 31.5 with "%.9f"
        // is written as 31.500000000.
        json_object_object_add(object, key, json_object_new_double_s(value, text));
    }
    int write(char *buffer, size_t size, bool base64 = false) const
    {
        const char *json = json_object_to_json_string(object);
        size_t length = std::strlen(json);
        if (base64) {
            // Base64 output must fit the buffer and stay within CLOUD_BODY_MAX; e.g. 780 bytes of
            // JSON become 1040 characters and are rejected.
            int n = Cloud_Base64Encode(json, static_cast<int>(length), buffer, static_cast<int>(size));
            return n < 0 || n > CLOUD_BODY_MAX ? -1 : n;
        }
        // Plain JSON must be at most 1024 bytes and fit the buffer together with its NUL.
        if (length > CLOUD_BODY_MAX || length + 1 > size)
            return -1;
        std::memcpy(buffer, json, length + 1);
        return static_cast<int>(length);
    }
};

void Md5Hex(const char *text, char out[33])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text, std::strlen(text), digest, &length, EVP_md5(), nullptr);
    // Two lowercase hex digits for each of the 16 MD5 bytes, so out needs 33 bytes including the
    // NUL.
    for (unsigned i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

void ConfigText(int item, char *out, size_t size)
{
    char buffer[128] = {};
    GetReceiverConfigParaFromShareMemory(item, buffer);
    // The 128-byte staging buffer is forced to end in NUL before being truncated into out.
    buffer[sizeof buffer - 1] = '\0';
    std::snprintf(out, size, "%s", buffer);
}

}  // namespace

double Cloud_NmeaToDegrees(double value, char hemisphere)
{
    // e.g. 3130.5 gives 31 degrees plus 30.5 / 60, that is 31.508333, and -31.508333 for 'S'.
    double degrees = std::floor(value / 100.0);
    double result = degrees + (value - degrees * 100.0) / 60.0;
    return (hemisphere == 'S' || hemisphere == 'W') ? -result : result;
}

void Cloud_CurrentFix(CloudFix *fix)
{
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    fix->latitude = Cloud_NmeaToDegrees(gga.latitude, gga.lat_hemisphere);
    fix->longitude = Cloud_NmeaToDegrees(gga.longitude, gga.lon_hemisphere);
    fix->altitude = gga.altitude;
    // Latitude and longitude are converted to radians before pos2ecef; altitude stays in metres.
    double geodetic[3] = {fix->latitude * kDegreesToRadians, fix->longitude * kDegreesToRadians, fix->altitude};
    pos2ecef(geodetic, fix->ecef);
    fix->quality = gga.quality;
    fix->satellites = gga.satellites;
    fix->age = gga.age;
}

void Cloud_SerialNumber(char out[10])
{
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    serial[15] = '\0';
    // A single leading double quote is skipped, and at most 9 characters are kept.
    const char *start = serial[0] == '"' ? serial + 1 : serial;
    std::snprintf(out, 10, "%.9s", start);
}

int Cloud_UploadMode()
{
    int32_t mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_SPARE_WORD, &mode);
    return mode;
}

void Cloud_SetUploadMode(int mode)
{
    int32_t value = mode;
    SetReceiverConfigParaToShareMemory(ITEM_SPARE_WORD, &value);
}

int Cloud_UploadPeriod(int mode)
{
    // Mode 1 gives 10, mode 2 gives 5, and 0 or any other value gives 60.
    switch (mode) {
    case 1: return 10;
    case 2: return 5;
    default: return 60;
    }
}

void Cloud_LoginKey(char out[19])
{
    char once[33], twice[33];
    Md5Hex(kLoginKey, once);
    Md5Hex(once, twice);
    // The result is the first 18 characters of the hex MD5 of the hex MD5 of kLoginKey.
    std::snprintf(out, 19, "%.18s", twice);
}

int GetLoginMsg(char *buffer, size_t size)
{
    char serial[10], key[19];
    Cloud_SerialNumber(serial);
    Cloud_LoginKey(key);
    Body body;
    body.text("f1", serial);
    body.text("f2", key);
    body.integer("f18", 10002);
    return body.write(buffer, size);
}

int GetVersionMsg(char *buffer, size_t size)
{
    char serial[10], oem[65], hardware[10], software[7];
    Cloud_SerialNumber(serial);
    ConfigText(ITEM_OEM_VERSION, oem, sizeof oem);
    ConfigText(ITEM_HW_VERSION, hardware, sizeof hardware);
    // Only the first six characters of kSoftwareFile are sent as "f41".
    std::snprintf(software, sizeof software, "%.6s", kSoftwareFile);
    Body body;
    body.text("f3", serial);
    body.integer("f18", pid);
    body.text("f39", kVersionKey);
    body.text("f40", oem);
    body.text("f41", software);
    body.text("f62", hardware);
    body.integer("f47", Cloud_UploadMode());
    return body.write(buffer, size);
}

int GetPositionUpMsg(char *buffer, size_t size)
{
    char serial[10];
    Cloud_SerialNumber(serial);
    CloudFix fix;
    Cloud_CurrentFix(&fix);
    RadioBlock radio{};
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    // The frequency field is copied into a buffer one byte longer so atof always sees a NUL; text
    // that is not a number reads as 0.
    char frequency[sizeof radio.Frequency + 1] = {};
    std::memcpy(frequency, radio.Frequency, sizeof radio.Frequency);
    bool radio_on = radio.DS.hdr.Enable == 1;
    bool server_on = GetNetworkTransEnableFlagState(2) == 1;

    Body body;
    body.integer("f18", pid);
    body.text("f3", serial);
    body.fixed("f4", "%.9f", fix.latitude);
    body.fixed("f5", "%.9f", fix.longitude);
    body.fixed("f6", "%.4f", fix.altitude);
    body.fixed("f70", "%.4f", fix.ecef[0]);
    body.fixed("f71", "%.4f", fix.ecef[1]);
    body.fixed("f72", "%.4f", fix.ecef[2]);
    body.text("f7", "WGS84");
    body.real("f8", 0.0);
    body.real("f9", 0.0);
    body.integer("f29", fix.quality);
    body.integer("f33", kBatteryUnknown);
    body.integer("f10", fix.satellites);
    body.real("f34", std::atof(frequency));
    body.real("f44", 0.0);
    body.integer("f42", fix.age);
    // "f36" appears only when a link is on: 1 for radio only, 2 for server only, 3 for both.
    if (radio_on || server_on)
        body.integer("f36", radio_on && server_on ? 3 : server_on ? 2 : 1);
    body.integer("f38", 1);
    body.integer64("f16", static_cast<int64_t>(utc.load()));
    body.integer("f13", 2);
    return body.write(buffer, size);
}

int ResponseUpMsg(int result, char *buffer, size_t size)
{
    Body body;
    body.integer("f0", result);
    return body.write(buffer, size);
}

int GetDifCountAsk(char *buffer, size_t size)
{
    char serial[10];
    Cloud_SerialNumber(serial);
    CloudFix fix;
    Cloud_CurrentFix(&fix);
    Body body;
    body.text("f3", serial);
    body.integer("f18", pid);
    body.fixed("f4", "%.9f", fix.latitude);
    body.fixed("f5", "%.9f", fix.longitude);
    body.fixed("f6", "%.4f", fix.altitude);
    return body.write(buffer, size, true);
}

int RecycleDifCount(char *buffer, size_t size)
{
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    char user[sizeof client.User + 1] = {};
    std::memcpy(user, client.User, sizeof client.User);
    char domain[CLOUD_DOMAIN_SIZE];
    Cloud_DomainName(domain);
    Body body;
    body.text("f67", user);
    body.text("f64", domain);
    return body.write(buffer, size, true);
}

int GetBaseUpMsg(char *buffer, size_t size)
{
    char serial[10], station[24];
    Cloud_SerialNumber(serial);
    // "SMART_BASE_" plus at most 9 serial characters is 20 characters, which fits the 24-byte
    // buffer.
    std::snprintf(station, sizeof station, "SMART_BASE_%s", serial);
    CloudFix fix;
    Cloud_CurrentFix(&fix);
    Body body;
    body.text("f3", serial);
    body.text("f69", station);
    body.fixed("f70", "%.4f", fix.ecef[0]);
    body.fixed("f71", "%.4f", fix.ecef[1]);
    body.fixed("f72", "%.4f", fix.ecef[2]);
    body.fixed("f73", "%.9f", fix.latitude);
    body.fixed("f74", "%.9f", fix.longitude);
    body.fixed("f75", "%.4f", fix.altitude);
    // "f81" is 0 while Err_Code is CLOUD_ERR_FIXED, else 1.
    body.integer("f81", Err_Code == CLOUD_ERR_FIXED ? 0 : 1);
    return body.write(buffer, size);
}

int Up_Dif_StatusCode(char *buffer, size_t size)
{
    char serial[10];
    Cloud_SerialNumber(serial);
    Body body;
    body.text("f3", serial);
    body.integer("f83", Err_Code.load());
    return body.write(buffer, size);
}

int vireoyun_rebuild_data(int message_id, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    // Emptying the buffer first means IDs without a body return 0 with an empty string; each
    // acknowledgement sends {"f0": 0}.
    buffer[0] = '\0';
    switch (message_id) {
    case CLOUD_MSG_LOGIN: return GetLoginMsg(buffer, size);
    case CLOUD_MSG_VERSION: return GetVersionMsg(buffer, size);
    case CLOUD_MSG_POSITION: return GetPositionUpMsg(buffer, size);
    case CLOUD_MSG_ACK_RESTART:
    case CLOUD_MSG_ACK_INTERVAL:
    case CLOUD_MSG_ACK_UPDATE:
    case CLOUD_MSG_ACK_SMART_BASE:
    case CLOUD_MSG_ACK_27: return ResponseUpMsg(0, buffer, size);
    case CLOUD_MSG_ACCOUNT_ASK: return GetDifCountAsk(buffer, size);
    case CLOUD_MSG_ACCOUNT_RELEASE: return RecycleDifCount(buffer, size);
    case CLOUD_MSG_BASE_REPORT: return GetBaseUpMsg(buffer, size);
    case CLOUD_MSG_STATUS: return Up_Dif_StatusCode(buffer, size);
    default: return 0;
    }
}
