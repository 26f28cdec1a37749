/*
 * Provides the building blocks shared by the RINEX writers: little-endian reads of OEM binary
 * frames, conversion between GPS week time and the civil calendar, leap-second and GLONASS-channel
 * state held in process-wide atomics, mutex-guarded access to the header parameters, reads of
 * shared-memory configuration and GNSS records, and bounded text assembly. A writer builds a
 * record in a RinexText work area, checks its Overflow flag, then hands the text to
 * StorageObsEpoch2FileBuffer, which stages it whole or drops it. For headers, a writer calls
 * Rinex_HeaderParams to learn whether a file's header is due, and calls Rinex_HeaderWritten once
 * that header has been staged.
 */
#include "record/rinex_common.h"

#include "gnss/status_decoders.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/share_memory.h"

namespace {

// The three bytes every frame must start with; Oem_ParseFrame compares them byte for byte.
constexpr uint8_t kSync[3] = {0xAA, 0x44, 0x12};

// Zero until a value is stored; the getter and setter share it across threads without a lock.
std::atomic<int> g_leap_seconds{0};

// Frequency channels of slots 1..24 as assigned in the GLONASS constellation.
constexpr int kGlonassChannels[24] = {1, -4, 5, 6, 1, -4, 5, 6, -2, -7, 0, -1,
                                      -2, -7, 0, -1, 4, -3, 3, 2, 4, -3, 3, 2};
// Indexed by slot number, so slot n is element n; element 0 is never read, because the accessors
// accept only slots 1 to 24. Rinex_ResetGlonassChannels restores these starting values from
// kGlonassChannels.
std::atomic<int> g_glonass_channel[25] = {0, 1, -4, 5, 6, 1, -4, 5, 6, -2, -7, 0, -1,
                                         -2, -7, 0, -1, 4, -3, 3, 2, 4, -3, 3, 2};

struct LeapStep {
    int year, month, day, leap;
};
// UTC dates from which GPS - UTC took the given value.
constexpr LeapStep kLeapHistory[] = {
    {1999, 1, 1, 13}, {2006, 1, 1, 14}, {2009, 1, 1, 15},
    {2012, 7, 1, 16}, {2015, 7, 1, 17}, {2017, 1, 1, 18},
};

}  // namespace

int Oem_ParseFrame(const uint8_t *frame, size_t length, OemFrame *out)
{
    // Rejects a buffer shorter than the 28-byte header before any header field is read, and any
    // frame that does not open with the sync bytes.
    if (!frame || !out || length < OEM_HEADER_LENGTH || std::memcmp(frame, kSync, 3) != 0)
        return -1;
    // The body length sits at byte 8, and the buffer must hold header plus body: a 100-byte body
    // needs at least 128 bytes.
    uint16_t body = Oem_U16(frame + 8);
    if (body > OEM_MAX_MESSAGE_LENGTH || length < OEM_HEADER_LENGTH + static_cast<size_t>(body))
        return -1;
    out->MsgID = Oem_U16(frame + 4);
    out->MsgLength = body;
    out->TimeStatus = frame[13];
    out->Week = Oem_U16(frame + 14);
    out->Milliseconds = Oem_U32(frame + 16);
    // Body points into the caller's buffer, so the view is valid only as long as that buffer is.
    out->Body = frame + OEM_HEADER_LENGTH;
    return 0;
}

