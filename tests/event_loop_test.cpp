// The event loop and the thread registry: timers on an injected clock,
// descriptor handlers, wake-up and stop, and threads by name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/thread_registry.h"

namespace {

// The clock the test loop reads. Tests move it by hand, so timer outcomes do not depend on real
// time.
int64_t g_now = 0;
int64_t FakeClock()
{
    return g_now;
}

struct Fired {
    std::vector<std::string> *log;
    const char *name;
};

// Logs the fired timer as name@time, so the order and the moment of each run can be compared as
// one vector.
void Record(void *arg)
{
    auto *f = static_cast<Fired *>(arg);
    f->log->push_back(std::string(f->name) + "@" + std::to_string(g_now));
}

struct LoopTest : ::testing::Test {
    void SetUp() override
    {
        // Every test starts at 1000, which all the expected times are relative to.
        g_now = 1000;
        loop = EventLoop_Create(FakeClock);
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override { EventLoop_Destroy(loop); }
    // Advances the clock a millisecond at a time, a pass at each.
    void RunUntil(int64_t until)
    {
        // Advancing one millisecond per pass makes each timer run at its exact due moment. A pass
        // with no descriptors returns at once.
        while (g_now < until) {
            ++g_now;
            EventLoop_RunOnce(loop, 0);
        }
    }
    EventLoop *loop = nullptr;
    std::vector<std::string> log;
};

TEST_F(LoopTest, TimersRunInTheOrderOfTheirDueMomentsAndOnlyWhenDue)
{
    Fired a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    // Due moments are 1300 for c, 1100 for a and 1200 for b. a repeats every 250 ms, at 1350 and
    // 1600, and its next run at 1850 is past the end.
    EventLoop_AddTimer(loop, 300, 0, Record, &c);
    EventLoop_AddTimer(loop, 100, 250, Record, &a);
    EventLoop_AddTimer(loop, 200, 0, Record, &b);
    // Nothing is due at 1000, so the pass runs no handler and returns 0.
    EXPECT_EQ(EventLoop_RunOnce(loop, 0), 0);
    RunUntil(1700);
    EXPECT_EQ(log, (std::vector<std::string>{"a@1100", "b@1200", "c@1300", "a@1350", "a@1600"}));
}

TEST_F(LoopTest, SeveralDueInOnePassRunByDueMomentAndAPeriodicTimerSkipsMissedPeriods)
{
    Fired a{&log, "a"}, b{&log, "b"};
    int periodic = EventLoop_AddTimer(loop, 100, 100, Record, &a);
    EventLoop_AddTimer(loop, 50, 0, Record, &b);
    // a was due at 1100 and b at 1050. Both run in the same pass in due order, and a runs once
    // instead of once for each missed 100 ms.
    g_now = 1450;  // the loop was held up
    EXPECT_EQ(EventLoop_RunOnce(loop, 0), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"b@1450", "a@1450"}));
    // TimerDue gives the milliseconds still to wait: the next due moment 1500 minus the current
    // 1450.
    EXPECT_EQ(EventLoop_TimerDue(loop, periodic), 50);  // back on its grid: 1500
}

struct Rearm {
    EventLoop *loop;
    int id;
    int runs;
    int64_t next;
};

// A handler may re-set its own timer while it is running. That delay then replaces the period for
// the next run.
void RearmSelf(void *arg)
{
    auto *r = static_cast<Rearm *>(arg);
    ++r->runs;
    if (r->next >= 0)
        EventLoop_SetTimer(r->loop, r->id, r->next);
}

TEST_F(LoopTest, AHandlerSetsItsOwnNextRunAndTimersCanBeDisarmedAndRemoved)
{
    Rearm r{loop, 0, 0, 30};
    r.id = EventLoop_AddTimer(loop, 10, 1000, RearmSelf, &r);
    RunUntil(1100);
    // Each run sets the next one 30 ms later, overriding the 1000 ms period.
    EXPECT_EQ(r.runs, 4);  // 1010, 1040, 1070, 1100
    r.next = -1;           // back to its period
    RunUntil(1130);
    EXPECT_EQ(r.runs, 5);
    // Without a re-set, the period counts from the run at 1130.
    EXPECT_EQ(EventLoop_TimerDue(loop, r.id), 1000);  // a period after its last run
    EXPECT_TRUE(EventLoop_DisarmTimer(loop, r.id));
    // A disarmed timer reports -1 and does not run, but it can still be set again. Only
    // RemoveTimer makes SetTimer fail.
    EXPECT_EQ(EventLoop_TimerDue(loop, r.id), -1);
    RunUntil(3000);
    EXPECT_EQ(r.runs, 5);
    EXPECT_TRUE(EventLoop_SetTimer(loop, r.id, 5));
    RunUntil(3005);
    EXPECT_EQ(r.runs, 6);
    EventLoop_RemoveTimer(loop, r.id);
    EXPECT_FALSE(EventLoop_SetTimer(loop, r.id, 5));
}

struct Readable {
    int runs = 0;
    uint64_t value = 0;
};

// Reading the 8-byte counter empties the eventfd, so the descriptor stops being readable until the
// next write.
void ReadEventFd(int fd, short revents, void *arg)
{
    auto *r = static_cast<Readable *>(arg);
    ++r->runs;
    if (revents & POLLIN) {
        ASSERT_EQ(::read(fd, &r->value, sizeof r->value), 8);
    }
}

