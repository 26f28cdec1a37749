// The routing table and the operation table: who gets which frame, and that
// every operation people can name has an action and the other way round.
#include <gtest/gtest.h>

#include <set>

#include "core/operate_table.h"
#include "core/operate_names.h"
#include "gnss/routing.h"

TEST(Routing, EachFrameReachesItsConsumers)
{
    // kBinary is the consumer set every binary log in the table shares; cases OR extra bits such
    // as ROUTE_STATUS onto it, while 2364 and 2365 swap the controller for ROUTE_INERTIAL.
    constexpr unsigned kBinary = ROUTE_RECORD | ROUTE_NETWORK | ROUTE_CONTROLLER;
    struct Case {
        int kind;
        uint16_t id;
        unsigned consumers;
        // decoder is true when the route carries either a frame decoder or a sentence decoder.
        bool decoder;
    } cases[] = {
        {GNSS_FRAME_BINARY, 140, kBinary, false},     // RANGECMP: recorded and forwarded
        {GNSS_FRAME_BINARY, 925, kBinary | ROUTE_STATUS, true},
        {GNSS_FRAME_BINARY, 42, kBinary | ROUTE_STATUS, true},
        {GNSS_FRAME_BINARY, 37, kBinary | ROUTE_STATUS, true},
        {GNSS_FRAME_BINARY, 723, kBinary | ROUTE_DEBUG_CAPTURE, true},
        {GNSS_FRAME_BINARY, 2364, ROUTE_RECORD | ROUTE_NETWORK | ROUTE_INERTIAL, false},
        {GNSS_FRAME_BINARY, 2365, ROUTE_RECORD | ROUTE_NETWORK | ROUTE_INERTIAL, false},
        {GNSS_FRAME_RTCM3, 1004, ROUTE_NETWORK, false},
        {GNSS_FRAME_RTCM2, 18, ROUTE_NETWORK, false},
        {GNSS_FRAME_CMR, 147, ROUTE_NETWORK, false},
        {GNSS_FRAME_ASCII, 218, ROUTE_NETWORK | ROUTE_STATUS, true},   // GGA
        {GNSS_FRAME_ASCII, 227, ROUTE_NETWORK | ROUTE_STATUS, true},   // ZDA
        {GNSS_FRAME_ASCII, 225, ROUTE_NETWORK, false},                 // RMC
        {GNSS_FRAME_ASCII, 0, ROUTE_NETWORK, false},                   // a sentence without an ID
        {GNSS_FRAME_ASCII, NMEA_MSG_ID_VERSION, ROUTE_STATUS, true},   // not forwarded
        {GNSS_ROUTE_LINE, 0, ROUTE_RAW_COPY, false},
    };
    for (const Case &c : cases) {
        // The trace labels any failure inside this iteration with the case's kind and id.
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " id " << c.id);
        const GNSSRoute *route = GNSS_Route(c.kind, c.id);
        // ASSERT ends the whole test here, because the next lines dereference the route.
        ASSERT_NE(route, nullptr);
        EXPECT_EQ(route->consumers, c.consumers);
        EXPECT_EQ(route->decode_frame != nullptr || route->decode_sentence != nullptr, c.decoder);
    }
    // A kind with no row in the table gives no route at all.
    EXPECT_EQ(GNSS_Route(7, 1), nullptr);
}

TEST(Routing, AsciiLogsAreKnownByTheirText)
{
    struct Case {
        const char *text;
        int item;  // -1: no text item
    } cases[] = {
        {"#M925,COM2,0;...", GNSS_ITEM_M925_TEXT},
        {"#TIMEA,COM2,0,...", GNSS_ITEM_TIMEA_TEXT},
        {"#BESTPOSA,COM2,...", GNSS_ITEM_BESTPOS_TEXT},
        {"#PSRDOPA,COM2,...", GNSS_ITEM_PSRDOP_TEXT},
        {"Fixed position is not correct!", -1},
    };
    for (const Case &c : cases) {
        // Text lookup keys on the log's leading text, so only the header matters; the remainder of
        // each sample is filler.
        const GNSSRoute *route = GNSS_RouteText(c.text);
        ASSERT_NE(route, nullptr) << c.text;
        EXPECT_EQ(route->text_item, c.item) << c.text;
        EXPECT_EQ(route->consumers, ROUTE_STATUS) << c.text << ": the GNSS information segment only";
    }
    // An NMEA sentence and a VERSIONA log have no text row, so both give null.
    EXPECT_EQ(GNSS_RouteText("$GPGGA,123519,4807.038,N"), nullptr);
    EXPECT_EQ(GNSS_RouteText("#VERSIONA,COM2"), nullptr);
}

// Every kind's catch-all row comes after its own rows, or they would be dead.
TEST(Routing, NoRowIsHiddenBehindACatchAll)
{
    int count = 0;
    const GNSSRoute *routes = GNSS_Routes(&count);
    for (int i = 0; i < count; ++i) {
        // Text rows are found by GNSS_RouteText, not by kind and id, so they are skipped.
        if (routes[i].text)
            continue;
        // Looking a row up by its own kind and id must return that very row; an earlier catch-all
        // or duplicate row would be returned instead and fail here.
        EXPECT_EQ(GNSS_Route(routes[i].kind, routes[i].id), &routes[i]) << "row " << i;
    }
}

TEST(OperationTable, EveryNamedCodeHasAnActionAndEveryActionANameEntry)
{
    uint8_t codes[256];
    // 256 slots cover every possible uint8_t code; n is how many were written.
    int n = Operate_ActionCodes(codes, 256);
    std::set<int> actions(codes, codes + n);
    // The set drops repeats, so a size below n means some code appears twice.
    EXPECT_EQ(static_cast<int>(actions.size()), n) << "a code listed twice";
    int count = 0;
    const OperateName *names = Operate_Names(&count);
    std::set<int> named;
    for (int i = 0; i < count; ++i)
        named.insert(names[i].code);
    // Comparing whole sets catches both an action without a name and a name without an action.
    EXPECT_EQ(actions, named);
}
