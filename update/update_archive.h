// Unpacking the zip archives a package is made of, without letting one
// reach outside its folder: every member is looked at before anything is
// extracted (name, file type, sizes, data), unzip runs without a shell, and
// what arrived is looked at again without following links.
#pragma once

#include <cstdint>
#include <string>

// The most an archive may unpack to, whatever the free space says.
constexpr uint64_t UPDATE_UNPACK_MAX = 64u << 20;
// Space left free on the card when an archive is unpacked.
constexpr uint64_t UPDATE_UNPACK_RESERVE = 1u << 20;

struct UpdateArchiveRule {
    // Every member must lie in this folder of the archive (the web pages:
    // "www"); null for none.
    const char *top_folder = nullptr;
    uint64_t max_unpacked = UPDATE_UNPACK_MAX;
};

// Reads the archive's central directory and the data of every member.
// Refused (-1, *reason says why): a link, device, FIFO or socket; a name
// that is absolute, has a ".." or "." component, an empty component, a
// backslash or a control character; encrypted members, methods other than
// stored and deflate, zip64 and multi-disk archives; bytes between the
// members that the directory does not account for; data that do not
// inflate to exactly the size and CRC listed; more bytes in all than the
// rule allows or than the folder's file system has free (system_dir).
// 0 when fine (*unpacked: the sum of the members' sizes).
int Update_CheckArchive(const std::string &system_path, const UpdateArchiveRule &rule,
                        const std::string &system_dir, std::string *reason, uint64_t *unpacked = nullptr);

enum UpdateUnpackResult {
    UPDATE_UNPACK_OK = 0,
    UPDATE_UNPACK_REFUSED = -1,  // the archive or the folder is not acceptable
    UPDATE_UNPACK_FAILED = -2,   // unzip failed
    UPDATE_UNPACK_NO_TOOL = -3,  // unzip could not be started
};
// Checks the archive, then runs "unzip -o -d DIR ARCHIVE" (argument vector,
// no shell) into a folder that must be a real directory (made when
// missing, refused when it is a link), then refuses anything but regular
// files and directories in the folder.  unzip's warning status 1 (bytes
// after the archive) counts as unpacked.
int Update_Unpack(const std::string &system_archive, const std::string &system_dir, const UpdateArchiveRule &rule,
                  std::string *reason);

// True when every entry below the folder (which must be a real directory
// itself) is a regular file or a directory; links are not followed.
bool Update_TreeIsPlain(const std::string &system_dir, std::string *reason);

// Removes a path without following a link: a link or a file goes itself, a
// directory with its contents ("rm -rf PATH", no trailing slash).  0 when
// nothing is left there.
int Update_RemovePath(const std::string &system_path);

// lstat: the path exists and is a symbolic link.
bool Update_IsLink(const std::string &system_path);
