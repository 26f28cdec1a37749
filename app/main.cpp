/*
 * Initialises the platform and hooks, ignores SIGPIPE, line-buffers stdout, installs signal
 * shutdown, runs start-up, then loops forever.
 */
#include <csignal>
#include <cstdio>

#include "app/shutdown.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "platform/platform.h"

int main()
{
    Platform_Init();
    App_Wire();
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Shutdown_Install();

    MainLoopState state{};
    Startup_Run(&state);
    for (;;)
        MainLoop_Pass(&state);
}
