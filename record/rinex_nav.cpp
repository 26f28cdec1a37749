#include "record/rinex_nav.h"

#include <cmath>
#include <cstring>

#include "core/log.h"

namespace {

struct NavFileText {
    const char *type3;  // RINEX 3.02 version/type text after the version
    const char *type2;  // RINEX 2.10
    const char *program;
};

// Version / type and program lines of the four navigation files.
const NavFileText kNavFiles[4] = {
    {"N: GNSS NAV DATA    G: GPS              ", "N: GPS NAV DATA                         ",
     "KVT                 Tervak Technology   "},
    {"N: GNSS NAV DATA    R: GLONASS          ", "G: GLONASS NAV DATA                     ",
     "KVT                 Tervak Technology   "},
    {"N: GNSS NAV DATA    C: BeiDou/BDS       ", "C: COMPASS/BDS NAV DATA                 ",
     "KVT                 Tervak Technology   "},
    {"N: GNSS NAV DATA    E: GALILEO          ", "E: GALILEO NAV DATA                     ",
     "BRK                 Brisk Group         "},
};

void NavHeader(int file, bool v3, const CNavEphemeris *eph, RinexText *text, const char *version)
{
    const NavFileText &names = kNavFiles[file];
    RinexText_Printf(text, "%s%sRINEX VERSION / TYPE\n", version, v3 ? names.type3 : names.type2);
    char date[32];
    Rinex_ZdaDateText(date);
    RinexText_Printf(text, "%s%-20sPGM / RUN BY / DATE \n", names.program, date);
    int leap = Rinex_GetLeapSeconds();
    if (leap > 0)
        RinexText_Printf(text, "%6d                                                      LEAP SECONDS        \n", leap);
    if (eph->HasIono) {
        const char *alpha = eph->System == 'C' ? "BDSA" : "GPSA";
        const char *beta = eph->System == 'C' ? "BDSB" : "GPSB";
        RinexText_NavLine(text, "%-4s %12.4E%12.4E%12.4E%12.4E%7sIONOSPHERIC CORR    \n", alpha, eph->IonoAlpha[0],
                          eph->IonoAlpha[1], eph->IonoAlpha[2], eph->IonoAlpha[3], "");
        RinexText_NavLine(text, "%-4s %12.4E%12.4E%12.4E%12.4E%7sIONOSPHERIC CORR    \n", beta, eph->IonoBeta[0],
                          eph->IonoBeta[1], eph->IonoBeta[2], eph->IonoBeta[3], "");
    }
    RinexText_Printf(text, "                                                            END OF HEADER       \n");
}

void NavRecord(bool v3, const CNavEphemeris *eph, RinexText *text)
{
    const HMSTime &e = eph->Epoch;
    unsigned prn = static_cast<unsigned>(eph->Prn);
    if (v3) {
        RinexText_NavLine(text, "%c%02u %4u %2u %2u %2u %2u %2d% 19.12le% 19.12le% 19.12le\n", eph->System, prn,
                          static_cast<unsigned>(e.Year), static_cast<unsigned>(e.Month), static_cast<unsigned>(e.Day),
                          static_cast<unsigned>(e.Hour), static_cast<unsigned>(e.Minute),
                          static_cast<int>(e.Second + 0.5), eph->Clock[0], eph->Clock[1], eph->Clock[2]);
        for (int i = 0; i < eph->OrbitLines; ++i)
            RinexText_NavLine(text, "    % 19.12le% 19.12le% 19.12le% 19.12le\n", eph->Orbit[i][0], eph->Orbit[i][1],
                              eph->Orbit[i][2], eph->Orbit[i][3]);
        return;
    }
    double frame_time = eph->System == 'R' ? eph->FrameTimeOfDay : eph->Clock[2];
    if (eph->System == 'E')
        RinexText_NavLine(text, "%02lu %2u %2u %2u %2u %2u %4.1lf % 18.11le % 18.11le % 18.11le\n",
                          static_cast<unsigned long>(prn), static_cast<unsigned>(e.Year % 100),
                          static_cast<unsigned>(e.Month), static_cast<unsigned>(e.Day), static_cast<unsigned>(e.Hour),
                          static_cast<unsigned>(e.Minute), e.Second, eph->Clock[0], eph->Clock[1], frame_time);
    else
        RinexText_NavLine(text, "%02u %2u %2u %2u %2u %2u %4.1lf % 18.11le % 18.11le % 18.11le\n", prn,
                          static_cast<unsigned>(e.Year % 100), static_cast<unsigned>(e.Month),
                          static_cast<unsigned>(e.Day), static_cast<unsigned>(e.Hour),
                          static_cast<unsigned>(e.Minute), e.Second, eph->Clock[0], eph->Clock[1], frame_time);
    for (int i = 0; i < eph->OrbitLines; ++i)
        RinexText_NavLine(text, "    % 18.11le % 18.11le % 18.11le % 18.11le\n", eph->Orbit[i][0], eph->Orbit[i][1],
                          eph->Orbit[i][2], eph->Orbit[i][3]);
}

int OutNavEphemeris(const CNavEphemeris *eph, RecordConfig *rec, int file)
{
    if (!eph || !rec)
        return -1;
    int system = file - RINEX_FILE_GPS_NAV;
    int64_t key = ((((static_cast<int64_t>(eph->Epoch.Year) * 13 + eph->Epoch.Month) * 32 + eph->Epoch.Day) * 24 +
                    eph->Epoch.Hour) * 60 + eph->Epoch.Minute) * 60 + std::llround(eph->Epoch.Second) + 1;
    auto *written = system >= 0 && system < 4 && eph->Prn >= 0 && eph->Prn < 64 ? &rec->Orbit.Written[system][eph->Prn]
                                                                                 : nullptr;
    if (written && written->Epoch == key && written->Bias == eph->Clock[0])
        return 0;  // this issue is in the file already
    RinexHeadPara head;
    int due = Rinex_HeaderParams(rec, file, &head);
    bool v3 = Rinex_IsVersion3(head);
    RinexText text;
    RinexText_Init(&text, rec->Orbit.Text, sizeof rec->Orbit.Text);
    if (due)
        NavHeader(file, v3, eph, &text, head.Version);
    NavRecord(v3, eph, &text);
    if (text.Overflow) {
        LOG_ERROR("navigation record %c%02d does not fit the work area, dropped", eph->System, eph->Prn);
        return -1;
    }
    if (StorageEphemeris2FileBuffer(&rec->Rinex[file].TmpBuf, text.Buf, text.Len) != 0)
        return -1;
    if (due)
        Rinex_HeaderWritten(rec, file);
    if (written) {
        written->Epoch = key;
        written->Bias = eph->Clock[0];
    }
    return 1;
}

}  // namespace

