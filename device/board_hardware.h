// I/O expanders, power rails, radio and OEM power, watchdog.
#pragma once

void J61_gpio_init();
void init_i2c_tca6424L();
void J61_I2c_Init();
int J61_AC_Read();
void J61_USB_SelectCtrl(int select);
void J61_AutoStartDev(int enable);
void Boost_en_output();
void Boost_en_level(int level);
void J61_set_bat_charge();
void J61_set_bat_input();
void Dev_interrupt_init();
void J61_RadioCtrl(int on);
void J61_WatchDog();
void J61_OEM_Reset(int run);
void J61_DevClose();
