/*
 * Turns one SimTruth snapshot (board time, position, tracked satellites, clock offset) into
 * receiver output: NMEA sentences, ASCII and binary logs with the board's header layout, and CMR
 * correction frames. Each public entry point picks a format by name or message ID, fills fields
 * through the local helpers Format, Put and PutBits, and seals the result with a checksum or CRC
 * from sim_checksum. All binary logs share the 28-byte header built by BinaryFrame. The
 * receiver-status ASCII log is printed by reading back its binary body, so the two forms always
 * carry the same numbers. When the recording gives no satellite directions, elevation, azimuth and
 * DOPs are derived from PRN, system and satellite count, so repeated calls give the same values.
 */
#include "tools/oemsim/sim_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tools/oemsim/sim_checksum.h"
#include "tools/oemsim/sim_clock.h"

// Text for both version logs (binary 37 and VERSIONA); it is read here and never written.
SimIdentity g_identity;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint16_t kSoftwareBuild = 1114;
constexpr uint8_t kPortCom2 = 0x40;
constexpr uint8_t kFineSteering = 180;

// printf-style formatting into a std::string. The attribute lets the compiler check each call's
// arguments against its format.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    // Output longer than 1023 characters is cut, because vsnprintf returns the length it would
    // have written and the return below clamps to the buffer. An encoding error (n < 0) gives an
    // empty string.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

// Copies v into s at offset at in host byte order. The caller must have sized s to hold at +
// sizeof v bytes, since nothing is appended.
template <typename T> void Put(std::string &s, size_t at, T v)
{
    std::memcpy(&s[at], &v, sizeof v);
}

const std::vector<SimSatellite> &Sats(const SimTruth &t)
{
    // A SimTruth with a null satellite pointer reads as an empty list, so callers can loop without
    // checking.
    static const std::vector<SimSatellite> none;
    return t.satellites ? *t.satellites : none;
}

// The simulated sky knows each satellite's direction; the recording does
// not, so its satellites get stand-ins fixed per satellite so that
// successive logs agree.
int Elevation(const SimSatellite &s)
{
    // A negative elevation marks a satellite whose direction is unknown. The fallback gives 12 to
    // 86 degrees for non-negative prn and system, because the modulo 75 term runs from 0 to 74.
    if (s.elevation >= 0)
        return static_cast<int>(std::lround(s.elevation));
    return 12 + (s.prn * 37 + s.system * 11) % 75;
}

int Azimuth(const SimSatellite &s)
{
    if (s.elevation >= 0)
        return static_cast<int>(std::lround(s.azimuth)) % 360;
    // The fallback azimuth is always in 0 to 359 for non-negative prn and system, and depends only
    // on them.
    return (s.prn * 53 + s.system * 97 + 17) % 360;
}

// Satellite number in NMEA sentences; 0 for systems the GP sentences omit.
int NmeaNumber(const SimSatellite &s)
{
    switch (s.system) {
    case SIM_GPS:
        // Worked numbers: GPS PRN 7 stays 7, SBAS PRN 120 becomes 33, GLONASS slot 5 becomes 32.
        // Every other system gets 0, which drops it from GPGSV.
        return s.prn;
    case SIM_SBAS:
        return s.prn - 87;
    case SIM_GLONASS:
        return s.prn + 27;
    default:
        return 0;
    }
}

struct Dops {
    double gdop, pdop, hdop, vdop, tdop;
};

// Worked example with soln_svs = 8: hdop 0.9, vdop 1.35, tdop 0.72, pdop about 1.62, gdop about
// 1.78. Fewer than four satellites are treated as four, so hdop never goes above 1.4.
Dops DopsOf(const SimTruth &t)
{
    // No satellite positions in the recording: the DOPs shrink with the
    // number of satellites used, as real ones roughly do.
    double used = t.position.soln_svs > 3 ? t.position.soln_svs : 4;
    double hdop = 0.4 + 4.0 / used;
    double vdop = 1.5 * hdop;
    double tdop = 0.8 * hdop;
    double pdop = std::sqrt(hdop * hdop + vdop * vdop);
    return Dops{std::sqrt(pdop * pdop + tdop * tdop), pdop, hdop, vdop, tdop};
}

int GgaQuality(const SimPosition &p)
{
    // An invalid position or any nonzero solution status reports quality 0 (no fix), whatever the
    // position type.
    if (!p.valid || p.sol_status != 0)
        return 0;
    // Position types follow the codes named in PositionTypeName. Any type not listed, SINGLE (16)
    // among them, reports quality 1.
    switch (p.pos_type) {
    case 0:
        return 0;
    case 1:
    case 2:
        return 7;
    case 17:
    case 18:
        return 2;
    case 19:
        return 6;
    case 32:
    case 33:
    case 34:
    case 68:
    case 69:
        return 5;
    case 48:
    case 49:
    case 50:
        return 4;
    default:
        return 1;
    }
}

char ModeLetter(int quality)
{
    // Quality values with no letter of their own, such as 1, fall to 'A'.
    switch (quality) {
    case 0:
        return 'N';
    case 2:
        return 'D';
    case 4:
        return 'R';
    case 5:
        return 'F';
    case 6:
        return 'E';
    case 7:
        return 'M';
    default:
        return 'A';
    }
}

