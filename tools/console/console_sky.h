// The sky plot: satellites of the receiver status record (GNSS information
// item 7) drawn as SVG on the server, so the page needs no script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ConsoleSatellite {
    int prn;
    int system;     // 0 GPS, 1 GLONASS, 2 SBAS, 3 Galileo, 4 BeiDou, 5 QZSS
    int azimuth;    // degrees from north, clockwise
    int elevation;  // degrees above the horizon
    bool used;      // in the solution
    int cn0;        // first band's carrier to noise, dB-Hz
};

// The satellites of a status record's bytes (at most 100; entries with an
// elevation or azimuth out of range are left out).
std::vector<ConsoleSatellite> Console_Satellites(const uint8_t *record, size_t size);
const char *Console_SystemLetter(int system);
// The colour of a system's satellites in every plot.
const char *Console_SystemColour(int system);
// An SVG of `size` pixels: rings at 0, 30 and 60 degrees, north up, one
// labelled dot per satellite (filled when used).
std::string Console_SkySvg(const std::vector<ConsoleSatellite> &satellites, int size);
