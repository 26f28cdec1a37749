#include "platform/serial_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/platform.h"

namespace {

struct Offered {
    int master = -1;
    int hold = -1;  // our own slave descriptor: no hang-up while nobody is connected
    std::string slave;
};

std::mutex g_mutex;
std::map<std::string, Offered> g_offered;

// Remembers which link this controller made, so that after a restart in the
// same root (a reboot on the host) the link is known as its own and replaced,
// never followed to a pseudo-terminal that another program got meanwhile.
std::string MarkerPath(const std::string &system_path)
{
    std::string name = std::filesystem::path(system_path).filename().string();
    return Platform_Path("/var/run/" + name + ".offered");
}

std::string ReadLink(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    return target;
}

bool OwnStaleLink(const std::string &link, const std::string &marker)
{
    std::ifstream in(marker);
    std::string recorded;
    std::getline(in, recorded);
    return !recorded.empty() && recorded == ReadLink(link);
}

int Offer(const std::string &system_path, int flags)
{
    std::string link = Platform_Path(system_path);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    char name[PATH_MAX];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return -1;
    }
    int hold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (hold < 0) {
        ::close(master);
        return -1;
    }
    // Raw from the start: no echo of the controller's replies back into its
    // own input before a person's terminal program sets the line up.
    termios t{};
    if (::tcgetattr(hold, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(hold, TCSANOW, &t);
    }
    if (flags & O_NONBLOCK)
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    std::filesystem::create_directories(std::filesystem::path(MarkerPath(system_path)).parent_path(), ec);
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
        int saved = errno;
        ::close(hold);
        ::close(master);
        errno = saved;
        return -1;
    }
    std::ofstream(MarkerPath(system_path), std::ios::trunc) << name << "\n";

    std::lock_guard<std::mutex> lock(g_mutex);
    Offered &old = g_offered[system_path];
    if (old.hold >= 0)
        ::close(old.hold);
    old = Offered{master, hold, name};
    return master;
}

void Forget(const std::string &system_path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_offered.find(system_path);
    if (it == g_offered.end())
        return;
    if (it->second.hold >= 0)
        ::close(it->second.hold);
    g_offered.erase(it);
}

}  // namespace

int Platform_OpenSerial(const std::string &system_path, int flags, bool offer_far_end)
{
    std::string path = Platform_Path(system_path);
    if (Platform_Root().empty() || !offer_far_end)
        return ::open(path.c_str(), flags | O_CLOEXEC);

    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode) && OwnStaleLink(path, MarkerPath(system_path)))
        return Offer(system_path, flags);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) {
        Forget(system_path);  // somebody else simulates the far end now
        return fd;
    }
    // Nothing (or a dangling link) at the device path: nobody simulates the
    // far end, so offer it to a person.
    return Offer(system_path, flags);
}

std::string Platform_OfferedSerialSlave(const std::string &system_path)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_offered.find(system_path);
    return it == g_offered.end() ? "" : it->second.slave;
}

std::string Platform_SerialSpeedNote(const std::string &tty)
{
    const std::string pts = "/dev/pts/";
    if (Platform_Root().empty() || tty.compare(0, pts.size(), pts) != 0)
        return "";
    std::string number = tty.substr(pts.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return "";
    return Platform_Path("/var/run/line-speed/pts-" + number);
}

void Platform_NoteSerialSpeed(int fd, int baud)
{
    if (Platform_Root().empty() || fd < 0)
        return;
    std::string note = Platform_SerialSpeedNote(ReadLink("/proc/self/fd/" + std::to_string(fd)));
    if (note.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(note).parent_path(), ec);
    // Whole or not at all: the reader never sees half a number.
    std::string partial = note + ".new";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << baud << "\n";
        if (!out)
            return;
    }
    std::rename(partial.c_str(), note.c_str());
}
