// Data-stream selections: the binary layout shared with the web server inside
// the configuration record.
#pragma once

#include <cstddef>
#include <cstdint>

struct DSMsgEntry {
    uint16_t MsgID;       // 0 = empty slot, ends the group's list
    int8_t Interval;      // n > 0: n per second; n <= 0: one every |n| seconds
    uint8_t reserved0;
    uint32_t SampleTime;  // last-sample time, ms within the minute
    uint8_t Enable;       // 1 = selected
    uint8_t reserved1[3];
};
static_assert(sizeof(DSMsgEntry) == 12);
static_assert(offsetof(DSMsgEntry, Interval) == 2);
static_assert(offsetof(DSMsgEntry, SampleTime) == 4);
static_assert(offsetof(DSMsgEntry, Enable) == 8);

struct DSConfigHeader {
    uint8_t Enable;  // -DS-EN
    int8_t Type;     // -DS-TYPE, selected group type 1..10
    uint8_t reserved[2];
};
static_assert(sizeof(DSConfigHeader) == 4);

enum DSGroupType {
    DS_GROUP_NMEA = 1,
    DS_GROUP_EPH = 2,
    DS_GROUP_R23 = 3,
    DS_GROUP_R30 = 4,
    DS_GROUP_R32 = 5,
    DS_GROUP_CMR = 6,
    DS_GROUP_BINEX = 7,
    DS_GROUP_QX = 8,
    DS_GROUP_WEATHER = 9,
    DS_GROUP_CUSTOM = 10,
};

constexpr int DS_CAP_NMEA = 15, DS_CAP_EPH = 15, DS_CAP_R23 = 20, DS_CAP_R30 = 20, DS_CAP_R32 = 20,
              DS_CAP_CMR = 8, DS_CAP_BINEX = 12, DS_CAP_QX = 12, DS_CAP_WEATHER = 6, DS_CAP_CUSTOM = 12;

// COM1, COM2, TCP1, TCP2: all ten groups.
struct DSConfigFull {
    DSConfigHeader hdr;
    DSMsgEntry NMEA[DS_CAP_NMEA];
    DSMsgEntry EPH[DS_CAP_EPH];
    DSMsgEntry R23[DS_CAP_R23];
    DSMsgEntry R30[DS_CAP_R30];
    DSMsgEntry R32[DS_CAP_R32];
    DSMsgEntry CMR[DS_CAP_CMR];
    DSMsgEntry BINEX[DS_CAP_BINEX];
    DSMsgEntry QX[DS_CAP_QX];
    DSMsgEntry WEATHER[DS_CAP_WEATHER];
    DSMsgEntry CUSTOM[DS_CAP_CUSTOM];
};
static_assert(sizeof(DSConfigFull) == 1684);
static_assert(offsetof(DSConfigFull, NMEA) == 4 && offsetof(DSConfigFull, EPH) == 184 &&
              offsetof(DSConfigFull, R23) == 364 && offsetof(DSConfigFull, R30) == 604 &&
              offsetof(DSConfigFull, R32) == 844 && offsetof(DSConfigFull, CMR) == 1084 &&
              offsetof(DSConfigFull, BINEX) == 1180 && offsetof(DSConfigFull, QX) == 1324 &&
              offsetof(DSConfigFull, WEATHER) == 1468 && offsetof(DSConfigFull, CUSTOM) == 1540);

// NTRIP server and radio: the differential groups.
struct DSConfigDiff {
    DSConfigHeader hdr;
    DSMsgEntry R23[DS_CAP_R23];
    DSMsgEntry R30[DS_CAP_R30];
    DSMsgEntry R32[DS_CAP_R32];
    DSMsgEntry CMR[DS_CAP_CMR];
    DSMsgEntry CUSTOM[DS_CAP_CUSTOM];
};
static_assert(sizeof(DSConfigDiff) == 964);
static_assert(offsetof(DSConfigDiff, R23) == 4 && offsetof(DSConfigDiff, R30) == 244 &&
              offsetof(DSConfigDiff, R32) == 484 && offsetof(DSConfigDiff, CMR) == 724 &&
              offsetof(DSConfigDiff, CUSTOM) == 820);

// Record channels.
struct DSConfigRecord {
    DSConfigHeader hdr;
    DSMsgEntry EPH[DS_CAP_EPH];
    DSMsgEntry CUSTOM[DS_CAP_CUSTOM];
};
static_assert(sizeof(DSConfigRecord) == 328);
static_assert(offsetof(DSConfigRecord, EPH) == 4 && offsetof(DSConfigRecord, CUSTOM) == 184);

// Output kinds as the text form numbers them.
enum DSOutputKind {
    DS_OUTPUT_COM = 0,
    DS_OUTPUT_TCP = 1,
    DS_OUTPUT_NTRIP_SERVER = 2,
    DS_OUTPUT_RECORD = 3,
    DS_OUTPUT_RADIO = 4,
};

// One group of an output kind: its type, key part and capacity, in storage order.
struct DSGroupInfo {
    int type;
    const char *key;
    int capacity;
};

// Groups of an output kind in storage order; count is 0 for an unknown kind.
const DSGroupInfo *DS_GroupsOfKind(int kind, int *count);