std::string UtcTime(const SimUtc &u)
{
    // The millisecond field is printed as seconds. For example, hour 9, minute 5, millisecond 7250
    // gives "090507.25".
    return Format("%02d%02d%05.2f", u.hour, u.minute, u.millisecond / 1000.0);
}

std::string NmeaLat(double lat)
{
    // Degrees and minutes are built from the absolute value, and the sign becomes the hemisphere
    // letter. For example, -33.5 gives "3330.00000000,S".
    double a = std::fabs(lat);
    int deg = static_cast<int>(a);
    return Format("%02d%011.8f,%c", deg, (a - deg) * 60.0, lat < 0 ? 'S' : 'N');
}

std::string NmeaLon(double lon)
{
    double a = std::fabs(lon);
    int deg = static_cast<int>(a);
    return Format("%03d%011.8f,%c", deg, (a - deg) * 60.0, lon < 0 ? 'W' : 'E');
}

void Ecef(const SimPosition &p, double xyz[3])
{
    // WGS-84 geodetic to ECEF. The height used is hgt plus undulation, so a non-zero undulation
    // moves the point along the ellipsoid normal.
    const double a = 6378137.0, e2 = 0.0066943799901413165;
    double phi = p.lat * kPi / 180, lam = p.lon * kPi / 180, h = p.hgt + p.undulation;
    double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    xyz[0] = (n + h) * std::cos(phi) * std::cos(lam);
    xyz[1] = (n + h) * std::cos(phi) * std::sin(lam);
    xyz[2] = (n * (1 - e2) + h) * std::sin(phi);
}

// Universal Transverse Mercator grid coordinates (WGS-84), for the
// projected-position sentence.
void Utm(double lat_deg, double lon_deg, double *northing, double *easting)
{
    const double a = 6378137.0, f = 1 / 298.257223563, k0 = 0.9996;
    double e2 = f * (2 - f), ep2 = e2 / (1 - e2);
    // The zone and central meridian come from the longitude alone. For example, lon 13.4 gives
    // zone 33, central meridian 15 degrees.
    int zone = static_cast<int>((lon_deg + 180) / 6) + 1;
    double lon0 = ((zone - 1) * 6 - 180 + 3) * kPi / 180;
    double phi = lat_deg * kPi / 180, lam = lon_deg * kPi / 180;
    double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    double t = std::tan(phi) * std::tan(phi);
    double c = ep2 * std::cos(phi) * std::cos(phi);
    double aa = std::cos(phi) * (lam - lon0);
    double m = a * ((1 - e2 / 4 - 3 * e2 * e2 / 64 - 5 * e2 * e2 * e2 / 256) * phi -
                    (3 * e2 / 8 + 3 * e2 * e2 / 32 + 45 * e2 * e2 * e2 / 1024) * std::sin(2 * phi) +
                    (15 * e2 * e2 / 256 + 45 * e2 * e2 * e2 / 1024) * std::sin(4 * phi) -
                    (35 * e2 * e2 * e2 / 3072) * std::sin(6 * phi));
    *easting = k0 * n *
                   (aa + (1 - t + c) * aa * aa * aa / 6 +
                    (5 - 18 * t + t * t + 72 * c - 58 * ep2) * std::pow(aa, 5) / 120) +
               500000.0;
    *northing = k0 * (m + n * std::tan(phi) *
                              (aa * aa / 2 + (5 - t + 9 * c + 4 * c * c) * std::pow(aa, 4) / 24 +
                               (61 - 58 * t + t * t + 600 * c - 330 * ep2) * std::pow(aa, 6) / 720));
    // Southern latitudes get the 10,000,000 m false northing, and the easting always carries the
    // 500,000 m false easting, so both values stay positive.
    if (lat_deg < 0)
        *northing += 10000000.0;
}

const char *SolutionStatusName(uint32_t v)
{
    static const char *names[] = {"SOL_COMPUTED", "INSUFFICIENT_OBS", "NO_CONVERGENCE", "SINGULARITY",
                                  "COV_TRACE",    "TEST_DIST",        "COLD_START",     "V_H_LIMIT",
                                  "VARIANCE",     "RESIDUALS"};
    // Codes 0 to 9 index the table directly. Higher codes use the switch, and any code it does not
    // list prints as INVALID_FIX.
    if (v < sizeof names / sizeof names[0])
        return names[v];
    switch (v) {
    case 13:
        return "INTEGRITY_WARNING";
    case 18:
        return "PENDING";
    case 19:
        return "INVALID_FIX";
    case 20:
        return "UNAUTHORIZED";
    default:
        return "INVALID_FIX";
    }
}

const char *PositionTypeName(uint32_t v)
{
    switch (v) {
    case 0:
        return "NONE";
    case 1:
        return "FIXEDPOS";
    case 2:
        return "FIXEDHEIGHT";
    case 8:
        return "DOPPLER_VELOCITY";
    case 16:
        return "SINGLE";
    case 17:
        return "PSRDIFF";
    case 18:
        return "WAAS";
    case 19:
        return "PROPAGATED";
    case 32:
        return "L1_FLOAT";
    case 33:
        return "IONOFREE_FLOAT";
    case 34:
        return "NARROW_FLOAT";
    case 48:
        return "L1_INT";
    case 49:
        return "WIDE_INT";
    case 50:
        return "NARROW_INT";
    case 68:
        return "PPP_CONVERGING";
    case 69:
        return "PPP";
    default:
        return "NONE";
    }
}

