/*
 * Installs an unpacked update package and carries out the cloud-ordered download. update_ec20_web
 * empties /usrdata/update, unpacks /usrdata/J6.zip into it with the checked unpack, checks any web
 * pages archive, then installs libraries, unzip, configuration, application and web pages, each
 * copied beside its destination and renamed into place. A refused flag, an install generation
 * counter with its condition variable, and a separate event condition variable let other threads
 * follow the runs. updata_func fetches with ftpget, unpacks into its own folder and hands the
 * single firmware archive over as /usrdata/J6.zip after matching its MD5 against the manifest's
 * checkCode.
 */
#include "update/update_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config_check.h"
#include "core/config_file.h"
#include "core/items.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "net/cloud_decode.h"
#include "platform/platform.h"
#include "platform/platform_ops.h"
#include "update/bt_update.h"
#include "update/update_archive.h"
#include "update/update_frame.h"
#include "update/update_package.h"

static int debug = 1;

namespace {

// Set by a refused run and cleared when update_ec20_web begins the next; atomic so it can be read
// without a lock.
std::atomic<bool> g_refused{false};
std::mutex g_install_mutex;
std::condition_variable g_install_cv;
// Only ever incremented under g_install_mutex; a waiter waits for any value other than the one it
// recorded, so wrap-around still counts as a change.
unsigned g_install_generation = 0;

// The entry itself: a link to a regular file is not one.
bool IsRegularFile(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Names of regular files in a system directory that pass the name check,
// sorted; names that do not are logged and left out.
std::vector<std::string> FilesIn(const char *system_dir, bool (*wanted)(const std::string &))
{
    std::vector<std::string> names;
    std::string dir = Platform_Path(system_dir);
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        // The kind filter runs before the name check, so only files of the wanted kind can produce
        // the "refused" log line.
        if (name == "." || name == ".." || !wanted(name))
            continue;
        if (!Update_SafeName(name)) {
            LOG_ERROR("package file name refused: \"%s\"", name.c_str());
            continue;
        }
        // Tested with lstat, so links, directories and other entry types are left out without a
        // log line.
        if (IsRegularFile(dir + "/" + name))
            names.push_back(name);
    }
    ::closedir(d);
    // readdir order is unspecified; sorting makes a caller's choice of names.front() the same on
    // every run.
    std::sort(names.begin(), names.end());
    return names;
}

bool EndsWith(const std::string &s, const char *tail)
{
    size_t n = std::strlen(tail);
    // Example: name "a.so" and tail ".so": size 4 is at least 3 and the comparison from offset 1
    // matches; a name shorter than the tail is never compared.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool IsLibrary(const std::string &name)
{
    return EndsWith(name, ".so");
}

bool IsApplication(const std::string &name)
{
    // rfind from position 0 tests only a prefix: "EG12" matches, "xEG" does not.
    return name.rfind("EG", 0) == 0;
}

bool IsBin(const std::string &name)
{
    return EndsWith(name, ".bin");
}

void InstallFinished()
{
    {
        // The counter changes under the mutex before the notification, so a waiter that has just
        // tested its predicate cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(g_install_mutex);
        ++g_install_generation;
    }
    g_install_cv.notify_all();
}

std::mutex g_event_mutex;
std::condition_variable g_event_cv;

// Best-effort steps of an installation: what follows does not depend on
// them, so a failure is logged (the platform names the cause) and counted
// into the caller's result where it has one.
int SyncStep(const char *what)
{
    if (Platform_Sync() == 0)
        return 0;
    LOG_ERROR("update: sync after %s failed", what);
    return -1;
}

int RemoveLeftover(const char *path, bool tree)
{
    // tree selects a recursive removal; a failure is logged and returned as -1 so callers can OR
    // it into their result.
    if ((tree ? Platform_RemoveTree(path) : Platform_RemoveFile(path)) == 0)
        return 0;
    LOG_ERROR("update: %s left behind", path);
    return -1;
}

// Text fit to stand on a command line as one word: nothing a shell reads.
bool PlainWord(const std::string &s)
{
    // Only letters, digits and the listed punctuation pass; spaces, quotes, ';', '$' and '&' fail,
    // and a leading '-' is refused so the word cannot read as an option.
    if (s.empty() || s.size() > 200 || s[0] == '-')
        return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::strchr("._@:/+=-~%,", c)))
            return false;
    return true;
}

}  // namespace

