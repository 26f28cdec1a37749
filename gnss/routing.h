// Who consumes what the OEM board sends: one table (gnss/routing.cpp) from
// frame kind and message ID to its consumers.  The handler thread routes
// every complete frame through it; the reader thread routes the line's raw
// bytes through it.
#pragma once

#include <cstdint>

#include "gnss/dispatch.h"
#include "gnss/oem_msg.h"

enum GNSSRouteConsumer : unsigned {
    ROUTE_RECORD = 1u << 0,         // Record_RawDataHandle: the record users (raw files, RINEX)
    ROUTE_NETWORK = 1u << 1,        // NetworkTrans_DataHandle: TCP links and NTRIP server by their selections
    ROUTE_STATUS = 1u << 2,         // the row's decoder: GNSS information segment, board version
    ROUTE_DEBUG_CAPTURE = 1u << 3,  // GNSS_DebugCapture while the capture is on
    ROUTE_CONTROLLER = 1u << 4,     // inertial switch on: the whole frame to the OTG or Bluetooth controller
    ROUTE_INERTIAL = 1u << 5,       // inertial switch on: the inertial ring, once the library is ready
    ROUTE_RAW_COPY = 1u << 6,       // inertial switch off: the line's bytes as read to a connected controller
};

// The raw bytes of the line, as the reader thread reads them.
constexpr int GNSS_ROUTE_LINE = 5;

struct GNSSRoute {
    int kind;           // GNSS_FRAME_* or GNSS_ROUTE_LINE
    uint16_t id;        // message ID; 0 = every message of the kind without a row of its own
    const char *text;   // ASCII logs recognised by their text (before the checksum), else null
    unsigned consumers; // GNSSRouteConsumer bits
    int (*decode_frame)(const DecodedOEMMsg *msg);  // ROUTE_STATUS / ROUTE_DEBUG_CAPTURE of a binary frame
    void (*decode_sentence)(NMEASentence *sentence);  // ROUTE_STATUS of a sentence (split into fields) or text log
    int text_item;      // ROUTE_STATUS of a text log or sentence: GNSS information item of its text, -1 none
};

// The row for a frame kind and message ID (the kind's catch-all row when the
// ID has none); null for a kind without rows.
const GNSSRoute *GNSS_Route(int kind, uint16_t id);
// The text-log row whose text the sentence contains, or null.
const GNSSRoute *GNSS_RouteText(const char *sentence);
// Every row, in table order.
const GNSSRoute *GNSS_Routes(int *count);

// A complete binary, RTCM 3, RTCM 2 or CMR frame to its consumers; returns
// the status decoder's result (0 without one).
int GNSS_RouteFrame(int kind, DecodedOEMMsg *msg);
// Bytes just read from the line to their consumers (reader thread).
void GNSS_RouteLineBytes(const uint8_t *data, int length);
