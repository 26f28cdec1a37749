// Operation requests posted through the monitor segment's mailbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/share_memory.h"

// RestartFlag (restart or shutdown in progress) is core/runtime.h's.

// Executes a pending request; returns 9 after operation 9 (address mode
// changed), else 0.
int Tolvan_OperateHandle(ShareMemory *config);

// Registers the receiver's own operations: restart, power-off, factory
// reset, the web server's restart, the operate value.
void Operate_RegisterDeviceOperations();

void Operate_Restart();
void Operate_Shutdown();
int Restore_ConfigFileHandle();
void Restore_Lighttpd_Handle();
// PID (as text) of the process whose first command-line argument is `name`;
// empty when there is none.
std::string GetPidByName(const char *name);
