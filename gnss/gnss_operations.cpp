/*
 * Binds operation codes to handlers and registers the whole table in one call. Each handler
 * ignores its ShareMemory argument, runs one board-control routine and returns 0, so a failure
 * inside that routine is not reported back.
 */
#include "gnss/gnss_operations.h"

#include <cstdio>
#include <cstring>

#include "core/items.h"
#include "core/operate_table.h"
#include "core/share_memory.h"
#include "gnss/gnss_link.h"
#include "gnss/oem_command.h"
#include "gnss/work_mode.h"

namespace {

int WorkMode(ShareMemory *) { GNSS_WorkModeHandle(); return 0; }
int Pps(ShareMemory *) { GNSS_OEMPPSFuncControl(); return 0; }
int EventInput(ShareMemory *) { GNSS_OEMEventFuncControl(); return 0; }
int MaskAngle(ShareMemory *) { GNSS_OEMCutoffAngleControl(); return 0; }
int Smoothing(ShareMemory *) { GNSS_OEMMoothFuncControl(); return 0; }
// The operation code itself is passed as the satellite-system argument, so OP_GPS calls the
// control routine with OP_GPS.
template <int Code>
int SatelliteSystem(ShareMemory *) { GNSS_OEMSatelliteSystemControl(Code); return 0; }
int AntennaHeight(ShareMemory *) { GNSS_SetAntennaPara(); return 0; }
int Com1(ShareMemory *) { GNSS_SerialPortTransferHandle(OEM_PORT_COM1); return 0; }
int Com2(ShareMemory *) { GNSS_SerialPortTransferHandle(OEM_PORT_SYSTEM); return 0; }
int ClearEphemeris(ShareMemory *) { GNSS_OEMCleanRawEph(); return 0; }
int BaseHere(ShareMemory *) { GNSS_SetCurPosition(); return 0; }

// The web page's raw board command, from the monitor's argument field.
int OemCommand(ShareMemory *)
{
    // The buffer is zero-filled, and strlen gives the length sent, so the command ends at its
    // first zero byte.
    char text[513] = {};
    GetMonitorParaFromShareMemory(MONITOR_OPERATE_ARGUMENT, text);
    // The command is echoed to standard output before it is written to the board's line.
    std::printf("\r\n\r\n%s\r\n", text);
    GNSS_WriteCMDToOEM(&GNSSUartInfo, text, static_cast<int>(std::strlen(text)));
    return 0;
}

// OP_WORK_MODE and OP_WORK_MODE_35 share one handler; clear-ephemeris and the raw board command
// are the only entries whose third field is false.
constexpr OperateAction kActions[] = {
    {OP_WORK_MODE, WorkMode, true},
    {OP_WORK_MODE_35, WorkMode, true},
    {OP_PPS, Pps, true},
    {OP_EVENT, EventInput, true},
    {OP_MASK_ANGLE, MaskAngle, true},
    {OP_SMOOTHING, Smoothing, true},
    {OP_GPS, SatelliteSystem<OP_GPS>, true},
    {OP_BEIDOU, SatelliteSystem<OP_BEIDOU>, true},
    {OP_GLONASS, SatelliteSystem<OP_GLONASS>, true},
    {OP_GALILEO, SatelliteSystem<OP_GALILEO>, true},
    {OP_ANTENNA_HEIGHT, AntennaHeight, true},
    {OP_COM1, Com1, true},
    {OP_COM2, Com2, true},
    {OP_CLEAR_EPHEMERIS, ClearEphemeris, false},
    {OP_BASE_HERE, BaseHere, true},
    {OP_OEM_COMMAND, OemCommand, false},
};

}  // namespace

void GNSS_RegisterOperations()
{
    Operate_Register(kActions);
}