void set_update_success_failed(int component, int ok)
{
    // Components 0 to 3 map to bits 4 to 7: component 2 with ok 1 sets 0x40 and keeps the other
    // bits; any other input leaves the word unchanged.
    if (component < 0 || component > 3 || (ok != 0 && ok != 1))
        return;
    uint32_t word = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
    uint32_t bit = 1u << (component + 4);
    word = ok ? (word | bit) : (word & ~bit);
    SetMonitorParaToShareMemory(MONITOR_UPDATE_MASK, &word);
}

int get_update_info()
{
    uint32_t word = 0;
    GetMonitorParaFromShareMemory(MONITOR_UPDATE_MASK, &word);
    // Only bits 0 to 7 are returned, so the component bits 4 to 7 are included and higher bits are
    // not.
    return static_cast<int>(word & 0xFF);
}

int change_file_mode(const char *system_path)
{
    // Through a descriptor of the file itself: a link's target is never
    // made writable for all.
    std::string path = Platform_Path(system_path);
    // O_NOFOLLOW makes the open fail on a link and O_NONBLOCK keeps it from waiting on a FIFO; the
    // fstat then tests the very file the mode and owner changes go to.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        LOG_ERROR("mode of %s not changed: not a regular file", system_path);
        return -1;
    }
    // A fchmod failure stays in rc; the ownership steps below can only add a failure, not clear
    // one.
    int rc = ::fchmod(fd, 0777);
    Platform_FixedWait(1000);
    // Owner and group root: refused when not running as root, which is
    // only the case on a PC.
    if (::fchown(fd, 0, static_cast<gid_t>(-1)) != 0 && errno != EPERM)
        rc = -1;
    Platform_FixedWait(1000);
    if (::fchown(fd, static_cast<uid_t>(-1), 0) != 0 && errno != EPERM)
        rc = -1;
    Platform_FixedWait(1000);
    ::close(fd);
    return rc == 0 ? 0 : -1;
}

int Update_InstallFile(const std::string &source, const std::string &destination, unsigned mode)
{
    std::string from = Platform_Path(source), to = Platform_Path(destination);
    // The part file lies beside the destination, so the final rename stays in one file system and
    // replaces the destination in one step.
    std::string part = to + ".new";
    // Neither end is ever opened through a link: a package's link must not
    // install what it points to, and the part file is made afresh.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        LOG_ERROR("install %s refused: not a regular file", source.c_str());
        return -1;
    }
    ::unlink(part.c_str());
    // The umask can narrow the mode given to open, hence the explicit fchmod after copying.
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        ::close(in);
        LOG_ERROR("install %s: cannot create %s", source.c_str(), part.c_str());
        return -1;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            ok = false;
            break;
        }
        // write may take fewer bytes than asked; the loop resumes at done until the chunk is out,
        // and 0 or a negative count fails the copy.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ::close(in);
    // The data is flushed with fsync before the rename makes it visible under the destination
    // name; close is evaluated even after a failure so the descriptor is released.
    ok = ok && ::fchmod(out, mode) == 0 && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    if (!ok || ::rename(part.c_str(), to.c_str()) != 0) {
        ::unlink(part.c_str());
        LOG_ERROR("install %s as %s failed: the old file stays", source.c_str(), destination.c_str());
        return -1;
    }
    ::unlink(from.c_str());
    LOG_INFO("installed %s as %s", source.c_str(), destination.c_str());
    return 0;
}

int update_lib_so()
{
    int rc = 0;
    // Each library is installed on its own; one failure sets rc to -1 but the rest are still
    // tried.
    for (const auto &name : FilesIn("/usrdata/update", IsLibrary)) {
        std::string source = "/usrdata/update/" + name;
        change_file_mode(source.c_str());
        if (Update_InstallFile(source, "/usr/lib/" + name, 0777) != 0)
            rc = -1;
    }
    if (SyncStep("installing the libraries") != 0)
        rc = -1;
    return rc;
}

int update_other()
{
    // Libraries are installed only when this particular library came in the package; the steps'
    // results are not passed on, and update_other returns 0 in every case.
    if (check_file_exist("/usrdata/update/libINSRTK_LIB.so"))
        update_lib_so();
    if (check_file_exist("/usrdata/update/unzip")) {
        change_file_mode("/usrdata/update/unzip");
        Update_InstallFile("/usrdata/update/unzip", "/usr/bin/unzip", 0777);
        SyncStep("installing unzip");
    }
    if (check_file_exist("/usrdata/update/NEW_ConfigFile.txt")) {
        change_file_mode("/usrdata/update/NEW_ConfigFile.txt");
        if (Update_InstallFile("/usrdata/update/NEW_ConfigFile.txt", "/app/ConfigFile.txt", 0777) == 0) {
            // The backups are made only once the new file is in place; uncopied counts the failed
            // copies, 0 to 2.
            int uncopied = Platform_CopyFile("/app/ConfigFile.txt", "/app/ConfigFileBackup.txt") != 0;
            uncopied += Platform_CopyFile("/app/ConfigFile.txt", "/app/ConfigFileBackup_cp.txt") != 0;
            if (uncopied)
                LOG_ERROR("update: the new configuration file is not in both backups");
        }
        SyncStep("installing the configuration file");
    }
    return 0;
}

