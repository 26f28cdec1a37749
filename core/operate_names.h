// Names and short descriptions of the operation codes posted through the
// operation mailbox, so that people and tools can name an operation.
#pragma once

#include <string>

struct OperateName {
    int code;
    const char *name;         // unique; null for a code that only repeats another's action
    const char *description;
};

// Every code with an action or a save, in code order; *count receives the length.
const OperateName *Operate_Names(int *count);
// The code for a name (either case) or a number text 1..255; -1 when neither.
int Operate_CodeOf(const std::string &name_or_number);
// The name of a code, or null.
const char *Operate_NameOf(int code);