uint16_t Oem_U16(const uint8_t *p)
{
    // Little-endian: the bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Oem_U32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int32_t Oem_I32(const uint8_t *p)
{
    return static_cast<int32_t>(Oem_U32(p));
}

float Oem_F32(const uint8_t *p)
{
    uint32_t bits = Oem_U32(p);
    float value;
    // memcpy reinterprets the assembled bits as an IEEE value without breaking aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double Oem_F64(const uint8_t *p)
{
    // The low word comes first, matching the little-endian order of the 32-bit reads.
    uint64_t bits = static_cast<uint64_t>(Oem_U32(p)) | (static_cast<uint64_t>(Oem_U32(p + 4)) << 32);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void HMS_WEEK(int week, double seconds, HMSTime *out)
{
    // Week 0 at second 0 gives MJD 44244, the GPS epoch day; floor drops the fraction of the day.
    long mjd = static_cast<long>(std::floor(week * 7.0 + seconds / 86400.0 + 44244.0));
    // The clock part uses seconds of day; a negative remainder is moved into the range 0 to 86400.
    double sod = std::fmod(seconds, 86400.0);
    if (sod < 0)
        sod += 86400.0;
    // Julian day number of the civil date, then the Fliegel - Van Flandern
    // conversion to year, month and day.
    long l = mjd + 2400001 + 68569;
    // The sum above is the Julian day number plus 68569. All quantities stay positive for dates
    // after the GPS epoch, so truncating integer division acts as the floor the algorithm needs.
    long n = 4 * l / 146097;
    l = l - (146097 * n + 3) / 4;
    long i = 4000 * (l + 1) / 1461001;
    l = l - 1461 * i / 4 + 31;
    long j = 80 * l / 2447;
    out->Day = static_cast<int>(l - 2447 * j / 80);
    l = j / 11;
    out->Month = static_cast<int>(j + 2 - 12 * l);
    out->Year = static_cast<int>(100 * (n - 49) + i + l);
    HMS_TIME(sod, &out->Hour, &out->Minute, &out->Second);
}

void HMS_TIME(double secondsOfDay, int *hour, int *minute, double *second)
{
    // Example: 3725.5 s gives 1 h, 2 min and 5.5 s; only the seconds keep a fraction.
    int whole = static_cast<int>(std::floor(secondsOfDay));
    *hour = whole / 3600;
    *minute = (whole % 3600) / 60;
    *second = secondsOfDay - (*hour * 3600 + *minute * 60);
}

long Rinex_MJD(int year, int month, int day)
{
    // Days from the civil calendar (proleptic Gregorian), then MJD.
    long y = year - (month <= 2 ? 1 : 0);
    // era counts 400-year cycles, shifted for negative years so that the division rounds down.
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    // doy counts days from 1 March, so February's leap day falls at the end of the shifted year.
    long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 shifts the count so that it is zero at the Unix epoch, and 40587 is the MJD of that
    // day.
    long days_since_1970 = era * 146097 + doe - 719468;
    return days_since_1970 + 40587;
}

int Rinex_LeapSecondsAt(int week, double seconds)
{
    // Continuous GPS seconds since the GPS epoch, on the same scale as each step's start below.
    double gps = week * 604800.0 + seconds;
    // Times before the first listed step return that step's value, 13.
    int leap = kLeapHistory[0].leap;
    for (const LeapStep &step : kLeapHistory) {
        // A step's UTC midnight plus its own leap value gives the GPS second at which the step
        // begins. The table is ascending, so the last match wins: week 1930 second 18 returns 18,
        // and one second earlier returns 17.
        double start = (Rinex_MJD(step.year, step.month, step.day) - 44244) * 86400.0 + step.leap;
        if (gps >= start)
            leap = step.leap;
    }
    return leap;
}

int Rinex_GetLeapSeconds()
{
    return g_leap_seconds.load();
}

void Rinex_SetLeapSeconds(int seconds)
{
    g_leap_seconds.store(seconds);
}

int Rinex_GlonassChannel(int slot)
{
    // -100 marks an unknown slot and lies outside the -7..13 range the setter accepts.
    if (slot < 1 || slot > 24)
        return -100;
    return g_glonass_channel[slot].load();
}

void Rinex_SetGlonassChannel(int slot, int channel)
{
    // An out-of-range slot or channel is ignored, and the stored value stays unchanged.
    if (slot >= 1 && slot <= 24 && channel >= -7 && channel <= 13)
        g_glonass_channel[slot].store(channel);
}

void Rinex_ResetGlonassChannels()
{
    for (int slot = 1; slot <= 24; ++slot)
        g_glonass_channel[slot].store(kGlonassChannels[slot - 1]);
}

void GetRinexVersion(RecordConfig *rec)
{
    pthread_mutex_lock(&rec->RinexHeadMutex);
    // Selector 1 gives 3.02 and any other value gives 2.10; the 20-character text fills the
    // header's version columns.
    std::snprintf(rec->RinexHead.Version, sizeof rec->RinexHead.Version, "%s",
                  rec->RinexHead.VersionSelect == 1 ? "     3.02           " : "     2.10           ");
    pthread_mutex_unlock(&rec->RinexHeadMutex);
}

int Rinex_HeaderParams(RecordConfig *rec, int file, RinexHeadPara *copy)
{
    // This call takes and releases the mutex itself, so it must run before the lock below and
    // never while the lock is held.
    GetRinexVersion(rec);
    pthread_mutex_lock(&rec->RinexHeadMutex);
    *copy = rec->RinexHead;
    // The copy is always made; a file index outside the range returns 0, as if no header were due.
    int due = (file >= 0 && file < RINEX_FILE_COUNT) ? static_cast<int>(rec->RinexHead.HeadPending[file] != 0) : 0;
    pthread_mutex_unlock(&rec->RinexHeadMutex);
    return due;
}

void Rinex_HeaderWritten(RecordConfig *rec, int file)
{
    if (file < 0 || file >= RINEX_FILE_COUNT)
        return;
    pthread_mutex_lock(&rec->RinexHeadMutex);
    // The flag is cleared only here, after the header has been staged, so a failed stage leaves
    // the header due for the next record.
    rec->RinexHead.HeadPending[file] = 0;
    pthread_mutex_unlock(&rec->RinexHeadMutex);
}

bool Rinex_IsVersion3(const RinexHeadPara &head)
{
    // Any version text containing "3." counts, so GetRinexVersion's 3.02 text is version 3 and its
    // 2.10 text is not.
    return std::strstr(head.Version, "3.") != nullptr;
}

uint32_t Rinex_ReadSystemMask()
{
    // Without the configuration segment every system is recorded.
    if (!Config_Record(&TolvanConfig))
        return RINEX_SYS_GPS | RINEX_SYS_GLO | RINEX_SYS_BDS | RINEX_SYS_GAL;
    uint8_t gps = 0, bds = 0, glo = 0, gal = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_GPS_ENABLE, &gps);
    GetReceiverConfigParaFromShareMemory(ITEM_BDS_ENABLE, &bds);
    GetReceiverConfigParaFromShareMemory(ITEM_GLO_ENABLE, &glo);
    GetReceiverConfigParaFromShareMemory(ITEM_GAL_ENABLE, &gal);
    // Each nonzero enable flag adds its system bit; with all four flags off the mask is 0.
    uint32_t mask = 0;
    if (gps)
        mask |= RINEX_SYS_GPS;
    if (glo)
        mask |= RINEX_SYS_GLO;
    if (bds)
        mask |= RINEX_SYS_BDS;
    if (gal)
        mask |= RINEX_SYS_GAL;
    return mask;
}

double Rinex_ReadAntennaHeight()
{
    if (!Config_Record(&TolvanConfig))
        return 0.0;
    AntennaBlock antenna{};
    GetReceiverConfigParaFromShareMemory(ITEM_ANTENNA, &antenna);
    // A NaN or infinite height becomes 0.
    return std::isfinite(antenna.High) ? antenna.High : 0.0;
}

void Rinex_ReadZda(RinexUtc *out)
{
    *out = RinexUtc{};
    if (!TolvanGNSS.data)
        return;
    uint8_t zda[12] = {};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, zda);
    // The time is a float in hhmmss form: 123456.0 splits into 12, 34, 56. A NaN, negative, or
    // 240000-or-larger value becomes 0, which reads as midnight.
    float utc = Oem_F32(zda);
    long whole = (std::isfinite(utc) && utc >= 0 && utc < 240000.0f) ? static_cast<long>(utc) : 0;
    out->Hour = static_cast<int>(whole / 10000);
    out->Minute = static_cast<int>((whole % 10000) / 100);
    out->Second = static_cast<int>(whole % 100);
    // Day and month are single bytes at offsets 4 and 5; the year is a little-endian u16 at offset
    // 6.
    out->Day = zda[4];
    out->Month = zda[5];
    out->Year = Oem_U16(zda + 6);
}

void Rinex_ZdaDateText(char out[32])
{
    RinexUtc utc;
    Rinex_ReadZda(&utc);
    // Each field is reduced modulo its width, so the text stays 19 characters plus the NUL
    // whatever the record holds.
    std::snprintf(out, 32, "%4d%02d%02d %02d%02d%02d UTC", utc.Year % 10000, utc.Month % 100, utc.Day % 100,
                  utc.Hour % 100, utc.Minute % 100, utc.Second % 100);
}

void Rinex_GgaPositionXyz(double *x, double *y, double *z)
{
    if (!TolvanGNSS.data)
        return;
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    // Quality 0 means no fix; in that case, as for any non-finite field, x, y and z keep the
    // caller's values.
    if (gga.quality == 0 || !std::isfinite(gga.latitude) || !std::isfinite(gga.longitude) ||
        !std::isfinite(gga.altitude) || !std::isfinite(gga.geoid_separation))
        return;
    // Converts ddmm.mmmm to decimal degrees: 4807.038 gives 48 + 7.038 / 60 = 48.1173.
    auto degrees = [](double ddmm) {
        double whole = std::floor(ddmm / 100.0);
        return whole + (ddmm - whole * 100.0) / 60.0;
    };
    constexpr double kPi = 3.14159265358979323846;
    double lat = degrees(gga.latitude) * (gga.lat_hemisphere == 'S' ? -1.0 : 1.0) * kPi / 180.0;
    double lon = degrees(gga.longitude) * (gga.lon_hemisphere == 'W' ? -1.0 : 1.0) * kPi / 180.0;
    // Altitude plus geoid separation gives the height above the ellipsoid, which the ECEF formulas
    // use.
    double h = gga.altitude + gga.geoid_separation;
    // WGS 84
    constexpr double a = 6378137.0, f = 1.0 / 298.257223563;
    const double e2 = f * (2.0 - f);
    // n is the prime vertical radius at this latitude; the z term uses (1 - e2) because the
    // ellipsoid is flattened.
    double n = a / std::sqrt(1.0 - e2 * std::sin(lat) * std::sin(lat));
    *x = (n + h) * std::cos(lat) * std::cos(lon);
    *y = (n + h) * std::cos(lat) * std::sin(lon);
    *z = (n * (1.0 - e2) + h) * std::sin(lat);
}

double Rinex_ReadGgaAltitude()
{
    if (!TolvanGNSS.data)
        return 0.0;
    uint8_t gga[72] = {};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, gga);
    // Reads a little-endian double at byte 40 of the raw 72-byte record; NaN or infinity becomes
    // 0.
    double altitude = Oem_F64(gga + 40);
    return std::isfinite(altitude) ? altitude : 0.0;
}

