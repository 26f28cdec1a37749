// Not yet built: no charger is ever reported and the power threads end at once.
#include "device/power.h"

int charge_status_det() { return 0; }
void charging_config_BQ25890H() {}
void handle_charging_status() {}
void *UsbDetThread(void *) { return nullptr; }
void *QcThread(void *) { return nullptr; }
void *Power_Ctl_Thread(void *) { return nullptr; }
