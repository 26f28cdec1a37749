#include "net/ntrip_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
char stopped_marker;
constexpr int kWaitStepMs = 10;
}  // namespace

void *NtripThreadControl::StoppedOnRequest()
{
    return &stopped_marker;
}

bool NtripThreadControl::wait(int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return true;
        auto step = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(kWaitStepMs));
        std::this_thread::sleep_for(step);
    }
    return false;
}

void NtripThreadControl::set_socket(int fd)
{
    std::lock_guard<std::mutex> hold(socket_mutex_);
    fd_ = fd;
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
        if (!serial.owns_lock())
            return BUSY;
        pthread_detach(pthread_self());
        *handle = 0;
        return SELF;
    }
    std::lock_guard<std::mutex> serial(stop_mutex_);
    pthread_t thread = *handle;
    if (thread == 0)
        return NOT_RUNNING;
    stop_.store(true);
    {
        std::lock_guard<std::mutex> hold(socket_mutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
    void *result = nullptr;
    int joined = pthread_join(thread, &result);
    stop_.store(false);
    *handle = 0;
    return (joined == 0 && result == StoppedOnRequest()) ? STOPPED_ON_REQUEST : ENDED_BY_ITSELF;
}
