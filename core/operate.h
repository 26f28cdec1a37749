// Operation requests posted through the monitor segment's mailbox.
#pragma once

#include "core/share_memory.h"

// Executes a pending request; returns the operation's result code
// (9 = network settings changed).
int Tolvan_OperateHandle(ShareMemory *config);