void RinexText_Init(RinexText *text, char *buffer, size_t capacity)
{
    text->Buf = buffer;
    text->Cap = capacity;
    text->Len = 0;
    text->Overflow = false;
    // With zero capacity the buffer is never written, and every later append adds nothing.
    if (capacity > 0)
        buffer[0] = '\0';
}

static char *RinexText_VPrintf(RinexText *text, const char *format, va_list args)
{
    // Once overflowed, the text accepts nothing more, so a record ends up either complete or
    // flagged.
    if (text->Overflow || text->Len >= text->Cap)
        return nullptr;
    size_t room = text->Cap - text->Len;
    int n = std::vsnprintf(text->Buf + text->Len, room, format, args);
    // A negative result, or one that needed the whole room with none left for the NUL, means the
    // piece was cut. The cut text is removed by terminating at the old length, and Overflow is
    // set.
    if (n < 0 || static_cast<size_t>(n) >= room) {
        text->Buf[text->Len] = '\0';
        text->Overflow = true;
        return nullptr;
    }
    char *start = text->Buf + text->Len;
    text->Len += static_cast<size_t>(n);
    // Returns where the piece starts, so RinexText_NavLine can rewrite that piece alone.
    return start;
}

void RinexText_Printf(RinexText *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    RinexText_VPrintf(text, format, args);
    va_end(args);
}

