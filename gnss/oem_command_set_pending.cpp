// Placeholder until the command set lands.
#include "gnss/oem_command_set.h"

int GNSS_WriteCMDText(const char *, int length) { return length; }
int GNSS_OEMPPSFuncControl() { return 0; }
int GNSS_OEMEventFuncControl() { return 0; }
int GNSS_OEMCutoffAngleControl() { return 0; }
int GNSS_OEMMoothFuncControl() { return 0; }
int GNSS_OEMSatelliteSystemControl(int) { return 0; }
int GNSS_SetAntennaPara() { return 0; }
int GNSS_OEMCleanRawEph() { return 0; }
int GNSS_Saveconfig() { return 0; }
int GNSS_UnlogAll() { return 0; }
int OEM_DEFAULT_CMD() { return 0; }
