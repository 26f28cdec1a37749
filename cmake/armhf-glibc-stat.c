/* Linked into every module executable ahead of the toolchain's own stat
 * functions.  For a target C library older than 2.33, Zig 0.11 compiles
 * stat(), lstat(), fstat(), fstatat() and their 64-bit forms into the program
 * from newer glibc sources, and these return -1 without setting errno (so
 * std::filesystem takes a missing file for an existing one).  These forward
 * to the C library's own __fxstatat/__fxstatat64 (GLIBC_2.4), which set it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>

#define STAT_VERSION 3 /* _STAT_VER_LINUX */

struct stat;
struct stat64;
int __fxstatat(int version, int fd, const char *path, struct stat *buf, int flags);
int __fxstatat64(int version, int fd, const char *path, struct stat64 *buf, int flags);

int stat(const char *path, struct stat *buf) { return __fxstatat(STAT_VERSION, AT_FDCWD, path, buf, 0); }
int lstat(const char *path, struct stat *buf)
{
    return __fxstatat(STAT_VERSION, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int fstat(int fd, struct stat *buf) { return __fxstatat(STAT_VERSION, fd, "", buf, AT_EMPTY_PATH); }
int fstatat(int fd, const char *path, struct stat *buf, int flags)
{
    return __fxstatat(STAT_VERSION, fd, path, buf, flags);
}
int stat64(const char *path, struct stat64 *buf) { return __fxstatat64(STAT_VERSION, AT_FDCWD, path, buf, 0); }
int lstat64(const char *path, struct stat64 *buf)
{
    return __fxstatat64(STAT_VERSION, AT_FDCWD, path, buf, AT_SYMLINK_NOFOLLOW);
}
int fstat64(int fd, struct stat64 *buf) { return __fxstatat64(STAT_VERSION, fd, "", buf, AT_EMPTY_PATH); }
int fstatat64(int fd, const char *path, struct stat64 *buf, int flags)
{
    return __fxstatat64(STAT_VERSION, fd, path, buf, flags);
}

/* The C++ runtime's directory iterator is built without large-file support
 * and calls readdir(), which fails with EOVERFLOW when a directory cookie or
 * inode number does not fit 32 bits (ext4's hashed directories).  This one
 * reads with readdir64() and hands out a per-thread copy in the 32-bit form;
 * a cookie that does not fit is only ever passed back to seekdir(), which the
 * runtime does not use. */
#include <dirent.h>
#include <string.h>

struct dirent *readdir(DIR *dir)
{
    static __thread struct dirent entry;
    struct dirent64 *e = readdir64(dir);
    if (!e)
        return 0;
    entry.d_ino = (ino_t)e->d_ino;
    entry.d_off = (off_t)e->d_off;
    entry.d_reclen = (unsigned short)sizeof entry;
    entry.d_type = e->d_type;
    strncpy(entry.d_name, e->d_name, sizeof entry.d_name - 1);
    entry.d_name[sizeof entry.d_name - 1] = '\0';
    return &entry;
}
