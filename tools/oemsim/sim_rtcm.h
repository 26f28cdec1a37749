// Recorded correction streams replayed by message type: RTCM 3 frames as
// recorded, RTCM 2 messages decoded to their data words and sent again with
// the parity chain of the stream the board is writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Loads an RTCM 3 file; returns the number of frames with a good CRC-24Q, or
// -1 when it cannot be read.
int SimRtcm_Load3(const std::string &path);
// Loads an RTCM 2 file (six-of-eight bytes); returns the number of messages
// whose parity holds, or -1 when it cannot be read.
int SimRtcm_Load2(const std::string &path);

bool SimRtcm_Has3(int number);
bool SimRtcm_Has2(int type);
// The next recorded frame of that message number; cursor counts per caller.
// Empty when there is none.
std::string SimRtcm_Next3(int number, size_t *cursor);
// The next epoch's messages of that type (those sharing a Z-count), each
// message encoded as one string of six-of-eight bytes.
std::vector<std::string> SimRtcm_Next2(int type, size_t *cursor);
// Message types present, for the start-up summary.
std::string SimRtcm_Summary();
