/*
 * Implements the named operations with one result rule: 0 when done, or -1 with errno set after
 * Failed, Refused or Outcome prints one line. Each operation first refuses bad arguments (empty
 * paths, paths holding a newline, out-of-range numbers), then branches on OnHost. On the module it
 * runs the program by argument vector through Platform_Exec or makes the system call; on a PC it
 * journals the module's command through the host shell and acts on the files under the root or
 * calls a host emulation. File operations share FileOp, which journals only on a PC and runs the
 * same std::filesystem action on mapped paths on both platforms; mount and process programs share
 * MountProgram, which on a PC only journals.
 */
#include "platform/platform_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/host_shell.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

// Copied by Platform_SetClock to build the environment of date.
extern char **environ;

namespace {

constexpr const char *kPartitionScript = "/home/root/fdisk/fdisk.sh";
constexpr const char *kDeletePartitionScript = "/home/root/fdisk/deldisk.sh";
constexpr const char *kWebServer = "/usr/sbin/lighttpd";
constexpr const char *kWebServerConf = "/etc/lighttpd.conf";
// Zone given to date through TZ; on a PC it is journalled as an export line.
constexpr const char *kClockZone = "CST-8";

bool OnHost()
{
    return !Platform_Root().empty();
}

int Failed(const std::string &command, int error)
{
    std::printf("%s failed: %s\r\n", command.c_str(), std::strerror(error));
    std::fflush(stdout);
    // Set after printing, since printf may change errno and the caller reads it.
    errno = error;
    return -1;
}

int Refused(const char *what)
{
    std::printf("%s refused: argument out of range\r\n", what);
    std::fflush(stdout);
    errno = EINVAL;
    return -1;
}

// 0 when the wait status is a clean exit; else the failure is printed.
int Outcome(const std::string &command, int status)
{
    // A -1 from Platform_Exec with errno 0 is reported as ENOENT, so callers never see -1 with
    // errno 0.
    if (status == -1)
        return Failed(command, errno ? errno : ENOENT);
    // Only a normal exit with code 0 succeeds; a nonzero exit or a signal prints the raw wait
    // status and sets EIO.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    std::printf("%s failed, status %d\r\n", command.c_str(), status);
    std::fflush(stdout);
    errno = EIO;
    return -1;
}

// Runs a module program and waits for it.
int Run(const std::vector<std::string> &argv)
{
    // The joined words only name the command in a failure line; on a PC Platform_Exec journals the
    // run itself.
    return Outcome(HostShell_JournalLine(argv, false), Platform_Exec(argv));
}

// A file operation done by system calls on both platforms (on a PC on the
// root's files); the host journals the module's command for it.
template <typename Action>
int FileOp(const std::string &command, Action action)
{
    // Journalled before the action, so the line is written even when the action fails.
    if (OnHost())
        HostShell_Journal(command);
    std::error_code ec;
    action(ec);
    // The error code's value is an errno number, which Failed prints and leaves in errno.
    return ec ? Failed(command, ec.value()) : 0;
}

bool Blank(const std::string &path)
{
    // A newline is refused so each journalled command stays on one line.
    return path.empty() || path.find('\n') != std::string::npos;
}

fs::path Into(const fs::path &from, const fs::path &to)
{
    std::error_code ec;
    // As cp and mv do: "/a/f" to an existing directory "/b" becomes "/b/f"; otherwise `to` is the
    // new name. An error from is_directory counts as not a directory.
    return fs::is_directory(to, ec) ? to / from.filename() : to;
}

}  // namespace

int Platform_I2cSet(int bus, int address, int reg, int value)
{
    // Address is 7-bit, register and value one byte; a refused call journals nothing.
    if (bus < 0 || address < 0 || address > 0x7f || reg < 0 || reg > 0xff || value < 0 || value > 0xff)
        return Refused("i2cset");
    char text[4][16];
    std::snprintf(text[0], sizeof text[0], "%d", bus);
    // Each field prints as two hex digits: register 5 gives "0x05".
    std::snprintf(text[1], sizeof text[1], "0x%02x", address);
    std::snprintf(text[2], sizeof text[2], "0x%02x", reg);
    std::snprintf(text[3], sizeof text[3], "0x%02x", value);
    std::vector<std::string> argv{"i2cset", "-f", "-y", text[0], text[1], text[2], text[3]};
    if (!OnHost())
        return Run(argv);
    std::string command = HostShell_JournalLine(argv, false);
    HostShell_Journal(command);
    // On a PC the byte goes into the register image; a failure is reported with the errno
    // HostShell_I2cSet leaves.
    return HostShell_I2cSet(bus, address, reg, value) == 0 ? 0 : Failed(command, errno);
}

