// The records of the GNSS information segment that the decoders write and
// the web server and the item tables read: latest GGA, ZDA and receiver status.
#pragma once

#include <cstddef>
#include <cstdint>

struct GGAInfo {  // item 5
    float utc;              // hhmmss.ss as a number
    uint8_t reserved0[4];
    double latitude;        // ddmm.mmmm
    char lat_hemisphere;
    uint8_t reserved1[7];
    double longitude;       // dddmm.mmmm
    char lon_hemisphere;
    uint8_t quality;
    uint16_t satellites;
    float hdop;
    double altitude;
    char altitude_unit;
    uint8_t reserved2[3];
    float geoid_separation;
    char geoid_unit;
    uint8_t age;            // whole seconds of the differential age
    uint8_t reserved3[2];
    uint32_t station;       // first character of the reference station ID
    uint8_t reserved4[8];
};
static_assert(sizeof(GGAInfo) == 72);
static_assert(offsetof(GGAInfo, latitude) == 8 && offsetof(GGAInfo, lat_hemisphere) == 16 &&
              offsetof(GGAInfo, longitude) == 24 && offsetof(GGAInfo, lon_hemisphere) == 32 &&
              offsetof(GGAInfo, quality) == 33 && offsetof(GGAInfo, satellites) == 34 &&
              offsetof(GGAInfo, hdop) == 36 && offsetof(GGAInfo, altitude) == 40 &&
              offsetof(GGAInfo, altitude_unit) == 48 && offsetof(GGAInfo, geoid_separation) == 52 &&
              offsetof(GGAInfo, geoid_unit) == 56 && offsetof(GGAInfo, age) == 57 &&
              offsetof(GGAInfo, station) == 60);

struct ZDAInfo {  // item 6
    float utc;
    uint8_t day;
    uint8_t month;
    uint16_t year;
    uint8_t reserved0;
    uint8_t valid;
    uint8_t reserved1[2];
};
static_assert(sizeof(ZDAInfo) == 12);
static_assert(offsetof(ZDAInfo, day) == 4 && offsetof(ZDAInfo, month) == 5 && offsetof(ZDAInfo, year) == 6 &&
              offsetof(ZDAInfo, valid) == 9);

constexpr int M925_BLOCK_SIZE = 64;
constexpr int M925_MAX_SATELLITES = 100;
constexpr int M925_ENTRY_SIZE = 32;

struct ReceiverStatus {  // item 7, from binary log 925
    uint16_t week;
    uint8_t reserved[2];
    uint32_t milliseconds;
    uint8_t block[M925_BLOCK_SIZE];  // the body's leading block
    uint8_t satellite[M925_MAX_SATELLITES][M925_ENTRY_SIZE];
};
static_assert(sizeof(ReceiverStatus) == 3272);
static_assert(offsetof(ReceiverStatus, milliseconds) == 4 && offsetof(ReceiverStatus, block) == 8 &&
              offsetof(ReceiverStatus, satellite) == 72);
