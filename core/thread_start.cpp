/*
 * Creates a thread with the given stack size and detach state and names it; on failure it zeroes
 * the handle and returns the pthread error.
 */
#include "core/threads.h"

int Thread_Start(pthread_t *handle, void *(*routine)(void *), void *arg, size_t stack, const char *name,
                 ThreadEnd end)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    // Detached threads give their resources back when they end.
    if (end == THREAD_DETACHED)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(handle, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *handle = 0;
        return rc;
    }
    pthread_setname_np(*handle, name);
    return 0;
}
