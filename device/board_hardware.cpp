// Board hardware control is brought up by its own subsystem work; until then
// these entry points of start-up do nothing.
#include "device/board_hardware.h"

void J61_gpio_init() {}
void init_i2c_tca6424L() {}
void J61_I2c_Init() {}
int J61_AC_Read() { return 0; }
void J61_USB_SelectCtrl(int) {}
void J61_AutoStartDev(int) {}
void Boost_en_output() {}
void Boost_en_level(int) {}
void J61_set_bat_charge() {}
void J61_set_bat_input() {}
void Dev_interrupt_init() {}
void J61_RadioCtrl(int) {}
void J61_WatchDog() {}
void J61_OEM_Reset(int) {}
void J61_DevClose() {}
