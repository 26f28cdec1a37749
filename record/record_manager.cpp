// Only the free-space measurement is built yet.
#include "record/record_manager.h"

#include <sys/statfs.h>

#include <cstdio>

#include "platform/platform.h"

void *Record_Manage_Thread(void *) { return nullptr; }
int Storage_DeviceFormat() { return 0; }
int Record_DeleteFileHandle() { return 0; }
void Record_CloseAllFile() {}

float GetMMCFreeSpace(const char *mount_point)
{
    struct statfs fs {};
    if (!mount_point)
        return 0;
    if (::statfs(Platform_Path(mount_point).c_str(), &fs) != 0) {
        std::perror("statfs failed\n");
        return 0;
    }
    unsigned long long kib_per_block = static_cast<unsigned long long>(fs.f_bsize) / 1024;
    return static_cast<float>(kib_per_block * (static_cast<unsigned long long>(fs.f_bavail) / 1024));
}
