// Factory provisioning of the serial number and hardware version.  The COM1
// command set calls these for "ec20 rewrite", "set sn", "set hwversion" and
// "set tool"; device detection waits here while a receiver has no known
// hardware version.
#pragma once

#include <chrono>
#include <cstdint>

// [0] serial number written, [1] hardware version written, [2] rewrite enabled.
extern uint8_t Dev_Set_Ctrl[3];

// "ec20 rewrite": rewrite enabled and the identity file made writable.
void Provision_EnableRewrite();
// Rewrite enabled only (provisioning mode of device detection).
void Provision_AllowRewrite();
bool Provision_RewriteEnabled();
// "ec20 rewrite done": identity file read-only again; true when rewrite was
// enabled (it is now cleared; the caller beeps and reboots).
bool Provision_FinishRewrite();

// "set sn VALUE": the value upper-cased must have 9 or 14 characters.
// 0 stored (identity file, configuration block 0 and file, flag [0]);
// -1 refused ("sn err!!!" on the console, nothing changed); -2 rewrite not enabled.
int Provision_SetSerialNumber(const char *value);
// "set hwversion VALUE": the value upper-cased must be a known 3-character
// hardware version.  0 stored (block 1, flag [1]); -1 refused ("hard_ver
// err!!!"); -2 rewrite not enabled.
int Provision_SetHwVersion(const char *value);
// "set tool SERIAL HWVERSION": both stored when the serial number has 9 or 14
// characters and the hardware version 3; 0 stored, -1 invalid with nothing
// changed ("hard_ver err!!!"): the caller then must not re-partition the card
// nor reboot.
int Provision_SetTool(const char *serial, const char *hw_version);

// Waits until flag `which` (0 or 1) is set; false after the time-out.
bool Provision_WaitFor(int which, std::chrono::milliseconds timeout);
// Clears the flags (start of a provisioning session; tests).
void Provision_Reset();