void RinexText_NavLine(RinexText *text, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *start = RinexText_VPrintf(text, format, args);
    va_end(args);
    // Only the newly formatted piece is converted, so earlier text keeps its E exponents; after an
    // overflow nothing is converted.
    if (start)
        stre2d(start);
}

void RinexText_Put(RinexText *text, const char *characters, size_t length)
{
    // The >= keeps one byte for the terminator: with Cap 10 and Len 4, at most 5 characters fit.
    if (text->Overflow || text->Len + length >= text->Cap) {
        text->Overflow = true;
        return;
    }
    std::memcpy(text->Buf + text->Len, characters, length);
    text->Len += length;
    text->Buf[text->Len] = '\0';
}

void RinexText_PadLine(RinexText *text, size_t column)
{
    size_t line_start = text->Len;
    // Walks back to the last line end to measure the current line; if there is no line end, the
    // whole text counts.
    while (line_start > 0 && text->Buf[line_start - 1] != '\n')
        --line_start;
    size_t used = text->Len - line_start;
    // Example: a 20-character line padded to column 60 gets 40 blanks; a line already at or past
    // the column is left alone.
    if (used < column)
        RinexText_Printf(text, "%*s", static_cast<int>(column - used), "");
}

void RinexText_Fixed(RinexText *text, double value, int width, int decimals)
{
    // Integer rounding of value x 10^decimals gives printf's digits unless
    // the exact value lies near a rounding tie, where the two could differ.
    // A product without rounding error that ends in exactly .5 is a true tie,
    // which printf rounds to the even neighbour (the board's observables are
    // binary fractions such as 1/128 m, so these are common).  Other
    // near-ties (closer than the product's own rounding error can reach),
    // and values past 15 digits, go through printf.
    static const double kScale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // These limits keep the digits and padding within the 48-byte arrays; any other width or
    // precision goes through printf.
    if (decimals >= 0 && decimals <= 9 && width >= 0 && width <= 40) {
        double scaled = value * kScale[decimals];
        if (std::fabs(scaled) < 1e15) {
            double whole = std::floor(scaled);
            double frac = scaled - whole;
            // The tolerance is the larger of 1e-3 and the product's possible rounding error.
            // Example: 12.3456 with 3 decimals scales to 12345.6, clearly above .5, so it rounds
            // to 12346 and prints "12.346".
            bool clear = std::fabs(frac - 0.5) > std::max(1e-3, std::fabs(scaled) * 2.3e-16);
            // fma computes the product's exact residual; a residual of zero proves the scaled
            // value has no rounding error. For example, 0.0625 with 3 decimals scales to exactly
            // 62.5, a true tie.
            bool true_tie = !clear && frac == 0.5 && std::fma(value, kScale[decimals], -scaled) == 0.0;
            if (clear || true_tie) {
                // On a tie the even neighbour wins, so 0.0625 prints as 0.062. floor runs toward
                // minus infinity, so for a negative value "up" lowers the magnitude: -12.3456
                // floors to -12346 with fraction 0.4 and keeps 12346.
                bool up = clear ? frac > 0.5 : std::fmod(whole, 2.0) != 0.0;
                unsigned long long n = static_cast<unsigned long long>(std::fabs(up ? whole + 1.0 : whole));
                char digits[48];
                int len = 0;
                // Digits are built in reverse order: decimals first, then the point, then the
                // integer part, which the do loop writes even when it is zero.
                for (int i = 0; i < decimals; ++i) {
                    digits[len++] = static_cast<char>('0' + n % 10);
                    n /= 10;
                }
                if (decimals > 0)
                    digits[len++] = '.';
                do {
                    digits[len++] = static_cast<char>('0' + n % 10);
                    n /= 10;
                } while (n);
                // The sign is taken from the sign bit, so -0.0, and a negative value that rounds
                // to zero, print as -0.000, as printf does.
                if (std::signbit(value))
                    digits[len++] = '-';
                char field[48];
                // Right-justifies like printf: 6 characters in width 14 get 8 leading blanks, and
                // a longer result is not cut.
                int pad = width > len ? width - len : 0;
                std::memset(field, ' ', static_cast<size_t>(pad));
                for (int i = 0; i < len; ++i)
                    field[pad + i] = digits[len - 1 - i];
                RinexText_Put(text, field, static_cast<size_t>(pad + len));
                return;
            }
        }
    }
    RinexText_Printf(text, "%*.*lf", width, decimals, value);
}

