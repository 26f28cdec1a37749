// Base and rover work modes.
#pragma once

int GNSS_WorkModeHandle();
int GNSS_SetCurPosition();
int GNSS_StartupRoverMode(int port);
// Base station falls back to an automatically determined position.
int GNSS_AutoStationMode();
int GNSS_CancelStationMode();