std::string AsciiHeader(const char *name, int64_t gps_ms, unsigned reserved)
{
    // Board time is split into GPS week and seconds of week. For example, week ms 345600123 prints
    // as 345600.123. The reserved value prints as four hex digits, and the header ends in ';' so
    // the body follows at once.
    return Format("%s,COM2,0,55.0,FINESTEERING,%d,%.3f,02000000,%04x,%d;", name, SimClock_Week(gps_ms),
                  SimClock_WeekMs(gps_ms) / 1000.0, reserved, kSoftwareBuild);
}

std::string BinaryFrame(int id, const std::string &body, int64_t gps_ms)
{
    // The 28-byte header is zero-filled first, so bytes 10-11 and 24-25, which nothing writes,
    // stay zero.
    std::string f(28, '\0');
    f[0] = static_cast<char>(0xAA);
    f[1] = 0x44;
    f[2] = 0x12;
    f[3] = 28;
    Put<uint16_t>(f, 4, static_cast<uint16_t>(id));
    f[6] = 0;  // binary, original message
    f[7] = static_cast<char>(kPortCom2);
    // The length field holds only the body length, in 16 bits, so bodies over 65535 bytes would
    // wrap.
    Put<uint16_t>(f, 8, static_cast<uint16_t>(body.size()));
    f[12] = static_cast<char>(110);  // idle time, 55 %
    f[13] = static_cast<char>(kFineSteering);
    Put<uint16_t>(f, 14, static_cast<uint16_t>(SimClock_Week(gps_ms)));
    Put<uint32_t>(f, 16, SimClock_WeekMs(gps_ms));
    Put<uint32_t>(f, 20, 0x02000000u);
    Put<uint16_t>(f, 26, kSoftwareBuild);
    f += body;
    // The CRC covers header and body and is appended in host byte order, making the frame 28 +
    // body + 4 bytes long.
    uint32_t crc = SimSum_Crc32(reinterpret_cast<const uint8_t *>(f.data()), f.size());
    f.append(4, '\0');
    Put<uint32_t>(f, f.size() - 4, crc);
    return f;
}

// Receiver status body (log 925): a 64-byte leading block, then one record
// per satellite of 1 + 2 + 5 bytes and four bytes per band in the band mask.
std::string ReceiverStatusBody(const SimTruth &t)
{
    const SimPosition &p = t.position;
    const auto &sats = Sats(t);
    // At most 100 satellites are listed, so the count fits its single byte.
    size_t n = sats.size() > 100 ? 100 : sats.size();
    bool l2 = false;
    for (size_t i = 0; i < n; ++i)
        l2 = l2 || sats[i].cn0[1] > 0;
    uint8_t bands = l2 ? 0x06 : 0x02;  // bit 1 L1, bit 2 L2
    Dops d = DopsOf(t);
    std::string b(64, '\0');
    b[0] = 64;
    b[1] = static_cast<char>(n);
    b[2] = static_cast<char>(p.soln_svs);
    b[3] = static_cast<char>(p.sol_status);
    b[4] = static_cast<char>(p.pos_type);
    // One bit per satellite system present, set as 1 << system.
    uint8_t systems = 0;
    for (size_t i = 0; i < n; ++i)
        systems |= static_cast<uint8_t>(1u << sats[i].system);
    b[5] = static_cast<char>(systems);
    b[6] = static_cast<char>(bands);
    // DOPs are stored in tenths. For example, a pdop of 1.62 becomes 16.
    b[13] = static_cast<char>(std::lround(d.pdop * 10));
    b[14] = static_cast<char>(std::lround(d.hdop * 10));
    b[15] = 0;  // bit 6 clear: satellites in the list are in use
    Put<double>(b, 16, p.lat);
    Put<double>(b, 24, p.lon);
    Put<double>(b, 32, p.hgt);
    Put<float>(b, 40, p.undulation);
    Put<float>(b, 44, p.lat_sd);
    Put<float>(b, 48, p.lon_sd);
    Put<float>(b, 52, p.hgt_sd);
    for (size_t i = 0; i < n; ++i) {
        int sys = sats[i].system;
        // Bytes 56 to 60 count satellites per system, for systems 0 to 4 only.
        if (sys >= 0 && sys <= 4)
            b[56 + sys] = static_cast<char>(b[56 + sys] + 1);
    }
    // The solution uses soln_svs of the tracked satellites: those highest in
    // the sky, SBAS last (as ranging sources they come after the others).
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = i;
    // Non-SBAS satellites come first, then higher elevation first. stable_sort keeps the
    // recording's order among ties, so the same satellites are marked as used from one epoch to
    // the next.
    std::stable_sort(order.begin(), order.end(), [&sats](size_t left, size_t right) {
        bool sbas_left = sats[left].system == SIM_SBAS, sbas_right = sats[right].system == SIM_SBAS;
        if (sbas_left != sbas_right)
            return sbas_right;
        return Elevation(sats[left]) > Elevation(sats[right]);
    });
    std::vector<bool> in_solution(n, false);
    // If soln_svs exceeds the number listed, every listed satellite is marked as used.
    for (size_t k = 0; k < n && k < p.soln_svs; ++k)
        in_solution[order[k]] = true;
    for (size_t i = 0; i < n; ++i) {
        const SimSatellite &s = sats[i];
        std::string r(8, '\0');
        r[0] = static_cast<char>(s.prn);
        Put<int16_t>(r, 1, static_cast<int16_t>(Azimuth(s)));
        r[3] = static_cast<char>(Elevation(s));
        r[4] = static_cast<char>(s.system);
        r[5] = in_solution[i] ? 1 : 0;  // used in the solution
        r[6] = 0;  // healthy
        r[7] = 0;
        b += r;
        // Each band adds 4 bytes. For example, 10 satellites with L2 give 64 + 10 × (8 + 4 + 4) =
        // 224 bytes.
        for (int band = 0; band < 2; ++band) {
            if (band == 1 && !l2)
                break;
            std::string e(4, '\0');
            e[0] = static_cast<char>(s.cn0[band]);
            e[1] = s.cn0[band] > 0 ? 1 : 0;  // locked
            b += e;
        }
    }
    return b;
}

