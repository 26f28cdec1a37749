// Set routines of the OEM board command set used by the operation handler.
#pragma once

int GNSS_WriteCMDText(const char *text, int length);
int GNSS_OEMPPSFuncControl();
int GNSS_OEMEventFuncControl();
int GNSS_OEMCutoffAngleControl();
int GNSS_OEMMoothFuncControl();
int GNSS_OEMSatelliteSystemControl(int system);
int GNSS_SetAntennaPara();
int GNSS_OEMCleanRawEph();
int GNSS_Saveconfig();
int GNSS_UnlogAll();
int OEM_DEFAULT_CMD();
