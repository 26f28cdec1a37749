// Stopping the on-demand NTRIP threads without cancellation: the thread checks
// its stop request after each wait; the stopper sets the request, wakes a
// pause, shuts the thread's socket down to wake a blocked receive, poll or
// send, and joins.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class NtripThreadControl {
public:
    // What a thread body returns when it ended because it was asked to.
    static void *StoppedOnRequest();

    bool stop_requested() const { return stop_.load(); }
    // Sleeps up to `ms`; false as soon as a stop is requested.
    bool wait(int ms);
    // Whether the thread has ended by itself (it marks that before returning).
    bool ended() const { return ended_.load(); }
    void mark_ended() { ended_.store(true); }

    // Records the thread's current socket; a stop request shuts it down.
    void set_socket(int fd);
    int socket();
    // Closes the recorded socket; returns close()'s result (0 when none).
    int close_socket();

    enum StopResult {
        NOT_RUNNING,         // no thread recorded in the handle
        STOPPED_ON_REQUEST,  // joined; it ended on the stop request
        ENDED_BY_ITSELF,     // joined; it had ended (or ended) on its own
        SELF,                // called by the thread itself: detached, handle cleared
        BUSY,                // called by the thread itself while another caller stops it
    };
    // Stops and joins the thread in *handle and clears the handle.  Callers
    // are serialised; the thread may call it on itself.
    StopResult stop_thread(pthread_t *handle);

private:
    std::mutex socket_mutex_;
    std::mutex stop_mutex_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    int fd_ = -1;
};
