/*
 * Turns the board's two weather-sensor messages into RINEX meteorological records. Each handler
 * checks its frame with Oem_ParseFrame, decodes the body at fixed little-endian offsets, and
 * passes a common MeteoRecord to OutMeteo. OutMeteo asks Rinex_HeaderParams whether the header is
 * still due, formats header and record into one 2048-byte work area, stages them together, and
 * only then clears the header-pending flag. The basic message is also checked against the frame's
 * GPS time; the extended one is not.
 */
#include "record/rinex_met.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

// Holds the fields both message forms share; Date is an integer YYYYMMDD and Time an integer
// HHMMSS.
struct MeteoRecord {
    uint32_t Date, Time, Station;
    double Pressure, Temperature;
    int Humidity;
};

// Header (when due) and record into the meteorological staging buffer.
int OutMeteo(const MeteoRecord &m, bool markerRight, RecordConfig *rec)
{
    RinexHeadPara head;
    int due = Rinex_HeaderParams(rec, RINEX_FILE_MET, &head);
    char buffer[2048];
    RinexText text;
    RinexText_Init(&text, buffer, sizeof buffer);
    if (due) {
        char date[32];
        Rinex_ZdaDateText(date);
        char marker[64];
        // The station number is either right-justified in 60 columns or left-justified; in both
        // cases the next line pads it to 60 before the label.
        std::snprintf(marker, sizeof marker, markerRight ? "%60ld" : "%ld", static_cast<long>(m.Station));
        RinexText_Printf(&text, "%sMETEOROLOGICAL DATA                     RINEX VERSION / TYPE\r\n", head.Version);
        RinexText_Printf(&text, "KVT                 Tervak Technology   %-20sPGM / RUN BY / DATE \r\n", date);
        RinexText_Printf(&text, "%-60sMARKER NAME         \r\n", marker);
        RinexText_Printf(&text, "     3    PR    TD    HR                                    # / TYPES OF OBSERV\r\n");
        RinexText_Printf(&text, "%14.4lf%14.4lf%14.4lf%14.4lf PR SENSOR POS XYZ/H\r\n", head.ApproxPos[0],
                         head.ApproxPos[1], head.ApproxPos[2], Rinex_ReadGgaAltitude());
        RinexText_Printf(&text, "                                                            END OF HEADER      \r\n");
    }
    // Integer splits: for example, Time 93005 gives hour 9, minute 30, second 5.
    long year = m.Date / 10000, month = (m.Date / 100) % 100, day = m.Date % 100;
    long hour = m.Time / 10000, minute = (m.Time / 100) % 100, second = m.Time % 100;
    // A version text containing "2." gets a two-digit year.
    if (std::strstr(head.Version, "2."))
        RinexText_Printf(&text, " %02ld", year % 100);
    else
        RinexText_Printf(&text, " %ld", year);
    RinexText_Printf(&text, " %2ld %2ld %2ld %2ld %2ld %6.1f %6.1f %4d\r\n", month, day, hour, minute, second,
                     m.Pressure, m.Temperature, m.Humidity);
    // An overflowed work area is dropped whole, and the header stays due.
    if (text.Overflow) {
        LOG_ERROR("meteorological record does not fit the work area, dropped");
        return 0;
    }
    if (StorageMeteoData2FileBuffer(&rec->Rinex[RINEX_FILE_MET].TmpBuf, text.Buf, text.Len) != 0)
        return 0;
    // The pending flag is cleared only after staging succeeds, so a failed record leaves the
    // header for the next one.
    if (due)
        Rinex_HeaderWritten(rec, RINEX_FILE_MET);
    return 1;
}

}  // namespace

void CMeteodata_Init(CMeteodata *data)
{
    std::memset(data, 0, sizeof *data);
}

void CMeteodataextb_Init(CMeteodataextb *data)
{
    std::memset(data, 0, sizeof *data);
}

int bProcessCMeteoData(const uint8_t *frame, size_t length, RecordConfig *rec)
{
    OemFrame f;
    if (!rec || Oem_ParseFrame(frame, length, &f) != 0 || f.MsgID != OEM_MSG_METEO ||
        f.MsgLength < METEO_BODY_LENGTH)
        return 0;
    CMeteodata data;
    CMeteodata_Init(&data);
    data.Date = Oem_U32(f.Body + 2);
    data.Time = Oem_U32(f.Body + 6);
    data.Station = Oem_U32(f.Body + 10);
    data.Temperature = Oem_F32(f.Body + 14);
    data.Humidity = Oem_U16(f.Body + 18);
    data.Pressure = Oem_F32(f.Body + 20);

    HMSTime gps;
    // Uses whole seconds of the week with no leap-second correction; the message's date, hour and
    // minute must match, and seconds are ignored.
    HMS_WEEK(f.Week, static_cast<double>(f.Milliseconds / 1000), &gps);
    if (gps.Year != static_cast<int>(data.Date / 10000) || gps.Month != static_cast<int>((data.Date / 100) % 100) ||
        gps.Day != static_cast<int>(data.Date % 100) || gps.Hour != static_cast<int>(data.Time / 10000) ||
        gps.Minute != static_cast<int>((data.Time / 100) % 100)) {
        std::printf("Meteodata error!\r\n!");
        std::fflush(stdout);
        return 0;
    }
    MeteoRecord m{data.Date, data.Time, data.Station, data.Pressure, data.Temperature, data.Humidity};
    return OutMeteo(m, true, rec);
}

int bProcessCMeteodataextb(const uint8_t *frame, size_t length, RecordConfig *rec)
{
    OemFrame f;
    if (!rec || Oem_ParseFrame(frame, length, &f) != 0 || f.MsgID != OEM_MSG_METEO_EXT ||
        f.MsgLength < METEO_EXT_BODY_LENGTH)
        return 0;
    CMeteodataextb data;
    CMeteodataextb_Init(&data);
    data.Date = Oem_U32(f.Body + 2);
    data.Time = Oem_U32(f.Body + 6);
    data.Station = Oem_U32(f.Body + 10);
    data.Temperature = Oem_F32(f.Body + 14);
    for (int i = 0; i < 4; ++i)
        data.Sensor[i] = Oem_U32(f.Body + 18 + 4 * i);
    data.Humidity = Oem_U16(f.Body + 34);
    // Pressure sits at offset 42, past the unwritten fields after humidity; this form skips the
    // time check and left-justifies the marker.
    data.Pressure = Oem_F32(f.Body + 42);
    for (int i = 0; i < 8; ++i)
        data.MoreSensors[i] = Oem_U32(f.Body + 46 + 4 * i);
    MeteoRecord m{data.Date, data.Time, data.Station, data.Pressure, data.Temperature, data.Humidity};
    return OutMeteo(m, false, rec);
}

int StorageMeteoData2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length)
{
    return StorageObsEpoch2FileBuffer(tmpBuf, text, length);
}
