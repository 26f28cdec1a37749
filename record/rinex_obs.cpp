#include "record/rinex_obs.h"

#include <cmath>
#include <cstring>

#include "core/log.h"
#include "record/rinex_nav.h"

namespace {

constexpr double kSpeedOfLight = 299792458.0;
constexpr double kLambdaL1 = 0.19029367279836487;   // GPS L1, Galileo E1
constexpr double kLambdaL2 = 0.24421021342456825;   // GPS L2
constexpr double kLambdaL5 = 0.25482804879085386;   // GPS L5, Galileo E5a
constexpr double kLambdaB1 = 0.19203948631027648;   // BeiDou B1
constexpr double kLambdaE5b = 0.2483493695843067;   // Galileo E5b, BeiDou B2
constexpr double kLambdaB3 = 0.2363324646044209;    // BeiDou B3

double RoundHalfAway(double value)
{
    return value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
}

// Satellite number of an observation, 0 when the satellite is not recorded.
int SatelliteNumber(int system, int prn)
{
    switch (system) {
    case 0: return (prn >= 1 && prn <= 37) ? prn : 0;
    case 1: return (prn >= 38 && prn <= 63) ? prn : 0;
    case 3: return (prn >= 1 && prn <= 36) ? prn + 70 : 0;
    case 4: return (prn >= 140 && prn <= 175) ? prn : 0;
    default: return 0;
    }
}

int32_t SignExtend(uint32_t value, int bits)
{
    uint32_t sign = 1u << (bits - 1);
    value &= (sign << 1) - 1;
    return static_cast<int32_t>((value ^ sign) - sign);
}

// Record time of an epoch: nudged past a whole second it just misses, then
// snapped to the hundredth it is within 1e-4 s of.
void RecordTime(double time, int week, double *outTime, int *outWeek)
{
    double t = time;
    int w = week;
    if ((t - std::floor(t)) - 0.9999999 > 4e-8) {
        t += 5e-8;
        if (t >= 604800.0) {
            t -= 604800.0;
            ++w;
        }
    }
    double hundredths = t * 100.0;
    double nearest = std::floor(hundredths + 0.5);
    double off = std::fabs(hundredths - nearest);
    if (off > 1e-10 && off < 1e-4)
        t = nearest / 100.0;
    *outTime = t;
    *outWeek = w;
}

// Satellites of the store to write: present, with a band-0 pseudorange, of an
// enabled system.  More than RINEX_MAX_SATS: the ones with the weakest band-0
// C/No are left out (the later-listed one of equal C/No first), the rest keep
// their order.
void GatherEpoch(CObsFile *obs, double time, int week)
{
    CRinexEpoch &cur = obs->Current;
    cur.Time = time;
    cur.Week = week;
    cur.SatCount = 0;

    uint16_t candidates[OBS_LIST_SIZE];
    int count = 0;
    for (int i = 0; i < obs->SatCount && i < OBS_LIST_SIZE; ++i) {
        int sat = obs->SatList[i];
        if (sat < 1 || sat >= OBS_SAT_NUMBERS || obs->Obs[sat][0].Psr == 0.0)
            continue;
        if (!(Rinex_SatelliteSystem(sat) & obs->SystemMask))
            continue;
        candidates[count++] = static_cast<uint16_t>(sat);
    }
    while (count > RINEX_MAX_SATS) {
        int weakest = 0;
        for (int i = 1; i < count; ++i) {
            if (obs->Obs[candidates[i]][0].CNo <= obs->Obs[candidates[weakest]][0].CNo)
                weakest = i;
        }
        std::memmove(&candidates[weakest], &candidates[weakest + 1], (count - weakest - 1) * sizeof candidates[0]);
        --count;
    }
    for (int i = 0; i < count; ++i) {
        const CObsBand *b = obs->Obs[candidates[i]];
        CRinexSat &s = cur.Sats[cur.SatCount++];
        s = CRinexSat{};
        s.Sat = candidates[i];
        s.C1 = b[0].Psr;
        s.L1 = b[0].Phase;
        s.S1 = b[0].CNo;
        s.D1 = b[0].Doppler;
        s.P2 = b[1].Psr;
        s.L2 = b[1].Phase;
        s.S2 = b[1].CNo;
        s.D2 = b[1].Doppler;
        s.C5 = b[2].Psr;
        s.L5 = b[2].Phase;
        s.S5 = b[2].CNo;
        s.D5 = b[2].Doppler;
        for (int band = 0; band < OBS_BANDS; ++band)
            s.LockTime[band] = b[band].LockTime;
    }
}

double BandPhase(const CRinexSat &s, int band)
{
    return band == 0 ? s.L1 : band == 1 ? s.L2 : s.L5;
}

// Code, phase, C/No and Doppler of one band in the 3.02 order.
void PrintBandV3(const CObsFile *obs, int index, int band, RinexText *text)
{
    const CRinexSat &s = obs->Current.Sats[index];
    double code = band == 0 ? s.C1 : band == 1 ? s.P2 : s.C5;
    double cno = band == 0 ? s.S1 : band == 1 ? s.S2 : s.S5;
    double doppler = band == 0 ? s.D1 : band == 1 ? s.D2 : s.D5;
    int strength = static_cast<int>(cno) + (band == 1 ? 10 : 0);
    PrintStringInRinexFormat_LD(text, code);
    PrintStringInRinexFormat_LDLS(text, BandPhase(s, band), cCheckCycleSlip(index, band, &obs->Previous, &obs->Current),
                                  cSingleStrength(strength));
    PrintStringInRinexFormat_LD(text, cno);
    PrintStringInRinexFormat_LD(text, doppler);
}

void PrintDateLine(RinexText *text, double time, int week, const char *label)
{
    HMSTime cal;
    HMS_WEEK(week, time, &cal);
    RinexText_Printf(text, "%6d%6d%6d%6d%6d%12.6lf      GPS         %s\r\n", cal.Year, cal.Month, cal.Day, cal.Hour,
                     cal.Minute, cal.Second, label);
}

void PrintPosition(RinexText *text, const RinexHeadPara &head, bool v3)
{
    double x = head.ApproxPos[0], y = head.ApproxPos[1], z = head.ApproxPos[2];
    if (x == 0.0 && y == 0.0 && z == 0.0)
        Rinex_GgaPositionXyz(&x, &y, &z);
    if (x == 6378137.0 && y == 0.0 && z == 0.0)
        x = 0.0;
    if (v3)
        RinexText_Printf(text, "%14.4lf%14.4lf%14.4lf%18sAPPROX POSITION XYZ \r\n", x, y, z, "");
    else
        RinexText_Printf(text, "%14.4lf%14.4lf%14.4lf                  APPROX POSITION XYZ \r\n", x, y, z);
}

void PrintCommonHeaderLines(RinexText *text, const RinexHeadPara &head, bool v3)
{
    RinexText_Printf(text, "%-60sMARKER NAME         \r\n", head.MarkerName);
    if (head.Observer[0] && head.Agency[0])
        RinexText_Printf(text, "%-20s%-40sOBSERVER / AGENCY   \r\n", head.Observer, head.Agency);
    else if (v3)
        RinexText_Printf(text, "%20s%20s%20sOBSERVER / AGENCY   \r\n", "", "", "");
    else
        RinexText_Printf(text, "                                                            OBSERVER / AGENCY   \r\n");
    RinexText_Printf(text, "%-20s%-20s%-20sREC # / TYPE / VERS \r\n", head.MarkerName, "Tervak", "55.0");
    if (head.AntennaType[0] && std::strncmp(head.AntennaType, "\r\n", 2) != 0)
        RinexText_Printf(text, "%20s%20s%20sANT # / TYPE        \r\n", "", head.AntennaType, "");
    else
        RinexText_Printf(text, "                                                            ANT # / TYPE        \r\n");
}

}  // namespace

