// The values an operation request is about to apply or save, checked before
// anything is saved or sent.  The web server (and the other posters) write
// the configuration record first and post the operation after; a value the
// receiver does not accept refuses the whole operation.
#pragma once

#include <string>
#include <vector>

#include "core/config_record.h"

// What one operation's check found.
struct OperateRefusal {
    std::string reason;     // empty when every value is accepted
    std::vector<int> items; // configuration items holding a refused value
};

// Checks the values operation `code` takes from `record` (and, for the raw
// board command, `argument`, the text of the monitor's argument item).
// Codes that take no value are always accepted.
OperateRefusal Operate_CheckRecord(int code, const ConfigRecord &record, const char *argument);

// The check on the live record.  0 when the operation may run; -1 after a
// log line naming the refused value, with the refused items put back as the
// configuration file holds them, so that no later save stores them.
int Operate_CheckValues(int code);
