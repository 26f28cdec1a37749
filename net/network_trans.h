// Network transfer manager: the feed of framed messages into the network
// outputs' transmit buffers.
#pragma once

#include "gnss/oem_msg.h"
#include "net/ntrip_feed.h"

// Feed entry point: a decoded OEM message or an NMEA sentence (the other is
// null); -1 when both are missing.
int NetworkTrans_DataHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence);
// Copies a message selected by TCP link 1 or 2 into the link's buffer.
// 0 appended, 1 nothing to forward for the selected group, -1 not selected,
// no client, no room, or bad arguments.
int NetworkTrans_TCPHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence, int link);
// Appends a message selected by the NTRIP server to its feed ring.  0
// appended, 1 group not one of the server's, -1 not selected, interval code 0
// or no room.
int NetworkTrans_NtripServerHandle(const DecodedOEMMsg *msg, NtripServerTransInfo *ring, int which);
