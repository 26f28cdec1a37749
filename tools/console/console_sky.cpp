/*
 * Decodes satellite entries from a receiver status record and draws them as a polar sky plot in
 * SVG. Console_Satellites reads the entry count from the record's block, then reads fixed-size
 * entries, dropping any whose angles are out of range. Console_SkySvg maps elevation linearly to a
 * distance from the centre and azimuth to an angle clockwise from north. System letters and
 * colours are lookups by system number, shared with the signal chart.
 */
#include "tools/console/console_sky.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gnss/status_decoders.h"

namespace {

// Indexed by system number, in the same order as the letters in Console_SystemLetter.
const char *const kColours[] = {"#1565c0", "#c62828", "#6d4c41", "#2e7d32", "#ef6c00", "#6a1b9a"};

// Formats up to three numbers into a 96-byte buffer, and longer output is cut at 95 characters. A
// caller with fewer conversions passes filler arguments, which the format ignores.
std::string Format(const char *format, double a, double b, double c = 0)
{
    char text[96];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

}  // namespace

const char *Console_SystemLetter(int system)
{
    static const char *const letters[] = {"G", "R", "S", "E", "C", "J"};
    // A system outside 0–5 gets "?" instead of an index into the table.
    return system >= 0 && system < 6 ? letters[system] : "?";
}

const char *Console_SystemColour(int system)
{
    return system >= 0 && system < 6 ? kColours[system] : "#555";
}

std::vector<ConsoleSatellite> Console_Satellites(const uint8_t *record, size_t size)
{
    std::vector<ConsoleSatellite> out;
    // A null pointer or a record shorter than ReceiverStatus yields an empty list.
    if (!record || size < sizeof(ReceiverStatus))
        return out;
    const uint8_t *block = record + offsetof(ReceiverStatus, block);
    // Byte 1 of the block holds the entry count, which is capped at M925_MAX_SATELLITES.
    int count = block[1] < M925_MAX_SATELLITES ? block[1] : M925_MAX_SATELLITES;
    // Bit 0x02 of block byte 6 decides whether byte 9 of each entry is read as C/N0. Without that
    // bit, every cn0 is 0.
    bool first_band = block[6] & 0x02;
    for (int i = 0; i < count; ++i) {
        const uint8_t *e = record + offsetof(ReceiverStatus, satellite) + static_cast<size_t>(i) * M925_ENTRY_SIZE;
        int16_t azimuth;
        // memcpy reads the 16-bit azimuth at offset 2 in host byte order, with no assumption about
        // alignment.
        std::memcpy(&azimuth, e + 2, sizeof azimuth);
        // The elevation byte is read as signed, so a satellite below the horizon comes out
        // negative and the check below drops it.
        int elevation = static_cast<int8_t>(e[4]);
        if (azimuth < 0 || azimuth > 360 || elevation < 0 || elevation > 90)
            continue;
        // The fields are taken in this order: PRN from byte 0, system from byte 5, azimuth,
        // elevation, used when byte 6 is non-zero, then C/N0.
        out.push_back({e[0], e[5], azimuth, elevation, e[6] != 0, first_band ? e[9] : 0});
    }
    return out;
}

std::string Console_SkySvg(const std::vector<ConsoleSatellite> &satellites, int size)
{
    // Leaves an 18 px margin for the compass letters. Example: a size of 240 puts the centre at
    // 120 and the horizon ring at radius 102.
    double c = size / 2.0, radius = size / 2.0 - 18;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"sky\" width=\"" + std::to_string(size) +
                      "\" height=\"" + std::to_string(size) + "\" viewBox=\"0 0 " + std::to_string(size) + " " +
                      std::to_string(size) + "\" font-family=\"sans-serif\" font-size=\"10\">";
    // The ring radii are the full radius, 2/3 of it and 1/3 of it, which mark elevations of 0, 30
    // and 60 degrees.
    for (int ring = 0; ring < 3; ++ring)
        svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" fill=\"none\" stroke=\"#b0b8c0\"/>", c, c,
                      radius * (3 - ring) / 3.0);
    svg += Format("<line x1=\"%.1f\" y1=\"18\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#d0d6dc\"/>", c, c, size - 18.0);
    svg += Format("<line x1=\"18\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#d0d6dc\"/>", c, size - 18.0, c);
    svg += Format("<text x=\"%.1f\" y=\"12\" text-anchor=\"middle\">N</text>", c, 0);
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">E</text>", size - 2.0, c + 4);
    svg += Format("<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">S</text>", c, size - 4.0);
    svg += Format("<text x=\"2\" y=\"%.1f\">W</text>", c + 4, 0);
    for (const ConsoleSatellite &s : satellites) {
        // Elevation maps linearly to distance: 90 lands at the centre and 0 on the outer ring.
        // Example: size 240, azimuth 90 and elevation 45 give r = 51, x = 171, y = 120, right of
        // the centre on the east side.
        double r = radius * (90 - s.elevation) / 90.0;
        double a = s.azimuth * M_PI / 180.0;
        // SVG y grows downward, so x uses sin and y uses minus cos. This puts north at the top
        // with azimuth turning clockwise.
        double x = c + r * std::sin(a), y = c - r * std::cos(a);
        const char *colour = Console_SystemColour(s.system);
        svg += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"7\"", x, y);
        svg += std::string(" stroke=\"") + colour + "\" fill=\"" + (s.used ? colour : "#fff") + "\"><title>" +
               Console_SystemLetter(s.system) + std::to_string(s.prn) + " az " + std::to_string(s.azimuth) + " el " +
               std::to_string(s.elevation) + (s.used ? " used" : "") + "</title></circle>";
        svg += Format("<text x=\"%.1f\" y=\"%.1f\">", x + 8, y + 3);
        svg += std::string(Console_SystemLetter(s.system)) + std::to_string(s.prn) + "</text>";
    }
    svg += "</svg>";
    return svg;
}