int Rinex_BandOfSignal(int system, int signalType)
{
    switch (system) {
    case 0:  // GPS
        if (signalType == 0)
            return 0;
        if (signalType == 5 || signalType == 9 || signalType == 17)
            return 1;
        if (signalType == 2)
            return 2;
        return -1;
    case 1:  // GLONASS
        if (signalType == 0)
            return 0;
        if (signalType == 1 || signalType == 5)
            return 1;
        return -1;
    case 3:  // Galileo
        if (signalType == 1 || signalType == 2)
            return 0;
        if (signalType == 17)
            return 1;
        if (signalType == 12)
            return 2;
        return -1;
    case 4:  // BeiDou
        if (signalType == 0)
            return 0;
        if (signalType == 17)
            return 1;
        if (signalType == 2)
            return 2;
        return -1;
    default:
        return -1;
    }
}

double Rinex_Wavelength(int satNumber, int band)
{
    if (satNumber >= 1 && satNumber <= 32) {
        static constexpr double gps[3] = {kLambdaL1, kLambdaL2, kLambdaL5};
        return gps[band];
    }
    if (satNumber >= 38 && satNumber <= 61) {
        int k = Rinex_GlonassChannel(satNumber - 37);
        if (band == 0)
            return kSpeedOfLight / (1602e6 + k * 562500.0);
        if (band == 1)
            return kSpeedOfLight / (1246e6 + k * 437500.0);
        return 0.0;
    }
    if (satNumber >= 70 && satNumber <= 106) {
        static constexpr double gal[3] = {kLambdaL1, kLambdaE5b, kLambdaL5};
        return gal[band];
    }
    if (satNumber >= 141 && satNumber <= 176) {
        static constexpr double bds[3] = {kLambdaB1, kLambdaE5b, kLambdaB3};
        return bds[band];
    }
    return 0.0;
}

