// Module pins through sysfs GPIO, and the I2C bus device.
#pragma once

constexpr int PINDIRECTION_IN = 0, PINDIRECTION_OUT = 1;
constexpr int PINLEVEL_LOW = 0, PINLEVEL_HIGH = 1;
constexpr int PINPULLSEL_DISABLE = 0;

int Ql_GPIO_Init(int pin, int direction, int level, int pull);
int Ql_GPIO_SetLevel(int pin, int level);
int Ql_GPIO_GetLevel(int pin);
int Ql_GPIO_SetPullSelection(int pin, int pull);
int Ql_GPIO_Uninit(int pin);
// Linux GPIO number of a module pin; -2 for a pin outside 0..144 or not in the table.
int Ql_GPIO_Number(int pin);

int Ql_I2C_Init(const char *path);
