// GLONASS raw ephemerides (GLORAWEPHEMB, 792) made from the decoded ones
// (GLOEPHEMERISB, 723) of the recording: strings 1 to 4 of the GLONASS
// navigation message encoded by the GLONASS ICD, so that the board answers
// a "log glorawephemb" with the same ephemerides a "log gloephemerisb" gets.
#pragma once

#include <cstdint>
#include <string>

#include "tools/oemsim/sim_recording.h"

// One 792 frame (header and CRC included) from one 723 frame; empty when the
// frame is not a GLONASS ephemeris.
std::string SimGloRaw_FromDecoded(const uint8_t *frame, size_t length);
// Adds a 792 set built from the recording's 723 frames when the recording
// has no 792 of its own.  Returns the frames added.
int SimGloRaw_AddToRecording(SimRecording *rec);