int bFindObsIndex(CEpoch *epoch, int satNumber, uint32_t trackingStatus, int *satIndex, int *band)
{
    int b = Rinex_BandOfSignal((trackingStatus >> 16) & 7, (trackingStatus >> 21) & 31);
    if (b < 0 || satNumber < 1 || satNumber >= OBS_SAT_NUMBERS)
        return 0;
    for (int i = 0; i < epoch->SatCount; ++i) {
        if (epoch->Sat[i] == satNumber) {
            *satIndex = i;
            *band = b;
            return 1;
        }
    }
    if (epoch->SatCount >= EPOCH_MAX_SATS)
        return 0;
    int i = epoch->SatCount++;
    epoch->Sat[i] = static_cast<uint16_t>(satNumber);
    std::memset(epoch->Obs[i], 0, sizeof epoch->Obs[i]);
    *satIndex = i;
    *band = b;
    return 1;
}

int DecodeNovatelRange(const uint8_t *frame, size_t length, CEpoch *epoch)
{
    OemFrame f;
    if (Oem_ParseFrame(frame, length, &f) != 0 || f.MsgLength > 8192)
        return 0;
    double seconds = f.Milliseconds / 1000.0;
    if (seconds < 0 || seconds > 604800.0)
        return 0;
    epoch->MsgID = f.MsgID;
    epoch->Week = f.Week;
    epoch->Seconds = seconds;
    epoch->SatCount = 0;
    epoch->Marker = 0;
    epoch->L2Signal[0] = epoch->L2Signal[1] = 0;

    if (f.MsgID == OEM_MSG_RANGECMP) {
        if (f.MsgLength < 4)
            return 0;
        int32_t count = Oem_I32(f.Body);
        if (count < 0 || count > 256 || 4 + 24 * static_cast<size_t>(count) > f.MsgLength)
            return 0;
        for (int n = 0; n < count; ++n) {
            const uint8_t *r = f.Body + 4 + 24 * n;
            uint32_t status = Oem_U32(r);
            int state = status & 31;
            int sat = SatelliteNumber((status >> 16) & 7, r[17]);
            if (sat == 0)
                continue;
            int before = epoch->SatCount;
            int index = 0, band = 0;
            if (!bFindObsIndex(epoch, sat, status, &index, &band))
                continue;
            if (state != 4 && state != 11) {
                if (epoch->SatCount > before)
                    --epoch->SatCount;
                continue;
            }
            CObsBand &obs = epoch->Obs[index][band];
            if (obs.Psr != 0.0)
                continue;  // the first signal of a band wins
            int system = (status >> 16) & 7;
            if (band == 1 && system <= 1 && !epoch->L2Signal[system])
                epoch->L2Signal[system] = static_cast<uint8_t>(((status >> 21) & 31) + 1);
            double doppler = SignExtend(Oem_U32(r + 4), 28) / 256.0;
            double psr = (static_cast<double>(Oem_U32(r + 8)) * 16.0 + (r[7] >> 4)) / 128.0;
            double adr = Oem_I32(r + 12) / 256.0;
            uint32_t lock_cno = Oem_U32(r + 18);
            double lambda = Rinex_Wavelength(sat, band);
            double phase = 0.0;
            if (lambda > 0.0) {
                double rolls = RoundHalfAway((psr / lambda + adr) / ADR_ROLLOVER_CYCLES);
                phase = -(adr - ADR_ROLLOVER_CYCLES * rolls);
            }
            obs.Psr = psr;
            obs.Phase = phase;
            obs.Doppler = doppler;
            obs.CNo = static_cast<uint8_t>(((lock_cno >> 21) & 31) + 20);
            obs.LockTime = (lock_cno & 0x1FFFFF) / 32;
        }
    }
    epoch->Marker = EPOCH_DECODED_MARK;
    return 1;
}