std::string ReceiverStatusAscii(const SimTruth &t)
{
    // Built from the binary body, so the ASCII and binary forms agree field for field.
    std::string body = ReceiverStatusBody(t);
    auto u8 = [&body](size_t at) { return static_cast<int>(static_cast<uint8_t>(body[at])); };
    auto f64 = [&body](size_t at) {
        double v;
        std::memcpy(&v, &body[at], sizeof v);
        return v;
    };
    auto f32 = [&body](size_t at) {
        float v;
        std::memcpy(&v, &body[at], sizeof v);
        return static_cast<double>(v);
    };
    std::string text = AsciiHeader("M925A", t.gps_ms, 0);
    // Bytes 1 to 12 of the leading block are printed raw, in order, one decimal per byte.
    for (int k = 1; k <= 12; ++k)
        text += Format("%d,", u8(static_cast<size_t>(k)));
    text += Format("%.1f,%.1f,,%.7f,%.7f,%.4f,%.4f,%.2f,%.2f,%.2f,%d,%d,%d,%d,%d,,,;", u8(13) * 0.1, u8(14) * 0.1,
                   f64(16), f64(24), f64(32), f32(40), f32(44), f32(48), f32(52), u8(56), u8(57), u8(58), u8(59),
                   u8(60));
    // The number of band blocks per satellite is read back from bit 2 of the band mask byte,
    // matching how the body was written.
    int bands = (u8(6) & 0x04) ? 2 : 1;
    size_t at = 64;
    for (int s = 0; s < u8(1); ++s) {
        int16_t az;
        std::memcpy(&az, &body[at + 1], sizeof az);
        if (s)
            text += ",";
        text += Format("%d,%d,%d,%d,%d,%d,%d", u8(at), az, u8(at + 3), u8(at + 4), u8(at + 5), u8(at + 6),
                       u8(at + 7));
        at += 8;
        for (int b = 0; b < bands; ++b, at += 4)
            text += Format(",%d,%d,%d,%d", u8(at), u8(at + 1), u8(at + 2), u8(at + 3));
    }
    return SimSynth_SealAscii(text);
}

std::string VersionBody()
{
    // The body is a component count, then one component of 108 bytes: a type word and seven
    // fixed-width text fields.
    std::string b(4 + 108, '\0');
    Put<uint32_t>(b, 0, 1);
    Put<uint32_t>(b, 4, 1);  // GPSCARD
    auto put_text = [&b](size_t at, size_t width, const std::string &s) {
        // At most width minus one bytes are copied, so each field keeps a terminating zero. A
        // 16-character model is cut to 15.
        std::memcpy(&b[at], s.data(), s.size() < width ? s.size() : width - 1);
    };
    put_text(8, 16, g_identity.model);
    put_text(24, 16, g_identity.serial);
    put_text(40, 16, g_identity.hardware);
    put_text(56, 16, g_identity.software);
    put_text(72, 16, g_identity.boot);
    put_text(88, 12, g_identity.date);
    put_text(100, 12, g_identity.time);
    return b;
}

std::string BestxyzBody(const SimTruth &t)
{
    const SimPosition &p = t.position;
    double xyz[3];
    Ecef(p, xyz);
    std::string b(112, '\0');
    // Status and type are written twice: at 0 and 4 for position, and again at 44 and 48.
    Put<uint32_t>(b, 0, p.sol_status);
    Put<uint32_t>(b, 4, p.pos_type);
    for (int k = 0; k < 3; ++k)
        Put<double>(b, 8 + 8 * static_cast<size_t>(k), xyz[k]);
    Put<float>(b, 32, p.lat_sd);
    Put<float>(b, 36, p.lon_sd);
    Put<float>(b, 40, p.hgt_sd);
    Put<uint32_t>(b, 44, p.sol_status);
    Put<uint32_t>(b, 48, p.pos_type);
    // Velocities (52..75) stay zero: the recording stands still.
    Put<float>(b, 76, 0.02f);
    Put<float>(b, 80, 0.02f);
    Put<float>(b, 84, 0.03f);
    // Four raw bytes of the station text are copied, with no terminator added.
    std::memcpy(&b[88], p.station, 4);
    Put<float>(b, 92, 0.0f);
    Put<float>(b, 96, p.diff_age);
    Put<float>(b, 100, p.sol_age);
    b[104] = static_cast<char>(p.svs);
    b[105] = static_cast<char>(p.soln_svs);
    b[106] = static_cast<char>(p.soln_l1);
    b[107] = static_cast<char>(p.soln_multi);
    b[109] = static_cast<char>(p.ext_status);
    b[110] = static_cast<char>(p.galbds_mask);
    b[111] = static_cast<char>(p.gpsglo_mask);
    return b;
}

