// Factory self-test started by "log autotest".
#pragma once

#include <atomic>

// 1 while the self-test runs.
extern std::atomic<int> autotest_is_running;
// Thread body of the self-test.
void *autotest_handle(void *);
