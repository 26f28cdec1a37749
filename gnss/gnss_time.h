// Time tags of framed messages and the UTC time of the board's ZDA sentence.
#pragma once

#include <cstdint>
#include <ctime>

#include "gnss/oem_msg.h"

// Milliseconds within the current minute of local time (0..59999, up to
// 60999 in a leap second).
uint32_t GetTimestamp();

// UTC seconds since 1970 from the fields of an indexed ZDA sentence (time,
// day, month, year); -1 when the fields do not form a date.  64-bit whatever
// time_t is: the module's C library has a 32-bit time_t, which ends in 2038.
int64_t ZdaToUtc(const NMEASentence *sentence);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t Time_DaysFromCivil(int year, int month, int day);
void Time_CivilFromDays(int64_t days, int *year, int *month, int *day);

// Text of field n (1..39) of an indexed sentence; "" when the sentence has no
// such field.
const char *NMEA_Field(const NMEASentence *sentence, int n);
