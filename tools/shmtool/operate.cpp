// Operation requests: post with the busy-wait rule and wait for the result.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/operate_names.h"
#include "tools/shmtool/shmtool.h"

// Prints the code table from Operate_Names, showing '-' for an entry with no name. It reads no
// shared memory, which is why main runs it before attaching.
int Shmtool_OperateList()
{
    int count = 0;
    const OperateName *names = Operate_Names(&count);
    std::printf("%4s  %-16s %s\n", "code", "name", "what the controller does");
    for (int i = 0; i < count; ++i)
        std::printf("%4d  %-16s %s\n", names[i].code, names[i].name ? names[i].name : "-", names[i].description);
    std::printf("Every other code is acknowledged without action.\n");
    return 0;
}

// Posts one operation, then polls its state every 10 ms until it leaves pending or the deadline
// passes. A timeout returns 1; a finished operation returns 0 whatever result state it reports.
int Shmtool_Operate(int argc, char **argv)
{
    int code = Operate_CodeOf(argv[0]);
    if (code < 0) {
        std::fprintf(stderr, "unknown operation '%s': codes are 1..255, names in 'shmtool op list'\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for a non-number, making the deadline now, so a still-pending operation times
    // out at the first check.
    int timeout_s = argc >= 2 ? std::atoi(argv[1]) : 30;
    const char *name = Operate_NameOf(code);
    PostMonitorOperate(static_cast<uint8_t>(code));
    std::printf("posted operation %d%s%s\n", code, name ? " " : "", name ? name : "");
    std::fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("operation %d still pending after %d s\n", code, timeout_s);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    uint8_t pair[2];
    GetMonitorOperate(pair);
    // The second byte of the pair is the result state, printed as signed so that negative states
    // show as such.
    std::printf("operation %d finished: state %d\n", code, static_cast<int8_t>(pair[1]));
    return 0;
}
