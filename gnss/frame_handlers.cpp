#include "gnss/frame_handlers.h"

#include <cstring>

#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/checksum.h"
#include "gnss/gnss_time.h"
#include "gnss/outputs.h"
#include "gnss/position_ring.h"
#include "gnss/routing.h"
#include "gnss/slot_watch.h"
#include "gnss/status_decoders.h"
#include "gnss/work_mode.h"

std::atomic<uint8_t> flag_get_timea{0};
std::atomic<uint64_t> utc{0};
char board_version[BOARD_VERSION_SIZE];

namespace {

LogRepeat g_bad_zda;
LogRepeat g_bad_nmea_checksum;

struct PrefixID {
    const char *prefix;
    uint16_t id;
};

constexpr PrefixID kSentenceIDs[] = {
    {"$GPZDA", 227},    {"$GPGGA", 218},    {"$GPYBM", 217}, {"$GPGLL", 219},    {"$GPRMC", 225},
    {"$GPVTG", 226},    {"$GPHDT", 228},    {"$GPTRA", 207}, {"$PTNL,PJK", 229}, {"$PTNL,AVR", 224},
    {"$KSXT", 233},     {"$HEADING", 971},  {"$GPGST", 222},
};

// Field 14 of the version log is the firmware version in quotes.
void StoreBoardVersion(const char *field)
{
    if (field[0] == '"')
        ++field;
    size_t length = std::strcspn(field, "\"");
    if (length == 0)
        return;
    char version[BOARD_VERSION_SIZE] = {};
    if (length > sizeof version - 1)
        length = sizeof version - 1;
    std::memcpy(version, field, length);
    std::memcpy(board_version, version, sizeof version);
    if (TolvanConfig.data)
        SetReceiverConfigParaToShareMemory(ITEM_OEM_VERSION, version);
}

}  // namespace

uint16_t NMEA_MessageID(const char *text)
{
    for (const auto &entry : kSentenceIDs)
        if (std::strncmp(text, entry.prefix, std::strlen(entry.prefix)) == 0)
            return entry.id;
    return 0;
}

int DecodeTolvanBinaryMsg(DecodedOEMMsg *msg)
{
    if (!msg)
        return -1;
    GNSS_SlotWatchFrame(msg);
    return GNSS_RouteFrame(GNSS_FRAME_BINARY, msg);
}

int DecodeTolvanRTCM3XMsg(DecodedOEMMsg *msg)
{
    return GNSS_RouteFrame(GNSS_FRAME_RTCM3, msg);
}

int DecodeTolvanRTCM2XMsg(DecodedOEMMsg *msg)
{
    return GNSS_RouteFrame(GNSS_FRAME_RTCM2, msg);
}

int DecodeTolvanCMRMsg(DecodedOEMMsg *msg)
{
    return GNSS_RouteFrame(GNSS_FRAME_CMR, msg);
}

void GNSS_NoteTimeLog(NMEASentence *)
{
    flag_get_timea = 1;
}

void GNSS_FixedPositionRefused(NMEASentence *)
{
    GNSS_AutoStationMode();
}

void GNSS_DecodeGGASentence(NMEASentence *s)
{
    GGAInfo gga;
    DecodeGGAMessage(s, &gga);
    GNSS_StoreItem(GNSS_ITEM_GGA, &gga);
    PositionRing_Add(gga, PositionRing_NowMs());
}

void GNSS_DecodeZDASentence(NMEASentence *s)
{
    ZDAInfo zda;
    int64_t seconds = ZdaToUtc(s);
    if (seconds < 0 || DecodeZDAMessage(s, &zda) < 0) {
        LOG_ERROR_REPEAT(g_bad_zda, "ZDA without a valid date");
        return;
    }
    LOG_REPEAT_END(g_bad_zda);
    utc = static_cast<uint64_t>(seconds) * 1000u;
    GNSS_StoreItem(GNSS_ITEM_ZDA, &zda);
}

void GNSS_DecodeVersionLog(NMEASentence *s)
{
    StoreBoardVersion(NMEA_Field(s, 14));
}

int DecodeNMEAMessageInfo(NMEASentence *s)
{
    if (!s)
        return -1;
    size_t length = s->length < NMEA_TEXT_SIZE ? s->length : NMEA_TEXT_SIZE;
    s->text[length] = '\0';
    const char *text = s->text;

    if (const GNSSRoute *log = GNSS_RouteText(text)) {
        if (log->text_item >= 0)
            GNSS_StoreTextItem(log->text_item, text);
        if (log->decode_sentence)
            log->decode_sentence(s);
        return 1;
    }

    // The version log carries a CRC-32, not the XOR check.
    bool version = std::strstr(text, "#VERSIONA") != nullptr;
    if (!version && CalcNMEAMsgCheckSum(text) != 0) {
        LOG_ERROR_REPEAT(g_bad_nmea_checksum, "NMEA message checksum error!");
        return -1;
    }
    LOG_REPEAT_END(g_bad_nmea_checksum);
    if (version) {
        s->msg_id = NMEA_MSG_ID_VERSION;
        if (length < BT_VERSIONA_SIZE) {
            std::memset(BT_VersionAMsg, 0, sizeof BT_VersionAMsg);
            std::memcpy(BT_VersionAMsg, text, length);
        }
    } else {
        s->msg_id = NMEA_MessageID(text);
    }
    const GNSSRoute *route = GNSS_Route(GNSS_FRAME_ASCII, s->msg_id);
    if ((route->consumers & ROUTE_STATUS) && route->text_item >= 0)
        GNSS_StoreTextItem(route->text_item, text);
    if ((route->consumers & ROUTE_NETWORK) && GnssOut.network)
        GnssOut.network(nullptr, s);

    // Only the first 300 characters are split into fields.
    if (length > ASCII_TEXT_END_BYTE) {
        if (!version)
            return 0;
        s->text[ASCII_TEXT_END_BYTE] = '\0';
    }
    if (Create_ASCII_Msg_Comma_Index(s->text, s->comma_index) == 0)
        return 0;
    if ((route->consumers & ROUTE_STATUS) && route->decode_sentence)
        route->decode_sentence(s);
    return 0;
}
