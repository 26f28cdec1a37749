// The registrations and their monitor thread.  On the module the pins'
// sysfs "value" files raise priority events in an epoll set; on a PC the same
// files are plain, so the epoll set holds one inotify descriptor that reports
// each finished write of a registered pin's value file, and the level change
// is checked against the pin's edge setting the way the kernel would.
#include "platform/ql_eint.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/ql_gpio.h"

namespace {

struct EintEntry {
    int pin;
    int fd;           // the open "value" file
    int watch;        // host: inotify watch of the pin's folder
    int edge;
    int last_level;   // host: level seen at the last event
    Enum_EintCallback callback;
    EintEntry *next;
};

std::mutex g_mutex;             // the list, the descriptors and the thread flag
EintEntry *g_list = nullptr;
int g_epoll = -1;
int g_inotify = -1;             // host only
bool g_thread_running = false;
bool g_external = false;        // a caller's loop delivers the edges

bool OnHost()
{
    return !Platform_Root().empty();
}

const char *EdgeText(int edge)
{
    switch (edge) {
    case EINT_SENSE_RISING: return "rising";
    case EINT_SENSE_FALLING: return "falling";
    case EINT_SENSE_BOTH: return "both";
    default: return "none";
    }
}

EintEntry *Find(int pin)
{
    for (EintEntry *e = g_list; e; e = e->next)
        if (e->pin == pin)
            return e;
    return nullptr;
}

int ReadLevel(int fd)
{
    char c = 0;
    if (::pread(fd, &c, 1, 0) != 1)
        return -1;
    return c - '0';
}

int ReadLevelFile(int pin)
{
    std::string path = Ql_GPIO_Folder(pin) + "/value";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int level = ReadLevel(fd);
    ::close(fd);
    return level;
}

bool EdgeMatches(int edge, int before, int after)
{
    if (before == after || after < 0)
        return false;
    switch (edge) {
    case EINT_SENSE_RISING: return after == 1;
    case EINT_SENSE_FALLING: return after == 0;
    case EINT_SENSE_BOTH: return true;
    default: return false;
    }
}

struct Delivery {
    Enum_EintCallback callback;
    int pin;
    int level;
};

// Host: turns the inotify records into callbacks (collected under the lock,
// delivered after it, so a callback may disable its own pin).
int CollectHostEvents(Delivery *out, int capacity)
{
    alignas(struct inotify_event) char buffer[4096];
    ssize_t n = ::read(g_inotify, buffer, sizeof buffer);
    if (n <= 0)
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    int count = 0;
    for (char *p = buffer; p < buffer + n;) {
        auto *event = reinterpret_cast<struct inotify_event *>(p);
        p += sizeof(struct inotify_event) + event->len;
        if (event->len == 0 || std::strcmp(event->name, "value") != 0)
            continue;
        for (EintEntry *e = g_list; e; e = e->next) {
            if (e->watch != event->wd)
                continue;
            int level = ReadLevelFile(e->pin);
            if (EdgeMatches(e->edge, e->last_level, level) && count < capacity)
                out[count++] = {e->callback, e->pin, level};
            if (level >= 0)
                e->last_level = level;
        }
    }
    return count;
}

// Delivers the edges waiting in the epoll set, waiting up to `timeout_ms`
// for one; false when a pin could not be read (the set is broken).
bool DeliverPending(int timeout_ms)
{
    constexpr int kMaxEvents = 32;
    struct epoll_event events[kMaxEvents];
    int n = ::epoll_wait(g_epoll, events, kMaxEvents, timeout_ms);
    if (n < 0)
        return errno == EINTR;
    Delivery deliveries[64];
    int count = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (int i = 0; i < n && !failed; ++i) {
            int fd = events[i].data.fd;
            if (OnHost() && fd == g_inotify) {
                int got = CollectHostEvents(deliveries + count, 64 - count);
                failed = got < 0;
                count += got > 0 ? got : 0;
                continue;
            }
            for (EintEntry *e = g_list; e; e = e->next) {
                if (e->fd != fd)
                    continue;
                int level = ReadLevel(fd);
                if (level < 0) {
                    std::printf("eint monitor: read of pin %d failed, ret: %d\r\n", e->pin, level);
                    failed = true;
                } else if (count < 64) {
                    deliveries[count++] = {e->callback, e->pin, level};
                }
                break;
            }
        }
    }
    for (int i = 0; i < count; ++i)
        deliveries[i].callback(deliveries[i].pin, deliveries[i].level);
    return !failed;
}

