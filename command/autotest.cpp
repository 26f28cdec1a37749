// The factory self-test is not built yet.
#include "command/autotest.h"

std::atomic<int> autotest_is_running{0};

void *autotest_handle(void *)
{
    return nullptr;
}