void RinexText_Fixed14_3(RinexText *text, double value)
{
    RinexText_Fixed(text, value, 14, 3);
}

void RinexText_Int(RinexText *text, long value, int width, bool zero_pad)
{
    // Negative values and out-of-range widths go through printf; the fast path handles only
    // non-negative values.
    if (value < 0 || width < 0 || width > 40) {
        RinexText_Printf(text, zero_pad ? "%0*ld" : "%*ld", width, value);
        return;
    }
    char digits[24];
    int len = 0;
    unsigned long n = static_cast<unsigned long>(value);
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    char field[64];
    int pad = width > len ? width - len : 0;
    // Example: 7 in width 3 gives "  7", or "007" with zero_pad.
    std::memset(field, zero_pad ? '0' : ' ', static_cast<size_t>(pad));
    for (int i = 0; i < len; ++i)
        field[pad + i] = digits[len - 1 - i];
    RinexText_Put(text, field, static_cast<size_t>(pad + len));
}

char *stre2d(char *line)
{
    for (char *p = line; *p; ++p) {
        // An E is changed only when a sign follows it, so "1.5E+03" becomes "1.5D+03" while
        // letters inside words stay.
        if ((*p == 'E' || *p == 'e') && (p[1] == '+' || p[1] == '-'))
            *p = 'D';
    }
    return line;
}