void InitObsData(CObsFile *obsFile)
{
    std::memset(obsFile->Obs, 0, sizeof obsFile->Obs);
    obsFile->SatCount = 0;
}

void CObsFile_Init(CObsFile *obsFile)
{
    std::memset(obsFile, 0, sizeof *obsFile);
}

int ObsFile_bCheckObsData(double time, CObsFile *obsFile)
{
    if (std::fabs(time - std::floor(time * 1000.0 + 0.1) / 1000.0) > 5e-6)
        return 0;
    int kept = 0;
    for (int i = 0; i < obsFile->SatCount; ++i) {
        int sat = obsFile->SatList[i];
        if (sat < 1 || sat >= OBS_SAT_NUMBERS)
            continue;
        CObsBand *bands = obsFile->Obs[sat];
        if (bands[0].Psr < 1e7 || bands[0].Psr > 5e9) {
            std::memset(bands, 0, sizeof(CObsBand) * OBS_BANDS);
            continue;
        }
        for (int b = 1; b < OBS_BANDS; ++b) {
            if (bands[b].Psr < 1e7 || bands[b].Psr > 5e9)
                bands[b].Psr = 0.0;
        }
        for (int b = 0; b < OBS_BANDS; ++b) {
            if (bands[b].Phase == 0.0)
                continue;
            if (obsFile->PhaseOffset[sat][b] == 0)
                obsFile->PhaseOffset[sat][b] = static_cast<int64_t>(RoundHalfAway(bands[b].Phase));
            if (std::fabs(bands[b].Phase) > 1e9)
                bands[b].Phase = 0.0;
        }
        obsFile->SatList[kept++] = static_cast<uint16_t>(sat);
    }
    obsFile->SatCount = kept;
    return 1;
}

int bProcessEpoch(const uint8_t *frame, size_t length, RecordConfig *rec)
{
    if (!rec)
        return 0;
    CObsFile *obs = &rec->ObsFile;
    InitObsData(obs);
    OemFrame f;
    if (Oem_ParseFrame(frame, length, &f) != 0)
        return 0;
    if (f.TimeStatus != 160 && f.TimeStatus != 170 && f.TimeStatus != 180)
        return 0;
    if (f.MsgID != OEM_MSG_RANGECMP && f.MsgID != OEM_MSG_RANGE_631)
        return 1;
    CEpoch *epoch = &obs->Epoch;
    if (!DecodeNovatelRange(frame, length, epoch))
        return 0;
    if (f.MsgID == OEM_MSG_RANGECMP) {
        for (int i = 0; i < epoch->SatCount; ++i) {
            int sat = epoch->Sat[i];
            if (sat >= OBS_SAT_NUMBERS)
                continue;
            std::memcpy(obs->Obs[sat], epoch->Obs[i], sizeof obs->Obs[sat]);
            obs->SatList[obs->SatCount++] = static_cast<uint16_t>(sat);
        }
        obs->Week = epoch->Week;
        for (int system = 0; system < 2; ++system)
            if (!obs->L2Signal[system])
                obs->L2Signal[system] = epoch->L2Signal[system];
    }
    double t = epoch->Seconds;
    if (t > 0 && t < 604800.0 && ObsFile_bCheckObsData(t, obs) && obs->SatCount >= 1)
        OutEpoch(t, rec);
    return 1;
}

int OutEpoch(double time, RecordConfig *rec)
{
    CObsFile *obs = &rec->ObsFile;
    int week = obs->Week;
    if (week == iGetFirstWeek(&rec->Orbit) + 1 && time > 518400.0)
        --week;
    if (week == 0 || week == 1024)
        return 0;
    if (obs->PrevTime - time > 302400.0 && week == obs->PrevWeek)
        ++week;
    else if (week == obs->PrevWeek + 1 && std::fabs(time - 604800.0) < 0.02)
        --week;
    obs->PrevTime = time;
    obs->PrevWeek = week;
    return WriteOneEpoch(time, week, rec);
}

