/*
 * Turns the configured work mode and base-position records held in shared memory into text
 * commands for the OEM board, and keeps the station-state monitor byte in step.
 * GNSS_WorkModeHandle reads the work mode and the station state and then cancels a fixed base,
 * applies the pending base position once through GNSS_StartupStationMode, or stops the NTRIP
 * client or server. GNSS_WantWorkMode stores a new mode and calls the handler directly;
 * Set_DizovEded_station waits until no operation is pending, stores the mode and state, and posts
 * operations. Position records come either as signed degrees or as NMEA ddmm.mmmm with hemisphere
 * letters, and GNSS_BasePositionDegrees turns both into signed degrees.
 */
#include "gnss/work_mode.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/cloud_status.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/outputs.h"
#include "gnss/status_decoders.h"

static int debug = 0;

namespace {


// Sends a NUL-terminated command to the OEM board over the GNSS UART and returns the write result;
// the length passed excludes the terminator.
int SendText(const char *text)
{
    return GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
}

void SetStationState(uint8_t state)
{
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
}

// ddmm.mmmm to degrees.
double NmeaToDegrees(double value)
{
    // Worked example: 3130.5000 gives 31 whole degrees and 30.5 minutes, so 31 + 30.5/60 =
    // 31.508333. The sign is not handled here; the caller applies it afterwards from the
    // hemisphere letters.
    double degrees = std::floor(value / 100.0);
    return degrees + (value - degrees * 100.0) / 60.0;
}

// The mailbox rule: nothing is changed while an operation is being executed.
void WaitOperateFree()
{
    // Polls every 10 microseconds with no timeout, so the caller blocks for as long as an
    // operation stays pending.
    while (GetMonitorOperateState() == OPERATE_STATE_PENDING)
        std::this_thread::sleep_for(std::chrono::microseconds(10));
}

void StopNtripClientIfRunning()
{
    // Acts only when the monitor byte says the client runs and an output hook is installed; if
    // either is missing, nothing happens.
    if (GetMonitorByte(MONITOR_NTRIP_CLIENT_STATE))
        if (GnssOut.stop_ntrip_client)
            GnssOut.stop_ntrip_client();
}

void StopNtripServerIfRunning()
{
    if (GetMonitorByte(MONITOR_NTRIP_SERVER_STATE))
        if (GnssOut.stop_ntrip_server)
            GnssOut.stop_ntrip_server();
}

}  // namespace

int GNSS_BasePositionDegrees(const BasePosition *record, double *latitude, double *longitude)
{
    // A null record or one marked NONE gives -1 and leaves both outputs untouched.
    if (!record || record->State == BASE_POSITION_NONE)
        return -1;
    double lat = record->Latitude;
    double lon = record->Longitude;
    // Only NMEA-form records are converted; any other non-zero state is taken as signed degrees
    // already. Example: 4807.0380 with 'S' becomes -48.1173.
    if (record->State == BASE_POSITION_NMEA) {
        lat = NmeaToDegrees(lat);
        lon = NmeaToDegrees(lon);
        if (record->LongitudeHemisphere == 'W')
            lon = -lon;
        if (record->LatitudeHemisphere == 'S')
            lat = -lat;
    }
    // The range check runs after conversion, so NMEA input is judged in degrees; NaN, infinities
    // and values beyond ±90° latitude or ±180° longitude give -1.
    if (!std::isfinite(lat) || !std::isfinite(lon) || std::fabs(lat) > 90.0 || std::fabs(lon) > 180.0)
        return -1;
    *latitude = lat;
    *longitude = lon;
    return 0;
}

int GNSS_StartupStationMode(double height_offset)
{
    BasePosition record;
    // State NONE means no position is queued; that is not an error and returns 0 without any
    // command.
    GetReceiverConfigParaFromShareMemory(ITEM_BASE_POSITION, &record);
    if (record.State == BASE_POSITION_NONE)
        return 0;
    double latitude = 0, longitude = 0;
    int usable = GNSS_BasePositionDegrees(&record, &latitude, &longitude);
    double height = record.Height + height_offset;
    // The position is applied once, usable or not.
    record.State = BASE_POSITION_NONE;
    // The record is marked NONE and written back before the result is checked, so an unusable
    // position is dropped rather than tried again on the next call.
    SetReceiverConfigParaToShareMemory(ITEM_BASE_POSITION, &record);
    if (usable != 0 || !std::isfinite(height)) {
        LOG_ERROR("base position unusable: %f %f %f", record.Latitude, record.Longitude, record.Height);
        return -1;
    }
    char fix[128];
    std::snprintf(fix, sizeof fix, "fix position %.8lf %.8lf %.8lf\r\n", latitude, longitude, height);
    // The commands are sent in this order: the reference-station scene, the undulation setting,
    // the fixed position, then saveconfig. Only saveconfig's write result is returned, so a
    // failure of an earlier write is not reported.
    SendText("set appscene refstation\r\n");
    SendText("undulation user 0\r\n");
    SendText(fix);
    return SendText("saveconfig\r\n");
}