// Writes value into a big-endian bit field of buf.
void PutBits(std::string &buf, size_t first, int width, uint64_t value)
{
    for (int k = 0; k < width; ++k) {
        size_t bit = first + static_cast<size_t>(k);
        uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        // Bits are written most significant first, and a zero bit is cleared rather than skipped,
        // so a field can be rewritten. For example, first 3, width 5, value 1 sets only mask 0x01
        // of byte 0. buf must already hold first + width bits.
        if ((value >> (width - 1 - k)) & 1)
            buf[bit / 8] = static_cast<char>(static_cast<uint8_t>(buf[bit / 8]) | mask);
        else
            buf[bit / 8] = static_cast<char>(static_cast<uint8_t>(buf[bit / 8]) & ~mask);
    }
}

std::string CmrFrame(const std::string &data)
{
    std::string f;
    // The frame is 0x02, a status byte, type 0x93, a one-byte length, the data, the checksum and
    // 0x03. The length is a single byte, so data must stay under 256 bytes.
    f += '\x02';
    f += '\x00';
    f += static_cast<char>(0x93);
    f += static_cast<char>(data.size());
    f += data;
    // The checksum is the low byte of the sum of status, type, length and every data byte.
    unsigned sum = 0x00 + 0x93 + static_cast<unsigned>(data.size());
    for (char c : data)
        sum += static_cast<uint8_t>(c);
    f += static_cast<char>(sum & 0xFF);
    f += '\x03';
    return f;
}

std::string CmrHeader(int type, int nsv, int64_t gps_ms)
{
    std::string h(6, '\0');
    // The header is 48 bits packed into 6 bytes, fields back to back.
    PutBits(h, 0, 3, 3);     // version
    PutBits(h, 3, 5, 1);     // station
    PutBits(h, 8, 3, static_cast<uint64_t>(type));
    PutBits(h, 11, 5, static_cast<uint64_t>(nsv));
    // The epoch is milliseconds of week modulo 240000, which fits in 18 bits. For example,
    // 345600123 gives 123.
    PutBits(h, 16, 18, static_cast<uint64_t>(SimClock_WeekMs(gps_ms) % 240000));
    PutBits(h, 34, 2, 1);    // clock offset valid
    PutBits(h, 36, 12, 0);
    return h;
}

}  // namespace

