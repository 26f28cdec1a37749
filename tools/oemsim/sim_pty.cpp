#include "tools/oemsim/sim_pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/serial_device.h"

SimPty g_pty;

namespace {

struct Speed {
    speed_t code;
    int baud;
};
const Speed kSpeeds[] = {
    {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400},   {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    {B921600, 921600},
};

std::string Errno(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

int SimPty_Open(const std::string &link, std::string *error)
{
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        *error = Errno("posix_openpt");
        return -1;
    }
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        *error = Errno("grantpt/unlockpt");
        ::close(master);
        return -1;
    }
    char name[PATH_MAX];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        *error = Errno("ptsname");
        ::close(master);
        return -1;
    }
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        *error = Errno("open slave");
        ::close(master);
        return -1;
    }
    // Raw: no echo of the board's output back to the board, no line
    // discipline between the board and the controller.
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    tcsetattr(slave, TCSANOW, &t);
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = link + " is a directory";
            ::close(slave);
            ::close(master);
            return -1;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(name, link.c_str()) != 0) {
        *error = Errno(("symlink " + link).c_str());
        ::close(slave);
        ::close(master);
        return -1;
    }
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && ::inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(watch);
        watch = -1;
    }
    // A note left for an earlier terminal of the same number is not this line's.
    std::string note = Platform_SerialSpeedNote(name);
    if (!note.empty())
        ::unlink(note.c_str());
    g_pty = SimPty{master, slave, name, link, watch, 0};
    return 0;
}

void SimPty_Close()
{
    if (!g_pty.link.empty()) {
        char target[PATH_MAX];
        ssize_t n = ::readlink(g_pty.link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (g_pty.slave_name == target)
                ::unlink(g_pty.link.c_str());
        }
    }
    if (g_pty.watch >= 0)
        ::close(g_pty.watch);
    if (g_pty.slave >= 0)
        ::close(g_pty.slave);
    if (g_pty.master >= 0)
        ::close(g_pty.master);
    g_pty = SimPty{};
}

int SimPty_LineBaud()
{
    // The controller's platform notes the speed it set beside the line; the
    // terminal's own setting counts when there is no note.
    // The note is replaced whole (a new file each time), so its inode tells
    // whether it changed since it was last read.
    static std::string read_note;
    static ino_t read_inode = 0;
    static int read_baud = 0;
    std::string note = Platform_SerialSpeedNote(g_pty.slave_name);
    struct stat st {};
    if (!note.empty() && ::stat(note.c_str(), &st) == 0) {
        if (note != read_note || st.st_ino != read_inode) {
            std::ifstream in(note);
            int baud = 0;
            if (!(in >> baud))
                baud = 0;
            read_note = note;
            read_inode = st.st_ino;
            read_baud = baud;
        }
        if (read_baud > 0)
            return read_baud;
    }
    termios t{};
    if (g_pty.slave < 0 || tcgetattr(g_pty.slave, &t) != 0)
        return 0;
    speed_t code = cfgetospeed(&t);
    for (const Speed &s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

int SimPty_WatchOpens()
{
    if (g_pty.watch < 0)
        return 0;
    int opens = 0;
    bool closed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = ::read(g_pty.watch, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW) {
                // Lost count: assume somebody is there.
                g_pty.listeners = g_pty.listeners > 0 ? g_pty.listeners : 1;
                ++opens;
            }
            if (e->mask & IN_OPEN) {
                ++g_pty.listeners;
                ++opens;
            }
            if ((e->mask & IN_CLOSE) && g_pty.listeners > 0) {
                --g_pty.listeners;
                closed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // What was written for the one who left must not wait in the line's
    // buffers for the next one who opens it: nothing is written while the
    // line is closed, and what is left from before goes now.
    if (opens > 0 || (closed && g_pty.listeners == 0))
        tcflush(g_pty.slave, TCIFLUSH);
    return opens;
}

bool SimPty_Listening()
{
    return g_pty.watch < 0 || g_pty.listeners > 0;
}
