#include <csignal>
#include <cstdio>

#include "core/runtime.h"
#include "core/shutdown.h"
#include "platform/platform.h"

int main()
{
    Platform_Init();
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Shutdown_Install();

    MainLoopState state{};
    Startup_Run(&state);
    for (;;)
        MainLoop_Pass(&state);
}
