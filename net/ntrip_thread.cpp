/*
 * Implements NtripThreadControl's cooperative stop. A stopper takes stop_mutex_ and sets stop_
 * while holding wait_mutex_, so a thread inside wait() cannot miss it. It then notifies wake_,
 * shuts the recorded socket down and joins. A thread that returns StoppedOnRequest() is reported
 * as STOPPED_ON_REQUEST and any other result as ENDED_BY_ITSELF.
 */
#include "net/ntrip_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {
char stopped_marker;
}  // namespace

void *NtripThreadControl::StoppedOnRequest()
{
    return &stopped_marker;
}

bool NtripThreadControl::wait(int ms)
{
    std::unique_lock<std::mutex> hold(wait_mutex_);
    return !wake_.wait_for(hold, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return stop_.load(); });
}

void NtripThreadControl::set_socket(int fd)
{
    std::lock_guard<std::mutex> hold(socket_mutex_);
    fd_ = fd;
    // A socket recorded after the stop request was issued is shut down at once, so the thread
    // cannot block on it unnoticed.
    if (fd_ >= 0 && stop_.load())
        ::shutdown(fd_, SHUT_RDWR);
}

int NtripThreadControl::socket()
{
    std::lock_guard<std::mutex> hold(socket_mutex_);
    return fd_;
}

int NtripThreadControl::close_socket()
{
    std::lock_guard<std::mutex> hold(socket_mutex_);
    if (fd_ < 0)
        return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r;
}

NtripThreadControl::StopResult NtripThreadControl::stop_thread(pthread_t *handle)
{
    if (*handle == 0)
        return NOT_RUNNING;
    if (pthread_equal(*handle, pthread_self())) {
        // The thread ends itself; whoever else is stopping it will join it.
        std::unique_lock<std::mutex> serial(stop_mutex_, std::try_to_lock);
        // try_lock returns BUSY instead of blocking while another caller, holding stop_mutex_, is
        // joining this very thread.
        if (!serial.owns_lock())
            return BUSY;
        // Detaching lets the ending thread's resources be released without anyone joining it.
        pthread_detach(pthread_self());
        ended_.store(false);
        *handle = 0;
        return SELF;
    }
    std::lock_guard<std::mutex> serial(stop_mutex_);
    pthread_t thread = *handle;
    if (thread == 0)
        return NOT_RUNNING;
    {
        std::lock_guard<std::mutex> hold(wait_mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    {
        std::lock_guard<std::mutex> hold(socket_mutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    void *result = nullptr;
    int joined = pthread_join(thread, &result);
    // Clearing both flags after the join readies this control for the next thread.
    stop_.store(false);
    ended_.store(false);
    *handle = 0;
    return (joined == 0 && result == StoppedOnRequest()) ? STOPPED_ON_REQUEST : ENDED_BY_ITSELF;
}
