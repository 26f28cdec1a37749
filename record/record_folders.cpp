// The card's folders: user folders and their renaming, folder sizes and the
// quota, the space check with circular deletion and the card-root clean-up,
// and the deletion of single files on request.  Nothing here runs a shell:
// names found on the card or given by a peer are only ever used as paths.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/config_file.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/status_decoders.h"
#include "platform/platform.h"
#include "record/raw_data.h"
#include "record/record_manager.h"

static int debug = 1;

namespace {

// Card root with a trailing slash, so CardPath only appends the bare name; Platform_Path then maps
// the whole path.
constexpr const char *kCardDir = RECORD_CARD_ROOT "/";

std::string CardPath(const std::string &name)
{
    return Platform_Path(std::string(kCardDir) + name);
}

// True when name begins with prefix; an empty prefix matches every name.
bool StartsWith(const char *name, const char *prefix)
{
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The user's configured folder when it is a valid name.
bool ConfiguredFolder(int user, char out[RECORD_FOLDER_NAME_SIZE])
{
    // The name is read into a zeroed local and forced to end in NUL before it is validated. Out is
    // written only with a name Record_FolderNameValid accepted; on any failure it keeps what the
    // caller had.
    char name[RECORD_FOLDER_NAME_SIZE] = {};
    if (GetReceiverRecConfFolderName(name, user) != 0)
        return false;
    name[RECORD_FOLDER_NAME_SIZE - 1] = '\0';
    if (!Record_FolderNameValid(name))
        return false;
    std::memcpy(out, name, RECORD_FOLDER_NAME_SIZE);
    return true;
}

// "%4d%03d" of today's UTC date from the ZDA record.
void TodayDirName(char out[16])
{
    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    // year % 10000 caps the year at four digits, and the day of year is zero-padded to three. This
    // gives the seven-digit form Record_IsDayDirName checks, e.g. day 45 of the year becomes the
    // year followed by 045.
    std::snprintf(out, 16, "%4d%03d", zda.year % 10000, GetDayofYear(zda.year, zda.month, zda.day));
}

bool AllDigits(const char *text, size_t length)
{
    // A zero length counts as all digits. Callers that need at least one digit check the length
    // first, as Record_IsOwnFileName does with underscore + 1 < stem.
    for (size_t i = 0; i < length; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// A day directory that holds only the receiver's own files (or nothing):
// the only kind the clean-up and the circular deletion remove.
bool OwnDayDirectory(const std::string &path, const char *name)
{
    // The checks run in order: the name's form, then lstat so that a symbolic link to a directory
    // is refused, then every entry. One foreign entry, including a subdirectory or a link inside,
    // makes the whole directory not own.
    if (!Record_IsDayDirName(name))
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return false;
    bool own = true;
    while (struct dirent *entry = ::readdir(dir)) {
        if (is_special_dir(entry->d_name))
            continue;
        if (!Record_IsOwnFileName(entry->d_name) || !is_file((path + "/" + entry->d_name).c_str())) {
            own = false;
            break;
        }
    }
    ::closedir(dir);
    return own;
}

// Removes a day directory of the receiver's own files.
int RemoveOwnDayDirectory(const std::string &path)
{
    // Entries that are not own regular files are left in place and only mark the result as failed;
    // rmdir then fails on the non-empty directory, so a mixed directory is never removed whole. A
    // failure does not stop the walk.
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return -1;
    int rc = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        if (is_special_dir(entry->d_name))
            continue;
        std::string child = path + "/" + entry->d_name;
        if (!Record_IsOwnFileName(entry->d_name) || !is_file(child.c_str()) || ::unlink(child.c_str()) != 0)
            rc = -1;
    }
    ::closedir(dir);
    if (::rmdir(path.c_str()) != 0)
        rc = -1;
    return rc;
}

// Stops a user whose quota is used up and that may not delete: its data
// stream is switched off in the saved configuration so that it stays off.
void StopUserForGood(RecordConfig *rec, int user)
{
    // The whole channel block is read, only the data-stream enable is cleared, and the block is
    // written back to shared memory before the configuration is saved, so the saved copy carries
    // the disabled stream. Then the file set is closed and mode and state are cleared.
    RecordChannelBlock para{};
    GetReceiverConfigParaFromShareMemory(ITEM_REC(user), &para);
    para.DS.hdr.Enable = 0;
    SetReceiverConfigParaToShareMemory(ITEM_REC(user), &para);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteTolvanConfigPara(&TolvanConfig);
    Storage_Oversize_CloseFile(rec, user);
    SetReceiverRecConfRecMode(user, 0);
    SetReceiverRecUsrState(user, 0);
}

}  // namespace

bool Record_IsDayDirName(const char *name)
{
    // Exactly seven digits: four for the year, accepted from 1980 to 2099, then three for the day,
    // accepted from 1 to 366. The day is not checked against the length of that year, and a null
    // name is rejected.
    if (!name || std::strlen(name) != 7 || !AllDigits(name, 7))
        return false;
    int year = (name[0] - '0') * 1000 + (name[1] - '0') * 100 + (name[2] - '0') * 10 + (name[3] - '0');
    int day = (name[4] - '0') * 100 + (name[5] - '0') * 10 + (name[6] - '0');
    return year >= 1980 && year <= 2099 && day >= 1 && day <= 366;
}

bool Record_IsOwnFileName(const char *name)
{
    if (!name)
        return false;
    // The last dot splits stem and extension, so only the final extension is judged.
    const char *dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    const char *ext = dot + 1;
    bool raw = std::strcmp(ext, "tvb") == 0;
    // A RINEX-style extension has three characters: a digit or a space, then a digit, then one of
    // N, G, C, L, O or M. The raw form is exactly "tvb".
    bool rinex = std::strlen(ext) == 3 && std::isdigit(static_cast<unsigned char>(ext[1])) &&
                 (std::isdigit(static_cast<unsigned char>(ext[0])) || ext[0] == ' ') && std::strchr("NGCLOM", ext[2]);
    if (!raw && !rinex)
        return false;
    size_t stem = static_cast<size_t>(dot - name);
    // "_<n>": a later set of the same minute.
    std::string base(name, stem);
    size_t digits_end = stem;
    size_t underscore = base.rfind('_');
    // The suffix counts only when at least one character follows the underscore and all of them
    // are digits; otherwise digits_end stays at the stem's end. For the stem "ABCD0451230_2",
    // digits_end becomes 11.
    if (underscore != std::string::npos && underscore + 1 < stem && AllDigits(name + underscore + 1, stem - underscore - 1))
        digits_end = underscore;
    // Station ID, day of year and start time ("%03d%02d%02d").
    if (digits_end < 7 || !AllDigits(name + digits_end - 7, 7))
        return false;
    // Everything before the seven digits, which may be empty, must be letters, digits, '-' or '_'.
    // For "ABCD0451230.tvb" the digits are "0451230" and "ABCD" passes.
    for (size_t i = 0; i < digits_end - 7; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    }
    return true;
}

bool Record_FolderNameValid(const char *name)
{
    // A null name, an empty name and a leading dot are rejected, which also excludes "." and "..".
    // strnlen measures no further than the buffer size, and a name filling the whole array is
    // refused because it leaves no room for the NUL.
    if (!name || !name[0] || name[0] == '.')
        return false;
    size_t length = strnlen(name, RECORD_FOLDER_NAME_SIZE);
    if (length >= RECORD_FOLDER_NAME_SIZE)
        return false;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        // Control characters, DEL and both kinds of slash are refused, so the name can only be one
        // entry directly under the card root.
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return true;
}

int is_special_dir(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

int is_dir(const char *path)
{
    struct stat st {};
    // lstat is used here and in is_file, so a symbolic link counts as neither a directory nor a
    // file, whatever its target.
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int is_file(const char *path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int FindWetherPreFolderExist(char *out, int user)
{
    char prefix[8];
    // prefix holds "<user>-", and only its first two characters are compared; for users 1 and 2
    // this matches names starting "1-" or "2-".
    std::snprintf(prefix, sizeof prefix, "%d-", user);
    DIR *dir = ::opendir(Platform_Path(RECORD_CARD_ROOT).c_str());
    if (!dir)
        return 0;
    int found = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix, 2) != 0 || !Record_FolderNameValid(entry->d_name) ||
            !is_dir(CardPath(entry->d_name).c_str()))
            continue;
        // Each match overwrites out, so when several folders match, the one readdir returns last
        // wins, and readdir order is not sorted. Out is untouched when nothing matches.
        std::snprintf(out, RECORD_FOLDER_NAME_SIZE, "%s", entry->d_name);
        found = 1;
    }
    ::closedir(dir);
    return found;
}

int Record_CreatRecUsrFolderName(char *pre, const char *set, int user)
{
    // An empty pre is filled from the card, so an existing folder named "<user>-..." is taken as
    // the old name.
    if (!pre[0])
        FindWetherPreFolderExist(pre, user);
    // There is nothing to do when no old folder exists or when the two names differ only in letter
    // case, so a case-only change never renames.
    if (!pre[0] || strcasecmp(pre, set) == 0)
        return 0;
    if (!Record_FolderNameValid(pre) || !Record_FolderNameValid(set))
        return 1;
    std::string old_path = CardPath(pre), new_path = CardPath(set);
    if (!is_dir(old_path.c_str())) {
        LOG_INFO("%s:folder not found!", old_path.c_str());
        return 0;
    }
    // rename moves the whole folder in one step within the card. It fails when the new name is a
    // non-empty directory; that is reported as 1 and leaves both folders as they were.
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
        LOG_ERROR("Rename:%s:to:%s:failed!\r\n", old_path.c_str(), new_path.c_str());
        return 1;
    }
    return 0;
}

int CountFolderSize(const char *path, unsigned long long *total)
{
    DIR *dir = ::opendir(path);
    if (!dir)
        return -1;
    while (struct dirent *entry = ::readdir(dir)) {
        // Names starting with a dot are skipped, so hidden entries are not counted. lstat means
        // links are neither followed nor counted, and only regular files add their size. A
        // subdirectory that cannot be opened adds nothing; -1 comes only from the top folder.
        if (entry->d_name[0] == '.')
            continue;
        std::string child = std::string(path) + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            CountFolderSize(child.c_str(), total);
        else if (S_ISREG(st.st_mode))
            *total += static_cast<unsigned long long>(st.st_size);
    }
    ::closedir(dir);
    return 0;
}

int Record_GetRecUsrFolderSize(int user)
{
    char name[RECORD_FOLDER_NAME_SIZE] = {};
    // The raw name is read here only to tell "never set" apart; ConfiguredFolder then reads it
    // again and validates it.
    if (GetReceiverRecConfFolderName(name, user) != 0 || !name[0]) {
        LOG_INFO("Folder name never set");
        return 0;
    }
    if (!ConfiguredFolder(user, name)) {
        LOG_ERROR("REC%d folder name is not a plain name", user);
        return 0;
    }
    std::string path = CardPath(name);
    unsigned long long total = 0;
    if (CountFolderSize(path.c_str(), &total) != 0) {
        LOG_INFO("Opendir error!");
        ::mkdir(path.c_str(), 0700);
        return 0;
    }
    // Bytes become whole MB by shifting right 20, rounding down: 3,145,727 bytes gives 2.
    return static_cast<int>(total >> 20);
}

void Record_SetRecUsrFreeSpaceSize(int user)
{
    int size = Record_GetRecUsrFolderSize(user);
    int32_t max_space = GetReceiverRecConfMaxSpace(user);
    // Never negative: a folder at or over its quota gives 0, e.g. 1200 MB used of a 1000 MB quota.
    float free_space = size < max_space ? static_cast<float>(max_space - size) : 0.0f;
    SetReceiverRecConfFreeSpace(user, free_space);
}

int RecUsrFreeSpaceOversizeHandle(RecordConfig *rec, float *userFree, float cardFree, int user)
{
    // With quota left, the card itself may still be short: when the card's free space is below the
    // user's and at most RECORD_CARD_LOW_MB, an own day directory left in the card root is removed
    // under the file-delete semaphore.
    if (*userFree > RECORD_MIN_FREE_MB) {
        if (*userFree > cardFree && cardFree <= RECORD_CARD_LOW_MB) {
            LOG_ERROR("Need to delete data file in the eMMC root directory!");
            FileDeleteSemaphore_P();
            int removed = DeletePreOriDir();
            if (removed == 1) {
                RefreshReceiverMonitorFreeSpace();
                FileDeleteSemaphore_V();
                return 0;
            }
            // Reached when DeletePreOriDir returned 0 (removal failed) or -1 (nothing to remove).
            // Both close the file set and clear mode and state, without changing the saved
            // configuration.
            FileDeleteSemaphore_V();
            Storage_Oversize_CloseFile(rec, user);
            SetReceiverRecConfRecMode(user, 0);
            SetReceiverRecUsrState(user, 0);
            return -1;
        }
        return 0;
    }
    LOG_ERROR("RecUsrNum:%d eMMC no capacity! %f", user, static_cast<double>(*userFree));
    // Quota used up: only a circular user that could delete its oldest day directory goes on, and
    // only when the recomputed quota is back to RECORD_MIN_FREE_MB. One directory is removed per
    // call.
    if (GetReceiverRecConfRecCircularFlag(user) && DeleteOriDir(user) == 1) {
        Record_SetRecUsrFreeSpaceSize(user);
        *userFree = GetReceiverRecConfFreeSpace(user);
        RefreshReceiverMonitorFreeSpace();
        if (*userFree < RECORD_MIN_FREE_MB) {
            LOG_ERROR("There is no space left on eMMC!");
            return -1;
        }
        return 0;
    }
    StopUserForGood(rec, user);
    return -1;
}

int DeleteOriDir(int user)
{
    char folder[RECORD_FOLDER_NAME_SIZE];
    if (!ConfiguredFolder(user, folder))
        return 0;
    std::string path = CardPath(folder);
    DIR *dir = ::opendir(path.c_str());
    if (!dir) {
        LOG_ERROR("Open %s failed!", path.c_str());
        return 0;
    }
    // Only day directories of the receiver's own files count; anything else
    // a user keeps in the folder is never deleted.
    std::string oldest = "22001010";
    int count = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || !OwnDayDirectory(path + "/" + entry->d_name, entry->d_name))
            continue;
        ++count;
        if (std::strcmp(entry->d_name, oldest.c_str()) < 0)
            oldest = entry->d_name;
    }
    ::closedir(dir);
    if (count == 0 || oldest == "22001010")
        return 0;
    // Today's directory, and the one holding the open file set, are never
    // deleted.
    char today[16];
    TodayDirName(today);
    // The last path component of DayDir names the directory of the open file set; with no slash,
    // no directory counts as in use. The user must be 1 or 2 for this index.
    const char *day_dir = std::strrchr(RecUsr[user - 1].DayDir, '/');
    bool in_use = day_dir && std::strcmp(day_dir + 1, oldest.c_str()) == 0;
    if (count == 1)
        LOG_ERROR("There are only one dir,space is not enough,stop record!");
    // When the oldest directory is today's or the one in use, nothing is deleted and the user's
    // state is cleared. The 0 returned then makes RecUsrFreeSpaceOversizeHandle stop the user for
    // good.
    if (std::strncmp(today, oldest.c_str(), 7) == 0 || in_use) {
        SetReceiverRecUsrState(user, 0);
        return 0;
    }
    std::string victim = path + "/" + oldest;
    // Removal goes file by file, so a failure can leave the directory partly deleted.
    if (RemoveOwnDayDirectory(victim) != 0) {
        LOG_ERROR("Delete error!");
        return 0;
    }
    LOG_INFO("Delete oriFileDir:%s", victim.c_str());
    return 1;
}