int WriteOneEpoch(double time, int week, RecordConfig *rec)
{
    CObsFile *obs = &rec->ObsFile;
    RinexHeadPara head;
    int due = Rinex_HeaderParams(rec, RINEX_FILE_OBS, &head);
    if (due || obs->SystemMask == 0)
        obs->SystemMask = Rinex_ReadSystemMask();
    bool v3 = Rinex_IsVersion3(head);

    double t;
    int w;
    RecordTime(time, week, &t, &w);

    RinexText text;
    RinexText_Init(&text, obs->Text, sizeof obs->Text);
    if (due) {
        // The header goes in front of the first epoch that has satellites.
        GatherEpoch(obs, t, w);
        if (obs->Current.SatCount == 0)
            return 0;
        double height = Rinex_ReadAntennaHeight();
        if (v3) {
            char date[32];
            Rinex_ZdaDateText(date);
            OutEpochHeaderV3(t, w, head, height, obs->SystemMask, date, &text, obs->L2Signal);
        } else {
            OutEpochHeaderV2(t, w, head, height, &text);
        }
    }
    int written = v3 ? bWriteOneEpochOfObsV3(obs, &text, t, w) : bWriteOneEpochOfObsV2(obs, &text, t, w);
    if (written == 0)
        return 0;
    if (text.Overflow) {
        LOG_ERROR("epoch %d %.3f does not fit the work area, dropped", w, t);
        return -1;
    }
    if (StorageObsEpoch2FileBuffer(&rec->Rinex[RINEX_FILE_OBS].TmpBuf, text.Buf, text.Len) != 0)
        return -1;
    if (due)
        Rinex_HeaderWritten(rec, RINEX_FILE_OBS);
    obs->Previous = obs->Current;
    return written;
}

void OutEpochHeaderV2(double time, int week, const RinexHeadPara &head, double antennaHeight, RinexText *text)
{
    RinexText_Printf(text, "%sOBSERVATION DATA    %sRINEX VERSION / TYPE\r\n", head.Version, "M (MIXED)           ");
    // The file's creation date belongs in this line (RINEX 2.10).
    char date[32];
    Rinex_ZdaDateText(date);
    RinexText_Printf(text, "%-20s%-20s%-20sPGM / RUN BY / DATE \r\n", "Tervak", "", date);
    PrintCommonHeaderLines(text, head, false);
    PrintPosition(text, head, false);
    RinexText_Printf(text, "%14.4f        0.0000        0.0000                  ANTENNA: DELTA H/E/N\r\n",
                     antennaHeight);
    RinexText_Printf(text, "     1     1                                                WAVELENGTH FACT L1/2\r\n");
    RinexText_Printf(text, "     8    C1    L1    S1    D1    L2    S2    D2    P2      # / TYPES OF OBSERV \r\n");
    if (head.Interval > 0.0)
        RinexText_Printf(text, "%10.3lf                                                  INTERVAL\r\n", head.Interval);
    PrintDateLine(text, time, week, "TIME OF FIRST OBS   ");
    RinexText_Printf(text, "                                                            END OF HEADER       \r\n");
}

namespace {

// RINEX 3 attribute of an L2 signal type of the tracking status.
char L2Attribute(int system, uint8_t signalPlusOne)
{
    int signal = signalPlusOne - 1;
    if (system == 0)
        return signal == 9 ? 'W' : signal == 17 ? 'S' : 'P';
    return signal == 5 ? 'P' : 'C';
}

}  // namespace

