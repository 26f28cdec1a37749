/*
 * Runs timers and descriptor handlers on one thread, with one poll call per pass and an eventfd as
 * the first polled descriptor so other threads can cut a sleep short. Each pass reads the timers
 * and descriptors under one mutex to build the poll set and its wait, then releases the mutex
 * before any handler runs. Ready descriptor handlers run first, then due timers one at a time,
 * earliest due moment first.
 */
#include "core/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

struct EventLoopTimer {
    int id;
    int64_t due;  // -1: disarmed
    int64_t period;
    EventLoopTimerFn fn;
    void *arg;
    uint64_t last_pass;  // a timer runs at most once a pass
};

struct EventLoopFd {
    int fd;
    short events;
    EventLoopFdFn fn;
    void *arg;
};

// The mutex guards timers, fds, next_id and pass; stop and running are atomics read without it.
struct EventLoop {
    EventLoopClock clock;
    int wake_fd;
    mutable std::mutex mutex;
    std::vector<EventLoopTimer> timers;
    std::vector<EventLoopFd> fds;
    int next_id;
    uint64_t pass;
    std::atomic<bool> stop;
    std::atomic<bool> running;
    pthread_t runner;
};

namespace {

int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

EventLoopTimer *FindTimer(EventLoop *loop, int id)
{
    for (auto &t : loop->timers)
        if (t.id == id)
            return &t;
    return nullptr;
}

// A change made on another thread must reach a loop sleeping in poll; the
// loop's own handlers need no wake-up, the pass recomputes its wait anyway.
void WakeUnlessOwnThread(EventLoop *loop)
{
    // running is stored after runner, so a true value means runner is set; with no loop running,
    // every caller writes the eventfd.
    if (loop->running.load() && pthread_equal(loop->runner, pthread_self()))
        return;
    EventLoop_Wake(loop);
}

}  // namespace

EventLoop *EventLoop_Create(EventLoopClock clock)
{
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    auto *loop = new EventLoop{};
    // A null clock falls back to CLOCK_MONOTONIC milliseconds; EventLoop_Now, due moments and poll
    // waits all use this one clock.
    loop->clock = clock ? clock : MonotonicMs;
    loop->wake_fd = fd;
    loop->next_id = 1;
    return loop;
}

void EventLoop_Destroy(EventLoop *loop)
{
    if (!loop)
        return;
    ::close(loop->wake_fd);
    delete loop;
}

int64_t EventLoop_Now(const EventLoop *loop)
{
    return loop->clock();
}

int EventLoop_AddTimer(EventLoop *loop, int64_t delay_ms, int64_t period_ms, EventLoopTimerFn fn, void *arg)
{
    if (!loop || !fn || delay_ms < 0 || period_ms < 0)
        return -1;
    int id;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        id = loop->next_id++;
        // due is absolute: with the clock at 5000 and a delay of 200 it is 5200.
        loop->timers.push_back({id, loop->clock() + delay_ms, period_ms, fn, arg, 0});
    }
    WakeUnlessOwnThread(loop);
    return id;
}

bool EventLoop_SetTimer(EventLoop *loop, int id, int64_t delay_ms)
{
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        EventLoopTimer *t = FindTimer(loop, id);
        if (!t)
            return false;
        // A negative delay counts as 0, so the timer is due on the next pass.
        t->due = loop->clock() + (delay_ms < 0 ? 0 : delay_ms);
    }
    WakeUnlessOwnThread(loop);
    return true;
}

bool EventLoop_DisarmTimer(EventLoop *loop, int id)
{
    std::lock_guard<std::mutex> lock(loop->mutex);
    EventLoopTimer *t = FindTimer(loop, id);
    if (!t)
        return false;
    // No wake-up follows: a poll still sleeping for this timer only returns early, finds nothing
    // due and waits again.
    t->due = -1;
    return true;
}

void EventLoop_RemoveTimer(EventLoop *loop, int id)
{
    std::lock_guard<std::mutex> lock(loop->mutex);
    for (auto it = loop->timers.begin(); it != loop->timers.end(); ++it) {
        if (it->id == id) {
            loop->timers.erase(it);
            return;
        }
    }
}

int64_t EventLoop_TimerDue(const EventLoop *loop, int id)
{
    std::lock_guard<std::mutex> lock(loop->mutex);
    for (const auto &t : loop->timers) {
        if (t.id == id) {
            if (t.due < 0)
                return -1;
            int64_t left = t.due - loop->clock();
            return left < 0 ? 0 : left;
        }
    }
    return -1;
}

