#include "device/device_loop.h"

#include <poll.h>

#include <atomic>
#include <mutex>

#include "core/log.h"
#include "core/thread_registry.h"
#include "platform/ql_eint.h"

namespace {

constexpr size_t kStack = 512 * 1024;  // the handlers are the former threads' loops (256 KiB each)

std::mutex g_start_mutex;
std::atomic<EventLoop *> g_loop{nullptr};
int64_t g_epoch = 0;

void *DeviceLoopThread(void *arg)
{
    EventLoop_Run(static_cast<EventLoop *>(arg));
    return nullptr;
}

void StopLoop(void *arg)
{
    EventLoop_Stop(static_cast<EventLoop *>(arg));
}

void EdgesReady(int fd, short, void *arg)
{
    if (Ql_EINT_DeliverPending())
        return;
    LOG_ERROR("key pins: an edge could not be read; the keys are no longer watched");
    EventLoop_RemoveFd(static_cast<EventLoop *>(arg), fd);
}

}  // namespace

bool DeviceLoop_Start()
{
    std::lock_guard<std::mutex> lock(g_start_mutex);
    if (g_loop.load())
        return true;
    EventLoop *loop = EventLoop_Create();
    if (!loop) {
        LOG_ERROR("device loop: no eventfd");
        return false;
    }
    g_epoch = EventLoop_Now(loop);
    // Key edges reach the keys' handler on this thread too, not on a monitor thread of their own.
    int edges = Ql_EINT_MonitorDescriptor();
    if (edges >= 0)
        EventLoop_AddFd(loop, edges, POLLIN, EdgesReady, loop);
    if (!Thread_Register("device", DeviceLoopThread, loop, kStack, StopLoop, loop)) {
        EventLoop_Destroy(loop);
        return false;
    }
    g_loop = loop;
    return true;
}

EventLoop *DeviceLoop()
{
    return g_loop.load();
}

int64_t DeviceLoop_ToGrid(int64_t period_ms)
{
    EventLoop *loop = g_loop.load();
    if (!loop || period_ms <= 0)
        return 0;
    int64_t since = EventLoop_Now(loop) - g_epoch;
    return period_ms - since % period_ms;
}

int DeviceLoop_Every(int64_t period_ms, EventLoopTimerFn fn, void *arg)
{
    EventLoop *loop = g_loop.load();
    if (!loop)
        return -1;
    return EventLoop_AddTimer(loop, DeviceLoop_ToGrid(period_ms), period_ms, fn, arg);
}
