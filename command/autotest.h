// Factory self-test started by "log autotest": checks the peripherals one
// after another and prints a numbered report on the console.
#pragma once

#include <atomic>

// 1 while the self-test runs.
extern std::atomic<int> autotest_is_running;
// Set to have the storage card formatted before the test; cleared by it.
extern std::atomic<int> autotest_format_request;
// Thread body of the self-test.
void *autotest_handle(void *);
// The test's waits (2 s per retry, the charge samples, the COM1 route
// timing); tests replace them to run at once and watch each wait.
extern void (*autotest_sleep_ms)(int milliseconds);