int GNSS_CancelStationMode()
{
    return SendText("fix none\r\n");
}

int GNSS_AutoStationMode()
{
    return SendText("fix auto\r\n");
}

int GNSS_StartupRoverMode(int port)
{
    char command[OEM_CMD_SIZE];
    // The length returned by snprintf, not strlen, is passed to the UART write, and this path
    // writes through Write_Msg_To_Uart rather than GNSS_WriteCMDToOEM.
    int length = std::snprintf(command, sizeof command, "interfacemode com%d auto auto on\r\n", port);
    return Write_Msg_To_Uart(&GNSSUartInfo, command, length);
}

// Rover mode has no undo command here; the port is ignored and the result is always 0.
int GNSS_CancelRoverMode(int)
{
    return 0;
}

int GNSS_WorkModeHandle()
{
    uint8_t mode = 0;
    GetReceiverConfigParaFromShareMemory(ITEM_WORK_MODE, &mode);
    uint8_t state = GetMonitorByte(MONITOR_STATION_STATE);
    // SINGLE and ROVER both cancel any fixed base and set the state to NONE; ROVER also stops a
    // running NTRIP server.
    switch (mode) {
    case WORK_MODE_SINGLE:
        LOG_INFO("SINGLE MODE");
        GNSS_CancelStationMode();
        SetStationState(STATION_NONE);
        break;
    case WORK_MODE_ROVER:
        LOG_INFO("ROVER MODE");
        GNSS_CancelStationMode();
        StopNtripServerIfRunning();
        SetStationState(STATION_NONE);
        break;
    case WORK_MODE_STATION:
        LOG_INFO("STATION MODE");
        // In STATION mode, START_PENDING stops the NTRIP client, applies the pending base position
        // and marks STARTED; NONE cancels the fix; STARTED sends nothing, so repeated calls do not
        // resend the position.
        if (state == STATION_START_PENDING) {
            StopNtripClientIfRunning();
            GNSS_StartupStationMode(0);
            SetStationState(STATION_STARTED);
        } else if (state == STATION_NONE) {
            GNSS_CancelStationMode();
        }
        break;
    case WORK_MODE_SMART_STATION:
        LOG_INFO("SMART_STATION MODE");
        if (state == STATION_START_PENDING) {
            // While Err_Code holds either listed cloud error, the station is not started and
            // GNSS_UnAutoPosition(1) runs instead. Neither branch changes the station state, and a
            // STARTED state cancels the fix.
            int code = Err_Code;
            if (code != CLOUD_ERR_RESPONSE_NOT_OK && code != CLOUD_ERR_INTERNAL_RADIO) {
                StopNtripClientIfRunning();
                GNSS_StartupStationMode(0);
            } else {
                GNSS_UnAutoPosition(1);
            }
        } else if (state == STATION_STARTED) {
            GNSS_CancelStationMode();
        }
        break;
    default:
        // An unknown mode returns -1 without sending a command or changing the state.
        LOG_ERROR("unknown work mode %d", mode);
        return -1;
    }
    return 0;
}

int GNSS_SetCurPosition()
{
    GGAInfo gga;
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    // A fix quality of 0, or hemisphere letters other than N/S and E/W, counts as no fix; nothing
    // is written then.
    if (gga.quality == 0 || (gga.lat_hemisphere != 'N' && gga.lat_hemisphere != 'S') ||
        (gga.lon_hemisphere != 'E' && gga.lon_hemisphere != 'W')) {
        LOG_ERROR("no position fix to take as base position");
        return -1;
    }
    BasePosition record{};
    record.Longitude = gga.longitude;
    record.LongitudeHemisphere = gga.lon_hemisphere;
    record.Latitude = gga.latitude;
    record.LatitudeHemisphere = gga.lat_hemisphere;
    // GGA altitude plus geoid separation gives the height above the ellipsoid; for example 100.0 +
    // (-30.5) = 69.5 m.
    record.Height = gga.altitude + static_cast<double>(gga.geoid_separation);
    // Stored in NMEA form, so GNSS_BasePositionDegrees converts it and applies the hemisphere
    // letters when it is used.
    record.State = BASE_POSITION_NMEA;
    return SetMonitorParaToShareMemory(MONITOR_CURRENT_POSITION, &record);
}