bool EventLoop_AddFd(EventLoop *loop, int fd, short events, EventLoopFdFn fn, void *arg)
{
    if (!loop || fd < 0 || !fn)
        return false;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        // One entry per descriptor: a second registration of the same fd is refused rather than
        // replacing the handler.
        for (const auto &f : loop->fds)
            if (f.fd == fd)
                return false;
        loop->fds.push_back({fd, events, fn, arg});
    }
    WakeUnlessOwnThread(loop);
    return true;
}

void EventLoop_RemoveFd(EventLoop *loop, int fd)
{
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        for (auto it = loop->fds.begin(); it != loop->fds.end(); ++it) {
            if (it->fd == fd) {
                loop->fds.erase(it);
                break;
            }
        }
    }
    // A poll still watching the descriptor must not report it to nobody.
    WakeUnlessOwnThread(loop);
}

void EventLoop_Wake(EventLoop *loop)
{
    uint64_t one = 1;
    // Adds 1 to the eventfd counter; any non-zero counter keeps the wake descriptor readable until
    // the loop drains it.
    ssize_t n = ::write(loop->wake_fd, &one, sizeof one);
    (void)n;  // a full counter already wakes the loop
}

int EventLoop_RunOnce(EventLoop *loop, int max_wait_ms)
{
    std::vector<pollfd> pfds;
    // max_wait_ms caps the wait; a negative value leaves it unbounded until a timer lowers it,
    // e.g. -1 with timers due in 300 and 40 ms gives 40.
    int timeout = max_wait_ms;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        ++loop->pass;
        int64_t now = loop->clock();
        for (const auto &t : loop->timers) {
            if (t.due < 0)
                continue;
            int64_t left = t.due > now ? t.due - now : 0;
            if (left > INT32_MAX)
                left = INT32_MAX;
            if (timeout < 0 || left < timeout)
                timeout = static_cast<int>(left);
        }
        pfds.push_back({loop->wake_fd, POLLIN, 0});
        for (const auto &f : loop->fds)
            pfds.push_back({f.fd, f.events, 0});
    }
    // Once stopped, the pass polls without waiting, so EventLoop_Run can leave promptly.
    if (loop->stop.load())
        timeout = 0;
    int ready = ::poll(pfds.data(), pfds.size(), timeout);
    int ran = 0;
    if (ready > 0) {
        // Reading resets the eventfd counter to 0; otherwise every later poll would return at
        // once.
        if (pfds[0].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t n = ::read(loop->wake_fd, &count, sizeof count);
            (void)n;
        }
        for (size_t i = 1; i < pfds.size(); ++i) {
            if (pfds[i].revents == 0)
                continue;
            // fn and arg are copied under the lock and called without it, since a handler that
            // adds or removes entries takes the same non-recursive mutex.
            EventLoopFdFn fn = nullptr;
            void *arg = nullptr;
            {
                // The handler of an earlier descriptor may have removed this one.
                std::lock_guard<std::mutex> lock(loop->mutex);
                for (const auto &f : loop->fds) {
                    if (f.fd == pfds[i].fd) {
                        fn = f.fn;
                        arg = f.arg;
                        break;
                    }
                }
            }
            if (fn) {
                fn(pfds[i].fd, pfds[i].revents, arg);
                ++ran;
            }
        }
    }
    for (;;) {
        EventLoopTimerFn fn = nullptr;
        void *arg = nullptr;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            int64_t now = loop->clock();
            EventLoopTimer *next = nullptr;
            for (auto &t : loop->timers) {
                // last_pass stops a timer running twice in one pass; a handler calling
                // EventLoop_SetTimer with delay 0 on its own timer would otherwise loop here
                // forever.
                if (t.due < 0 || t.due > now || t.last_pass == loop->pass)
                    continue;
                if (!next || t.due < next->due)
                    next = &t;
            }
            if (!next)
                break;
            next->last_pass = loop->pass;
            if (next->period > 0) {
                // Periods count from due moments, not from now, and a late timer skips whole
                // missed periods: due 1000, period 100, now 1350 gives 1100, then 1100 + 3*100 =
                // 1400.
                int64_t due = next->due + next->period;
                if (due <= now)
                    due += ((now - due) / next->period + 1) * next->period;
                next->due = due;
            } else {
                next->due = -1;
            }
            fn = next->fn;
            arg = next->arg;
        }
        // The next due timer is searched afresh after each call, because the handler may have
        // added, re-armed or removed timers.
        fn(arg);
        ++ran;
    }
    return ran;
}

void EventLoop_Run(EventLoop *loop)
{
    loop->runner = pthread_self();
    loop->running = true;  // published after the runner
    while (!loop->stop.load())
        EventLoop_RunOnce(loop, -1);
    loop->running = false;
}

void EventLoop_Stop(EventLoop *loop)
{
    loop->stop = true;
    EventLoop_Wake(loop);
}

bool EventLoop_Stopped(const EventLoop *loop)
{
    return loop->stop.load();
}
