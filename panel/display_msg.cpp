// The panel status message (binary message 904) and the host-information
// record sent to the OEM board.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "command/com1.h"
#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "panel/display.h"
#include "panel/keys_leds.h"
#include "device/power.h"
#include "gnss/checksum.h"
#include "gnss/status_decoders.h"
#include "platform/ql_adc.h"
#include "platform/ql_gpio.h"
#include "platform/ql_modem.h"

// The record's last state between calls. SendHostInfoToOEMBoard rebuilds it each time but keeps
// bytes 47-57, which Display_SetRadioAnswer writes, so the radio answer outlives every rebuild.
// Both writers hold g_host_mutex.
uint8_t tmpHostInfo[HOST_INFO_SIZE];

namespace {

// The record is built by the display cycle and its radio part written by the
// UART2 reader.
std::mutex g_host_mutex;

// Little-endian, low byte first, and only the low 16 bits of v are kept: 904 (0x0388) is stored as
// 0x88, 0x03.
void Put16(uint8_t *at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// Little-endian: 38400 (0x00009600) is stored as 00 96 00 00.
void Put32(uint8_t *at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sends the float's bit pattern through Put32. memcpy avoids reading a float through an integer
// type. With IEEE 754 floats, 1.0f (0x3F800000) goes out as 00 00 80 3F.
void PutFloat(uint8_t *at, float f)
{
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    Put32(at, v);
}

// The modem's signal quality, for a caller that found a SIM.  Both messages
// show it every second; on the module each reading is an AT round trip, so
// one reading serves for CSQ_REUSE_MS.
constexpr int64_t CSQ_REUSE_MS = 5000;

// The cache lives in function statics under one mutex, so both builders share it. read_at == 0
// forces the first reading. A failed QL_NW_GetCSQ stores 0 and still stamps read_at, so the
// failure is also reused for 5 s. Example: a reading at 10000 ms serves calls at 12000 and 14999;
// the call at 15000 reads again.
int SignalQuality()
{
    static std::mutex mutex;
    static int64_t read_at = 0;
    static int csq = 0;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::lock_guard<std::mutex> hold(mutex);
    if (read_at == 0 || now - read_at >= CSQ_REUSE_MS) {
        int value = 0;
        csq = QL_NW_GetCSQ(&value) == 0 ? value : 0;
        read_at = now;
    }
    return csq;
}

void AddressText(const int32_t ip[4], char *out, size_t size)
{
    std::snprintf(out, size, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

// New-family boards report bat_msg[BAT_CHARGE] as it is. On other boards, early-charge types with
// is_charge_sta at 0 give 4 without charger detection. With a charger, ADC channel 2 at 780 or
// more gives Panel_Charge_Code and a lower reading gives 5.
int ChargeDisplayCode()
{
    if (Board_IsNewFamily())
        return bat_msg[BAT_CHARGE];
    bool early = DevTable_Current().early_charge;
    if (early && is_charge_sta == 0) {
        if (!charge_status_det())
            return 4;
        return ql_adc_show(2) >= 780 ? Panel_Charge_Code.load() : 5;
    }
    return Panel_Charge_Code;
}

// An unknown type yields "", so the model copy into the host record copies nothing.
const char *ModelIdentity(int type)
{
    const DeviceModel *m = DevTable_ByType(type);
    return m ? m->panel_model : "";
}

}  // namespace

// The message is a 28-byte header (sync AA 44 12, id 904 at 4, body length 136 at 8), the body at
// 28..163, and a CRC at 164..167, 168 bytes in all. Every byte not written below stays zero from
// the memset.
int M925ToDisplayInfo(const uint8_t *m925, uint8_t *out)
{
    std::memset(out, 0, M904_SIZE);
    out[0] = 0xAA;
    out[1] = 0x44;
    out[2] = 0x12;
    Put16(out + 4, 904);
    Put16(out + 8, M904_BODY_SIZE);
    uint8_t *body = out + 28;

    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    // UTC arrives as hhmmss in a float. Non-finite, negative or 240000-and-above values become 0.
    // Example: 123456.7 gives 12, 34, 56.
    long hhmmss = std::isfinite(zda.utc) && zda.utc >= 0 && zda.utc < 240000 ? static_cast<long>(zda.utc) : 0;
    body[0] = static_cast<uint8_t>(hhmmss / 10000);
    body[1] = static_cast<uint8_t>(hhmmss / 100 % 100);
    body[2] = static_cast<uint8_t>(hhmmss % 100);
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    // A GGA quality of 7 overrides the receiver record's byte with 1.
    body[3] = gga.quality == 7 ? 1 : m925[18];
    body[4] = gga.quality;
    body[5] = m925[66];
    body[6] = m925[67];
    body[7] = static_cast<uint8_t>(static_mode.load());
    // The record byte is in tenths: 15 is sent as 1.5f.
    PutFloat(body + 8, m925[21] / 10.0f);
    PutFloat(body + 12, 1.0f);
    float capacity = 0, free_space = 0;
    GetMonitorParaFromShareMemory(MONITOR_CARD_CAPACITY, &capacity);
    GetMonitorParaFromShareMemory(MONITOR_CARD_FREE_SPACE, &free_space);
    // A zero capacity sends 7.4 in both fields. Otherwise both values are divided by 1000, so
    // 32000 becomes 32.0.
    if (capacity == 0) {
        PutFloat(body + 16, 7.4f);
        PutFloat(body + 20, 7.4f);
    } else {
        PutFloat(body + 16, capacity / 1000);
        PutFloat(body + 20, free_space / 1000);
    }
    DataCallBlock call{};
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_CALL, &call);
    std::memcpy(body + 48, call.APN, 11);  // byte 59 stays the terminator
    uint8_t data_link = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_LINK, &data_link);
    char address[24] = {};
    int32_t port = 0;
    // Data link 3 shows the NTRIP server's caster; every other link shows the client's.
    if (data_link == 3) {
        static NtripServerBlock server;
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
        AddressText(server.CasterIP, address, sizeof address);
        port = server.CasterPort;
    } else {
        NtripClientBlock client{};
        GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
        AddressText(client.CasterIP, address, sizeof address);
        port = client.CasterPort;
    }
    std::memcpy(body + 60, address, std::strlen(address) < 19 ? std::strlen(address) : 19);
    Put32(body + 80, 38400);
    // Only the low 16 bits of the port are sent.
    Put16(body + 84, static_cast<uint32_t>(port));
    bool sim = Board_SimPresent();
    // Without a SIM there is no AT query and the byte is 0.
    body[86] = static_cast<uint8_t>(sim ? SignalQuality() : 0);
    int a = bat_msg[BAT_A_PERCENT], b = bat_msg[BAT_B_PERCENT];
    bool new_family = Board_IsNewFamily();
    // New-family boards send the A percentage first; other boards send B first.
    body[89] = static_cast<uint8_t>(new_family ? a : b);
    body[90] = static_cast<uint8_t>(new_family ? b : a);
    body[91] = data_link;
    body[92] = static_cast<uint8_t>(bat_msg[BAT_SOURCE].load());
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    body[93] = wlan.Enable;
    uint8_t work_mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &work_mode);
    body[94] = work_mode == 3 ? 1 : 0;
    static RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    std::memcpy(body + 96, radio.Frequency, 7);
    body[104] = radio.Workmode;
    body[105] = radio.Protocol;
    body[106] = radio.Power;
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    body[107] = flags[2];
    body[108] = static_cast<uint8_t>(ChargeDisplayCode());
    body[109] = charge_status_det() ? 0 : 1;
    body[110] = sim ? 1 : 0;
    body[111] = static_cast<uint8_t>(relay_flag.load());
    static RecordChannelBlock rec;
    GetReceiverConfigParaFromShareMemory(ITEM_REC1, &rec);
    PutFloat(body + 112, rec.RecInterval);
    // The range check comes before the byte conversion because converting an out-of-range float to
    // an integer is undefined. The byte truncates (0.5 gives 0, 2.9 gives 2), while body 112 keeps
    // the exact float.
    float interval = std::isfinite(rec.RecInterval) && rec.RecInterval >= 0 && rec.RecInterval < 256
                         ? rec.RecInterval
                         : 0;
    body[116] = static_cast<uint8_t>(interval);
    body[117] = rec.RecCircular;
    Put32(body + 118, 0);  // the OEM board reports no error code of its own here
    body[122] = RestartFlag.load();
    body[123] = flags[1];
    uint32_t mask = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &mask);
    body[124] = static_cast<uint8_t>(mask);
    body[125] = static_cast<uint8_t>(get_web_update_state());
    // The CRC covers header and body, 164 bytes, and is written right after them at offset 164.
    Put32(out + 28 + M904_BODY_SIZE, CalCRC(out, 28 + M904_BODY_SIZE));
    return M904_SIZE;
}

