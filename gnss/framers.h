// Byte-by-byte framers of the OEM board's output formats.  Each takes the
// current byte, its record, the five-byte sync state and, where needed, the
// three-byte history (the bytes before this one, oldest first).  They return
// 0 to go on, or -1 when the frame is broken; the caller then clears that
// record and that framer's sync byte.  A complete frame is flagged in the
// record (complete = 1).
#pragma once

#include <cstdint>

#include "core/share_memory.h"
#include "gnss/oem_msg.h"

int DecodeNovatelFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync, const uint8_t *history);
int DecodeRTCM3XFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync);
int DecodeRTCM2XFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync);
int DecodeCMRFormatMsg(uint8_t byte, DecodedOEMMsg *msg, uint8_t *sync, const uint8_t *history);
// NMEA sentences and ASCII logs; returns 1 when an argument is missing.
int DecodeNMEAFormatMsg(uint8_t byte, NMEASentence *sentence, uint8_t *sync, const uint8_t *history);

// The twelve three-character prefixes an ASCII frame may start with.
constexpr int ASCII_SYNC_COUNT = 12;
extern const char ASCII_SYNC[ASCII_SYNC_COUNT][4];
// 0 when the text equals one of the prefixes, else -1.
int FindASCIIMessageSynHeader(const char *text);

// Bluetooth pass-through of the bytes outside binary frames while the
// inertial switch is on: collected byte by byte, sent when a binary frame
// starts.
constexpr int BT_PASSTHROUGH_SIZE = 2048;
void BTbuff_put(uint8_t byte);
// Sends the collected bytes except the last `keep_back` (the start of the
// binary sync just collected) to the OTG link when an OTG host is
// connected, else to Bluetooth, and empties the buffer.
void BTbuff_send(int keep_back);
// Bytes currently collected (tests).
int BTbuff_length();

// With the inertial switch on: a complete binary frame to the inertial ring
// once the library is ready, or to the controller (OTG when connected, else
// Bluetooth).  Which frames go where is the routing table's (gnss/routing.cpp).
void GNSS_InertialPut(const DecodedOEMMsg *msg);
void GNSS_ControllerPut(const DecodedOEMMsg *msg);

// The inertial switch of the configuration record (0 when shared memory is
// not attached).  Read for every byte outside binary frames.
inline int GNSS_InsSwitch()
{
    const auto *config = static_cast<const ConfigRecord *>(TolvanConfig.data);
    return config ? config->InsRTKSW : 0;
}
