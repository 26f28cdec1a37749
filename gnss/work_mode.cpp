// Not yet built.
#include "gnss/work_mode.h"

int GNSS_WorkModeHandle() { return 0; }
int GNSS_SetCurPosition() { return 0; }
int GNSS_StartupRoverMode(int) { return 0; }
int GNSS_AutoStationMode() { return 0; }
int GNSS_CancelStationMode() { return 0; }
