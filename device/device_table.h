// Receiver models by hardware-version code.
#pragma once

#include <cstdint>

struct DeviceModel {
    const char *code;    // board code contained in the HWVersion text
    uint16_t type;       // DevTypeNum
    uint8_t panel;       // Dev_Check_Lcd: 1 panel expected, 2 none
    int product_id;      // pid
    bool no_radio;       // no UHF radio
    bool no_inertial;    // no inertial unit
    const char *name;    // model name printed by the hardware-version check
};

// The first model whose code the text contains, in table order; null if none.
const DeviceModel *DevTable_Find(const char *hw_version);
// 'J' or 'P' for device types whose serial numbers carry a series letter, else 0.
char DevTable_SeriesLetter(int device_type);

// Device type chosen by detection (0 or 100..114).
extern uint16_t DevTypeNum;
// 1 when a display panel is expected, 2 when there is none (0 before detection).
extern uint8_t Dev_Check_Lcd;
// The charger-chip family: device types 0, 106, 107 and 111.
bool Dev_IsChargerVariant(int device_type);
// The model of a device type (the first in table order); null if none.
const DeviceModel *DevTable_ByType(int device_type);