int set_radio_trans()
{
    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    radio.Workmode = '0';
    radio.DS.hdr.Enable = 1;
    radio.DS.hdr.Type = DS_GROUP_R32;
    const struct {
        int entry;
        int8_t interval;
    } station[] = {{0, -3}, {2, -128}, {4, -128}, {6, -128}, {8, -128}, {9, -128}, {10, -10}, {12, -3}};
    for (const auto &s : station) {
        radio.DS.R32[s.entry].Interval = s.interval;
        radio.DS.R32[s.entry].Enable = 1;
    }
    return SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
}

int Set_DizovEded_station()
{
    BasePosition position;
    GetMonitorParaFromShareMemory(MONITOR_CURRENT_POSITION, &position);
    // The record is refreshed from the last GGA fix under either condition. If there is no fix,
    // GNSS_SetCurPosition writes nothing, and the second read returns the previous monitor
    // contents.
    if (Err_Code == CLOUD_ERR_INTERNAL_RADIO || position.State != BASE_POSITION_DEGREES) {
        GNSS_SetCurPosition();
        GetMonitorParaFromShareMemory(MONITOR_CURRENT_POSITION, &position);
    }
    SetReceiverConfigParaToShareMemory(ITEM_BASE_POSITION, &position);

    // The operation mailbox must be free before the state and mode are changed; both are stored
    // before OP_WORK_MODE is posted, so the operation finds them already in place.
    WaitOperateFree();
    SetStationState(STATION_START_PENDING);
    uint8_t mode = WORK_MODE_SMART_STATION;
    SetReceiverConfigParaToShareMemory(ITEM_WORK_MODE, &mode);
    PostMonitorOperate(OP_WORK_MODE);

    set_radio_trans();
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    // Only flags[1] is changed; the other two power flags are written back as read.
    flags[1] = 1;
    SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
    PostMonitorOperate(OP_RADIO);

    return OEM_DEFAULT_CMD();
}

int Shutdown_DizovEded_station()
{
    StopNtripClientIfRunning();
    StopNtripServerIfRunning();

    RadioBlock radio;
    GetReceiverConfigParaFromShareMemory(ITEM_RADIO, &radio);
    radio.DS.hdr.Enable = 0;
    radio.DS.hdr.Type = DS_GROUP_R32;
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    // Clears the power flag that Set_DizovEded_station sets, and disables the R32 group in the
    // radio block and in the NTRIP server block before each change is applied.
    flags[1] = 0;
    SetReceiverConfigParaToShareMemory(ITEM_RADIO, &radio);
    SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
    PostMonitorOperate(OP_RADIO);

    NtripServerBlock server;
    GetReceiverConfigParaFromShareMemory(ITEM_NTRIP_SERVER, &server);
    server.DS.hdr.Enable = 0;
    server.DS.hdr.Type = DS_GROUP_R32;
    SetReceiverConfigParaToShareMemory(ITEM_NTRIP_SERVER, &server);
    GNSS_NtripServerTransferHandle(OEM_PORT_SYSTEM);

    int r = GNSS_CancelStationMode();
    // Err_Code is reset to NONE unless it records too few satellites, which is kept. The returned
    // value is the result of the "fix none" write.
    if (Err_Code != CLOUD_ERR_FEW_SATELLITES)
        Err_Code = CLOUD_ERR_NONE;
    return r;
}

void pos2ecef(const double *geodetic, double *ecef)
{
    constexpr double a = 6378137.0;
    constexpr double e2 = 0.0066943799901413165;
    double sin_lat = std::sin(geodetic[0]), cos_lat = std::cos(geodetic[0]);
    double sin_lon = std::sin(geodetic[1]), cos_lon = std::cos(geodetic[1]);
    // Angles are in radians. n is the prime-vertical radius of curvature; at latitude 0, longitude
    // 0 and height 0, n equals a, giving X = 6378137 m, Y = 0 and Z = 0.
    double n = a / std::sqrt(1.0 - e2 * sin_lat * sin_lat);
    ecef[0] = (n + geodetic[2]) * cos_lat * cos_lon;
    ecef[1] = (n + geodetic[2]) * cos_lat * sin_lon;
    ecef[2] = (n * (1.0 - e2) + geodetic[2]) * sin_lat;
}

void GNSS_WantWorkMode(uint8_t wanted, bool reset_station_state)
{
    // Nothing happens when the stored mode already matches, so the station state is reset only on
    // a real change of mode.
    if (GetConfigByte(ITEM_WORK_MODE) == wanted)
        return;
    if (reset_station_state) {
        uint8_t state = STATION_START_PENDING;
        SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
    }
    SetConfigByte(ITEM_WORK_MODE, wanted);
    // The handler runs at once on the caller's thread.
    GNSS_WorkModeHandle();
}
