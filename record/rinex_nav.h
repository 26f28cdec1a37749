// RINEX navigation writer: broadcast ephemerides of GPS (raw subframes),
// BeiDou (raw D1/D2 navigation words), GLONASS (decoded or raw strings) and
// Galileo (decoded) staged as RINEX 2.10 or 3.02 navigation records, each
// system into its own file with its header in front of the first record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/rinex_common.h"

constexpr int OEM_MSG_RAWEPHEM = 41;
constexpr int OEM_MSG_BD2RAWEPHEM = 412;
constexpr int OEM_MSG_GLOEPHEMERIS = 723;
constexpr int OEM_MSG_GLORAWEPHEM = 792;
constexpr int OEM_MSG_GALEPHEMERIS = 1122;

// One decoded ephemeris with its values in the order of the system's RINEX
// navigation record.
struct CNavEphemeris {
    char System;     // 'G', 'R', 'C', 'E'
    int Prn;         // PRN, or slot for GLONASS
    HMSTime Epoch;   // epoch of clock in the system's time (UTC for GLONASS)
    double Clock[3]; // bias, drift, drift rate (GLONASS: -TauN, GammaN, frame time of the week)
    double FrameTimeOfDay;  // GLONASS: message frame time of the UTC day (RINEX 2.10)
    double Orbit[7][4];
    int OrbitLines;  // 7, or 3 for GLONASS
    int HasIono;
    double IonoAlpha[4];
    double IonoBeta[4];
};

// Orbit state.
void COrbit_Init(COrbit *orbit);
void SetWeek(COrbit *orbit, int week);
void AdjustWeek(COrbit *orbit, int year);
int iGetWeek(const COrbit *orbit);
int iGetFirstWeek(const COrbit *orbit);

// Entry for IDs 41, 412, 723, 792 and 1122: 0 for a rejected frame, else 1.
int bProcessEphemeris(const uint8_t *frame, size_t length, RecordConfig *rec);

// GPS RAWEPHEM (41): subframes 1 to 3 decoded by IS-GPS-200.
int DecodeNovatelGpsEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph);
// Ten 24-bit words (parity removed) of one 30-byte subframe.
void vConvertFromHex(const uint8_t *subframe, uint32_t words[10]);
// Nominal accuracy in metres of a GPS / BeiDou URA index.
double Rinex_UraMeters(int index);

// BeiDou BD2RAWEPHEM (412): D1 (IGSO/MEO) or D2 (GEO: PRN 1-5 and 17)
// navigation words decoded by the BeiDou open-service ICD.
struct BdsEphemeris {
    int Prn;
    int Week;  // BDT week
    double Sow;  // transmission time of subframe 1 / page 1 (BDT seconds)
    int SatH1, Aodc, Aode, Urai;
    double Toc, Toe;
    double A0, A1, A2, Tgd1, Tgd2;
    double DeltaN, Cuc, M0, Ecc, Cus, Crc, Crs, SqrtA;
    double I0, Cic, OmegaDot, Cis, Idot, Omega0, Omega;
    double Alpha[4], Beta[4];
};
int DecodeCompassEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph);
int bDecodeCompassMsg412(const uint8_t *body, size_t length, BdsEphemeris *bds);
// `words`: subframes 1..3 (D1) or pages 1..10 (D2), ten 32-bit big-endian
// words of 30 bits each per group, 40 bytes per group.
int decode_IGSO_MEO_eph(const uint8_t *groups, BdsEphemeris *bds);
int decode_GEO_eph(const uint8_t *groups, BdsEphemeris *bds);
void save_eph(const BdsEphemeris &bds, COrbit *orbit, CNavEphemeris *eph);
bool Rinex_IsBeiDouGeo(int prn);

// GLONASS GLOEPHEMERIS (723) or GLORAWEPHEM (792, strings 1-4 by the GLONASS
// ICD).  723 also refreshes the leap-second estimate.
int DecodeNovatelGlonassEphemeris(const OemFrame &frame, CNavEphemeris *eph);
// Galileo GALEPHEMERIS (1122).
int DecodeNovatelGalileoEphemeris(const OemFrame &frame, COrbit *orbit, CNavEphemeris *eph);
// Galileo signal-in-space accuracy in metres of a SISA index.
double GetSisaMeter(int index);

// Header (once per file) and record into the system's staging buffer; 1 when
// staged, -1 when dropped.
int OutRinexGPSEphemeris(const CNavEphemeris *eph, RecordConfig *rec);
int OutRinexGlonassEphemeris(const CNavEphemeris *eph, RecordConfig *rec);
int OutRinexBd2Ephemeris(const CNavEphemeris *eph, RecordConfig *rec);
int OutRenixGalEphemeris(const CNavEphemeris *eph, RecordConfig *rec);

// Appends one whole record to a staging buffer (StorageObsEpoch2FileBuffer).
int StorageEphemeris2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length);

// Bits of a byte string, most significant bit first (bit 0 is the top bit of
// byte 0); signed variants are two's complement or sign-magnitude.
uint32_t Rinex_GetBits(const uint8_t *buffer, int position, int length);
int32_t Rinex_GetBitsSigned(const uint8_t *buffer, int position, int length);
double Rinex_GetBitsSignMagnitude(const uint8_t *buffer, int position, int length);
