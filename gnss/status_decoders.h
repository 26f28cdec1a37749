// Decoders that keep the latest position, time and receiver status in the
// GNSS information segment.  The records (core/gnss_records.h) are read by
// the web server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/gnss_records.h"  // GGAInfo, ZDAInfo, ReceiverStatus
#include "core/items.h"
#include "gnss/oem_msg.h"

// NMEA decoders over an indexed sentence.
void DecodeGGAMessage(const NMEASentence *sentence, GGAInfo *gga);
// -1 when the ZDA fields do not form a date.
int DecodeZDAMessage(const NMEASentence *sentence, ZDAInfo *zda);

// Receiver status from log 925: -1 on a bad CRC, else stores items 7 and 1.
int DecodeM925BMessageInfo(const DecodedOEMMsg *msg);
// Builds the status record from a 925 frame (CRC not checked); -1 when the
// frame is too short.
int BuildReceiverStatus(const DecodedOEMMsg *msg, ReceiverStatus *status);
// ASCII form of the status record, complete with CRC and CR LF; the number of
// satellites is cut so that the text fits in `size` bytes.  Returns its length.
int M925BtoA(const ReceiverStatus *status, char *out, size_t size);

// Position log 42 (BESTPOS): -1 on a bad CRC or short body, else stores item 3.
int DecodeBestPosBMessageInfo(const DecodedOEMMsg *msg);
// ASCII form of a BESTPOS frame; returns its length, -1 when the body is short.
int BestposBtoA(const DecodedOEMMsg *msg, char *out, size_t size);
const char *BestposSolutionStatusName(uint32_t status);
const char *BestposPositionTypeName(uint32_t type);

// Version log 37 rewritten for the controller into BT_VersionBMsg: 1 on
// success, -1 on a CRC error or a log too short to carry a serial number.
int DecodeVERSIONBMessageToBT(const DecodedOEMMsg *msg);

// Stores a text item, cut so that it ends with a NUL inside the item.
int GNSS_StoreTextItem(int item, const char *text);
// Stores a binary item when the segment is attached.
int GNSS_StoreItem(int item, const void *data);
