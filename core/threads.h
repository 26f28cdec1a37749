// Starting a thread: stack size, detached or joinable, and a name (at most
// 15 characters) that top -H and /proc/PID/task/*/comm show.  The long-lived
// threads of start-up are started by name through core/thread_registry.h.
#pragma once

#include <pthread.h>

#include <cstddef>

enum ThreadEnd { THREAD_DETACHED, THREAD_JOINABLE };

// 0 on success; on failure *handle is 0 and the pthread error is returned.
int Thread_Start(pthread_t *handle, void *(*routine)(void *), void *arg, size_t stack, const char *name,
                 ThreadEnd end = THREAD_DETACHED);