void MonitorThread()
{
    while (DeliverPending(-1)) {
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_thread_running = false;  // a later registration starts a new one
}

// Creates the epoll set (and on a PC the inotify descriptor) on first use.
bool EnsureMonitor()
{
    if (g_epoll < 0) {
        g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (g_epoll < 0)
            return false;
    }
    if (OnHost() && g_inotify < 0) {
        g_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (g_inotify < 0)
            return false;
        struct epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = g_inotify;
        if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_inotify, &ev) != 0)
            return false;
    }
    if (!g_thread_running && !g_external) {
        std::thread monitor(MonitorThread);
        pthread_setname_np(monitor.native_handle(), "eint-monitor");
        monitor.detach();
        g_thread_running = true;
    }
    return true;
}

bool WriteEdge(int pin, int edge)
{
    std::string path = Ql_GPIO_Folder(pin) + "/edge";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (OnHost() ? O_CREAT | O_TRUNC : 0), 0644);
    if (fd < 0)
        return false;
    const char *text = EdgeText(edge);
    bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    return ::close(fd) == 0 && ok;
}

}  // namespace

int Ql_EINT_Enable(int pin, int edge, Enum_EintCallback callback)
{
    if (Ql_GPIO_Number(pin) < 0)
        return -2;
    if (!callback)
        return -3;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Find(pin)) {
        std::printf("Sorry,one pin cannot be EINT Enable twice\r\n");
        return -3;
    }
    int ret = Ql_GPIO_ExportInput(pin);
    if (ret < 0)
        return ret;
    if (!WriteEdge(pin, edge)) {
        std::printf("set pin: %d edge: %d failed, ret: %d\r\n", pin, edge, -3);
        return -3;
    }
    std::string folder = Ql_GPIO_Folder(pin);
    int fd = ::open((folder + "/value").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -3;
    int level = ReadLevel(fd);  // clears the pending state
    if (!EnsureMonitor()) {
        ::close(fd);
        return -3;
    }
    int watch = -1;
    if (OnHost()) {
        watch = ::inotify_add_watch(g_inotify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        if (watch < 0) {
            ::close(fd);
            return -3;
        }
    } else {
        struct epoll_event ev {};
        ev.events = EPOLLPRI | EPOLLERR;
        ev.data.fd = fd;
        if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
            std::printf("epoll_ctl(ADD) failed for fd %d. errno = %d (%m)\r\n", fd, errno);
            ::close(fd);
            return -3;
        }
    }
    g_list = new EintEntry{pin, fd, watch, edge, level, callback, g_list};
    return 0;
}

int Ql_EINT_Disable(int pin)
{
    if (Ql_GPIO_Number(pin) < 0)
        return -2;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EintEntry **link = &g_list;
        while (*link && (*link)->pin != pin)
            link = &(*link)->next;
        EintEntry *entry = *link;
        if (!entry)
            return -2;
        *link = entry->next;
        if (entry->watch >= 0) {
            // Another entry may share the watch when a root holds the same folder twice.
            bool shared = false;
            for (EintEntry *e = g_list; e; e = e->next)
                shared = shared || e->watch == entry->watch;
            if (!shared)
                ::inotify_rm_watch(g_inotify, entry->watch);
        } else {
            ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
        }
        ::close(entry->fd);
        delete entry;
    }
    Ql_GPIO_Uninit(pin);
    return 0;
}

int Ql_EINT_MonitorDescriptor()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_thread_running)
        return -1;
    g_external = true;
    if (!EnsureMonitor()) {
        g_external = false;
        return -1;
    }
    return g_epoll;
}

bool Ql_EINT_DeliverPending()
{
    return DeliverPending(0);
}

int Ql_EINT_HostSeenLevel(int pin)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    EintEntry *e = Find(pin);
    return e ? e->last_level : -1;
}