int Update_InstallApplication()
{
    // Names sort as text, so with "EG2" and "EG10" both present, "EG10" is installed.
    auto names = FilesIn("/usrdata/update", IsApplication);
    if (names.empty())
        return 1;
    if (names.size() > 1)
        LOG_ERROR("%zu applications in the package; \"%s\" is installed", names.size(), names.front().c_str());
    if (Update_InstallFile("/usrdata/update/" + names.front(), "/app/j6", 0755) != 0)
        return -1;
    if (Platform_MakeExecutable("/app/j6", false) != 0) {
        LOG_ERROR("update: the new controller cannot be made executable");
        return -1;
    }
    return 0;
}

bool Update_CheckWebPages(const std::string &system_path, std::string *reason)
{
    UpdateArchiveRule pages;
    pages.top_folder = "www";
    // Default size limit; /WEBSERVER is the folder whose free space the check measures.
    return Update_CheckArchive(system_path, pages, "/WEBSERVER", reason) == 0;
}

int Update_InstallWebPages(bool final_sync)
{
    if (!check_file_exist("/usrdata/update/www.bin") && !Update_IsLink("/usrdata/update/www.bin"))
        return 1;
    if (Platform_MoveFile("/usrdata/update/www.bin", "/WEBSERVER/www.zip") != 0)
        return -1;
    // Checked before the old pages are removed: a bad archive keeps them.
    std::string reason;
    if (!Update_CheckWebPages("/WEBSERVER/www.zip", &reason)) {
        LOG_ERROR("web pages archive refused (%s): old pages kept", reason.c_str());
        std::printf("web pages refused: %s\r\n", reason.c_str());
        RemoveLeftover("/WEBSERVER/www.zip", false);
        return -1;
    }
    // The old pages go, never what a link in their place points to.
    if (Update_RemovePath("/WEBSERVER/www") != 0) {
        LOG_ERROR("old web pages cannot be removed: new pages not unpacked");
        RemoveLeftover("/WEBSERVER/www.zip", false);
        return -1;
    }
    Platform_FixedWait(1000);
    UpdateArchiveRule pages;
    pages.top_folder = "www";
    // The rule requires every member under www, so the new tree lands where the old one was
    // removed.
    int unpacked = Update_Unpack("/WEBSERVER/www.zip", "/WEBSERVER/", pages, &reason);
    Platform_FixedWait(5000);
    if (unpacked != UPDATE_UNPACK_OK) {
        LOG_ERROR("web pages not unpacked: %s", reason.c_str());
        std::printf("web pages refused: %s\r\n", reason.c_str());
        RemoveLeftover("/WEBSERVER/www.zip", false);
        return -1;
    }
    int rc = 0;
    // A failure here leaves the new pages installed but makes the result -1; the later steps OR 0
    // or -1 into rc, so rc stays 0 or -1.
    if (Platform_MakeExecutable("/WEBSERVER/www/", true) != 0) {
        LOG_ERROR("update: the new web pages cannot be made readable to the web server");
        rc = -1;
    }
    rc |= RemoveLeftover("/WEBSERVER/www.zip", false);
    rc |= SyncStep("installing the web pages");
    // A second sync one second later; update_ec20_web passes false.
    if (final_sync) {
        Platform_FixedWait(1000);
        rc |= SyncStep("installing the web pages");
    }
    return rc;
}

bool Update_PackageRefused()
{
    return g_refused;
}

void Update_SetPackageRefused(bool refused)
{
    g_refused = refused;
}

unsigned Update_InstallGeneration()
{
    std::lock_guard<std::mutex> lock(g_install_mutex);
    return g_install_generation;
}

bool Update_WaitInstallFinished(unsigned generation, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_install_mutex);
    // The predicate handles spurious wake-ups and wait_for returns its last value, so true means
    // the generation changed, even just as the time ran out.
    return g_install_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return g_install_generation != generation; });
}

