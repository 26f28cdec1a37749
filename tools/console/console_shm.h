// The console's side of the shared memory: the web server's contract.  Each
// item is read or written whole with one accessor call (the segment's
// semaphore held for that one copy), fields are changed inside a copy of
// their item, and operations are posted with the busy-wait rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/shm_fields.h"

// Attaches the segments of the controller running with this RECEIVER_ROOT.
// Returns 0, or -1 with the reason.
int Console_Attach(std::string *error);

// One item, copied out whole; -1 for an item that does not exist.
int Console_ReadItem(int segment, int item, std::vector<uint8_t> *bytes);
// A field's value as text (ShmField_Format); empty when the name is unknown.
std::string Console_Field(int segment, const std::string &name);
// A numeric field's value; `fallback` when unknown or not a number.
double Console_Number(int segment, const std::string &name, double fallback = 0);

// Stores fields by name.  Every value is parsed into a copy of its item
// first; when any of them is refused nothing is written and *error says which
// field and why.  Then each changed item is written with one accessor call.
int Console_SetFields(int segment, const std::vector<std::pair<std::string, std::string>> &values, std::string *error);

enum ConsoleOperateResult {
    CONSOLE_OPERATE_DONE = 0,        // *state holds the controller's result
    CONSOLE_OPERATE_BUSY = -1,       // another request stayed pending: nothing posted
    CONSOLE_OPERATE_NO_ANSWER = -2,  // posted, but not handled in time
};
// Waits (10 us sleeps) while the mailbox state is 2, up to busy_ms, then
// posts the code and waits up to answer_ms for the controller's result.
int Console_PostOperate(int code, int busy_ms, int answer_ms, int *state);