int DeletePreOriDir()
{
    std::string root = Platform_Path(RECORD_CARD_ROOT);
    DIR *dir = ::opendir(root.c_str());
    if (!dir) {
        LOG_ERROR("Open /mnt/mmc/mmcblk0 failed!");
        return 0;
    }
    // Both users' folder names stay empty when unset or invalid, and the emptiness checks below
    // then skip them.
    char users[2][RECORD_FOLDER_NAME_SIZE] = {};
    for (int user = 1; user <= 2; ++user)
        ConfiguredFolder(user, users[user - 1]);
    // Every valid day name compares below this bound, so if lowest still equals it after the walk,
    // no candidate was found.
    const std::string bound = "21000101";
    std::string lowest = bound;
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        // Names starting "1-" or "2-" follow the user-folder pattern FindWetherPreFolderExist
        // looks for; entries starting "log" are skipped as well.
        if (name[0] == '.' || StartsWith(name, "1-") || StartsWith(name, "2-") || StartsWith(name, "log"))
            continue;
        // The record users' own folders are never foreign.
        if ((users[0][0] && strcasecmp(name, users[0]) == 0) || (users[1][0] && strcasecmp(name, users[1]) == 0))
            continue;
        // Only a day directory of the receiver's own files left in the root
        // is the receiver's to delete; a user's folders never are.
        if (!OwnDayDirectory(root + "/" + name, name))
            continue;
        if (std::strcmp(name, lowest.c_str()) < 0)
            lowest = name;
    }
    ::closedir(dir);
    if (lowest == bound)
        return -1;
    // As in DeleteOriDir, one directory is removed per call: here the lowest own day directory in
    // the root.
    if (RemoveOwnDayDirectory(root + "/" + lowest) != 0) {
        LOG_ERROR("Delete error!");
        return 0;
    }
    LOG_INFO("Delete oriFileDir from mmcblk0");
    return 1;
}