void COrbit_Init(COrbit *orbit)
{
    std::memset(orbit, 0, sizeof *orbit);
    orbit->Reserved = 16;
}

void SetWeek(COrbit *orbit, int week)
{
    if (week < 1024)
        week += 1024;
    if (orbit->FirstWeek == 0 || orbit->FirstWeek > week)
        orbit->FirstWeek = week;
    orbit->Week = week;
    orbit->Valid = 1;
}

void AdjustWeek(COrbit *orbit, int year)
{
    if (year < 2000)
        return;
    if (orbit->FirstWeek != 0 && orbit->FirstWeek < 900)
        orbit->FirstWeek += 1024;
    if (orbit->Week != 0 && orbit->Week < 900)
        orbit->Week += 1024;
}

int iGetWeek(const COrbit *orbit)
{
    return orbit->Week;
}

int iGetFirstWeek(const COrbit *orbit)
{
    return orbit->FirstWeek;
}

int bProcessEphemeris(const uint8_t *frame, size_t length, RecordConfig *rec)
{
    OemFrame f;
    if (!rec || Oem_ParseFrame(frame, length, &f) != 0)
        return 0;
    CNavEphemeris eph{};
    switch (f.MsgID) {
    case OEM_MSG_RAWEPHEM:
        if (!DecodeNovatelGpsEphemeris(f, &rec->Orbit, &eph))
            return 0;
        OutRinexGPSEphemeris(&eph, rec);
        return 1;
    case OEM_MSG_BD2RAWEPHEM:
        if (!DecodeCompassEphemeris(f, &rec->Orbit, &eph))
            return 0;
        OutRinexBd2Ephemeris(&eph, rec);
        return 1;
    case OEM_MSG_GLOEPHEMERIS:
    case OEM_MSG_GLORAWEPHEM:
        if (!DecodeNovatelGlonassEphemeris(f, &eph))
            return 0;
        OutRinexGlonassEphemeris(&eph, rec);
        return 1;
    case OEM_MSG_GALEPHEMERIS:
        if (!DecodeNovatelGalileoEphemeris(f, &rec->Orbit, &eph))
            return 0;
        OutRenixGalEphemeris(&eph, rec);
        return 1;
    default:
        return 0;
    }
}

int OutRinexGPSEphemeris(const CNavEphemeris *eph, RecordConfig *rec)
{
    return OutNavEphemeris(eph, rec, RINEX_FILE_GPS_NAV);
}

int OutRinexGlonassEphemeris(const CNavEphemeris *eph, RecordConfig *rec)
{
    return OutNavEphemeris(eph, rec, RINEX_FILE_GLO_NAV);
}

int OutRinexBd2Ephemeris(const CNavEphemeris *eph, RecordConfig *rec)
{
    return OutNavEphemeris(eph, rec, RINEX_FILE_BDS_NAV);
}

int OutRenixGalEphemeris(const CNavEphemeris *eph, RecordConfig *rec)
{
    return OutNavEphemeris(eph, rec, RINEX_FILE_GAL_NAV);
}

int StorageEphemeris2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length)
{
    return StorageObsEpoch2FileBuffer(tmpBuf, text, length);
}

double GetSisaMeter(int index)
{
    if (index < 0)
        return -1.0;
    if (index <= 49)
        return index * 0.01;
    if (index <= 74)
        return 0.5 + (index - 50) * 0.02;
    if (index <= 99)
        return 1.0 + (index - 75) * 0.04;
    if (index <= 125)
        return 2.0 + (index - 100) * 0.16;
    return -1.0;
}

uint32_t Rinex_GetBits(const uint8_t *buffer, int position, int length)
{
    uint32_t value = 0;
    for (int i = position; i < position + length; ++i)
        value = (value << 1) | ((buffer[i / 8] >> (7 - i % 8)) & 1u);
    return value;
}

int32_t Rinex_GetBitsSigned(const uint8_t *buffer, int position, int length)
{
    uint32_t value = Rinex_GetBits(buffer, position, length);
    if (length >= 32)
        return static_cast<int32_t>(value);
    uint32_t sign = 1u << (length - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

double Rinex_GetBitsSignMagnitude(const uint8_t *buffer, int position, int length)
{
    double magnitude = Rinex_GetBits(buffer, position + 1, length - 1);
    return Rinex_GetBits(buffer, position, 1) ? -magnitude : magnitude;
}
