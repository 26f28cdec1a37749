// Base and rover work modes.
#pragma once

// Base station falls back to an automatically determined position.
int GNSS_AutoStationMode();
