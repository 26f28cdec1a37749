// The handler thread's entry points for complete frames; where each goes is
// the routing table's (gnss/routing.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "gnss/oem_msg.h"

// 1 once a "#TIMEA" log has been seen since start.
extern std::atomic<uint8_t> flag_get_timea;
// UTC of the last ZDA sentence in milliseconds since 1970.
extern std::atomic<uint64_t> utc;
// The OEM board's firmware version from its "#VERSIONA" log (handler thread
// writes, configuration item 3 carries the same text).
constexpr int BOARD_VERSION_SIZE = 64;
extern char board_version[BOARD_VERSION_SIZE];
// 1 while the debug capture of logs 71, 723, 918 and 919 is switched on.
extern std::atomic<int> flag_save_open;

int DecodeTolvanBinaryMsg(DecodedOEMMsg *msg);
int DecodeTolvanRTCM3XMsg(DecodedOEMMsg *msg);
int DecodeTolvanRTCM2XMsg(DecodedOEMMsg *msg);
int DecodeTolvanCMRMsg(DecodedOEMMsg *msg);

// Status decoders of the ASCII logs and sentences (rows of the routing table).
void GNSS_NoteTimeLog(NMEASentence *sentence);           // "#TIMEA" seen
void GNSS_FixedPositionRefused(NMEASentence *sentence);  // "fix auto"
void GNSS_DecodeGGASentence(NMEASentence *sentence);
void GNSS_DecodeZDASentence(NMEASentence *sentence);
void GNSS_DecodeVersionLog(NMEASentence *sentence);

// Returns 1 for a status log consumed here, 0 for a sentence handed on (or
// the version log), -1 for a sentence dropped on its checksum.
int DecodeNMEAMessageInfo(NMEASentence *sentence);
// Data-stream ID of a sentence by its prefix; 0 when none matches.
uint16_t NMEA_MessageID(const char *text);

// Appends a frame to the debug capture file while the capture is on.
int GNSS_DebugCapture(const DecodedOEMMsg *msg);
// Closes the capture file (tests).
void GNSS_DebugCaptureClose();
