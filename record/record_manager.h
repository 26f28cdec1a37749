// Record manager and storage card.
#pragma once

void *Record_Manage_Thread(void *);
// Free space of a mounted file system in MB; 0 for a null path or a failed statfs.
float GetMMCFreeSpace(const char *mount_point);
int Storage_DeviceFormat();
int Record_DeleteFileHandle();
void Record_CloseAllFile();
