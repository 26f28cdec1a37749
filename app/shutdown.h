// Orderly end on SIGTERM and SIGINT (a service stop, Ctrl-C on a PC): the
// record users' file sets are closed the way a restart closes them, then the
// process ends by the signal.  The handler only wakes a thread; everything
// else runs on that thread.
#pragma once

// Installs the handlers and starts the thread; call before other threads
// start.  0, or -1 when they could not be installed (logged).
int Shutdown_Install();
