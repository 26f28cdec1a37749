// Time tags of framed messages and the UTC time of the board's ZDA sentence.
#pragma once

#include <cstdint>
#include <ctime>

#include "gnss/oem_msg.h"

// Milliseconds within the current minute of local time (0..59999, up to
// 60999 in a leap second).
uint32_t GetTimestamp();

// UTC seconds since 1970 from the fields of an indexed ZDA sentence (time,
// day, month, year); -1 when the fields do not form a date.
time_t ZdaToUtc(const NMEASentence *sentence);

// Text of field n (1..39) of an indexed sentence; "" when the sentence has no
// such field.
const char *NMEA_Field(const NMEASentence *sentence, int n);
