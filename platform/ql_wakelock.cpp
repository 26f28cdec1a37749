// Wake locks through the kernel's user-space wake-lock files: writing a name
// to "/sys/power/wake_lock" takes the lock, writing it to
// "/sys/power/wake_unlock" releases it, and reading "wake_lock" lists the
// locks held.  On a PC the "wake_lock" file under the root is that list, kept
// by these operations, so a person can see which locks are held.
#include "platform/ql_wakelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int kMaxName = 28;
constexpr const char *kLockFile = "/sys/power/wake_lock";
constexpr const char *kUnlockFile = "/sys/power/wake_unlock";

std::mutex g_mutex;
std::map<int, std::string> g_names;  // handle -> registered name

bool OnHost()
{
    return !Platform_Root().empty();
}

bool WriteName(const char *file, const std::string &name)
{
    int fd = ::open(Platform_Path(file).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
    return ::close(fd) == 0 && ok;
}

// Host: rewrites the list of held locks with name added or removed.
bool HostUpdate(const std::string &name, bool hold)
{
    std::string path = Platform_Path(kLockFile);
    std::vector<std::string> held;
    {
        std::ifstream in(path);
        for (std::string word; in >> word;)
            if (word != name)
                held.push_back(word);
    }
    if (hold)
        held.push_back(name);
    std::string text;
    for (auto &w : held)
        text += w + " ";
    if (!text.empty())
        text.back() = '\n';
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int Request(int handle, bool hold)
{
    if (handle < 0) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_names.find(handle);
    if (it == g_names.end()) {
        errno = EINVAL;
        return -1;
    }
    bool ok = OnHost() ? HostUpdate(it->second, hold) : WriteName(hold ? kLockFile : kUnlockFile, it->second);
    return ok ? 0 : -1;
}

}  // namespace

int Ql_SLP_WakeLock_Create(const char *name, int length)
{
    if (!name || length < 1 || length > kMaxName || static_cast<int>(strnlen(name, kMaxName + 1)) < length) {
        errno = EINVAL;
        return -1;
    }
    std::string path = Platform_Path(kLockFile);
    if (OnHost()) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (OnHost() ? O_CREAT : 0), 0644);
    if (fd < 0)
        return -1;
    char full[64];
    std::snprintf(full, sizeof full, "%d.%.*s", static_cast<int>(::getpid()), length, name);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_names[fd] = full;
    return fd;
}

int Ql_SLP_WakeLock_Lock(int handle)
{
    return Request(handle, true);
}

int Ql_SLP_WakeLock_Unlock(int handle)
{
    return Request(handle, false);
}

int Ql_SLP_WakeLock_Destroy(int handle)
{
    if (handle < 0) {
        errno = EINVAL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_names.erase(handle) == 0) {
            errno = EINVAL;
            return -1;
        }
    }
    return ::close(handle);
}
