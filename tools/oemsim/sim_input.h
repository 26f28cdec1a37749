// The board's receive side: splits the bytes the controller writes into
// command lines and "$$" frames (correction packets, firmware loader frames).
//
// A command line ends at CR or LF; the LF after a CR and the zero bytes that
// pad a fixed-size command block are kept with the line they follow, CR, LF
// and zero bytes before a command with the command, so the log shows every
// byte once and in order.  "$$" frames are taken by their length where the
// kind has one ("VD": data count + 9, "SX": 142, "SS": 11, "AT": 9) and
// otherwise up to CR LF.  A frame that fails its checks is reported and the
// bytes after its "$$" are read again, so a good frame behind it is found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct SimInEvent {
    enum Type { COMMAND, FRAME } type;
    std::string raw;     // every byte received for it
    std::string text;    // COMMAND: the command without line ends and padding
    std::string kind;    // FRAME: the two letters after "$$"
    bool good = true;    // FRAME: passed its length, checksum and CR LF checks
    std::string reason;  // why not (or why a COMMAND was cut)
};

void SimIn_Feed(const uint8_t *data, size_t length, int64_t now_ms, std::vector<SimInEvent> *events);
// End of what was available to read: a completed line is reported now
// rather than waiting for padding that is not coming.
void SimIn_EndOfChunk(std::vector<SimInEvent> *events);
// Reports a frame that stopped arriving more than a second ago as truncated.
void SimIn_Expire(int64_t now_ms, std::vector<SimInEvent> *events);
