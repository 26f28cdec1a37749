// Power, battery and charging.
#pragma once

int charge_status_det();
void charging_config_BQ25890H();
void handle_charging_status();
void *UsbDetThread(void *);
void *QcThread(void *);
void *Power_Ctl_Thread(void *);
