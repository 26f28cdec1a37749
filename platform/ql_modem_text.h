// Text forms the modem services answer in: the host service files and the
// module's AT replies.  Pure functions, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <string>

// "key=value" lines: the value of key (blanks around it trimmed); false when absent.
bool ModemText_Value(const std::string &text, const char *key, std::string *value);
// The first line, trimmed.
std::string ModemText_FirstLine(const std::string &text);
// "RSSI TECHNOLOGY" (decimal dBm and code); false when it is not two numbers.
bool ModemText_Signal(const std::string &text, int *rssi, int *technology);
// SIM state word ("absent", "ready", "pin", "puk", "busy", "blocked") or an
// AT "+CPIN:" reply: the QL_SIM_State value (unknown words: E_QL_SIM_STAT_UNKNOWN).
int ModemText_SimState(const std::string &text);
// The information line of an AT reply ("+CSQ: 20,99" for prefix "+CSQ:"), or
// for an empty prefix the first line that is neither the echo nor "OK"; false
// when the reply ends in an error or has no such line.
bool ModemText_AtAnswer(const std::string &reply, const char *prefix, std::string *answer);
