// The board's transmit side on port 2: a queue in front of the pseudo-terminal
// master, the garbling of a port running at a speed the line is not set to,
// and the faults tests can switch on.
#pragma once

#include <cstdint>
#include <string>

// What a frame is, so that a fault knows where its checksum sits.
enum SimFrameKind {
    SIM_FRAME_BINARY,    // CRC-32 in the last four bytes
    SIM_FRAME_NMEA,      // "*hh\r\n"
    SIM_FRAME_ASCII,     // "*xxxxxxxx\r\n"
    SIM_FRAME_TEXT,      // no checksum (abbreviated ASCII, board messages)
    SIM_FRAME_RTCM3,     // CRC-24Q in the last three bytes
    SIM_FRAME_RTCM2,     // parity bits in every fifth byte
    SIM_FRAME_CMR,       // checksum in the byte before ETX
    SIM_FRAME_REPLY,     // command responses and loader answers
};

enum SimFaultMode { SIM_FAULT_NONE, SIM_FAULT_SILENCE, SIM_FAULT_GARBAGE, SIM_FAULT_TRUNCATE, SIM_FAULT_BADCRC };

struct SimOutCounters {
    uint64_t frames = 0;       // frames queued intact
    uint64_t faulted = 0;      // frames a fault changed or dropped
    uint64_t garbled = 0;      // frames sent while the speeds differed
    uint64_t dropped = 0;      // frames dropped because nobody read the line
    uint64_t bytes = 0;        // bytes written to the line
    uint64_t unheard = 0;      // frames sent while nobody had the line open
};

void SimOut_Init(int master_fd, uint32_t seed);
// Parses "none", "silence", "garbage", "truncate" or "badcrc", optionally
// followed by a fraction of frames (0 < f <= 1) after a blank or ':'.
// Negative (and nothing changed) when the text is not one of them.
int SimOut_SetFault(const std::string &text);
std::string SimOut_FaultText();
// Speeds of the board's port and of the line; bytes are garbled while they differ.
void SimOut_SetSpeeds(int board_baud, int line_baud);
bool SimOut_Garbled();
// Whether anyone has the line open; output to an unopened line is lost, as
// on a serial line.  Either change drops anything still queued.
void SimOut_SetListening(bool listening);
// Queues one frame (whole; never part of one unless a fault cuts it).
// True when the frame was queued as given (no fault, no garbling, room).
bool SimOut_Frame(const std::string &bytes, SimFrameKind kind);
// Writes as much of the queue as the line takes now.
void SimOut_Flush();
bool SimOut_Pending();
const SimOutCounters &SimOut_Counters();
