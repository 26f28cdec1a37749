// Signal strength: one bar per tracked satellite of the board's status
// record, C/N0 of the first band in dB-Hz, grouped by system in the sky
// plot's colours; satellites in the solution filled, the others outlined.
#pragma once

#include <string>
#include <vector>

#include "tools/console/console_sky.h"

constexpr int CONSOLE_SIGNAL_PX_PER_DBHZ = 3;

// `epoch` names the record the bars come from (week and milliseconds).
std::string Console_SignalSvg(const std::vector<ConsoleSatellite> &satellites, const std::string &epoch);