char *strd2e(char *line)
{
    // Stops at the first line end, so each call converts at most one line.
    for (char *p = line; *p && *p != '\n'; ++p) {
        // The digit-before test leaves words such as END untouched, while "0.5D-03" becomes
        // "0.5E-03".
        if (*p == 'D' && p > line && std::isdigit(static_cast<unsigned char>(p[-1])) &&
            (p[1] == '+' || p[1] == '-' || std::isdigit(static_cast<unsigned char>(p[1]))))
            *p = 'E';
    }
    return line;
}

int StorageObsEpoch2FileBuffer(RinexTmpBuf *tmpBuf, const char *text, size_t length)
{
    if (!tmpBuf || !text)
        return -1;
    if (length == 0)
        return 0;
    // A record without a final line end is refused, so the staged text never ends in a partial
    // line.
    if (text[length - 1] != '\n') {
        LOG_ERROR("record without a line end dropped (%zu bytes)", length);
        return -1;
    }
    // One byte stays free for a terminator after the staged text.
    size_t used = tmpBuf->Length < RINEX_TMPBUF_SIZE ? tmpBuf->Length : RINEX_TMPBUF_SIZE - 1;
    // The test subtracts from the free room instead of adding to used, so a huge length cannot
    // overflow the sum.
    if (length > RINEX_TMPBUF_SIZE - 1 - used) {
        LOG_ERROR("record of %zu bytes does not fit the staging buffer (%zu used), dropped", length, used);
        return -1;
    }
    std::memcpy(tmpBuf->Buffer + used, text, length);
    tmpBuf->Length = static_cast<uint32_t>(used + length);
    tmpBuf->Buffer[tmpBuf->Length] = '\0';
    // Marks the buffer as holding new text; a zero-length record returns earlier and does not set
    // this mark.
    tmpBuf->IsRenew = 1;
    return 0;
}

void Rinex_SatelliteId(int satNumber, char out[4])
{
    // Satellite number ranges: 1..37 GPS, 38..63 GLONASS slots 1..26, 71..106 Galileo 1..36, and
    // 140..199 BeiDou 0..59; for example, 45 gives R08. Numbers between the ranges give blanks.
    if (satNumber >= 1 && satNumber <= 37)
        std::snprintf(out, 4, "G%02d", satNumber);
    else if (satNumber >= 38 && satNumber <= 63)
        std::snprintf(out, 4, "R%02d", satNumber - 37);
    else if (satNumber >= 71 && satNumber <= 106)
        std::snprintf(out, 4, "E%02d", satNumber - 70);
    else if (satNumber >= 140 && satNumber <= 199)
        std::snprintf(out, 4, "C%02d", (satNumber - 140) % 100);
    else
        std::snprintf(out, 4, "   ");
}

uint32_t Rinex_SatelliteSystem(int satNumber)
{
    // Uses the same ranges as Rinex_SatelliteId, so a blank id always pairs with system 0.
    if (satNumber >= 1 && satNumber <= 37)
        return RINEX_SYS_GPS;
    if (satNumber >= 38 && satNumber <= 63)
        return RINEX_SYS_GLO;
    if (satNumber >= 71 && satNumber <= 106)
        return RINEX_SYS_GAL;
    if (satNumber >= 140 && satNumber <= 199)
        return RINEX_SYS_BDS;
    return 0;
}
