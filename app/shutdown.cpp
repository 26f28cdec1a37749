/*
 * Turns SIGTERM and SIGINT into an orderly exit. The handler only records the signal and writes to
 * an eventfd. A thread blocked on that eventfd closes the record files, then re-raises the signal
 * with its default action. Shutdown_Install creates the eventfd and the thread before it sets the
 * handlers, so the handler always has a descriptor to write to.
 */
#include "app/shutdown.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "core/threads.h"
#include "core/log.h"
#include "record/record_manager.h"

namespace {

int g_event_fd = -1;
volatile sig_atomic_t g_signal = 0;

void OnSignal(int sig)
{
    // A second signal while the files are closing exits at once with the status 128 + signal.
    if (g_signal != 0)
        ::_exit(128 + sig);  // a second signal while closing: end now
    g_signal = sig;
    uint64_t one = 1;
    ssize_t n = ::write(g_event_fd, &one, sizeof one);
    (void)n;
}

void *ShutdownThread(void *)
{
    uint64_t count = 0;
    // The read is retried until a full 8-byte count arrives, for example after EINTR.
    while (::read(g_event_fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
    }
    int sig = g_signal;
    std::printf("signal %d: closing the record files\r\n", sig);
    std::fflush(stdout);
    Record_CloseAllFile();
    std::printf("record files closed, ending\r\n");
    std::fflush(stdout);
    std::fflush(stderr);
    // End by the signal itself, so that the parent sees what ended us.
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The signal is unblocked in case this thread's mask holds it; _exit follows if raise returns.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

int Shutdown_Install()
{
    g_event_fd = ::eventfd(0, EFD_CLOEXEC);
    if (g_event_fd < 0) {
        LOG_ERROR("eventfd for the signal handler failed");
        return -1;
    }
    pthread_t thread;
    if (Thread_Start(&thread, ShutdownThread, nullptr, 64 * 1024, "shutdown") != 0) {
        LOG_ERROR("Create shutdown thread failed!");
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        LOG_ERROR("SIGTERM and SIGINT handlers could not be installed");
        return -1;
    }
    return 0;
}
