/*
 * Wraps POSIX calls for record files. It creates files exclusively and syncs their directory,
 * writes at offsets tracked in Size, and on a failed write truncates back to the last whole item.
 * It calls fdatasync only when something was written since the last sync.
 */
#include "record/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

void SyncDirectoryOf(const char *host_path)
{
    std::string dir(host_path);
    size_t slash = dir.rfind('/');
    // For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int RecordFile_Create(const char *host_path)
{
    // O_EXCL makes the open fail when the name already exists, so an existing file is never
    // overwritten.
    int fd = ::open(host_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The directory is synced so that the new entry itself is durable.
    SyncDirectoryOf(host_path);
    return fd;
}

bool RecordFile_Exists(const char *host_path)
{
    struct stat st {};
    return ::lstat(host_path, &st) == 0;
}

int RecordFile_WriteWhole(RecordFileState *file, const uint8_t *data, size_t length, const uint32_t *marks,
                          uint32_t count, size_t *kept)
{
    *kept = 0;
    if (file->fd < 0)
        return -EBADF;
    size_t done = 0;
    int error = 0;
    while (done < length) {
        // Writing at Size plus done keeps each chunk at its place regardless of the descriptor's
        // offset.
        ssize_t n = ::pwrite(file->fd, data + done, length - done, static_cast<off_t>(file->Size + done));
        if (n > 0) {
            done += static_cast<size_t>(n);
            file->Unsynced = 1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is treated as ENOSPC.
        error = n < 0 ? errno : ENOSPC;
        break;
    }
    if (!error) {
        file->Size += length;
        *kept = length;
        return 0;
    }
    // Keep what reached the card up to the last whole item; a torn one is cut.
    size_t whole = 0;
    // For example, with marks 100, 250 and 400 and done 300, whole is 250, so the file is cut to
    // Size plus 250.
    for (uint32_t i = 0; i < count && marks[i] <= done; ++i)
        whole = marks[i];
    // When whole equals done nothing is torn, so a failed truncate still keeps the file.
    if (::ftruncate(file->fd, static_cast<off_t>(file->Size + whole)) == 0 || whole == done) {
        file->Size += whole;
        *kept = whole;
    } else {
        // The torn tail could not be cut: nothing more goes into this file.
        error = errno ? errno : EIO;
        ::close(file->fd);
        file->fd = -1;
    }
    return -error;
}

int RecordFile_Sync(RecordFileState *file)
{
    if (file->fd < 0 || !file->Unsynced)
        return 0;
    // Unsynced is cleared whether or not fdatasync succeeds; the next write sets it again.
    file->Unsynced = 0;
    return ::fdatasync(file->fd) == 0 ? 0 : -errno;
}

void RecordFile_Close(RecordFileState *file)
{
    if (file->fd < 0)
        return;
    RecordFile_Sync(file);
    ::close(file->fd);
    RecordFile_Reset(file);
}

void RecordFile_Reset(RecordFileState *file)
{
    file->fd = -1;
    file->Size = 0;
    file->Unsynced = 0;
}
