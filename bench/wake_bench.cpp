// What one wake-up of a waiting thread costs this machine in CPU time (the
// "CPU" column, per iteration): the floor under bench/controller_cpu.sh's
// figures, whose threads wake some 55 times a second under load.  On a
// virtual machine it is far above the bare hardware's few microseconds.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A thread that wakes from its own time-out and goes back to sleep: one
// wake-up per iteration (the device loop between its timers).
void BM_WakeAfterTimeout(benchmark::State &state)
{
    for (auto _ : state)
        ::poll(nullptr, 0, 1);
}
BENCHMARK(BM_WakeAfterTimeout)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A reader that wakes for data and hands it to a handler waiting on a
// condition variable (the GNSS reader and handler at each epoch): two
// wake-ups from idle per iteration.
void BM_ReaderWakesHandler(benchmark::State &state)
{
    std::mutex mutex;
    std::condition_variable changed;
    long handed = 0, taken = 0;
    bool end = false;
    std::thread handler([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return taken != handed || end; });
            if (end)
                return;
            taken = handed;
        }
    });
    for (auto _ : state) {
        ::poll(nullptr, 0, 1);  // the next chunk arrives
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++handed;
        }
        changed.notify_one();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        end = true;
    }
    changed.notify_one();
    handler.join();
}
BENCHMARK(BM_ReaderWakesHandler)->Iterations(500)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