// Byte 47 is set to 10 as the field length. Bytes 48-57 are zeroed first, then given at most 10
// characters, so "ABC" leaves 48-50 filled and 51-57 zero.
void Display_SetRadioAnswer(const char *text)
{
    std::lock_guard<std::mutex> lock(g_host_mutex);
    std::memset(tmpHostInfo + 48, 0, 10);
    std::memcpy(tmpHostInfo + 48, text, strnlen(text, 10));
    tmpHostInfo[47] = 10;
}

int SendHostInfoToOEMBoard(uint8_t *out)
{
    std::lock_guard<std::mutex> lock(g_host_mutex);
    // Bytes 47-57 keep the radio's last "$$RS" answer.
    uint8_t radio_answer[11];
    // The 11 bytes are saved before the record is cleared and put back after, so a build never
    // loses the radio answer.
    std::memcpy(radio_answer, tmpHostInfo + 47, sizeof radio_answer);
    std::memset(tmpHostInfo, 0, sizeof tmpHostInfo);
    std::memcpy(tmpHostInfo + 47, radio_answer, sizeof radio_answer);
    uint8_t *r = tmpHostInfo;

    DataCallBlock call{};
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_CALL, &call);
    // The first 12 bytes of the data-call block are copied raw.
    std::memcpy(r, &call, 12);
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_CLIENT, &client);
    char address[24] = {};
    AddressText(client.CasterIP, address, sizeof address);
    // The caster address fills at most 20 bytes (12..31).
    std::memcpy(r + 12, address, std::strlen(address) < 20 ? std::strlen(address) : 20);
    Put32(r + 32, 115200);
    int32_t http_port = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_HTTP_PORT, &http_port);
    Put16(r + 36, static_cast<uint32_t>(http_port));
    bool sim = Board_SimPresent();
    r[38] = static_cast<uint8_t>(sim ? SignalQuality() : 0);

    // The status bits: 5 when byte 67 of the data-call block is nonzero, 2 unless every network
    // sign is absent, and 8 while an enabled NTRIP client or server reports state 1. Example: byte
    // 67 set, a SIM present and the client connected give 5|2|8 = 15.
    uint8_t status = reinterpret_cast<const uint8_t *>(&call)[67] ? 5 : 0;
    static char source_table[12800];
    GetMonitorParaFromShareMemory(MONITOR_SOURCE_TABLE, source_table);
    // Counts as no network only when all three hold: DateCallErr is all ones, there is no SIM and
    // the source table is empty.
    bool no_network = DateCallErr == 0xffffffffu && !sim && source_table[0] == 0;
    if (!no_network)
        status |= 2;
    static NtripServerBlock server;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    bool transfer = (client.Enable && GetMonitorByte(MONITOR_NTRIP_CLIENT_STATE) == 1) ||
                    (server.Enable && GetMonitorByte(MONITOR_NTRIP_SERVER_STATE) == 1);
    if (transfer)
        status |= 8;
    r[40] = status;
    r[41] = static_cast<uint8_t>(bat_msg[BAT_B_PERCENT].load());
    r[42] = static_cast<uint8_t>(bat_msg[BAT_A_PERCENT].load());
    uint8_t data_link = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_DATA_LINK, &data_link);
    // The data link goes into the high nibble: 3 becomes 0x30. Values of 16 and above lose their
    // high bits.
    r[43] = static_cast<uint8_t>(data_link * 16);
    r[44] = static_cast<uint8_t>(bat_msg[BAT_SOURCE].load());
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(ITEM_WLAN, &wlan);
    r[45] = wlan.Enable;
    // A value from 0 to 4.
    r[46] = static_cast<uint8_t>(std::rand() % 5);

    const char *model = ModelIdentity(DevTypeNum);
    std::memcpy(r + 80, model, std::strlen(model) < 9 ? std::strlen(model) : 9);
    char hw[10] = {}, serial[16] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hw);
    GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
    hw[9] = '\0';
    serial[15] = '\0';
    // The serial number is cut to the digit count the hardware version gives, and never past 15
    // since serial[15] is NUL. Bytes 90..104 are pre-filled with '0', so 10 digits of
    // "1234567890123" leave "1234567890" followed by "00000". Byte 105 stays zero.
    size_t taken = strnlen(serial, static_cast<size_t>(DevTable_SerialDigits(hw)));
    std::memset(r + 90, '0', 15);
    std::memcpy(r + 90, serial, taken);
    std::memcpy(r + 106, "V1.3.8", 6);
    std::memcpy(r + 112, DevTable_PanelVersionTail(hw), 3);

    // The frame is the three sync bytes, the 116-byte record, then a CRC over those first 119
    // bytes: 123 bytes.
    out[0] = 0xB7;
    out[1] = 0x1F;
    out[2] = 0xE3;
    std::memcpy(out + 3, tmpHostInfo, HOST_INFO_SIZE);
    Put32(out + 3 + HOST_INFO_SIZE, CalCRC(out, 3 + HOST_INFO_SIZE));
    return HOST_INFO_FRAME_SIZE;
}