TEST_F(LoopTest, ADescriptorHandlerRunsWhenItsDescriptorBecomesReadable)
{
    int fd = ::eventfd(0, EFD_NONBLOCK);
    Readable r;
    ASSERT_TRUE(EventLoop_AddFd(loop, fd, POLLIN, ReadEventFd, &r));
    // The same descriptor cannot be added twice.
    EXPECT_FALSE(EventLoop_AddFd(loop, fd, POLLIN, ReadEventFd, &r));
    EXPECT_EQ(EventLoop_RunOnce(loop, 0), 0);
    uint64_t seven = 7;
    ASSERT_EQ(::write(fd, &seven, sizeof seven), 8);
    EXPECT_EQ(EventLoop_RunOnce(loop, 0), 1);
    EXPECT_EQ(r.runs, 1);
    EXPECT_EQ(r.value, 7u);
    EventLoop_RemoveFd(loop, fd);
    ASSERT_EQ(::write(fd, &seven, sizeof seven), 8);
    // Once removed, the descriptor's readability runs no handler.
    EXPECT_EQ(EventLoop_RunOnce(loop, 0), 0);
    EXPECT_EQ(r.runs, 1);
    ::close(fd);
}

}  // namespace

// On the real clock: a loop thread asleep with nothing due is woken by a
// descriptor, by a timer added from another thread and by stop.
namespace {

struct Counter {
    std::atomic<int> runs{0};
};
void Count(void *arg)
{
    ++static_cast<Counter *>(arg)->runs;
}
void CountFd(int fd, short, void *arg)
{
    // The value is read only to empty the eventfd. Leaving it unread would keep the descriptor
    // readable and the handler running again and again.
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    ++static_cast<Counter *>(arg)->runs;
}

bool WaitFor(const std::atomic<int> &value, int expected)
{
    // Polls about every millisecond for up to roughly five seconds, then reports whether the count
    // was reached.
    for (int i = 0; i < 5000 && value.load() < expected; ++i)
        ::usleep(1000);
    return value.load() >= expected;
}

void *RunLoop(void *arg)
{
    EventLoop_Run(static_cast<EventLoop *>(arg));
    return nullptr;
}

// The stop function given to the registry for the loop thread. Stopping the loop is what lets
// RunLoop return so the thread can be joined.
void StopLoop(void *arg)
{
    EventLoop_Stop(static_cast<EventLoop *>(arg));
}

std::atomic<int> g_plain_stops{0};
void *WaitForStopFd(void *)
{
    // A thread without a loop sleeps on the registry's stop descriptor. It loops because poll can
    // return before the stopping state is set.
    pollfd p{Thread_StopFd(), POLLIN, 0};
    while (!Thread_Stopping())
        ::poll(&p, 1, -1);
    ++g_plain_stops;
    return nullptr;
}
void NothingToWake(void *) {}

}  // namespace

TEST(EventLoopThread, WakesForADescriptorATimerFromAnotherThreadAndStop)
{
    EventLoop *loop = EventLoop_Create();
    ASSERT_NE(loop, nullptr);
    ASSERT_TRUE(Thread_Register("loop-test", RunLoop, loop, 256 * 1024, StopLoop, loop));
    EXPECT_TRUE(Thread_Running("loop-test"));
    pthread_t handle;
    ASSERT_TRUE(Thread_Find("loop-test", &handle));
    char name[16] = {};
    // The registered name is given to the thread itself. Thread names are limited to 15 characters
    // plus the terminator, which is why the longer name below is refused.
    pthread_getname_np(handle, name, sizeof name);
    EXPECT_STREQ(name, "loop-test");

    Counter fd_runs, timer_runs;
    int fd = ::eventfd(0, EFD_NONBLOCK);
    ASSERT_TRUE(EventLoop_AddFd(loop, fd, POLLIN, CountFd, &fd_runs));
    uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
    EXPECT_TRUE(WaitFor(fd_runs.runs, 1));
    // The loop sleeps without bound now; the new timer's own wake-up reaches it.
    EventLoop_AddTimer(loop, 0, 0, Count, &timer_runs);
    EXPECT_TRUE(WaitFor(timer_runs.runs, 1));

    ASSERT_TRUE(Thread_Register("stopfd-test", WaitForStopFd, nullptr, 64 * 1024, NothingToWake, nullptr));
    EXPECT_FALSE(Thread_Register("stopfd-test", WaitForStopFd, nullptr, 64 * 1024, NothingToWake, nullptr));
    EXPECT_FALSE(Thread_Register("a-name-too-long-for-linux", WaitForStopFd, nullptr, 64 * 1024));
    int before = Thread_Count();
    // StopAll calls each stop function and joins both threads. It returns 2, and the stopping
    // state is cleared again afterwards.
    EXPECT_EQ(Thread_StopAll(), 2);  // both joined: the call returns only after they ended
    EXPECT_EQ(g_plain_stops.load(), 1);
    EXPECT_TRUE(EventLoop_Stopped(loop));
    EXPECT_FALSE(Thread_Running("loop-test"));
    EXPECT_FALSE(Thread_Running("stopfd-test"));
    EXPECT_EQ(Thread_Count(), before - 2);
    EXPECT_FALSE(Thread_Stopping());
    ::close(fd);
    EventLoop_Destroy(loop);
}
