// Module pins through sysfs GPIO.  Pin numbers are the module's pad numbers
// (0..144); only the 48 pins of the pin table can be used.
#pragma once

#include <string>

#include "platform/ql_i2c.h"

constexpr int PINDIRECTION_IN = 0, PINDIRECTION_OUT = 1;
constexpr int PINLEVEL_LOW = 0, PINLEVEL_HIGH = 1;
// Pad pull selection: the two lowest bits of the pad-configuration register.
constexpr int PINPULLSEL_DISABLE = 0, PINPULLSEL_PULLDOWN = 1, PINPULLSEL_KEEPER = 2, PINPULLSEL_PULLUP = 3;

// All return 0 (GetLevel: the level) or a negative value: -2 bad pin, -3 the
// sysfs or register access failed.
int Ql_GPIO_Init(int pin, int direction, int level, int pull);
int Ql_GPIO_SetLevel(int pin, int level);
int Ql_GPIO_GetLevel(int pin);
int Ql_GPIO_SetPullSelection(int pin, int pull);
int Ql_GPIO_Uninit(int pin);
// Linux GPIO number of a module pin; -2 for a pin outside 0..144 or not in the table.
int Ql_GPIO_Number(int pin);
// The pin's sysfs folder ("/sys/class/gpio/gpioN" resolved for this
// platform); empty for a pin not in the table.
std::string Ql_GPIO_Folder(int pin);
// Exports the pin (nothing when its folder exists) and makes it an input.
int Ql_GPIO_ExportInput(int pin);
