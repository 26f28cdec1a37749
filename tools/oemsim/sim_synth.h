// Logs the board builds itself rather than replays: NMEA sentences, the
// board's ASCII logs, the receiver status, version and Cartesian position
// logs and CMR frames, all from the position and satellites of the epoch
// being replayed and the board's clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/oemsim/sim_recording.h"

// What the board knows at one instant.
struct SimTruth {
    int64_t gps_ms;
    SimPosition position;
    const std::vector<SimSatellite> *satellites;
    double cutoff_deg;  // elevation mask
    double clock_offset = -1e-9;  // receiver clock minus GPS time, s
};

// The board's identity as its version logs report it.
struct SimIdentity {
    std::string model = "OEMSIM";
    std::string serial = "OEMSIM00000001";
    std::string hardware = "OEMSIM-HW-1.00";
    std::string software = "OEMSIM-1.00.0";
    std::string boot = "OEMSIM-BOOT-1.0";
    std::string date = "2024/Jan/01";
    std::string time = "00:00:00";
};
extern SimIdentity g_identity;

// NMEA sentences of a log name ("gpgga", "ptnlavr", ...); several for "gpgsv".
// Empty when the name is not one of them.
std::vector<std::string> SimSynth_Nmea(const std::string &name, const SimTruth &truth);
bool SimSynth_IsNmea(const std::string &name);
// ASCII logs: "timea", "bestposa", "psrdopa", "m925a", "versiona", and the
// abbreviated "bestxyz".  Empty when not one of them.
std::string SimSynth_Ascii(const std::string &name, const SimTruth &truth);
bool SimSynth_IsAscii(const std::string &name);
// Binary logs built here: 925 (receiver status), 37 (version), 241 (BESTXYZ).
std::string SimSynth_Binary(int id, const SimTruth &truth);
// A recorded frame with its week and milliseconds moved to gps_ms and its
// CRC recomputed.
std::string SimSynth_Restamp(const uint8_t *frame, size_t length, int64_t gps_ms);
// CMR frames: 147 observations, 391 reference station.
std::string SimSynth_Cmr(int id, const SimTruth &truth);
// Sealed text of an ASCII log body: "#" + text + "*" + CRC-32 + CR LF.
std::string SimSynth_SealAscii(const std::string &text);
// Sealed NMEA sentence: "$" + text + "*" + XOR + CR LF.
std::string SimSynth_SealNmea(const std::string &text);