int Platform_CopyFile(const std::string &from, const std::string &to)
{
    if (Blank(from) || Blank(to))
        return Refused("cp");
    // The journal shows system paths; the action maps both through Platform_Path and replaces
    // existing files while copying directories whole.
    return FileOp("cp " + from + " " + to + " -rf", [&](std::error_code &ec) {
        fs::path source = Platform_Path(from);
        fs::copy(source, Into(source, Platform_Path(to)),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    });
}

int Platform_MoveFile(const std::string &from, const std::string &to)
{
    if (Blank(from) || Blank(to))
        return Refused("mv");
    return FileOp("mv " + from + " " + to + " -f", [&](std::error_code &ec) {
        fs::path source = Platform_Path(from);
        fs::path target = Into(source, Platform_Path(to));
        fs::rename(source, target, ec);
        // rename fails across file systems, so only that error takes the copy path.
        if (ec == std::errc::cross_device_link) {
            // Another file system: copy, then remove the original, as mv does.
            ec.clear();
            // The target is emptied first; links are copied as links, and the source is removed
            // only after the copy succeeded, so a failed copy keeps the original.
            fs::remove_all(target, ec);
            fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
            if (!ec)
                fs::remove_all(source, ec);
        }
    });
}

int Platform_RemoveFile(const std::string &path)
{
    if (Blank(path))
        return Refused("rm");
    return FileOp("rm -f " + path, [&](std::error_code &ec) {
        // unlink does not remove directories; a file that is already missing counts as success.
        if (::unlink(Platform_Path(path).c_str()) != 0 && errno != ENOENT)
            ec.assign(errno, std::generic_category());
    });
}

int Platform_RemoveTree(const std::string &path)
{
    if (Blank(path))
        return Refused("rm");
    // remove_all on a missing path reports no error, so missing is no failure.
    return FileOp("rm " + path + " -rf", [&](std::error_code &ec) { fs::remove_all(Platform_Path(path), ec); });
}

int Platform_MakeDirectory(const std::string &path)
{
    if (Blank(path))
        return Refused("mkdir");
    // create_directories reports no error when the directory already exists.
    return FileOp("mkdir -p " + path,
                  [&](std::error_code &ec) { fs::create_directories(Platform_Path(path), ec); });
}

int Platform_SetMode(const std::string &path, mode_t mode)
{
    // Modes up to 07777 pass, so setuid, setgid and sticky bits are allowed.
    if (Blank(path) || mode > 07777)
        return Refused("chmod");
    char octal[8];
    // Printed in octal as chmod takes it: 0755 gives "755".
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    return FileOp(std::string("chmod ") + octal + " " + path, [&](std::error_code &ec) {
        if (::chmod(Platform_Path(path).c_str(), mode) != 0)
            ec.assign(errno, std::generic_category());
    });
}

int Platform_MakeExecutable(const std::string &path, bool recursive)
{
    if (Blank(path))
        return Refused("chmod");
    std::string command = recursive ? "chmod a+x -R " + path : "chmod a+x " + path;
    return FileOp(command, [&](std::error_code &ec) {
        constexpr fs::perms kExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::path top = Platform_Path(path);
        // Adds execute for owner, group and others and keeps the other bits, as a+x does.
        fs::permissions(top, kExecute, fs::perm_options::add, ec);
        if (ec || !recursive || !fs::is_directory(top, ec))
            return;
        // Walks every entry below the top and stops at the first error; symbolic links are skipped
        // because fs::permissions would follow them to their targets.
        for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
            if (!it->is_symlink())
                fs::permissions(it->path(), kExecute, fs::perm_options::add, ec);
    });
}

int Platform_Touch(const std::string &path)
{
    if (Blank(path))
        return Refused("touch");
    return FileOp("touch " + path, [&](std::error_code &ec) {
        // A missing file is created empty with 0644 (less the umask); an existing one keeps its
        // content, having no O_TRUNC.
        int fd = ::open(Platform_Path(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            ec.assign(errno, std::generic_category());
            return;
        }
        ::futimens(fd, nullptr);
        ::close(fd);
    });
}

int Platform_ReplaceLine(const std::string &path, int line, const std::string &text)
{
    if (Blank(path) || line < 1 || text.find('\n') != std::string::npos)
        return Refused("sed");
    std::string script = std::to_string(line) + "c " + text;
    if (!OnHost())
        return Run({"sed", "-i", script, path});
    // On the module the script is one argv word; the journal shows it in single quotes as a shell
    // line would.
    std::string command = "sed -i '" + script + "' " + path;
    HostShell_Journal(command);
    return HostShell_ReplaceLine(path, line, text) == 0 ? 0 : Failed(command, errno);
}

int Platform_Sync()
{
    if (OnHost())
        HostShell_Journal("sync");
    else
        ::sync();
    // sync reports nothing, so this always succeeds.
    return 0;
}

int Platform_Reboot()
{
    if (!OnHost())
        return Run({"reboot"});
    HostShell_Journal("reboot");
    HostShell_EndProcess(PLATFORM_EXIT_REBOOT);
}

int Platform_PowerOff()
{
    if (!OnHost())
        return Run({"shutdown", "-h", "now"});
    HostShell_Journal("shutdown -h now");
    HostShell_EndProcess(PLATFORM_EXIT_SHUTDOWN);
}

// The partition scripts are run by the shell, as they always were.
int Platform_PartitionCard()
{
    // Running /bin/sh with the script as argument does not need the script to be executable.
    if (!OnHost())
        return Outcome(kPartitionScript, Platform_Exec({"/bin/sh", kPartitionScript}));
    HostShell_Journal(kPartitionScript);
    // On a PC the card's directory is emptied and its result returned.
    return HostShell_EmptyCard();
}

int Platform_DeleteCardPartition()
{
    if (!OnHost())
        return Outcome(kDeletePartitionScript, Platform_Exec({"/bin/sh", kDeletePartitionScript}));
    HostShell_Journal(kDeletePartitionScript);
    return 0;
}

int Platform_FormatCard(const std::string &device)
{
    if (Blank(device))
        return Refused("mkfs.vfat");
    std::vector<std::string> argv{"mkfs.vfat", "-F", "32", "-I", device};
    if (!OnHost())
        return Run(argv);
    HostShell_Journal(HostShell_JournalLine(argv, false));
    return HostShell_EmptyCard();
}

namespace {

// Mount table programs: nothing to do on a PC, where the card is a directory.
int MountProgram(const std::vector<std::string> &argv)
{
    // On a PC the card is a directory, so the command is only journalled and succeeds.
    if (!OnHost())
        return Run(argv);
    HostShell_Journal(HostShell_JournalLine(argv, false));
    return 0;
}

}  // namespace

int Platform_Mount(const std::string &device, const std::string &dir)
{
    if (Blank(device) || Blank(dir))
        return Refused("mount");
    return MountProgram({"mount", device, dir});
}

int Platform_MountAll()
{
    return MountProgram({"mount", "-af"});
}

int Platform_RemountRootWritable()
{
    return MountProgram({"mount", "-o", "remount", "rw", "/"});
}

int Platform_Unmount(const std::string &dir, bool lazy)
{
    if (Blank(dir))
        return Refused("umount");
    return MountProgram(lazy ? std::vector<std::string>{"umount", "-l", dir} : std::vector<std::string>{"umount", dir});
}

int Platform_KillUsers(const std::string &dir, bool whole_mount)
{
    if (Blank(dir))
        return Refused("fuser");
    // -mk kills every process using the file system that holds dir; -k only those using dir.
    return MountProgram({"fuser", whole_mount ? "-mk" : "-k", dir});
}

int Platform_StopProgram(const std::string &name)
{
    if (Blank(name))
        return Refused("killall");
    return MountProgram({"killall", name});
}

int Platform_KillProcess(pid_t pid)
{
    if (pid <= 0)
        return Refused("kill");
    std::string command = "kill " + std::to_string(pid);
    // On a PC kill goes to the host shell; on the module SIGTERM is sent directly, with no kill
    // program run.
    if (OnHost())
        return Outcome(command, HostShell_RunWords({"kill", std::to_string(pid)}, false));
    return ::kill(pid, SIGTERM) == 0 ? 0 : Failed(command, errno);
}

int Platform_StartWebServer()
{
    return Platform_RunProgram({kWebServer, "-f", kWebServerConf});
}

int Platform_SetClock(const std::string &local_time)
{
    // Exactly 19 characters of digits, '-', ':' and space, as in "YYYY-MM-DD hh:mm:ss"; this also
    // keeps quotes out of the journalled command.
    if (local_time.size() != 19 || local_time.find_first_not_of("0123456789-: ") != std::string::npos)
        return Refused("date");
    std::string command = "date -s \"" + local_time + "\"";
    if (OnHost()) {
        // On a PC the clock is not touched; both lines are only journalled.
        HostShell_Journal(std::string("export TZ=") + kClockZone);
        HostShell_Journal(command);
        return 0;
    }
    // The child gets this process's environment with every TZ entry dropped and one TZ=CST-8
    // added, so this process's own TZ stays unchanged.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0)
            env.emplace_back(*e);
    env.push_back(std::string("TZ=") + kClockZone);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string date = "date", set = "-s", time = local_time;
    // posix_spawnp needs writable pointers, hence the string copies.
    char *argv[] = {date.data(), set.data(), time.data(), nullptr};
    pid_t child;
    int rc = ::posix_spawnp(&child, "date", nullptr, nullptr, argv, envp.data());
    // posix_spawnp returns its error number rather than setting errno, so rc goes to Failed.
    if (rc != 0)
        return Failed(command, rc);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return Failed(command, errno);
    return Outcome(command, status);
}

int Platform_RunProgram(const std::vector<std::string> &argv, bool background)
{
    // An empty program name is refused before anything is journalled.
    if (argv.empty() || argv[0].empty())
        return Refused("run");
    // In the background the status is 0 once started, so Outcome reports success.
    return Outcome(HostShell_JournalLine(argv, background), Platform_Exec(argv, background));
}