int Record_DeleteFileHandle()
{
    // 47 bytes are read from the monitor item and the last is forced to NUL, so the path has at
    // most 46 characters.
    char name[47] = {};
    GetMonitorParaFromShareMemory(MONITOR_DELETE_FILE_NAME, name);
    name[46] = '\0';
    // A name without any dot is refused before the card is touched; the walk below does the
    // remaining checks.
    if (!std::strchr(name, '.')) {
        LOG_ERROR("delete %s refused: not a recorded file's name", name);
        return -1;
    }

    // Walk the path from the card root one name at a time, never following
    // a symbolic link and never leaving the card: only a regular file inside
    // it is removed.
    int dirfd = ::open(Platform_Path(RECORD_CARD_ROOT).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        LOG_ERROR("open card failed");
        return -1;
    }
    std::string rest = name;
    int result = -1;
    for (;;) {
        // Repeated slashes are skipped, so "a//b.tvb" walks as "a/b.tvb". A name made only of
        // slashes ends the walk with -1.
        size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos)
            break;
        rest.erase(0, start);
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        // "." and ".." are refused at any depth, so the walk cannot climb out of the card root.
        if (part == "." || part == "..") {
            LOG_ERROR("delete %s refused: not a file on the card", name);
            break;
        }
        // The last component is checked with fstatat without following links and removed with
        // unlinkat relative to the directory already open. For example, "dir/sub/x.tvb" opens dir,
        // then sub, and unlinks x.tvb inside it.
        if (slash == std::string::npos) {
            struct stat st {};
            if (::fstatat(dirfd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                LOG_ERROR("delete %s refused: not a file on the card", name);
                break;
            }
            result = ::unlinkat(dirfd, part.c_str(), 0) == 0 ? 0 : -1;
            break;
        }
        // Each directory is opened with O_NOFOLLOW relative to the previous one, so a link among
        // the directories fails the open. A trailing slash makes the file itself be opened as a
        // directory; that fails and refuses the request.
        int next = ::openat(dirfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            LOG_ERROR("delete %s refused: not a file on the card", name);
            break;
        }
        ::close(dirfd);
        dirfd = next;
        rest.erase(0, slash);
    }
    ::close(dirfd);
    return result;
}
