#include "gnss/routing.h"

#include <cstring>
#include <iterator>

#include "core/share_memory.h"
#include "gnss/frame_handlers.h"
#include "gnss/framers.h"
#include "gnss/outputs.h"
#include "gnss/status_decoders.h"

namespace {

constexpr unsigned kBinary = ROUTE_RECORD | ROUTE_NETWORK | ROUTE_CONTROLLER;

// The routing table.  A kind's catch-all row (ID 0, no text) comes after its
// own rows.  The record path keeps its own list of recordable logs, the
// network outputs their data-stream selections: a consumer named here is
// offered the frame, and takes what it selected.
const GNSSRoute kRoutes[] = {
    // OEM binary logs
    {GNSS_FRAME_BINARY, 925, nullptr, kBinary | ROUTE_STATUS, DecodeM925BMessageInfo, nullptr, -1},   // receiver status
    {GNSS_FRAME_BINARY, 42, nullptr, kBinary | ROUTE_STATUS, DecodeBestPosBMessageInfo, nullptr, -1},  // BESTPOS
    {GNSS_FRAME_BINARY, 37, nullptr, kBinary | ROUTE_STATUS, DecodeVERSIONBMessageToBT, nullptr, -1},  // VERSION
    {GNSS_FRAME_BINARY, 71, nullptr, kBinary | ROUTE_DEBUG_CAPTURE, GNSS_DebugCapture, nullptr, -1},
    {GNSS_FRAME_BINARY, 723, nullptr, kBinary | ROUTE_DEBUG_CAPTURE, GNSS_DebugCapture, nullptr, -1},
    {GNSS_FRAME_BINARY, 918, nullptr, kBinary | ROUTE_DEBUG_CAPTURE, GNSS_DebugCapture, nullptr, -1},
    {GNSS_FRAME_BINARY, 919, nullptr, kBinary | ROUTE_DEBUG_CAPTURE, GNSS_DebugCapture, nullptr, -1},
    {GNSS_FRAME_BINARY, 2364, nullptr, ROUTE_RECORD | ROUTE_NETWORK | ROUTE_INERTIAL, nullptr, nullptr, -1},  // inertial
    {GNSS_FRAME_BINARY, 2365, nullptr, ROUTE_RECORD | ROUTE_NETWORK | ROUTE_INERTIAL, nullptr, nullptr, -1},
    {GNSS_FRAME_BINARY, 0, nullptr, kBinary, nullptr, nullptr, -1},
    // corrections
    {GNSS_FRAME_RTCM3, 0, nullptr, ROUTE_NETWORK, nullptr, nullptr, -1},
    {GNSS_FRAME_RTCM2, 0, nullptr, ROUTE_NETWORK, nullptr, nullptr, -1},
    {GNSS_FRAME_CMR, 0, nullptr, ROUTE_NETWORK, nullptr, nullptr, -1},
    // ASCII logs, recognised by their text before any checksum: the GNSS
    // information segment only
    {GNSS_FRAME_ASCII, 0, "#M925", ROUTE_STATUS, nullptr, nullptr, GNSS_ITEM_M925_TEXT},
    {GNSS_FRAME_ASCII, 0, "#TIMEA", ROUTE_STATUS, nullptr, GNSS_NoteTimeLog, GNSS_ITEM_TIMEA_TEXT},
    {GNSS_FRAME_ASCII, 0, "#BESTPOSA", ROUTE_STATUS, nullptr, nullptr, GNSS_ITEM_BESTPOS_TEXT},
    {GNSS_FRAME_ASCII, 0, "#PSRDOPA", ROUTE_STATUS, nullptr, nullptr, GNSS_ITEM_PSRDOP_TEXT},
    {GNSS_FRAME_ASCII, 0, "Fixed position is not correct!", ROUTE_STATUS, nullptr, GNSS_FixedPositionRefused, -1},
    // NMEA sentences with a valid checksum, and the version log
    {GNSS_FRAME_ASCII, 218, nullptr, ROUTE_NETWORK | ROUTE_STATUS, nullptr, GNSS_DecodeGGASentence, GNSS_ITEM_GGA_TEXT},
    {GNSS_FRAME_ASCII, 227, nullptr, ROUTE_NETWORK | ROUTE_STATUS, nullptr, GNSS_DecodeZDASentence, -1},
    {GNSS_FRAME_ASCII, NMEA_MSG_ID_VERSION, nullptr, ROUTE_STATUS, nullptr, GNSS_DecodeVersionLog, -1},
    {GNSS_FRAME_ASCII, 0, nullptr, ROUTE_NETWORK, nullptr, nullptr, -1},
    // the line's bytes as read
    {GNSS_ROUTE_LINE, 0, nullptr, ROUTE_RAW_COPY, nullptr, nullptr, -1},
};

}  // namespace

const GNSSRoute *GNSS_Route(int kind, uint16_t id)
{
    for (const GNSSRoute &route : kRoutes)
        if (route.kind == kind && !route.text && (route.id == id || route.id == 0))
            return &route;
    return nullptr;
}

const GNSSRoute *GNSS_RouteText(const char *sentence)
{
    for (const GNSSRoute &route : kRoutes)
        if (route.text && std::strstr(sentence, route.text))
            return &route;
    return nullptr;
}

const GNSSRoute *GNSS_Routes(int *count)
{
    *count = static_cast<int>(std::size(kRoutes));
    return kRoutes;
}

int GNSS_RouteFrame(int kind, DecodedOEMMsg *msg)
{
    const GNSSRoute *route = msg ? GNSS_Route(kind, msg->msg_id) : nullptr;
    if (!route)
        return -1;
    if (route->consumers & ROUTE_INERTIAL)
        GNSS_InertialPut(msg);
    if (route->consumers & ROUTE_CONTROLLER)
        GNSS_ControllerPut(msg);
    if ((route->consumers & ROUTE_RECORD) && GnssOut.record)
        GnssOut.record(msg);
    int result = 0;
    if ((route->consumers & ROUTE_NETWORK) && GnssOut.network)
        result = GnssOut.network(msg, nullptr);
    if (kind == GNSS_FRAME_BINARY)
        result = route->decode_frame ? route->decode_frame(msg) : 0;
    return result;
}

void GNSS_RouteLineBytes(const uint8_t *data, int length)
{
    if (length <= 0 || !Gnss_BluetoothConnected() || !(GNSS_Route(GNSS_ROUTE_LINE, 0)->consumers & ROUTE_RAW_COPY))
        return;
    // With the inertial switch on the controller gets whole frames instead.
    int32_t ins[2] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_INS_RTK, ins);
    if (ins[0] != 0)
        return;
    Gnss_SendToController(data, length);
}
