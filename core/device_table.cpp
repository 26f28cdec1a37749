/*
 * Looks up receiver models in one constant table, either by a code found in the hardware-version
 * text or by device type, and derives per-model facts from the row it finds. Each text-based
 * helper calls DevTable_Find again, and each type-based helper calls DevTable_ByType. Both lookups
 * return the first match in table order, so row order decides which model wins when a text
 * contains two codes. A text or type with no row gets a fixed default from each helper: 9 serial
 * digits, no battery LEDs on B, "_00", no series letter, and no charger.
 */
#include "core/device_table.h"

#include <cstring>

// Both stay 0 until detection sets them. Because type 0 is the J62 row, DevTable_Current returns
// that row before detection, not kUnknown.
uint16_t DevTypeNum = 0;
uint8_t Dev_Check_Lcd = 0;

namespace {

// Short names keep the yes/no columns of each row aligned.
constexpr bool Y = true, N = false;

// code, type, panel, pid, no radio, no inertial, name,
// charger, panel keys, SIM low, cloud high, early charge, series,
// WLAN prefix, version word, panel model, screen pid, inertial board word,
// long serial, battery LEDs on expander B, panel version tail
constexpr DeviceModel kModels[] = {
    {"J62", 0, 1, 10002, N, N, "J62 GNSS receiver",
     Y, Y, Y, Y, N, 'P', "P8-", "P8", "EG00_P8_0", 4003, 1, N, N, nullptr},
    {"P12", 106, 1, 3005, N, N, "P12 GNSS receiver",
     Y, Y, Y, Y, N, 'P', "J6-", "P12", "EG00_J6_0", 4003, 1, N, N, nullptr},
    {"P14", 107, 1, 6002, N, N, "P14 GNSS receiver",
     Y, Y, Y, Y, N, 'P', "M62-", "P14", "EG00_M62_", 4501, 1, N, N, nullptr},
    {"B31", 100, 1, 12005, N, N, "B31 GNSS receiver",
     N, N, N, N, Y, 'P', "P7-", "P7", "EG00_P7_0", 4002, 0, N, N, nullptr},
    {"B36", 103, 1, 3014, N, N, "B36 GNSS receiver",
     N, N, N, N, Y, 'J', "J61-", "J61", "EG00_J61_", 4002, 0, N, N, nullptr},
    {"B35", 101, 2, 3007, N, N, "B35 GNSS receiver",
     N, N, N, N, N, 'J', "J41-", "J41", "EG00_J41_", 4002, 0, N, N, nullptr},
    {"P13", 108, 2, 6001, N, N, "P13 GNSS receiver",
     N, N, N, N, N, 0, "M410-", "P13", "EG00_M410", 4002, 0, N, N, nullptr},
    {"B34", 102, 2, 12004, N, N, "B34 GNSS receiver",
     N, N, N, N, N, 'P', "P4-", "P4", "EG00_P4_0", 4002, 0, N, N, nullptr},
    {"P11", 105, 2, 3008, N, N, "P11 GNSS receiver",
     N, N, N, N, N, 'P', "J410KAPA-", "J410KAPA", "EG_J410-K", 4002, 4, N, N, nullptr},
    {"P17", 110, 2, 3015, Y, N, "P17 GNSS receiver (no UHF radio)",
     N, N, N, N, N, 'P', "J410RO-", "J410RO", "EG_J410RO", 4002, 4, N, N, nullptr},
    {"P16", 109, 2, 6003, N, N, "P16 GNSS receiver",
     N, N, N, N, N, 'P', "M210-", "P16", "EG00_M210", 4002, 0, N, N, nullptr},
    {"B37", 104, 2, 3006, N, Y, "B37 GNSS receiver (no inertial unit)",
     N, N, N, N, N, 'J', "J410-", "J410", "EG00_J410", 4002, 0, N, N, nullptr},
    {"P18", 111, 2, 6004, Y, N, "P18 GNSS receiver (no UHF radio)",
     Y, N, N, N, N, 'P', "M21-", "P18", "EG00_M21_", 4002, 0, N, Y, nullptr},
    {"VK6", 114, 2, 12005, N, N, "VK6 GNSS receiver",
     N, N, N, N, Y, 'P', "VK3-", "VK3", "EG00_VK3_", 4002, 0, Y, N, "VK3"},
};

// Returned by DevTable_Current for a type with no row; type 0xffff matches no row. Its WLAN
// prefix, version word and panel version tail are null, so callers reading them through
// DevTable_Current must allow for null.
constexpr DeviceModel kUnknown{"", 0xffff, 0, 0, N, N, "", N, N, N, N, N, 0, nullptr, nullptr, "", 4002, 0, N, N, nullptr};

}  // namespace

const DeviceModel *DevTable_Find(const char *hw_version)
{
    if (!hw_version)
        return nullptr;
    // strstr matches the code anywhere in the text; for example, a text containing "P14" finds the
    // P14 row.
    for (const auto &m : kModels)
        if (std::strstr(hw_version, m.code))
            return &m;
    return nullptr;
}

const DeviceModel *DevTable_ByType(int device_type)
{
    for (const auto &m : kModels)
        if (m.type == device_type)
            return &m;
    return nullptr;
}

const DeviceModel &DevTable_Current()
{
    const DeviceModel *m = DevTable_ByType(DevTypeNum);
    return m ? *m : kUnknown;
}

char DevTable_SeriesLetter(int device_type)
{
    const DeviceModel *m = DevTable_ByType(device_type);
    return m ? m->series : 0;
}

bool Dev_IsChargerVariant(int device_type)
{
    const DeviceModel *m = DevTable_ByType(device_type);
    return m && m->charger;
}

int DevTable_SerialDigits(const char *hw_version)
{
    const DeviceModel *m = DevTable_Find(hw_version);
    // Only the VK6 row has long_serial set, so every other text gives 9, and so does a null or
    // unmatched one.
    return m && m->long_serial ? 14 : 9;
}

bool DevTable_BatteryLedsOnB(const char *hw_version)
{
    const DeviceModel *m = DevTable_Find(hw_version);
    return m && m->battery_leds_b;
}

const char *DevTable_PanelVersionTail(const char *hw_version)
{
    const DeviceModel *m = DevTable_Find(hw_version);
    return m && m->panel_version_tail ? m->panel_version_tail : "_00";
}
