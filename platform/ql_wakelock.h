// Wake locks: while one is held the module does not suspend.
#pragma once

// Names longer than 28 bytes are refused (-1, errno EINVAL).  Returns the
// handle (a descriptor) or a negative value.
int Ql_SLP_WakeLock_Create(const char *name, int length);
int Ql_SLP_WakeLock_Lock(int handle);
int Ql_SLP_WakeLock_Unlock(int handle);
int Ql_SLP_WakeLock_Destroy(int handle);
