// The long-lived threads by name: each is started once under its name (what
// top -H and /proc/PID/task/*/comm show) and found by it; a thread that can
// end on request registers how to wake it, and Thread_StopAll asks every such
// thread to end and joins it.
#pragma once

#include <pthread.h>

#include <cstddef>

// Breaks a thread's wait so that it sees Thread_Stopping() (e.g. writes its
// eventfd or stops its event loop).  nullptr: the thread runs until the
// process ends and is never joined.
using ThreadWakeFn = void (*)(void *arg);

// Starts `routine(arg)` as the thread `name` (at most 15 characters, unique).
// true on success; a failure is logged.
bool Thread_Register(const char *name, void *(*routine)(void *), void *arg, size_t stack,
                     ThreadWakeFn wake = nullptr, void *wake_arg = nullptr);
// Whether a thread of that name was started and has not been stopped.
bool Thread_Running(const char *name);
// Its handle; false when there is none.
bool Thread_Find(const char *name, pthread_t *handle);
// Number of registered threads still running.
int Thread_Count();

// True once Thread_StopAll began: stoppable threads end their loop.
bool Thread_Stopping();
// An eventfd that becomes readable (and stays so) when Thread_StopAll begins,
// for threads that wait in poll.
int Thread_StopFd();
// Asks every stoppable thread to end, wakes it and joins it (newest first);
// the others are left running.  Returns the number joined.  Afterwards new
// threads may be registered again (tests).
int Thread_StopAll();
