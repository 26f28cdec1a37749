/*
 * Keeps the long-lived threads in a vector of named entries guarded by one mutex. Thread_Register
 * creates each thread and stores its entry only after pthread_create succeeds; entries with a wake
 * function are created joinable, the others detached. Thread_StopAll raises the stopping flag and
 * signals an eventfd that is created on first use. It then takes the joinable entries out of the
 * vector, wakes and joins them outside the lock, drains the eventfd and clears the flag so that
 * later registrations start fresh.
 */
#include "core/thread_registry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/log.h"

static int debug = 1;

namespace {

struct Entry {
    char name[16];
    pthread_t handle;
    ThreadWakeFn wake;
    void *wake_arg;
};

std::mutex g_mutex;
std::vector<Entry> g_threads;
std::atomic<bool> g_stopping{false};
int g_stop_fd = -1;

// Compares at most 16 bytes, the whole name buffer, whose last byte is always zero because a
// registered name has at most 15 characters.
Entry *Find(const char *name)
{
    for (auto &e : g_threads)
        if (std::strncmp(e.name, name, sizeof e.name) == 0)
            return &e;
    return nullptr;
}

// Callers hold g_mutex. The eventfd is created on the first call and returned after that; if
// creation fails, -1 is returned and the next call tries again.
int StopFdLocked()
{
    if (g_stop_fd < 0)
        g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return g_stop_fd;
}

}  // namespace

bool Thread_Register(const char *name, void *(*routine)(void *), void *arg, size_t stack, ThreadWakeFn wake,
                     void *wake_arg)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The lock is held through pthread_create, so a new thread that calls a registry function
    // waits until its own entry is stored.
    if (!name || std::strlen(name) > 15 || Find(name)) {
        LOG_ERROR("thread '%s': name taken or longer than 15 characters", name ? name : "");
        return false;
    }
    Entry e{};
    // Copies the name without its terminator; the zeroed entry supplies it.
    std::memcpy(e.name, name, std::strlen(name));
    e.wake = wake;
    e.wake_arg = wake_arg;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    // Threads nobody stops give their resources back when the process ends anyway.
    if (!wake)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&e.handle, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOG_ERROR("thread '%s' not started: %s", name, std::strerror(rc));
        return false;
    }
    pthread_setname_np(e.handle, e.name);
    g_threads.push_back(e);
    return true;
}

bool Thread_Running(const char *name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Find(name) != nullptr;
}

bool Thread_Find(const char *name, pthread_t *handle)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Entry *e = Find(name);
    if (!e)
        return false;
    *handle = e->handle;
    return true;
}

int Thread_Count()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_threads.size());
}

bool Thread_Stopping()
{
    return g_stopping.load();
}

int Thread_StopFd()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return StopFdLocked();
}

int Thread_StopAll()
{
    std::vector<Entry> stoppable;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stopping = true;
        int fd = StopFdLocked();
        uint64_t one = 1;
        if (fd >= 0 && ::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            LOG_ERROR("stop eventfd not written");
        for (auto it = g_threads.begin(); it != g_threads.end();) {
            if (it->wake) {
                stoppable.push_back(*it);
                // Removed here, so Thread_Running and Thread_Count stop reporting the thread as
                // soon as stopping begins.
                it = g_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    int joined = 0;
    // The joins run without the lock, so a thread that calls a registry function while ending
    // cannot block its own join.
    for (auto it = stoppable.rbegin(); it != stoppable.rend(); ++it) {
        it->wake(it->wake_arg);
        pthread_join(it->handle, nullptr);
        LOG_INFO("thread %s ended", it->name);
        ++joined;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    uint64_t count = 0;
    // One read resets the eventfd counter to zero, so the descriptor is no longer readable in the
    // next run; with the non-blocking flag the read fails instead of waiting when nothing was
    // written.
    if (g_stop_fd >= 0 && ::read(g_stop_fd, &count, sizeof count) < 0)
        count = 0;
    g_stopping = false;
    return joined;
}
