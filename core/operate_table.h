// The operation table: what each mailbox operation code does.  The subsystem
// that offers an operation registers it at start-up; the codes that only
// save the settings are the table's own.
#pragma once

#include <cstdint>

#include "core/share_memory.h"

struct OperateAction {
    uint8_t code;
    int (*run)(ShareMemory *config);  // the result state; null = nothing to do
    bool save;                        // the settings are written to the file after it
};

// Adds or replaces entries; registering the same entry again changes nothing.
void Operate_Register(const OperateAction *actions, int count);

template <int N>
void Operate_Register(const OperateAction (&actions)[N])
{
    Operate_Register(actions, N);
}

// The entry for a code, null when nothing registered it.
const OperateAction *Operate_Find(int code);

// The registered codes, lowest first; returns the count.
int Operate_ActionCodes(uint8_t *codes, int capacity);
