// The "$$" frames exchanged with the UHF radio modem and the field software,
// and the binary messages in the OEM board's log layout that answer some
// controller requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/config_record.h"

// Frame types of DecodeRadioMessage.
enum RadioFrameType {
    RADIO_FRAME_CONFIG = 0,     // "$$0000" configuration: never refused
    RADIO_FRAME_RS_UART2 = 1,   // "$$RS" from the radio
    RADIO_FRAME_SHORT = 2,      // check over bytes 2-5
    RADIO_FRAME_SR = 3,         // "$$SR" radio status
    RADIO_FRAME_SW = 4,         // "$$SW" radio information
    RADIO_FRAME_QUERY = 5,      // "$$0011" query: never refused
    RADIO_FRAME_RI = 6,         // "$$RI" radio information
    RADIO_FRAME_RS_CHANNEL = 7, // "$$RS" from Bluetooth or OTG
    RADIO_FRAME_SHORT_B = 8,    // as type 2
};

// 1 when the frame of `length` bytes is valid for its type: the XOR of the
// bytes from index 2 up to the check byte equals the check byte.  0 for a bad
// check, a frame too short to hold its check byte, or an unknown type.
int DecodeRadioMessage(const uint8_t *frame, size_t length, int type);

// The radio configuration command "$$0000A<7 channel characters><3 digits>*HH"
// built from the radio block; no CR LF.  Returns its length (at most 30).
int Radio_BuildConfigFrame(const RadioBlock *radio, char *out, size_t size);
// Sends it to the radio over UART2 (radio start thread): route UART1 to the
// radio, power it (3 s settling when it was off), write, reload the radio
// information, route back to the panel.  Returns the write result.
int SendConfig2Radio();

// Station information, the answer to "$$SI": frame A (64 bytes) twice, then
// frame B (27 bytes).  Frame A carries the first three characters of the
// hardware version at bytes 29-31.
constexpr int SI_INFO_SIZE = 155;
int Encode_SIInfo(const char *hw_version, uint8_t out[SI_INFO_SIZE]);

// Model features: binary message 1329 with 20 feature pairs.
constexpr int M905B_SIZE = 116;
int EncodeM905B(bool has_radio, bool has_inertial, bool radio_k37, uint8_t out[M905B_SIZE]);

// Connection information: binary message 318 around a text of up to 4096
// bytes (longer texts are cut).  Returns the message length (text + 32), or
// -1 when `size` cannot hold it.
constexpr int M318_TEXT_MAX = 4096;
int EncodeM318Info(const char *text, size_t text_length, uint8_t *out, size_t size);

// Numeric code of a version text ("v1.3.8.18" -> 13818, "v1.0.3" -> 10300).
long get_vercode_1(const char *text);
