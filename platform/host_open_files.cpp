/*
 * Runs a caller's function on a descriptor kept open per key, all under the set's mutex. A kept
 * descriptor is reused only while its file is still linked and at least min_size long; otherwise
 * it is closed and opened again through open_file. A change of root drops every kept descriptor.
 * Because use runs with the mutex held, it must not call back into the same set.
 */
#include "platform/host_open_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

ssize_t HostOpenFiles_Use(HostOpenFiles *files, uint32_t key, off_t min_size, const std::function<int()> &open_file,
                          const std::function<ssize_t(int fd)> &use)
{
    std::lock_guard<std::mutex> hold(files->mutex);
    // Kept descriptors point into the old root's tree, so all of them are closed before any
    // lookup.
    if (files->root != Platform_Root()) {
        for (const auto &kept : files->files)
            ::close(kept.second);
        files->files.clear();
        files->root = Platform_Root();
    }
    int fd = -1;
    for (auto it = files->files.begin(); it != files->files.end(); ++it) {
        if (it->first != key)
            continue;
        struct stat st {};
        // An st_nlink of 0 means the file was unlinked after it was opened. The break right after
        // the erase keeps the invalidated iterator from being advanced.
        if (::fstat(it->second, &st) == 0 && st.st_nlink > 0 && st.st_size >= min_size) {
            fd = it->second;
        } else {
            ::close(it->second);
            files->files.erase(it);
        }
        break;
    }
    if (fd < 0) {
        fd = open_file();
        if (fd < 0)
            return -1;
        files->files.emplace_back(key, fd);
    }
    return use(fd);
}
