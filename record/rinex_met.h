// RINEX meteorological writer: the weather-sensor messages forwarded by the
// OEM board (basic form 106, extended form 108) staged as records of the "M"
// file with pressure, dry temperature and relative humidity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/rinex_common.h"

constexpr int OEM_MSG_METEO = 106;
constexpr int OEM_MSG_METEO_EXT = 108;
constexpr int METEO_BODY_LENGTH = 24;
constexpr int METEO_EXT_BODY_LENGTH = 78;

// Message 106 body: u16 unused, u32 date YYYYMMDD, u32 time HHMMSS, u32
// station, f32 temperature, u16 relative humidity, f32 pressure (packed).
struct CMeteodata {
    uint32_t Date;
    uint32_t Time;
    uint32_t Station;
    float Temperature;
    uint16_t Humidity;
    float Pressure;
};

// Message 108 body: u16 unused, date, time, station, f32 temperature at 14,
// four further sensor values, u16 humidity at 34, u16 and u32 not written,
// f32 pressure at 42, eight further sensor values.
struct CMeteodataextb {
    uint32_t Date;
    uint32_t Time;
    uint32_t Station;
    float Temperature;
    uint32_t Sensor[4];
    uint16_t Humidity;
    float Pressure;
    uint32_t MoreSensors[8];
};

void CMeteodata_Init(CMeteodata *data);
void CMeteodataextb_Init(CMeteodataextb *data);

// Message 106: checked against the frame's GPS time to the minute; 1 when a
// record was staged, 0 when rejected.
int bProcessCMeteoData(const uint8_t *frame, size_t length, RecordConfig *rec);
// Message 108: 1 when a record was staged, 0 when rejected.
int bProcessCMeteodataextb(const uint8_t *frame, size_t length, RecordConfig *rec);

// Appends one whole record to a staging buffer (StorageObsEpoch2FileBuffer).
int StorageMeteoData2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length);
