// Network transfer manager: the feed of framed messages into the outputs.
#pragma once

#include "gnss/oem_msg.h"

// Feed entry point: a decoded OEM message or an NMEA sentence (the other is
// null); -1 when both are missing.
int NetworkTrans_DataHandle(const DecodedOEMMsg *msg, const NMEASentence *sentence);
