// Base and rover work modes.
#pragma once

int GNSS_WorkModeHandle();
int GNSS_SetCurPosition();
int GNSS_StartupRoverMode(int port);