void Update_Notify()
{
    { std::lock_guard<std::mutex> lock(g_event_mutex); }
    g_event_cv.notify_all();
}

bool Update_WaitUntil(const std::function<bool()> &condition, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g_event_mutex);
    // The condition is evaluated under g_event_mutex at each wake; the state it reads must change
    // before Update_Notify is called.
    return g_event_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
}

int update_ec20_web()
{
    // Cleared first, so Update_PackageRefused reports only this run.
    g_refused = false;
    int cleared = Platform_RemoveTree("/usrdata/update");
    Platform_FixedWait(100);
    if (cleared != 0 || Platform_MakeDirectory("/usrdata/update") != 0) {
        // Unpacking into what an earlier package left would mix the two.
        LOG_ERROR("update: /usrdata/update cannot be emptied: package not installed");
        set_web_update_state(-1);
        // Every exit of this function calls InstallFinished, so a waiter on the generation wakes
        // on failure as well.
        InstallFinished();
        return -1;
    }
    Platform_FixedWait(100);
    std::string reason;
    bool refused = false;
    // A link named J6.zip also enters and is handed to Update_Unpack; with no archive at all
    // refused stays false and the run continues on the freshly made folder.
    if (check_file_exist("/usrdata/J6.zip") || Update_IsLink("/usrdata/J6.zip")) {
        int unpacked = Update_Unpack("/usrdata/J6.zip", "/usrdata/update", UpdateArchiveRule{}, &reason);
        if (unpacked == UPDATE_UNPACK_OK)
            Platform_FixedWait(8000);
        SyncStep("unpacking the package");
        // The archive is removed whatever the unpack result.
        RemoveLeftover("/usrdata/J6.zip", true);
        // Any result but OK refuses the package, including unzip failing or not starting.
        refused = unpacked != UPDATE_UNPACK_OK;
    }
    if (TolvanMonitor.data)
        static_cast<uint8_t *>(TolvanMonitor.data)[13267] = 0;
    // The web pages of a Bluetooth package wait in /usrdata until now.
    if (!refused && Update_BluetoothOrdered() && check_file_exist("/usrdata/www.bin") &&
        Platform_MoveFile("/usrdata/www.bin", "/usrdata/update/www.bin") != 0) {
        LOG_ERROR("update: the package's web pages cannot be moved into it: package not installed");
        Update_RemovePath("/usrdata/update");
        set_web_update_state(-1);
        InstallFinished();
        return -1;
    }
    // The pages inside are checked before anything of the package goes in.
    if (!refused && (check_file_exist("/usrdata/update/www.bin") || Update_IsLink("/usrdata/update/www.bin")))
        refused = !Update_CheckWebPages("/usrdata/update/www.bin", &reason);
    if (refused) {
        // Nothing of it is installed.
        std::printf("update package refused: %s\r\n", reason.c_str());
        LOG_ERROR("update package refused: %s", reason.c_str());
        Update_RemovePath("/usrdata/update");
        set_web_update_state(-1);
        g_refused = true;
        InstallFinished();
        return -1;
    }
    // Without is_update(0) and without a Bluetooth order nothing is installed, yet the run counts
    // as finished with 0.
    if (!is_update(0) && !Update_BluetoothOrdered()) {
        std::printf("**********skip update ec20 .....\r\n");
        InstallFinished();
        return 0;
    }
    // State 2 is set before anything is copied.
    set_web_update_state(2);
    update_other();
    Config_ReplaceLine(CONFIG_FILE_PATH, 306, "Update:1");
    // Runs after update_other, so the libraries are in place before the new application; only its
    // result decides the success bit, while the web pages' result is not used.
    int app = Update_InstallApplication();
    SyncStep("installing the application");
    SyncStep("installing the application");
    Update_InstallWebPages(false);
    // Both 0 and 1 (no application in the package) set bit 4; only -1 leaves it unchanged.
    if (app >= 0)
        set_update_success_failed(0, 1);
    InstallFinished();
    return 0;
}

