// Base and rover work modes: the work mode turned into OEM board commands,
// the base-station state, the DizovEded station start and stop.
#pragma once

#include "core/config_record.h"

enum GNSSWorkMode {
    WORK_MODE_ROVER = 0,
    WORK_MODE_STATION = 1,
    WORK_MODE_SINGLE = 2,
    WORK_MODE_SMART_STATION = 3,
};

// Station state, monitor item 9.
enum StationState {
    STATION_START_PENDING = 0,
    STATION_STARTED = 1,
    STATION_NONE = 2,
};

// Base position record state/format byte.
constexpr uint8_t BASE_POSITION_NONE = 0;
constexpr uint8_t BASE_POSITION_DEGREES = 2;  // any value but 0 and 3 means signed degrees
constexpr uint8_t BASE_POSITION_NMEA = 3;     // ddmm.mmmm with hemisphere letters

// Applies the configured work mode (configuration item 23).
int GNSS_WorkModeHandle();
// Applies a pending base position (item 36) once, its height raised by
// height_offset.  0 when there was none, -1 for an unusable position, else
// the last command's write result.
int GNSS_StartupStationMode(double height_offset);
int GNSS_CancelStationMode();  // "fix none"
// Base station falls back to an automatically determined position.
int GNSS_AutoStationMode();    // "fix auto"
int GNSS_StartupRoverMode(int port);
int GNSS_CancelRoverMode(int port);
// Copies the last GGA fix into monitor item 8 as a position record in NMEA
// form; -1 (nothing written) without a fix.
int GNSS_SetCurPosition();

int Set_DizovEded_station();
int Shutdown_DizovEded_station();
// Radio data stream of the DizovEded station: RTCM 3.2 station messages.
int set_radio_trans();

// Latitude and longitude in signed degrees from a position record; -1 for a
// record that holds none or values out of range.
int GNSS_BasePositionDegrees(const BasePosition *record, double *latitude, double *longitude);

// WGS-84 geodetic {latitude, longitude (rad), height (m)} to ECEF {X, Y, Z} (m).
void pos2ecef(const double *geodetic, double *ecef);
// Stores and applies a work mode when it differs from the configured one;
// reset_station_state first sets the station state back to "start pending".
void GNSS_WantWorkMode(uint8_t wanted, bool reset_station_state = false);
