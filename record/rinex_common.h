// Helpers shared by the RINEX observation, navigation and meteorological
// writers: OEM binary frame access, GPS time to calendar time, the header
// parameters, bounded text formatting and the staging-buffer append.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/record_config.h"

// ---- OEM binary frames ---------------------------------------------------

constexpr int OEM_HEADER_LENGTH = 28;
constexpr int OEM_MAX_MESSAGE_LENGTH = 8092;

// A checked view of one complete binary frame.
struct OemFrame {
    uint16_t MsgID;
    uint16_t MsgLength;     // body bytes
    uint8_t TimeStatus;
    uint16_t Week;
    uint32_t Milliseconds;  // of the GPS week
    const uint8_t *Body;
};

// Checks the sync bytes, the body-length bound (8092) and that the buffer of
// `length` bytes holds the header and the whole body; 0 and a filled view,
// or -1.
int Oem_ParseFrame(const uint8_t *frame, size_t length, OemFrame *out);

uint16_t Oem_U16(const uint8_t *p);
uint32_t Oem_U32(const uint8_t *p);
int32_t Oem_I32(const uint8_t *p);
float Oem_F32(const uint8_t *p);
double Oem_F64(const uint8_t *p);

// ---- Time ------------------------------------------------------------------

struct HMSTime {
    int Year, Month, Day, Hour, Minute;
    double Second;
};

// GPS week and seconds of week to calendar time (no leap-second correction):
// MJD = whole part of (week x 7 + seconds / 86400 + 44244).
void HMS_WEEK(int week, double seconds, HMSTime *out);
// Seconds of day to hours, minutes and seconds.
void HMS_TIME(double secondsOfDay, int *hour, int *minute, double *second);
// Modified Julian day of a calendar date.
long Rinex_MJD(int year, int month, int day);

// GPS - UTC in whole seconds at a GPS time, from the published leap-second
// history (18 s since 2017).
int Rinex_LeapSecondsAt(int week, double seconds);
// The leap-second value estimated from GLONASS ephemerides (0 = unknown);
// shared by all record users for the life of the process.
int Rinex_GetLeapSeconds();
void Rinex_SetLeapSeconds(int seconds);

// GLONASS frequency channel of slot 1..24: the standard assignment, updated
// from every decoded GLONASS ephemeris.  -100 for other slots.
int Rinex_GlonassChannel(int slot);
void Rinex_SetGlonassChannel(int slot, int channel);
void Rinex_ResetGlonassChannels();

// ---- Header parameters -----------------------------------------------------

// Copies "     2.10           " (selector 0) or "     3.02           "
// (selector 1) into the header parameters' version text.
void GetRinexVersion(RecordConfig *rec);
// Copies the header parameters (version text refreshed) and tells whether the
// header of `file` is still due, under the parameters' mutex.
int Rinex_HeaderParams(RecordConfig *rec, int file, RinexHeadPara *copy);
// Clears the header-pending flag of `file` once its header is staged.
void Rinex_HeaderWritten(RecordConfig *rec, int file);
bool Rinex_IsVersion3(const RinexHeadPara &head);

// ---- Values from the shared-memory segments (defaults without them) --------

// Systems enabled in the configuration (items 31 GPS, 33 GLONASS, 32 BeiDou,
// 34 Galileo) as RinexSystemBit flags; all when the segment is absent.
uint32_t Rinex_ReadSystemMask();
// Antenna height from configuration item 38; 0 without the segment.
double Rinex_ReadAntennaHeight();
// Current UTC date and time from the ZDA record (GNSS information item 6).
struct RinexUtc {
    int Year, Month, Day, Hour, Minute, Second;
};
void Rinex_ReadZda(RinexUtc *out);
// "%4d%02d%02d %02d%02d%02d UTC" of the ZDA record (20 bytes with the NUL).
void Rinex_ZdaDateText(char out[32]);
// ECEF position (WGS 84) of the last GGA fix; leaves the values alone
// without one.  For the approximate position when no BESTXYZ came.
void Rinex_GgaPositionXyz(double *x, double *y, double *z);
// Altitude of the last GGA solution (GNSS information item 5).
double Rinex_ReadGgaAltitude();

// ---- Text --------------------------------------------------------------------

// Bounded formatting into a fixed work area.  A piece that does not fit is
// not added and marks the text as overflowed, so a record is staged whole or
// not at all.
struct RinexText {
    char *Buf;
    size_t Cap;
    size_t Len;
    bool Overflow;
};
void RinexText_Init(RinexText *text, char *buffer, size_t capacity);
void RinexText_Printf(RinexText *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A navigation line: formatted, then its exponents written with D.
void RinexText_NavLine(RinexText *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends `length` characters as they are.
void RinexText_Put(RinexText *text, const char *characters, size_t length);
// Pads the current line with blanks up to `column` characters.
void RinexText_PadLine(RinexText *text, size_t column);

// Append what printf would print, without the cost of the C library's
// formatting on the common path (each epoch writes hundreds of fields):
// "%<width>.<decimals>lf", "%14.3lf", and "%<width>ld" or "%0<width>ld".
void RinexText_Fixed(RinexText *text, double value, int width, int decimals);
void RinexText_Fixed14_3(RinexText *text, double value);
void RinexText_Int(RinexText *text, long value, int width, bool zero_pad = false);

// Replaces the exponent letter E or e by D where a sign follows it.
char *stre2d(char *line);
// Replaces D by E where a digit precedes it and a sign or digit follows it.
char *strd2e(char *line);

// Appends one whole record (text ending in a line end) to a staging buffer.
// A record that does not fit whole is dropped and logged, never cut: the
// file only ever receives whole lines.  0 when appended, -1 when dropped.
int StorageObsEpoch2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length);

// "G%02d", "R%02d", "E%02d", "C%02d" of a recording satellite number; "   "
// for a number outside the four systems.
void Rinex_SatelliteId(int satNumber, char out[4]);
// RinexSystemBit of a recording satellite number, 0 for none.
uint32_t Rinex_SatelliteSystem(int satNumber);