int updata_func(const UpdateFtpOrder &ftp)
{
    // Every field that reaches the ftpget argument vector must be a plain word, and the port must
    // be 1 to 65535.
    if (!PlainWord(ftp.user) || !PlainWord(ftp.password) || !PlainWord(ftp.host) || !PlainWord(ftp.path) ||
        ftp.port <= 0 || ftp.port > 65535) {
        LOG_ERROR("download order refused: a field is not plain text");
        return -1;
    }
    // An argument vector keeps each field a single argument, whatever it contains.
    std::vector<std::string> command{"ftpget", "-u", ftp.user, "-p", ftp.password,
                                     ftp.host + ":" + std::to_string(ftp.port), "/usrdata/J6updata.zip", ftp.path};
    std::printf("ftpget -u %s -p %s %s:%d /usrdata/J6updata.zip %s\r\n", ftp.user.c_str(), ftp.password.c_str(),
                ftp.host.c_str(), ftp.port, ftp.path.c_str());
    int runs = 0;
    // At most 12 attempts, 5 s apart; the twelfth failure returns 0, the download-failed result.
    while (Platform_RunProgram(command) != 0) {
        if (++runs >= 12)
            return 0;
        Platform_FixedWait(5000);
    }
    // Unpacked into a folder of its own, so only the download's own
    // firmware archive is taken (never another ".bin" lying in /usrdata).
    if (Platform_RemoveTree("/usrdata/download") != 0) {
        LOG_ERROR("download: /usrdata/download cannot be emptied: not unpacked");
        RemoveLeftover("/usrdata/J6updata.zip", false);
        return -1;
    }
    std::string reason;
    // Default rule: no top folder required and the default size limit.
    int unpacked = Update_Unpack("/usrdata/J6updata.zip", "/usrdata/download", UpdateArchiveRule{}, &reason);
    Platform_FixedWait(2000);
    RemoveLeftover("/usrdata/J6updata.zip", false);
    // Only a refused archive gives -1; unzip failing or not starting gives 0, like a failed
    // download.
    if (unpacked == UPDATE_UNPACK_REFUSED) {
        LOG_ERROR("download refused: %s", reason.c_str());
        RemoveLeftover("/usrdata/download", true);
        return -1;
    }
    if (unpacked != UPDATE_UNPACK_OK) {
        RemoveLeftover("/usrdata/download", true);
        return 0;
    }
    // At most 1024 bytes are read into a zeroed 1025-byte array, so the text is always terminated;
    // a longer manifest is parsed from its first 1024 bytes.
    char text[1025] = {};
    int fd = ::open(Platform_Path("/usrdata/download/message.cfg").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0)
        ::close(fd);
    if (n < 0) {
        RemoveLeftover("/usrdata/download", true);
        return -1;
    }
    std::string check_text;
    // checkCode is kept as its JSON text, so a string value keeps its quotes; the MD5 is later
    // looked for as a substring of it.
    if (json_object *root = json_tokener_parse(text)) {
        json_object *member = nullptr;
        if (json_object_object_get_ex(root, "checkCode", &member))
            check_text = json_object_to_json_string(member);
        json_object_put(root);
    }
    auto bins = FilesIn("/usrdata/download", IsBin);
    // Exactly one .bin must come with the manifest; none or several refuse the download.
    if (check_text.empty() || bins.size() != 1) {
        LOG_ERROR("download without checkCode or without exactly one firmware archive (%zu)", bins.size());
        RemoveLeftover("/usrdata/download", true);
        return -1;
    }
    RemoveLeftover("/usrdata/J6.zip", false);
    // Goes through Update_InstallFile, so J6.zip appears in one rename and the .bin leaves the
    // download folder.
    int moved = Update_InstallFile("/usrdata/download/" + bins.front(), "/usrdata/J6.zip", 0644);
    RemoveLeftover("/usrdata/download", true);
    std::string md5;
    if (moved != 0 || !Update_Md5File("/usrdata/J6.zip", &md5)) {
        std::printf("mymd5_value=%s\n", md5.c_str());
        return -1;
    }
    if (check_text.find(md5) == std::string::npos) {
        LOG_ERROR("download MD5 %s not in checkCode: refused", md5.c_str());
        RemoveLeftover("/usrdata/J6.zip", false);
        return 0;
    }
    // Only a matching MD5 sets web state 1 and posts OP_WEB_UPDATE.
    set_web_update_state(1);
    PostMonitorOperate(OP_WEB_UPDATE);
    SyncStep("the download");
    return 1;
}

// f19 user, f20 password, f21 server address, f22 port, f23 remote path.
int Cloud_DownloadUpdate(const CloudUpdateOrder *order)
{
    // The order's fields become strings here, so updata_func's plain-word and port checks apply to
    // every cloud order.
    UpdateFtpOrder ftp;
    ftp.user = order->f19;
    ftp.password = order->f20;
    ftp.host = order->f21;
    ftp.port = order->f22;
    ftp.path = order->f23;
    return updata_func(ftp);
}
