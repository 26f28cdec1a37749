#include "gnss/status_decoders.h"

#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/device_table.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "gnss/gnss_time.h"
#include "gnss/outputs.h"

namespace {

constexpr int BESTPOS_BODY = 72;

// Appends formatted text to a bounded buffer; false once it no longer fits.
class TextBuilder {
public:
    TextBuilder(char *out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }
    __attribute__((format(printf, 2, 3))) bool add(const char *format, ...)
    {
        if (!ok_)
            return false;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(out_ + length_, size_ - length_, format, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= size_ - length_) {
            out_[length_] = '\0';
            ok_ = false;
            return false;
        }
        length_ += static_cast<size_t>(n);
        return true;
    }
    size_t length() const { return length_; }
    void truncate(size_t length)
    {
        length_ = length;
        out_[length_] = '\0';
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // "*", CRC-32 of the text between the leading '#' and the '*', suffix.
    bool seal(const char *suffix)
    {
        uint32_t crc = length_ > 1 ? CalCRC(out_ + 1, length_ - 1) : 0;
        return add("*%08x%s", crc, suffix);
    }

private:
    char *out_;
    size_t size_;
    size_t length_ = 0;
    bool ok_ = true;
};

template <typename T>
T Read(const uint8_t *p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Body bytes of a complete binary frame that are really there.
int BodyLength(const DecodedOEMMsg *msg)
{
    int available = static_cast<int>(msg->frame_length) - OEM_BINARY_OVERHEAD;
    int length = msg->body_length;
    if (available < 0)
        return -1;
    return length < available ? length : available;
}

bool CrcOk(const DecodedOEMMsg *msg)
{
    return msg->frame_length >= OEM_BINARY_OVERHEAD && msg->frame_length <= OEM_FRAME_SIZE &&
           CalcBinaryMsgCRC(msg) == 0;
}

struct NameOf {
    uint32_t value;
    const char *name;
};

constexpr NameOf kSolutionStatus[] = {
    {0, "SOL_COMPUTED"},     {1, "INSUFFICIENT_OBS"}, {2, "NO_CONVERGENCE"},     {3, "SINGULARITY"},
    {4, "COV_TRACE"},        {5, "TEST_DIST"},        {6, "COLD_START"},         {7, "V_H_LIMIT"},
    {8, "VARIANCE"},         {9, "RESIDUALS"},        {10, "DELTA_POS"},         {11, "NEGATIVE_VAR"},
    {13, "INTEGRITY_WARNING"}, {14, "INS_INACTIVE"},  {15, "INS_ALIGNING"},      {16, "INS_BAD"},
    {17, "IMU_UNPLUGGED"},   {18, "PENDING"},         {19, "INVALID_FIX"},       {20, "UNAUTHORIZED"},
    {22, "INVALID_RATE"},
};

constexpr NameOf kPositionType[] = {
    {0, "NONE"},
    {1, "FIXEDPOS"},
    {2, "FIXEDHEIGHT"},
    {8, "DOPPLER_VELOCITY"},
    {16, "SINGLE"},
    {17, "PSRDIFF"},
    {18, "WAAS"},
    {19, "PROPAGATED"},
    {20, "OMNISTAR"},
    {32, "L1_FLOAT"},
    {33, "IONOFREE_FLOAT"},
    {34, "NARROW_FLOAT"},
    {48, "L1_INT"},
    {49, "WIDE_INT"},
    {50, "NARROW_INT"},
    {51, "RTK_DIRECT_INS"},
    {52, "INS_SBAS"},
    {53, "INS_PSRSP"},
    {54, "INS_PSRDIFF"},
    {55, "INS_RTKFLOAT"},
    {56, "INS_RTKFIXED"},
    {64, "OMNISTAR_HP"},
    {65, "OMNISTAR_XP"},
    {66, "CDGPS"},
    {68, "PPP_CONVERGING"},
    {69, "PPP"},
    {70, "OPERATIONAL"},
    {71, "WARNING"},
    {72, "OUT_OF_BOUNDS"},
    {73, "INS_PPP_CONVERGING"},
    {74, "INS_PPP"},
    {77, "PPP_BASIC_CONVERGING"},
    {78, "PPP_BASIC"},
    {79, "INS_PPP_BASIC_CONVERGING"},
    {80, "INS_PPP_BASIC"},
};

template <size_t N>
const char *Lookup(const NameOf (&table)[N], uint32_t value)
{
    for (const auto &entry : table)
        if (entry.value == value)
            return entry.name;
    return "UNKNOWN";
}

char FirstChar(const char *text)
{
    return text[0];
}

// A text number as a float, held to the float range.
float FloatField(const char *text)
{
    double value = std::atof(text);
    if (value > FLT_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(value);
}

}  // namespace

int GNSS_StoreItem(int item, const void *data)
{
    if (!TolvanGNSS.data)
        return -1;
    return SetGNSSInfoToShareMemory(item, data);
}

int GNSS_StoreTextItem(int item, const char *text)
{
    ShareMemoryItem where = GNSSInfoItemLayout(item);
    if (!text || where.size <= 0 || item >= GNSS_INFO_TEXT_ITEMS)
        return -1;
    char bounded[4096];
    size_t room = static_cast<size_t>(where.size) < sizeof bounded ? static_cast<size_t>(where.size) : sizeof bounded;
    size_t length = strnlen(text, room - 1);
    std::memcpy(bounded, text, length);
    bounded[length] = '\0';
    return GNSS_StoreItem(item, bounded);
}

const char *BestposSolutionStatusName(uint32_t status)
{
    return Lookup(kSolutionStatus, status);
}

const char *BestposPositionTypeName(uint32_t type)
{
    return Lookup(kPositionType, type);
}

void DecodeGGAMessage(const NMEASentence *s, GGAInfo *gga)
{
    std::memset(gga, 0, sizeof *gga);
    gga->utc = FloatField(NMEA_Field(s, 1));
    gga->latitude = std::atof(NMEA_Field(s, 2));
    gga->lat_hemisphere = FirstChar(NMEA_Field(s, 3));
    gga->longitude = std::atof(NMEA_Field(s, 4));
    gga->lon_hemisphere = FirstChar(NMEA_Field(s, 5));
    gga->quality = static_cast<uint8_t>(std::atoi(NMEA_Field(s, 6)));
    gga->satellites = static_cast<uint16_t>(std::atoi(NMEA_Field(s, 7)));
    gga->hdop = FloatField(NMEA_Field(s, 8));
    gga->altitude = std::atof(NMEA_Field(s, 9));
    gga->altitude_unit = FirstChar(NMEA_Field(s, 10));
    gga->geoid_separation = FloatField(NMEA_Field(s, 11));
    gga->geoid_unit = FirstChar(NMEA_Field(s, 12));
    gga->age = static_cast<uint8_t>(std::atoi(NMEA_Field(s, 13)));
    gga->station = static_cast<uint8_t>(FirstChar(NMEA_Field(s, 14)));
}

int DecodeZDAMessage(const NMEASentence *s, ZDAInfo *zda)
{
    std::memset(zda, 0, sizeof *zda);
    if (ZdaToUtc(s) < 0)
        return -1;
    zda->utc = FloatField(NMEA_Field(s, 1));
    zda->day = static_cast<uint8_t>(std::atoi(NMEA_Field(s, 2)));
    zda->month = static_cast<uint8_t>(std::atoi(NMEA_Field(s, 3)));
    zda->year = static_cast<uint16_t>(std::atoi(NMEA_Field(s, 4)));
    zda->valid = 1;
    return 0;
}

int BuildReceiverStatus(const DecodedOEMMsg *msg, ReceiverStatus *status)
{
    std::memset(status, 0, sizeof *status);
    int body_length = BodyLength(msg);
    if (body_length < 16)
        return -1;
    const uint8_t *body = msg->frame + OEM_BINARY_HEADER;
    status->week = OEM_U16(msg->frame + 14);
    status->milliseconds = OEM_U32(msg->frame + 16);
    int block = body[0] < M925_BLOCK_SIZE ? body[0] : M925_BLOCK_SIZE;
    if (block > body_length)
        block = body_length;
    std::memcpy(status->block, body, static_cast<size_t>(block));
    int satellites = body[1] < M925_MAX_SATELLITES ? body[1] : M925_MAX_SATELLITES;
    uint8_t bands = body[6];
    uint8_t tail = (body[15] & 0x40) ? 0 : 2;
    int entry_size = 8;
    for (int bit = 1; bit <= 4; ++bit)
        if (bands & (1 << bit))
            entry_size += 4;
    int position = block;
    int decoded = 0;
    for (; decoded < satellites && position + entry_size <= body_length; ++decoded) {
        uint8_t *entry = status->satellite[decoded];
        const uint8_t *in = body + position;
        entry[0] = in[0];
        entry[2] = in[1];
        entry[3] = in[2];
        std::memcpy(entry + 4, in + 3, 5);
        int at = 8;
        for (int bit = 1; bit <= 4; ++bit) {
            if (!(bands & (1 << bit)))
                continue;
            std::memcpy(entry + 9 + 4 * (bit - 1), in + at, 4);
            at += 4;
        }
        uint32_t word = tail;
        std::memcpy(entry + 28, &word, sizeof word);
        position += entry_size;
    }
    status->block[1] = static_cast<uint8_t>(decoded);
    return 0;
}

int M925BtoA(const ReceiverStatus *status, char *out, size_t size)
{
    if (!status || !out || size == 0)
        return -1;
    const uint8_t *b = status->block;
    TextBuilder text(out, size);
    text.add("#M925A,COM2,0,60.0,UNKNOWN,%04d,%010.3f,%08x,%04d,%04d;", status->week,
             status->milliseconds / 1000.0, 0u, 0, 1114);
    text.add("%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,", b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10],
             b[11], b[12]);
    text.add("%.1f,%.1f,,%.7f,%.7f,%.4f,%.4f,%.2f,%.2f,%.2f,%d,%d,%d,%d,%d,,,;", b[13] * 0.1, b[14] * 0.1,
             Read<double>(b + 16), Read<double>(b + 24), Read<double>(b + 32), Read<float>(b + 40),
             Read<float>(b + 44), Read<float>(b + 48), Read<float>(b + 52), b[56], b[57], b[58], b[59], b[60]);
    // Room kept for "*xxxxxxxx\r\n" and the NUL.
    constexpr size_t kSeal = 12;
    if (!text.ok() || text.length() + kSeal > size) {
        out[0] = '\0';
        return -1;
    }
    int satellites = b[1] < M925_MAX_SATELLITES ? b[1] : M925_MAX_SATELLITES;
    uint8_t bands = b[6];
    for (int i = 0; i < satellites; ++i) {
        const uint8_t *e = status->satellite[i];
        size_t before = text.length();
        text.add("%s%d,%d,%d", i ? "," : "", e[0], Read<int16_t>(e + 2), e[4]);
        text.add(",%d,%d,%d,%d", e[5], e[6], e[7], e[8]);
        for (int bit = 1; bit <= 4; ++bit) {
            if (!(bands & (1 << bit)))
                continue;
            const uint8_t *band = e + 9 + 4 * (bit - 1);
            text.add(",%d,%d,%d,%d", band[0], band[1], band[2], band[3]);
        }
        if (!text.ok() || text.length() + kSeal > size) {
            text.truncate(before);
            break;
        }
    }
    text.seal("\r\n");
    return static_cast<int>(text.length());
}

int DecodeM925BMessageInfo(const DecodedOEMMsg *msg)
{
    if (!msg || !CrcOk(msg))
        return -1;
    ReceiverStatus status;
    if (BuildReceiverStatus(msg, &status) < 0)
        return -1;
    GNSS_StoreItem(GNSS_ITEM_RECEIVER_STATUS, &status);
    char text[4096];
    if (M925BtoA(&status, text, sizeof text) > 0)
        GNSS_StoreTextItem(GNSS_ITEM_M925_TEXT, text);
    return 0;
}

int BestposBtoA(const DecodedOEMMsg *msg, char *out, size_t size)
{
    if (!msg || !out || size == 0 || BodyLength(msg) < BESTPOS_BODY)
        return -1;
    const uint8_t *body = msg->frame + OEM_BINARY_HEADER;
    char station[5] = {};
    std::memcpy(station, body + 52, 4);
    // Four characters with no terminator; nothing in them may break the line.
    for (char &c : station)
        if (c != '\0' && (c < 0x20 || c > 0x7E || c == '"' || c == ',' || c == '*'))
            c = ' ';
    TextBuilder text(out, size);
    text.add("#BESTPOSA,COM1,0,60.0,FINESTEERING,%04d,%010.3f,%08x,%04d,%04d;", OEM_U16(msg->frame + 14),
             OEM_U32(msg->frame + 16) / 1000.0, 0u, 0, 1114);
    text.add("%s,%s,", BestposSolutionStatusName(OEM_U32(body)), BestposPositionTypeName(OEM_U32(body + 4)));
    text.add("%.11f,%.11f,%.4f,%.4f,%s,", Read<double>(body + 8), Read<double>(body + 16), Read<double>(body + 24),
             Read<float>(body + 32), OEM_U32(body + 36) == 61 ? "WGS84" : "CGCS2000");
    text.add("%.4f,%.4f,%.4f,\"%s\",%.3f,%.3f,", Read<float>(body + 40), Read<float>(body + 44),
             Read<float>(body + 48), station, Read<float>(body + 56), Read<float>(body + 60));
    text.add("%d,%d,%d,%d,%d,%d,%d,%d", body[64], body[65], body[66], body[67], body[68], body[69], body[70],
             body[71]);
    text.seal("");
    if (!text.ok()) {
        out[0] = '\0';
        return -1;
    }
    return static_cast<int>(text.length());
}

int DecodeBestPosBMessageInfo(const DecodedOEMMsg *msg)
{
    if (!msg || !CrcOk(msg))
        return -1;
    char text[256];
    if (BestposBtoA(msg, text, sizeof text) < 0)
        return -1;
    GNSS_StoreTextItem(GNSS_ITEM_BESTPOS_TEXT, text);
    return 0;
}

int DecodeVERSIONBMessageToBT(const DecodedOEMMsg *msg)
{
    if (!msg || !CrcOk(msg)) {
        LOG_ERROR("versionb Binary message CRC error!");
        return -1;
    }
    // One component: its count, type, model and the serial number the
    // receiver's own replaces (body bytes 24..39); 108 bytes per component.
    constexpr int kComponent = 4 + 108;
    constexpr int kSerialAt = OEM_BINARY_HEADER + 24;
    int body_length = BodyLength(msg);
    if (body_length < 40) {
        LOG_ERROR("versionb message too short: %d", body_length);
        return -1;
    }
    uint8_t reply[BT_VERSIONB_SIZE] = {};
    int body = body_length;
    if (OEM_BINARY_OVERHEAD + body > BT_VERSIONB_SIZE) {
        // Several components do not fit the reply: keep the first one only.
        body = body < kComponent ? body : kComponent;
        if (OEM_BINARY_OVERHEAD + body > BT_VERSIONB_SIZE)
            return -1;
    }
    std::memcpy(reply, msg->frame, static_cast<size_t>(OEM_BINARY_HEADER + body));
    if (body != body_length) {
        reply[8] = static_cast<uint8_t>(body & 0xFF);
        reply[9] = static_cast<uint8_t>(body >> 8);
        uint32_t one = 1;
        std::memcpy(reply + OEM_BINARY_HEADER, &one, sizeof one);
    }
    reply[26] = 1003 & 0xFF;
    reply[27] = 1003 >> 8;

    char serial[16] = {};
    char hardware[10] = {};
    if (TolvanConfig.data) {
        GetReceiverConfigParaFromShareMemory(ITEM_SERIAL_NUMBER, serial);
        GetReceiverConfigParaFromShareMemory(ITEM_HW_VERSION, hardware);
    }
    serial[15] = '\0';
    hardware[9] = '\0';
    size_t keep = static_cast<size_t>(DevTable_SerialDigits(hardware));
    size_t serial_length = strnlen(serial, keep);
    std::memset(reply + kSerialAt, ' ', 16);
    std::memcpy(reply + kSerialAt, serial, serial_length);

    uint32_t crc = CalCRC(reply, static_cast<size_t>(OEM_BINARY_HEADER + body));
    for (int i = 0; i < 4; ++i)
        reply[OEM_BINARY_HEADER + body + i] = static_cast<uint8_t>(crc >> (8 * i));
    std::memcpy(BT_VersionBMsg, reply, sizeof reply);
    return 1;
}
