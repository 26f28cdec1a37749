// One thread's loop of descriptor handlers and timers: the thread sleeps in
// poll until a descriptor is ready, a timer is due or another thread wakes it
// (an eventfd), so periodic work costs one wake-up per due moment, and timers
// with the same period started together share their wake-ups.
//
// Handlers run on the loop's thread, one at a time, without the loop's lock:
// they may add, re-arm and remove timers and descriptors (their own too).
// Every other function may be called from any thread.
#pragma once

#include <cstdint>

struct EventLoop;

// Milliseconds on a monotonic clock; tests inject their own.
using EventLoopClock = int64_t (*)();
using EventLoopTimerFn = void (*)(void *arg);
// revents as poll reports them (POLLIN, POLLPRI, POLLERR, POLLHUP).
using EventLoopFdFn = void (*)(int fd, short revents, void *arg);

// nullptr when the eventfd cannot be made.
EventLoop *EventLoop_Create(EventLoopClock clock = nullptr);
// Only once no thread runs the loop.
void EventLoop_Destroy(EventLoop *loop);
int64_t EventLoop_Now(const EventLoop *loop);

// A timer first due `delay_ms` from now, then every `period_ms` counted from
// its due moments (0: once).  A periodic timer that fell behind skips the
// periods it missed.  Returns its id (> 0), or -1.
int EventLoop_AddTimer(EventLoop *loop, int64_t delay_ms, int64_t period_ms, EventLoopTimerFn fn, void *arg);
// Next run `delay_ms` from now; re-arms a one-shot timer that has run.  From
// the timer's own handler it replaces the period's next moment.  false for an
// unknown id.
bool EventLoop_SetTimer(EventLoop *loop, int id, int64_t delay_ms);
// Not run again (a one-shot timer stays known, disarmed, until removed).
bool EventLoop_DisarmTimer(EventLoop *loop, int id);
void EventLoop_RemoveTimer(EventLoop *loop, int id);
// Milliseconds until the timer's next run, -1 when disarmed or unknown.
int64_t EventLoop_TimerDue(const EventLoop *loop, int id);

// `fn` runs whenever poll reports one of `events` (or an error) on `fd`.
// One handler per descriptor; false when the descriptor already has one.
bool EventLoop_AddFd(EventLoop *loop, int fd, short events, EventLoopFdFn fn, void *arg);
void EventLoop_RemoveFd(EventLoop *loop, int fd);

// Makes a waiting pass return at once (its handlers and due timers run).
void EventLoop_Wake(EventLoop *loop);

// One pass: waits until a descriptor is ready, the nearest timer is due, the
// loop is woken, or `max_wait_ms` passed (-1: no bound), then runs the ready
// handlers and the due timers in the order of their due moments.  Returns the
// number of handlers run.
int EventLoop_RunOnce(EventLoop *loop, int max_wait_ms);
// Passes until EventLoop_Stop.
void EventLoop_Run(EventLoop *loop);
// Ends EventLoop_Run after its current pass (from any thread).
void EventLoop_Stop(EventLoop *loop);
bool EventLoop_Stopped(const EventLoop *loop);
