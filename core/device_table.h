// Receiver models by hardware-version code: everything that differs between
// device types is a field of the model's row, so a new type is one new row.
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
    bool charger;        // charger-chip board family (boost enable, quick-charge)
    bool panel_keys;     // LEDs and the static key are the panel's, not the board's
    bool sim_active_low; // SIM-detect line low when a card is present
    bool cloud_switch_high;  // cloud switch active high
    bool early_charge;   // old charge indication (charge line and ADC)
    char series;         // letter in front of 8-character serial numbers, or 0
    const char *wlan_prefix;   // access-point SSID before the serial number
    const char *version_word;  // model word of the "EG25_" version reply
    const char *panel_model;   // model identity sent to the display panel (9 bytes)
    uint16_t screen_pid;       // screen product id of the component-version text
    uint8_t ins_board;         // inertial board word: 1 new family, 4 "K" and "RO" models, else 0
    bool long_serial;          // 14 serial-number characters in the Bluetooth name and version reply, else 9
    bool battery_leds_b;       // battery LEDs on expander B (two per battery, lit when cleared)
    const char *panel_version_tail;  // after "V1.3.8" in the panel's host information; null: "_00"
};

// The first model whose code the text contains, in table order; null if none.
const DeviceModel *DevTable_Find(const char *hw_version);
// Serial-number characters the Bluetooth name and the version reply carry
// for that hardware text: 14 or 9.
int DevTable_SerialDigits(const char *hw_version);
// Whether that hardware has its battery LEDs on expander B.
bool DevTable_BatteryLedsOnB(const char *hw_version);
// The three characters after "V1.3.8" in the panel's host information.
const char *DevTable_PanelVersionTail(const char *hw_version);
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
// The model of DevTypeNum; a row of all-empty facts for a type with no row.
const DeviceModel &DevTable_Current();
