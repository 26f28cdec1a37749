#include "device/device_table.h"

#include <cstring>

uint16_t DevTypeNum = 0;
uint8_t Dev_Check_Lcd = 0;

namespace {

constexpr DeviceModel kModels[] = {
    {"J62", 0, 1, 10002, false, false, "J62 GNSS receiver"},
    {"P12", 106, 1, 3005, false, false, "P12 GNSS receiver"},
    {"P14", 107, 1, 6002, false, false, "P14 GNSS receiver"},
    {"B31", 100, 1, 12005, false, false, "B31 GNSS receiver"},
    {"B36", 103, 1, 3014, false, false, "B36 GNSS receiver"},
    {"B35", 101, 2, 3007, false, false, "B35 GNSS receiver"},
    {"P13", 108, 2, 6001, false, false, "P13 GNSS receiver"},
    {"B34", 102, 2, 12004, false, false, "B34 GNSS receiver"},
    {"P11", 105, 2, 3008, false, false, "P11 GNSS receiver"},
    {"P17", 110, 2, 3015, true, false, "P17 GNSS receiver (no UHF radio)"},
    {"P16", 109, 2, 6003, false, false, "P16 GNSS receiver"},
    {"B37", 104, 2, 3006, false, true, "B37 GNSS receiver (no inertial unit)"},
    {"P18", 111, 2, 6004, true, false, "P18 GNSS receiver (no UHF radio)"},
    {"VK6", 114, 2, 12005, false, false, "VK6 GNSS receiver"},
};

}  // namespace

const DeviceModel *DevTable_Find(const char *hw_version)
{
    if (!hw_version)
        return nullptr;
    for (const auto &m : kModels)
        if (std::strstr(hw_version, m.code))
            return &m;
    return nullptr;
}

char DevTable_SeriesLetter(int device_type)
{
    switch (device_type) {
    case 101: case 103: case 104:
        return 'J';
    case 0: case 100: case 102: case 105: case 106: case 107: case 109: case 110: case 111: case 114:
        return 'P';
    default:
        return 0;
    }
}

bool Dev_IsChargerVariant(int device_type)
{
    return device_type == 0 || device_type == 106 || device_type == 107 || device_type == 111;
}

const DeviceModel *DevTable_ByType(int device_type)
{
    for (const auto &m : kModels)
        if (m.type == device_type)
            return &m;
    return nullptr;
}