void OutEpochHeaderV3(double time, int week, const RinexHeadPara &head, double antennaHeight, uint32_t systemMask,
                      const char *dateText, RinexText *text, const uint8_t *l2Signal)
{
    static const char *const kTypes[4][12] = {
        {"C1C", "L1C", "S1C", "D1C", "C2P", "L2P", "S2P", "D2P", "C5I", "L5I", "S5I", "D5I"},
        {"C1C", "L1C", "S1C", "D1C", "C2C", "L2C", "S2C", "D2C", nullptr, nullptr, nullptr, nullptr},
        {"C1I", "L1I", "S1I", "D1I", "C7I", "L7I", "S7I", "D7I", "C6I", "L6I", "S6I", "D6I"},
        {"C1X", "L1X", "S1X", "D1X", "C7X", "L7X", "S7X", "D7X", "C5X", "L5X", "S5X", "D5X"},
    };
    static const char kLetters[4] = {'G', 'R', 'C', 'E'};
    static const uint32_t kBits[4] = {RINEX_SYS_GPS, RINEX_SYS_GLO, RINEX_SYS_BDS, RINEX_SYS_GAL};

    RinexText_Printf(text, "%sO: GNSS OBS DATA    %sRINEX VERSION / TYPE\r\n", head.Version, "M (MIXED)           ");
    RinexText_Printf(text, "KVT                 Tervak Technology   %-20sPGM / RUN BY / DATE \r\n", dateText);
    PrintCommonHeaderLines(text, head, true);
    PrintPosition(text, head, true);
    RinexText_Printf(text, "%14.4f%14.4lf%14.4lf%18sANTENNA: DELTA H/E/N\r\n", antennaHeight, 0.0, 0.0, "");
    for (int s = 0; s < 4; ++s) {
        if (!(systemMask & kBits[s]))
            continue;
        int count = kTypes[s][8] ? 12 : 8;
        RinexText_Printf(text, "%c%5d", kLetters[s], count);
        for (int i = 0; i < count; ++i) {
            char type[4];
            std::memcpy(type, kTypes[s][i], sizeof type);
            if (s <= 1 && type[1] == '2' && l2Signal && l2Signal[s])
                type[2] = L2Attribute(s, l2Signal[s]);
            RinexText_Printf(text, " %s", type);
        }
        RinexText_PadLine(text, 60);
        RinexText_Printf(text, "SYS / # / OBS TYPES \r\n");
    }
    if (head.Interval > 0.0)
        RinexText_Printf(text, "%10.3lf%50sINTERVAL\r\n", head.Interval, "");
    PrintDateLine(text, time, week, "TIME OF FIRST OBS   ");
    RinexText_Printf(text, "%60sEND OF HEADER       \r\n", "");
}

int bWriteOneEpochOfObsV2(CObsFile *obsFile, RinexText *text, double time, int week)
{
    GatherEpoch(obsFile, time, week);
    if (obsFile->Current.SatCount == 0)
        return 0;
    WriteBufferInRinexFormatV2(obsFile, text);
    return obsFile->Current.SatCount;
}

int bWriteOneEpochOfObsV3(CObsFile *obsFile, RinexText *text, double time, int week)
{
    GatherEpoch(obsFile, time, week);
    if (obsFile->Current.SatCount == 0)
        return 0;
    WriteBufferInRinexFormatV3(obsFile, text);
    return obsFile->Current.SatCount;
}

// A written epoch clears the previous one when time ran backwards.
static void ForgetPreviousIfBackwards(CObsFile *obs)
{
    CRinexEpoch &prev = obs->Previous;
    if (prev.SatCount == 0)
        return;
    double dt = obs->Current.Time - prev.Time;
    if (dt < -302400.0)
        dt += 604800.0;
    if (dt < 0)
        prev.SatCount = 0;
}

void WriteBufferInRinexFormatV2(CObsFile *obsFile, RinexText *text)
{
    ForgetPreviousIfBackwards(obsFile);
    const CRinexEpoch &cur = obsFile->Current;
    HMSTime cal;
    HMS_WEEK(cur.Week, cur.Time, &cal);
    // " %02d%3d%3d%3d%3d%11.7lf%3d%3d": year, month, day, hour, minute, second, flag 0, satellites.
    RinexText_Put(text, " ", 1);
    RinexText_Int(text, cal.Year % 100, 2, true);
    for (int field : {cal.Month, cal.Day, cal.Hour, cal.Minute})
        RinexText_Int(text, field, 3);
    RinexText_Fixed(text, cal.Second, 11, 7);
    RinexText_Int(text, 0, 3);
    RinexText_Int(text, cur.SatCount, 3);
    for (int i = 0; i < cur.SatCount; ++i) {
        if (i > 0 && i % 12 == 0)
            RinexText_Printf(text, "            \r\n%32s", "");
        char id[4];
        Rinex_SatelliteId(cur.Sats[i].Sat, id);
        RinexText_Put(text, id, std::strlen(id));
    }
    RinexText_PadLine(text, 80);
    RinexText_Put(text, "\r\n", 2);
    for (int i = 0; i < cur.SatCount; ++i) {
        const CRinexSat &s = cur.Sats[i];
        PrintStringInRinexFormat_LD(text, s.C1);
        PrintStringInRinexFormat_LDLS(text, s.L1, cCheckCycleSlip(i, 0, &obsFile->Previous, &cur),
                                      cSingleStrength(static_cast<int>(s.S1)));
        PrintStringInRinexFormat_LD(text, s.S1);
        PrintStringInRinexFormat_LD(text, s.D1);
        PrintStringInRinexFormat_LDLS(text, s.L2, cCheckCycleSlip(i, 1, &obsFile->Previous, &cur),
                                      cSingleStrength(static_cast<int>(s.S2) + 10));
        RinexText_Put(text, "\r\n", 2);
        PrintStringInRinexFormat_LD(text, s.S2);
        PrintStringInRinexFormat_LD(text, s.D2);
        PrintStringInRinexFormat_LD(text, s.P2);
        RinexText_Put(text, "\r\n", 2);
    }
}

