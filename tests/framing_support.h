// Helpers for the framing tests: a collector of the frames the dispatch hands
// on, builders of well-formed frames of each format, and the recordings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gnss/dispatch.h"

struct CollectedFrame {
    int kind;
    uint16_t id;
    std::string bytes;  // the frame, or the sentence text
};

// A dispatch state whose tap records every complete frame.
class FrameCollector {
public:
    FrameCollector();
    void feed(const std::string &bytes);
    void feed(const uint8_t *data, size_t length);
    GNSSFramerState &state() { return *state_; }
    std::vector<CollectedFrame> frames;
    std::vector<CollectedFrame> of_kind(int kind) const;

private:
    static void Tap(void *context, int kind, const DecodedOEMMsg *msg, const NMEASentence *sentence);
    std::unique_ptr<GNSSFramerState> state_;
};

std::string RecordingPath(const std::string &name);
std::string ReadRecording(const std::string &name);

// CRC-32 of the binary logs, computed bit by bit (independent of the tables).
uint32_t ReferenceCrc32(const std::string &bytes);
// A binary log with a correct (or, when corrupt, a broken) CRC.
std::string BinaryFrame(uint16_t id, const std::string &body, uint16_t week = 1562, uint32_t ms = 0,
                        bool corrupt = false);
// An RTCM 3 frame around the payload with its CRC-24Q.
std::string Rtcm3Frame(const std::string &payload);
// A CMR frame (STX, status, type, length, data, checksum, ETX).
std::string CmrFrame(const std::string &data, int checksum_delta = 0);
// An NMEA sentence with its checksum (or a wrong one) and CR LF.
std::string Sentence(const std::string &body_without_dollar, bool good_checksum = true, char lead = '$');

// RTCM 2.3 words in the six-of-eight form: 24 data bits each, parity added,
// continuing from the last two bits of the previous word.
class Rtcm2Writer {
public:
    void word(uint32_t data24);
    // Header words of a message of `type` with `data_words` data words.
    void header(int type, int station, int data_words, int zcount = 100, int sequence = 1);
    std::string bytes;

private:
    int d29_ = 0;
    int d30_ = 0;
};

// Runs a command line built only from fixed text and test paths; its output.
std::string RunCommand(const std::string &command, int *status = nullptr);
