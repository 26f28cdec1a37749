// The latest intact ephemeris frame of every satellite, per ephemeris log,
// kept whether or not a file set is open.  The board sends an ephemeris
// only when it is requested or changes (hours apart), so a file set that
// opens later (start or split) begins with the held frames: its raw file
// holds them as whole frames and its RINEX navigation files are complete
// from their first record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/record_config.h"

// Largest frame held: the longest ephemeris log recorded (BD2RAWEPHEM with
// ten D2 pages) with room to spare.
constexpr size_t HELD_EPHEMERIS_FRAME_SIZE = 512;
// Satellite numbers 1..63 per log (GLONASS: slot = satellite ID - 37).
constexpr int HELD_EPHEMERIS_SATS = 64;

// The recorded ephemeris logs whose frames are held.
bool Record_IsHeldEphemerisMsg(uint16_t id);
// Keeps a copy of a complete frame whose CRC was verified when it is an
// ephemeris of a known satellite; replaces the satellite's previous frame of
// the same log.  1 when held, 0 when the frame is not held.
int Record_HoldEphemeris(const uint8_t *frame, size_t length);
// Puts every held frame into the file set that was just opened, before any
// frame from the board: the raw file's buffer, or the RINEX writers.  The
// caller holds the user's UserMutex.  Returns the number of frames put.
int Record_PutHeldEphemerides(RecordConfig *rec, int user);
// Number of frames held, and forgetting them all (tests).
int Record_HeldEphemerisCount();
void Record_ClearHeldEphemerides();
