/*
 * Holds process-wide globals and the millisecond tick. The tick is an offset added to the
 * monotonic clock once started, so reading it needs no ticking thread. SystemBeep drives the
 * buzzer pin high for a fixed time and blocks its caller meanwhile.
 */
#include "core/runtime.h"

#include <dirent.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"

TickCounter ec20_timer;
uint32_t Ask_version_Timer = 0;
std::atomic<uint8_t> init_over{0};
std::atomic<uint8_t> is_charge_sta{0};
uint32_t DateCallErr = 0;
int i2c_file = -1;
int fd_i2c = -1;
std::atomic<uint8_t> RestartFlag{0};
RadioBlock Radio_Info;
RadioBlock Radio_msg;
WlanBlock wifiConfig;

namespace {

constexpr int BEEP_PIN = 26;

}  // namespace

namespace {

int64_t MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

uint32_t TickCounter::load(std::memory_order) const
{
    // While stopped, the count is the offset alone; while running, it is the monotonic ms plus the
    // offset, truncated to 32 bits, so it wraps after about 49.7 days.
    int64_t base = running.load(std::memory_order_acquire) ? MonotonicMs() : 0;
    return static_cast<uint32_t>(base + offset.load(std::memory_order_relaxed));
}

TickCounter &TickCounter::operator=(uint32_t value)
{
    int64_t base = running.load(std::memory_order_acquire) ? MonotonicMs() : 0;
    // Stores value minus now so the next load returns value: at monotonic 5000 ms, assigning 100
    // gives offset -4900, and 200 ms later load returns 300.
    offset.store(static_cast<int64_t>(value) - base, std::memory_order_relaxed);
    return *this;
}

uint32_t TickCounter::fetch_add(uint32_t count, std::memory_order)
{
    uint32_t before = load();
    offset.fetch_add(count, std::memory_order_relaxed);
    return before;
}

// The count goes on from where it stood.
void TickCounter_Start()
{
    // Read before running is set, so the stopped count carries over instead of having the
    // monotonic time added to it.
    uint32_t now = ec20_timer.load();
    ec20_timer.running.store(true, std::memory_order_release);
    ec20_timer = now;
}

// Blocks the calling thread for the whole beep.
void SystemBeep(int pattern)
{
    static const int kDurationsMs[] = {2000, 1000, 600, 300};
    if (pattern < 0 || pattern > 3)
        return;
    static std::once_flag pin_ready;
    // The pin is configured once, on the first beep, even when several threads beep at once.
    std::call_once(pin_ready, [] { Ql_GPIO_Init(BEEP_PIN, PINDIRECTION_OUT, PINLEVEL_LOW, PINPULLSEL_DISABLE); });
    Ql_GPIO_SetLevel(BEEP_PIN, PINLEVEL_HIGH);
    Platform_FixedWait(kDurationsMs[pattern]);
    Ql_GPIO_SetLevel(BEEP_PIN, PINLEVEL_LOW);
}