std::string SimSynth_SealAscii(const std::string &text)
{
    // The CRC covers only the text. The leading '#', the '*', the eight hex digits and CRLF are
    // added around it.
    uint32_t crc = SimSum_Crc32(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return "#" + text + Format("*%08x\r\n", crc);
}

std::string SimSynth_SealNmea(const std::string &text)
{
    // The XOR covers the characters between '$' and '*', and the result prints as two uppercase
    // hex digits.
    uint8_t x = SimSum_Xor(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    return "$" + text + Format("*%02X\r\n", x);
}

bool SimSynth_IsNmea(const std::string &name)
{
    // Names must match exactly, in lowercase. Each of the 15 names has a branch in SimSynth_Nmea.
    static const char *names[] = {"gpgga", "gpgll", "gpgsa", "gpgst", "gpgsv", "gprmc",   "gpvtg", "gpzda",
                                  "gphdt", "gptra", "gpybm", "ptnlavr", "ptnlpjk", "ksxt", "heading"};
    for (const char *n : names)
        if (name == n)
            return true;
    return false;
}

std::vector<std::string> SimSynth_Nmea(const std::string &name, const SimTruth &t)
{
    std::vector<std::string> out;
    const SimPosition &p = t.position;
    SimUtc u = SimClock_ToUtc(t.gps_ms);
    std::string time = UtcTime(u);
    int q = GgaQuality(p);
    char mode = ModeLetter(q);
    Dops d = DopsOf(t);
    // This fixed heading feeds GPHDT, GPTRA, GPYBM, PTNL,AVR, KSXT and HEADING, so they all agree.
    double heading = 45.0;  // a single fixed attitude: the recording stands still
    if (name == "gpgga") {
        std::string age, station;
        // Age and station fill only for quality 2, 4 or 5. Otherwise those two fields stay empty.
        // The station prints as a four-digit number, so "12" becomes "0012".
        if (q == 2 || q == 4 || q == 5) {
            age = Format("%.1f", p.diff_age);
            station = Format("%04d", std::atoi(p.station));
        }
        out.push_back(SimSynth_SealNmea(Format("GPGGA,%s,%s,%s,%d,%02d,%.1f,%.3f,M,%.3f,M,%s,%s", time.c_str(),
                                               NmeaLat(p.lat).c_str(), NmeaLon(p.lon).c_str(), q, p.soln_svs, d.hdop,
                                               p.hgt, p.undulation, age.c_str(), station.c_str())));
    } else if (name == "gpzda") {
        out.push_back(SimSynth_SealNmea(
            Format("GPZDA,%s,%02d,%02d,%04d,00,00", time.c_str(), u.day, u.month, u.year)));
    } else if (name == "gprmc") {
        // The status is 'A' for any nonzero quality and 'V' otherwise. The date prints as day,
        // month and two-digit year.
        out.push_back(SimSynth_SealNmea(Format("GPRMC,%s,%c,%s,%s,0.000,0.0,%02d%02d%02d,0.0,E,%c", time.c_str(),
                                               q ? 'A' : 'V', NmeaLat(p.lat).c_str(), NmeaLon(p.lon).c_str(), u.day,
                                               u.month, u.year % 100, mode)));
    } else if (name == "gpgll") {
        out.push_back(SimSynth_SealNmea(Format("GPGLL,%s,%s,%s,%c,%c", NmeaLat(p.lat).c_str(), NmeaLon(p.lon).c_str(),
                                               time.c_str(), q ? 'A' : 'V', mode)));
    } else if (name == "gpvtg") {
        out.push_back(SimSynth_SealNmea(Format("GPVTG,0.0,T,0.0,M,0.000,N,0.000,K,%c", mode)));
    } else if (name == "gpgst") {
        // The RMS field is the root-sum-square of the three standard deviations. Major and minor
        // axes are the larger and smaller of the lat and lon sigmas, with orientation 0.
        double rms = std::sqrt(p.lat_sd * p.lat_sd + p.lon_sd * p.lon_sd + p.hgt_sd * p.hgt_sd);
        out.push_back(SimSynth_SealNmea(Format("GPGST,%s,%.2f,%.2f,%.2f,0.0,%.2f,%.2f,%.2f", time.c_str(), rms,
                                               p.lat_sd > p.lon_sd ? p.lat_sd : p.lon_sd,
                                               p.lat_sd > p.lon_sd ? p.lon_sd : p.lat_sd, p.lat_sd, p.lon_sd,
                                               p.hgt_sd)));
    } else if (name == "gpgsa") {
        std::string prns;
        int used = 0;
        for (const SimSatellite &s : Sats(t)) {
            // The first 12 GPS satellites in list order fill the PRN fields. Unused slots become
            // empty fields, so there are always 12.
            if (s.system == SIM_GPS && used < 12) {
                prns += Format("%02d,", s.prn);
                ++used;
            }
        }
        for (; used < 12; ++used)
            prns += ",";
        out.push_back(SimSynth_SealNmea(
            Format("GPGSA,M,%d,%s%.1f,%.1f,%.1f", q ? 3 : 1, prns.c_str(), d.pdop, d.hdop, d.vdop)));
    } else if (name == "gpgsv") {
        std::vector<const SimSatellite *> in_view;
        for (const SimSatellite &s : Sats(t))
            if (NmeaNumber(s) > 0)
                in_view.push_back(&s);
        // One sentence per four satellites, rounded up: 9 satellites give 3 sentences. An empty
        // list still sends one sentence with count 0.
        size_t total = in_view.empty() ? 1 : (in_view.size() + 3) / 4;
        for (size_t m = 0; m < total; ++m) {
            std::string text = Format("GPGSV,%zu,%zu,%02zu", total, m + 1, in_view.size());
            for (size_t k = m * 4; k < in_view.size() && k < m * 4 + 4; ++k) {
                const SimSatellite &s = *in_view[k];
                text += Format(",%02d,%02d,%03d,%02d", NmeaNumber(s), Elevation(s), Azimuth(s), s.cn0[0]);
            }
            out.push_back(SimSynth_SealNmea(text));
        }
    } else if (name == "gphdt") {
        out.push_back(SimSynth_SealNmea(Format("GPHDT,%.3f,T", heading)));
    } else if (name == "gptra") {
        // Quality 4 reports 4. Any other fix reports 1, and no fix reports 0.
        out.push_back(SimSynth_SealNmea(Format("GPTRA,%s,%.2f,%.2f,%.2f,%d,%02d,%.2f,%04d", time.c_str(), heading,
                                               0.0, 0.0, q == 4 ? 4 : (q ? 1 : 0), p.soln_svs,
                                               static_cast<double>(p.diff_age), std::atoi(p.station))));
    } else if (name == "gpybm") {
        double n, e;
        Utm(p.lat, p.lon, &n, &e);
        // The first height field is hgt plus undulation, and the UTM northing and easting come
        // from Utm.
        out.push_back(SimSynth_SealNmea(Format(
            "GPYBM,%s,%s,%.7f,%.7f,%.3f,%.3f,%.3f,0.000,0.000,0.000,0.000,%.3f,%.3f,%.3f,%d,%d,%d,%d,%.1f,%04d",
            g_identity.serial.c_str(), time.c_str(), p.lat, p.lon, p.hgt + p.undulation, heading, 0.0, n, e, p.hgt,
            q, q ? 1 : 0, p.soln_svs, p.soln_svs, static_cast<double>(p.diff_age), std::atoi(p.station))));
    } else if (name == "ptnlavr") {
        // Quality 4 maps to 3 here and in KSXT. Any other fix maps to 1.
        out.push_back(SimSynth_SealNmea(Format("PTNL,AVR,%s,%+.4f,Yaw,%+.4f,Tilt,,,%.3f,%d,%.1f,%d", time.c_str(),
                                               heading, 0.0, 1.0, q == 4 ? 3 : (q ? 1 : 0), d.pdop, p.soln_svs)));
    } else if (name == "ptnlpjk") {
        double n, e;
        Utm(p.lat, p.lon, &n, &e);
        // The date prints month first, unlike GPRMC, and the height field is hgt plus undulation.
        out.push_back(SimSynth_SealNmea(Format("PTNL,PJK,%s,%02d%02d%02d,%+.3f,N,%+.3f,E,%d,%02d,%.1f,EHT%+.3f,M",
                                               time.c_str(), u.month, u.day, u.year % 100, n, e, q, p.soln_svs,
                                               d.pdop, p.hgt + p.undulation)));
    } else if (name == "ksxt") {
        // Longitude comes before latitude, and the time is one packed field from year to
        // hundredths of a second.
        out.push_back(SimSynth_SealNmea(Format(
            "KSXT,%04d%02d%02d%02d%02d%05.2f,%.8f,%.8f,%.4f,%.2f,%.2f,%.2f,%.3f,%.2f,%d,%d,%d,%d,%.3f,%.3f,%.3f,%.3f,%.3f,"
            "%.3f,,",
            u.year, u.month, u.day, u.hour, u.minute, u.millisecond / 1000.0, p.lon, p.lat, p.hgt, heading, 0.0, 0.0,
            0.0, 0.0, q == 4 ? 3 : (q ? 1 : 0), q ? 1 : 0, p.soln_svs, p.soln_svs, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)));
    } else if (name == "heading") {
        out.push_back(
            SimSynth_SealNmea(Format("HEADING,%s,%.4f,%.4f,%.3f,%d,%d", time.c_str(), heading, 0.0, 1.0, q ? 1 : 0,
                                     p.soln_svs)));
    }
    return out;
}

bool SimSynth_IsAscii(const std::string &name)
{
    // "bestxyz" has no trailing 'a' and gets the abbreviated '<' form, not a sealed '#' log.
    return name == "timea" || name == "bestposa" || name == "psrdopa" || name == "m925a" || name == "versiona" ||
           name == "bestxyz";
}

std::string SimSynth_Ascii(const std::string &name, const SimTruth &t)
{
    const SimPosition &p = t.position;
    if (name == "timea") {
        SimUtc u = SimClock_ToUtc(t.gps_ms);
        // The UTC offset is the negated leap-second count. The UTC fields print the millisecond
        // value unscaled.
        return SimSynth_SealAscii(AsciiHeader("TIMEA", t.gps_ms, 0x9924) +
                                  Format("VALID,%.9f,0.000000010,%.11f,%d,%d,%d,%d,%d,%d,VALID", t.clock_offset,
                                         -static_cast<double>(SimClock_LeapSeconds(t.gps_ms)), u.year, u.month, u.day,
                                         u.hour, u.minute, u.millisecond));
    }
    if (name == "bestposa") {
        return SimSynth_SealAscii(
            AsciiHeader("BESTPOSA", t.gps_ms, 0x6c3b) +
            Format("%s,%s,%.11f,%.11f,%.4f,%.4f,%s,%.4f,%.4f,%.4f,\"%s\",%.3f,%.3f,%d,%d,%d,%d,%02x,%02x,%02x,%02x",
                   SolutionStatusName(p.sol_status), PositionTypeName(p.pos_type), p.lat, p.lon, p.hgt,
                   static_cast<double>(p.undulation), p.datum == 61 ? "WGS84" : "USER", static_cast<double>(p.lat_sd),
                   static_cast<double>(p.lon_sd), static_cast<double>(p.hgt_sd), p.station,
                   static_cast<double>(p.diff_age), static_cast<double>(p.sol_age), p.svs, p.soln_svs, p.soln_l1,
                   p.soln_multi, p.reserved, p.ext_status, p.galbds_mask, p.gpsglo_mask));
    }
    if (name == "psrdopa") {
        Dops d = DopsOf(t);
        std::string prns;
        int n = 0;
        for (const SimSatellite &s : Sats(t)) {
            prns += Format(",%d", s.prn);
            ++n;
        }
        // The fourth DOP is computed here as sqrt(hdop² + tdop²). The count and PRN list cover
        // every satellite, not only those in the solution.
        return SimSynth_SealAscii(AsciiHeader("PSRDOPA", t.gps_ms, 0x768f) +
                                  Format("%.4f,%.4f,%.4f,%.4f,%.4f,%.1f,%d", d.gdop, d.pdop, d.hdop,
                                         std::sqrt(d.hdop * d.hdop + d.tdop * d.tdop), d.tdop, t.cutoff_deg, n) +
                                  prns);
    }
    if (name == "m925a")
        return ReceiverStatusAscii(t);
    if (name == "versiona") {
        const SimIdentity &v = g_identity;
        return SimSynth_SealAscii(AsciiHeader("VERSIONA", t.gps_ms, 0x3681) +
                                  Format("1,GPSCARD,\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"", v.model.c_str(),
                                         v.serial.c_str(), v.hardware.c_str(), v.software.c_str(), v.boot.c_str(),
                                         v.date.c_str(), v.time.c_str()));
    }
    if (name == "bestxyz") {
        double xyz[3];
        Ecef(p, xyz);
        // Two '<'-prefixed lines ending in CRLF, with no CRC.
        return Format("<BESTXYZ COM2 0 55.0 FINESTEERING %d %.3f 02000000 44cf %d\r\n", SimClock_Week(t.gps_ms),
                      SimClock_WeekMs(t.gps_ms) / 1000.0, kSoftwareBuild) +
               Format("<     %s %s %.4f %.4f %.4f %.4f %.4f %.4f %s NONE 0.0000 0.0000 0.0000 0.0200 0.0200 0.0300 "
                      "\"%s\" 0.000 %.3f %.3f %d %d %d %d 0 %02x %02x %02x\r\n",
                      SolutionStatusName(p.sol_status), PositionTypeName(p.pos_type), xyz[0], xyz[1], xyz[2],
                      static_cast<double>(p.lat_sd), static_cast<double>(p.lon_sd), static_cast<double>(p.hgt_sd),
                      SolutionStatusName(p.sol_status), p.station, static_cast<double>(p.diff_age),
                      static_cast<double>(p.sol_age), p.svs, p.soln_svs, p.soln_l1, p.soln_multi, p.ext_status,
                      p.galbds_mask, p.gpsglo_mask);
    }
    return {};
}

std::string SimSynth_Binary(int id, const SimTruth &t)
{
    // Only IDs 925, 37 and 241 are built. Any other ID returns an empty string.
    switch (id) {
    case 925:
        return BinaryFrame(925, ReceiverStatusBody(t), t.gps_ms);
    case 37:
        return BinaryFrame(37, VersionBody(), t.gps_ms);
    case 241:
        return BinaryFrame(241, BestxyzBody(t), t.gps_ms);
    default:
        return {};
    }
}

std::string SimSynth_Restamp(const uint8_t *frame, size_t length, int64_t gps_ms)
{
    // frame must be a complete binary log ending in its 4-byte CRC, at least 20 bytes long. Only
    // the week and milliseconds are replaced, and then the CRC over everything before it is
    // recomputed.
    std::string f(reinterpret_cast<const char *>(frame), length);
    Put<uint16_t>(f, 14, static_cast<uint16_t>(SimClock_Week(gps_ms)));
    Put<uint32_t>(f, 16, SimClock_WeekMs(gps_ms));
    uint32_t crc = SimSum_Crc32(reinterpret_cast<const uint8_t *>(f.data()), length - 4);
    Put<uint32_t>(f, length - 4, crc);
    return f;
}

std::string SimSynth_Cmr(int id, const SimTruth &t)
{
    if (id == 391) {
        // Reference station: ECEF in millimetres, antenna height and offsets zero.
        double xyz[3];
        Ecef(t.position, xyz);
        // The body is 23 bytes (184 bits), which holds the 168 bits written: 38 + 14, 38 + 18 and
        // 38 + 18 bits of coordinate and zero fields, plus 4 bits of accuracy class.
        std::string body(23, '\0');
        size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            // The millimetre value is masked to 38 bits, so a negative coordinate keeps its
            // two's-complement low bits.
            PutBits(body, at, 38, static_cast<uint64_t>(std::llround(xyz[k] * 1000.0)) & ((1ULL << 38) - 1));
            at += 38;
            PutBits(body, at, k == 0 ? 14 : 18, 0);
            at += k == 0 ? 14 : 18;
        }
        PutBits(body, at, 4, 1);  // position accuracy class
        return CmrFrame(CmrHeader(1, 0, t.gps_ms) + body);
    }
    // Observations: L1 code and carrier of up to 31 GPS satellites.
    std::string records;
    int n = 0;
    const double l1_wavelength = 299792458.0 / 1575.42e6;
    for (const SimSatellite &s : Sats(t)) {
        // Records cover only tracked GPS satellites, at most 31 since the header count has 5 bits.
        // This also caps the frame data at 6 + 31 × 8 = 254 bytes, under the one-byte length.
        if (s.system != SIM_GPS || s.cn0[0] == 0 || n == 31)
            continue;
        std::string r(8, '\0');
        // The pseudorange is taken modulo one light-millisecond (299792.458 m) and converted to L1
        // cycles. At most about 1575420 cycles, so eighths of a cycle (about 12.6 million) fit 24
        // bits.
        double code_cycles = std::fmod(s.pseudorange, 299792.458) / l1_wavelength;
        // Carrier minus code wraps at 2048 cycles, and fmod keeps the sign of its input. In
        // 1/256-cycle units the magnitude stays under 2^19, and the 20-bit mask stores negatives
        // as two's complement.
        double carrier_minus_code = std::fmod(-s.adr - s.pseudorange / l1_wavelength, 2048.0);
        PutBits(r, 0, 5, static_cast<uint64_t>(s.prn & 31));
        PutBits(r, 5, 1, 0);  // C/A code
        PutBits(r, 6, 1, 1);  // carrier valid
        PutBits(r, 7, 1, 0);  // no L2 block
        PutBits(r, 8, 24, static_cast<uint64_t>(std::llround(code_cycles * 8)) & 0xFFFFFF);
        PutBits(r, 32, 20, static_cast<uint64_t>(std::llround(carrier_minus_code * 256)) & 0xFFFFF);
        // Signal strength is stored as cn0 divided by 4, capped at 15. For example, 45 gives 11.
        PutBits(r, 52, 4, static_cast<uint64_t>(s.cn0[0] / 4 > 15 ? 15 : s.cn0[0] / 4));
        PutBits(r, 56, 8, 0);
        records += r;
        ++n;
    }
    return CmrFrame(CmrHeader(0, n, t.gps_ms) + records);
}
