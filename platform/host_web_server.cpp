#include "platform/host_web_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/platform.h"

extern char **environ;

namespace {

constexpr const char *kServer = "/usr/sbin/lighttpd";

constexpr int Status(int exit_code)
{
    return (exit_code & 0xff) << 8;
}

bool AllDigits(const std::string &text)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The PID in the root's pid file when that process is the web server.
pid_t RootServerPid()
{
    std::ifstream file(Platform_Path("/var/run/lighttpd.pid"));
    std::string text;
    if (!(file >> text) || !AllDigits(text))
        return -1;
    pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    int fd = ::open(("/proc/" + text + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char cmdline[64] = {};
    ssize_t n = ::read(fd, cmdline, sizeof cmdline - 1);
    ::close(fd);
    return n > 0 && std::strcmp(cmdline, kServer) == 0 ? pid : -1;
}

// Ends the server and waits for it to be gone (its port free again).
int StopServer(pid_t pid)
{
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (::kill(pid, SIGTERM) != 0) {
        if (pidfd >= 0)
            ::close(pidfd);
        return Status(1);
    }
    if (pidfd >= 0) {
        struct pollfd p = {pidfd, POLLIN, 0};
        if (::poll(&p, 1, 3000) == 0) {
            ::kill(pid, SIGKILL);
            ::poll(&p, 1, 1000);
        }
        ::close(pidfd);
    }
    return Status(0);
}

// The server keeps none of the controller's descriptors (ports, lines).  The
// module's C library predates posix_spawn's close-from action, so the child
// closes them itself between fork and exec.
pid_t SpawnWithoutOurDescriptors(char *const argv[])
{
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
        for (int fd = 3; fd < limit; ++fd)
            ::close(fd);
    ::execv(argv[0], argv);
    ::_exit(127);
}

int StartServer(const std::string &config)
{
    std::string mapped = Platform_Path(config);
    if (::access(mapped.c_str(), R_OK) != 0 || ::access(kServer, X_OK) != 0)
        return Status(1);
    pid_t running = RootServerPid();
    if (running > 0)
        StopServer(running);
    std::string program = kServer, option = "-f";
    char *argv[] = {program.data(), option.data(), mapped.data(), nullptr};
    pid_t pid = SpawnWithoutOurDescriptors(argv);
    if (pid < 0)
        return Status(127);
    // The server forks into the background once it listens; this waits for the parent.
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0)
        return -1;
    return status;
}

}  // namespace

bool HostWebServer_Run(const std::vector<std::string> &words, int *status)
{
    if (words.size() == 2 && words[0] == "kill" && AllDigits(words[1])) {
        pid_t pid = static_cast<pid_t>(std::atol(words[1].c_str()));
        // Another root's server (or any other process) is not this receiver's to end.
        *status = pid == RootServerPid() ? StopServer(pid) : Status(1);
        return true;
    }
    if (words.size() == 3 && words[0] == kServer && words[1] == "-f" && !words[2].empty() && words[2][0] == '/') {
        *status = StartServer(words[2]);
        return true;
    }
    return false;
}