void WriteBufferInRinexFormatV3(CObsFile *obsFile, RinexText *text)
{
    ForgetPreviousIfBackwards(obsFile);
    const CRinexEpoch &cur = obsFile->Current;
    HMSTime cal;
    HMS_WEEK(cur.Week, cur.Time, &cal);
    // "> %04d %02d %02d %02d %02d%11.7lf  %1d%3d\r\n": the date, the time, flag 0, satellites.
    RinexText_Put(text, "> ", 2);
    RinexText_Int(text, cal.Year, 4, true);
    for (int field : {cal.Month, cal.Day, cal.Hour, cal.Minute}) {
        RinexText_Put(text, " ", 1);
        RinexText_Int(text, field, 2, true);
    }
    RinexText_Fixed(text, cal.Second, 11, 7);
    RinexText_Put(text, "  0", 3);
    RinexText_Int(text, cur.SatCount, 3);
    RinexText_Put(text, "\r\n", 2);
    for (int i = 0; i < cur.SatCount; ++i) {
        char id[4];
        Rinex_SatelliteId(cur.Sats[i].Sat, id);
        RinexText_Put(text, id, std::strlen(id));
        int bands = Rinex_SatelliteSystem(cur.Sats[i].Sat) == RINEX_SYS_GLO ? 2 : 3;
        for (int band = 0; band < bands; ++band)
            PrintBandV3(obsFile, i, band, text);
        RinexText_Put(text, "\r\n", 2);
    }
}

char cCheckCycleSlip(int satIndex, int band, const CRinexEpoch *previous, const CRinexEpoch *current)
{
    if (satIndex < 0 || satIndex >= current->SatCount || band < 0 || band >= OBS_BANDS)
        return '4';
    const CRinexSat &cur = current->Sats[satIndex];
    const CRinexSat *prev = nullptr;
    for (int i = 0; i < previous->SatCount; ++i) {
        if (previous->Sats[i].Sat == cur.Sat) {
            prev = &previous->Sats[i];
            break;
        }
    }
    if (!prev)
        return '4';
    if (BandPhase(*prev, band) == 0.0 || BandPhase(cur, band) == 0.0)
        return '5';
    double dt = current->Time - previous->Time;
    if (dt < -302400.0)
        dt += 604800.0;
    uint32_t lock = cur.LockTime[band];
    if (lock == 0 || lock > 199)
        return '4';
    if (lock >= static_cast<uint32_t>(10.0 * dt))
        return '4';
    return '5';
}

char cSingleStrength(int cno)
{
    if (cno < 16 || cno >= 72)
        return ' ';
    if (cno <= 25)
        return '1';
    if (cno <= 47)
        return static_cast<char>('0' + (cno - 20) / 3);
    return '9';
}

// One field: 14 columns of value (or blanks) and two indicator characters.
static void PrintField(RinexText *text, double value, char first, char second)
{
    if (std::fabs(value) < 1e-20) {
        RinexText_Put(text, "                ", 16);
        return;
    }
    RinexText_Fixed14_3(text, value);
    const char indicators[2] = {first, second};
    RinexText_Put(text, indicators, 2);
}

void PrintStringInRinexFormat_LD(RinexText *text, double value)
{
    PrintField(text, value, ' ', ' ');
}

void PrintStringInRinexFormat_LDLS(RinexText *text, double value, char lli, char strength)
{
    PrintField(text, value, lli, strength);
}
