// Analogue inputs of the module's PMIC.
#pragma once

#include <cstddef>

// Channel 1..4 (1 "mpp4_vadc", 2 "mpp6_vadc", 3 "vbat_sns", 4 "pa_therm1"):
// the reading in millivolts, or -1.
int ql_adc_show(int channel);
// The reading in a channel file's text from offset 7 on: the first
// blank-separated token as microvolts, divided by 1000; -1 when it is not a
// number.
int Ql_ADC_ParseMillivolts(const char *text, size_t length);
