// The named items of the three segments and the fields of every block, built
// from the record structures so that the names follow the layout.
#include <strings.h>

#include <cstdlib>

#include "core/config_record.h"
#include "core/share_memory.h"
#include "core/shm_fields.h"
#include "core/gnss_records.h"

namespace {

using T = ShmFieldType;

// Items are kept in call order. Item returns a reference into the vector, and the next push_back
// may move the elements, so every pointer taken from Item must be finished with before the next
// Item or Single call; the code below follows this by reassigning `it` each time.
struct Builder {
    std::vector<ShmItemInfo> items;

    ShmItemInfo &Item(int number, const std::string &name, const std::string &alias = "")
    {
        items.push_back({number, name, alias, {}});
        return items.back();
    }
    // An item that is one value: the field has the item's name.
    void Single(int number, const std::string &name, T type, int size = 0, const std::string &alias = "")
    {
        // The field sits at offset 0 with the item's own name, so "HttpPort" finds both the item
        // and its only field. Any alias is given to the item, not the field.
        Item(number, name, alias).fields.push_back({name, "", 0, type, size});
    }
};

// Both the name and the alias are prefixed with the item name; for example, "DS-EN" with alias
// "Enable" in item "TCP1" gives "TCP1.DS-EN" and "TCP1.Enable". An empty alias stays empty, and
// SameName never matches an empty alias.
void Add(ShmItemInfo &item, const std::string &field, int offset, T type, int size = 0, const std::string &alias = "")
{
    item.fields.push_back({item.name + "." + field, alias.empty() ? "" : item.name + "." + alias, offset, type, size});
}

// The data-stream block of an output at `base` inside the item: header, then
// per group its IDs, interval codes and enables, named as in the file
// ("TCP1.DS-EN", "TCP1.DS-R30", "TCP1.DS-R30-T", "TCP1.DS-R30-E").
void AddDataStream(ShmItemInfo &item, int base, int kind, bool enable_alias)
{
    // The "Enable" alias is optional because NtripServer and Radio already have a field named
    // Enable, and ShmField_Find returns the first match.
    Add(item, "DS-EN", base + offsetof(DSConfigHeader, Enable), T::U8, 0, enable_alias ? "Enable" : "");
    Add(item, "DS-TYPE", base + offsetof(DSConfigHeader, Type), T::DSType, 0, "Type");
    int count = 0;
    // Groups are laid out one after another following the header, in the order DS_GroupsOfKind
    // returns them. Each group takes capacity entries. Its three fields share one offset and
    // differ only in which member of each entry they use.
    const DSGroupInfo *groups = DS_GroupsOfKind(kind, &count);
    int at = base + static_cast<int>(sizeof(DSConfigHeader));
    for (int i = 0; i < count; ++i) {
        std::string key = std::string("DS-") + groups[i].key;
        Add(item, key, at, T::DSIds, groups[i].capacity);
        Add(item, key + "-T", at, T::DSIntervals, groups[i].capacity);
        Add(item, key + "-E", at, T::DSEnables, groups[i].capacity);
        // For example, a group of capacity 8 moves the next group 8 * sizeof(DSMsgEntry) bytes
        // further on.
        at += groups[i].capacity * static_cast<int>(sizeof(DSMsgEntry));
    }
}

// Used for both the configured station position and the monitor's current position, so both take
// their offsets from BasePosition.
void AddPosition(ShmItemInfo &item)
{
    Add(item, "Longitude", offsetof(BasePosition, Longitude), T::F64);
    Add(item, "LongitudeHemisphere", offsetof(BasePosition, LongitudeHemisphere), T::Char);
    Add(item, "Latitude", offsetof(BasePosition, Latitude), T::F64);
    Add(item, "LatitudeHemisphere", offsetof(BasePosition, LatitudeHemisphere), T::Char);
    Add(item, "Height", offsetof(BasePosition, Height), T::F64);
    Add(item, "State", offsetof(BasePosition, State), T::U8);
}

std::vector<ShmItemInfo> ConfigItems()
{
    Builder b;
    const char *versions[] = {"SerialNumber", "HWVersion", "SWVersion", "OEMVersion", "Version4",
                              "Version5",     "RadioVersion", "DisplayVersion", "SWDate"};
    // Items 0..8 are the version texts, each sized from the ConfigItemLayout table so its length
    // follows the item contract.
    for (int i = 0; i < 9; ++i)
        b.Single(i, versions[i], T::Text, ConfigItemLayout(i).size);
    b.Single(ITEM_MAC, "MAC", T::MAC);
    const char *addresses[] = {"IP", "NetMask", "Gateway", "DNS1", "DNS2"};
    // The five address items are numbered consecutively from ITEM_IP.
    for (int i = 0; i < 5; ++i)
        b.Single(ITEM_IP + i, addresses[i], T::IP4);
    b.Single(ITEM_HTTP_PORT, "HttpPort", T::I32);
    b.Single(ITEM_FTP_PORT, "FtpPort", T::I32);
    b.Single(ITEM_DEVICE_NAME, "DeviceName", T::Text, 32);
    b.Single(ITEM_AUTO_GET_IP, "AutoGetIP", T::U8);
    b.Single(ITEM_STATION_ID, "StationID", T::Text, 16);
    b.Single(ITEM_WORK_MODE, "WorkMode", T::U8);
    b.Single(ITEM_DATA_LINK, "DataLink", T::U8);
    b.Single(ITEM_PPS, "PPS", T::U8);
    b.Single(ITEM_EVENT, "Event", T::U8);
    b.Single(ITEM_SPARE_WORD, "SpareWord", T::I32);
    b.Single(ITEM_MASK_ANGLE, "MaskAngle", T::I32);
    const char *flags[] = {"MoothFun", "GPSEnable", "BDEnable", "GLOEnable", "GALEnable"};
    // The five flags are consecutive items starting at ITEM_SMOOTHING.
    for (int i = 0; i < 5; ++i)
        b.Single(ITEM_SMOOTHING + i, flags[i], T::U8);

    ShmItemInfo *it = &b.Item(ITEM_DATA_CALL, "DataCall");
    Add(*it, "APN", offsetof(DataCallBlock, APN), T::Text, sizeof(DataCallBlock::APN));
    Add(*it, "UserName", offsetof(DataCallBlock, UserName), T::Text, sizeof(DataCallBlock::UserName));
    Add(*it, "Password", offsetof(DataCallBlock, Password), T::Text, sizeof(DataCallBlock::Password));
    Add(*it, "Enable", offsetof(DataCallBlock, Enable), T::U8);

    AddPosition(b.Item(ITEM_BASE_POSITION, "StationPos"));

    it = &b.Item(ITEM_RINEX_NAMES, "RinexHeader");
    // Offsets are measured from ObserverName, so the item's bytes are taken to begin at that
    // member of ConfigRecord, and AgencyName lies at the distance between the two members.
    Add(*it, "ObserverName", 0, T::Text, sizeof(ConfigRecord::ObserverName));
    Add(*it, "AgencyName", offsetof(ConfigRecord, AgencyName) - offsetof(ConfigRecord, ObserverName), T::Text,
        sizeof(ConfigRecord::AgencyName));

    it = &b.Item(ITEM_ANTENNA, "Antenna");
    Add(*it, "RinexName", offsetof(AntennaBlock, RinexName), T::Text, sizeof(AntennaBlock::RinexName));
    Add(*it, "Type", offsetof(AntennaBlock, Type), T::Text, sizeof(AntennaBlock::Type));
    Add(*it, "High", offsetof(AntennaBlock, High), T::F32);
    Add(*it, "MeasurementType", offsetof(AntennaBlock, MeasurementType), T::U8);

    // REC1 and REC2 share the RecordChannelBlock layout, with consecutive item numbers.
    for (int n = 0; n < 2; ++n) {
        it = &b.Item(ITEM_REC1 + n, "REC" + std::to_string(n + 1));
        Add(*it, "RecFolderName", offsetof(RecordChannelBlock, RecFolderName), T::Text,
            sizeof(RecordChannelBlock::RecFolderName));
        Add(*it, "FileType", offsetof(RecordChannelBlock, FileType), T::U8);
        Add(*it, "RecMode", offsetof(RecordChannelBlock, RecMode), T::U8);
        Add(*it, "RecInterval", offsetof(RecordChannelBlock, RecInterval), T::F32);
        Add(*it, "RecMaxSpace", offsetof(RecordChannelBlock, RecMaxSpace), T::I32);
        Add(*it, "RecFreeSpace", offsetof(RecordChannelBlock, RecFreeSpace), T::F32);
        Add(*it, "RecCircular", offsetof(RecordChannelBlock, RecCircular), T::U8);
        AddDataStream(*it, offsetof(RecordChannelBlock, DS), DS_OUTPUT_RECORD, true);
    }
    for (int n = 0; n < 2; ++n)
        b.Single(ITEM_REC1_FOLDER + n, "REC" + std::to_string(n + 1) + "-RecFolderName", T::Text, 17);
    for (int n = 0; n < 2; ++n) {
        it = &b.Item(ITEM_COM1 + n, "COM" + std::to_string(n + 1));
        Add(*it, "Baudrate", offsetof(SerialPortBlock, Baudrate), T::I32);
        Add(*it, "Verify", offsetof(SerialPortBlock, Verify), T::U8);
        AddDataStream(*it, offsetof(SerialPortBlock, DS), DS_OUTPUT_COM, true);
    }
    for (int n = 0; n < 2; ++n) {
        it = &b.Item(ITEM_TCP1 + n, "TCP" + std::to_string(n + 1));
        Add(*it, "WorkMode", offsetof(TCPLinkBlock, WorkMode), T::I32);
        Add(*it, "LocalPort", offsetof(TCPLinkBlock, LocalPort), T::I32);
        Add(*it, "ServerIP", offsetof(TCPLinkBlock, ServerIP), T::IP4);
        Add(*it, "ServerPort", offsetof(TCPLinkBlock, ServerPort), T::I32);
        AddDataStream(*it, offsetof(TCPLinkBlock, DS), DS_OUTPUT_TCP, true);
    }

    it = &b.Item(ITEM_NTRIP_CLIENT, "NtripClient");
    Add(*it, "Enable", offsetof(NtripClientBlock, Enable), T::U8);
    Add(*it, "CasterIP", offsetof(NtripClientBlock, CasterIP), T::IP4);
    Add(*it, "CasterPort", offsetof(NtripClientBlock, CasterPort), T::I32);
    Add(*it, "User", offsetof(NtripClientBlock, User), T::Text, sizeof(NtripClientBlock::User));
    Add(*it, "Password", offsetof(NtripClientBlock, Password), T::Text, sizeof(NtripClientBlock::Password));
    Add(*it, "MountPoint", offsetof(NtripClientBlock, MountPoint), T::Text, sizeof(NtripClientBlock::MountPoint));

    it = &b.Item(ITEM_NTRIP_SERVER, "NtripServer");
    Add(*it, "Enable", offsetof(NtripServerBlock, Enable), T::U8);
    Add(*it, "CasterIP", offsetof(NtripServerBlock, CasterIP), T::IP4);
    Add(*it, "CasterPort", offsetof(NtripServerBlock, CasterPort), T::I32);
    Add(*it, "User", offsetof(NtripServerBlock, User), T::Text, sizeof(NtripServerBlock::User));
    Add(*it, "Password", offsetof(NtripServerBlock, Password), T::Text, sizeof(NtripServerBlock::Password));
    Add(*it, "MountPoint", offsetof(NtripServerBlock, MountPoint), T::Text, sizeof(NtripServerBlock::MountPoint));
    // The alias is off here because "NtripServer.Enable" is already the name of the field added
    // above.
    AddDataStream(*it, offsetof(NtripServerBlock, DS), DS_OUTPUT_NTRIP_SERVER, false);

    for (int n = 0; n < 2; ++n) {
        it = &b.Item(ITEM_FTP_PUSH1 + n, "FtpPush" + std::to_string(n + 1));
        Add(*it, "Enable", offsetof(FtpPushBlock, Enable), T::U8);
        Add(*it, "ServerIP", offsetof(FtpPushBlock, ServerIP), T::IP4);
        Add(*it, "ServerPort", offsetof(FtpPushBlock, ServerPort), T::I32);
        Add(*it, "UsrName", offsetof(FtpPushBlock, UsrName), T::Text, sizeof(FtpPushBlock::UsrName));
        Add(*it, "Password", offsetof(FtpPushBlock, Password), T::Text, sizeof(FtpPushBlock::Password));
        Add(*it, "RemotePath", offsetof(FtpPushBlock, RemotePath), T::Text, sizeof(FtpPushBlock::RemotePath));
        Add(*it, "LocalPath", offsetof(FtpPushBlock, LocalPath), T::Text, sizeof(FtpPushBlock::LocalPath));
        Add(*it, "RecID", offsetof(FtpPushBlock, RecID), T::U8);
        Add(*it, "RecDevice", offsetof(FtpPushBlock, RecDevice), T::U8);
    }

    it = &b.Item(ITEM_MAIL, "MailService");
    Add(*it, "Enable", offsetof(MailServiceBlock, Enable), T::U8);
    Add(*it, "MailServer", offsetof(MailServiceBlock, MailServer), T::Text, sizeof(MailServiceBlock::MailServer));
    Add(*it, "ServerPort", offsetof(MailServiceBlock, ServerPort), T::I32);
    Add(*it, "MailFrom", offsetof(MailServiceBlock, MailFrom), T::Text, sizeof(MailServiceBlock::MailFrom));
    Add(*it, "MailPwd", offsetof(MailServiceBlock, MailPwd), T::Text, sizeof(MailServiceBlock::MailPwd));
    Add(*it, "Mail2Usr1", offsetof(MailServiceBlock, Mail2Usr1), T::Text, sizeof(MailServiceBlock::Mail2Usr1));
    Add(*it, "Mail2Usr2", offsetof(MailServiceBlock, Mail2Usr2), T::Text, sizeof(MailServiceBlock::Mail2Usr2));
    Add(*it, "Mail2Usr3", offsetof(MailServiceBlock, Mail2Usr3), T::Text, sizeof(MailServiceBlock::Mail2Usr3));
    Add(*it, "MailContent", offsetof(MailServiceBlock, MailContent), T::I32);

    it = &b.Item(ITEM_WLAN, "Wlan");
    Add(*it, "Enable", offsetof(WlanBlock, Enable), T::U8);
    Add(*it, "Mode", offsetof(WlanBlock, Mode), T::U8);
    Add(*it, "APSSID", offsetof(WlanBlock, APSSID), T::Text, sizeof(WlanBlock::APSSID));
    Add(*it, "APPassword", offsetof(WlanBlock, APPassword), T::Text, sizeof(WlanBlock::APPassword));
    Add(*it, "STASSID", offsetof(WlanBlock, STASSID), T::Text, sizeof(WlanBlock::STASSID));
    Add(*it, "KeyType", offsetof(WlanBlock, KeyType), T::U8);
    Add(*it, "STAPassword", offsetof(WlanBlock, STAPassword), T::Text, sizeof(WlanBlock::STAPassword));
    Add(*it, "APIP", offsetof(WlanBlock, APIP), T::IP4);

    // The older name stays findable as the item alias. The three flags are single bytes at fixed
    // offsets 0, 1 and 2.
    it = &b.Item(ITEM_POWER_FLAGS, "Switches", "Uart2-Radio-GNSS_Enable");
    Add(*it, "Uart2ChannelSelect", 0, T::U8);
    Add(*it, "Radio_Enable", 1, T::U8);
    Add(*it, "GNSS_Enable", 2, T::U8);

    it = &b.Item(ITEM_RADIO, "Radio");
    Add(*it, "Frequency", offsetof(RadioBlock, Frequency), T::Text, sizeof(RadioBlock::Frequency));
    Add(*it, "Enable", offsetof(RadioBlock, Enable), T::U8);
    Add(*it, "Workmode", offsetof(RadioBlock, Workmode), T::U8);
    Add(*it, "Protocol", offsetof(RadioBlock, Protocol), T::U8);
    Add(*it, "Power", offsetof(RadioBlock, Power), T::U8);
    // Alias off for the same reason as NtripServer: Radio already has an Enable field.
    AddDataStream(*it, offsetof(RadioBlock, DS), DS_OUTPUT_RADIO, false);

    it = &b.Item(ITEM_BLUETOOTH, "Bluetooth");
    Add(*it, "SW", offsetof(BluetoothBlock, SW), T::U8);
    Add(*it, "Name", offsetof(BluetoothBlock, Name), T::Text, sizeof(BluetoothBlock::Name));
    Add(*it, "MAC", offsetof(BluetoothBlock, MAC), T::Text, sizeof(BluetoothBlock::MAC));

    it = &b.Item(ITEM_INS_RTK, "InsRTK");
    // Two 32-bit values at fixed offsets 0 and 4.
    Add(*it, "InsRTKSW", 0, T::I32);
    Add(*it, "InsRTKRod", 4, T::I32);

    b.Single(ITEM_UPDATE, "Update", T::U8);
    b.Single(ITEM_RELAY_MODE, "Relay_mode", T::U8);
    // Shown and written as 1024 raw bytes in hex.
    b.Single(ITEM_FREE_BLOCK, "FreeBlock", T::Bytes, 1024);
    return b.items;
}

// Every monitor item has a single field except CurrentPosition. OperateState is signed, like the
// int8_t used by GetMonitorOperateState.
std::vector<ShmItemInfo> MonitorItems()
{
    Builder b;
    b.Single(MONITOR_CARD_CAPACITY, "CardCapacity", T::F32);
    b.Single(MONITOR_CARD_FREE_SPACE, "CardFreeSpace", T::F32);
    b.Single(MONITOR_REC1_USER_STATE, "Rec1UserState", T::U8);
    b.Single(MONITOR_REC2_USER_STATE, "Rec2UserState", T::U8);
    AddPosition(b.Item(MONITOR_CURRENT_POSITION, "CurrentPosition"));
    b.Single(MONITOR_STATION_STATE, "StationState", T::U8);
    b.Single(MONITOR_NTRIP_CLIENT_STATE, "NtripClientState", T::U8);
    b.Single(MONITOR_OPERATE_VALUE, "OperateValue", T::U8);
    b.Single(MONITOR_SOURCE_TABLE, "SourceTable", T::Text, 12800);
    b.Single(MONITOR_NTRIP_SERVER_STATE, "NtripServerState", T::U8);
    b.Single(MONITOR_CELLULAR_INFO, "CellularInfo", T::Bytes, 392);
    b.Single(MONITOR_DATA_CALL_STATE, "DataCallState", T::U8);
    b.Single(MONITOR_DS_UPDATE_FLAG, "DSUpdateFlag", T::U8);
    b.Single(MONITOR_WEB_UPDATE_STATE, "WebUpdateState", T::I32);
    b.Single(MONITOR_DELETE_FILE_NAME, "DeleteFileName", T::Text, 46);
    b.Single(MONITOR_OPERATE_ARGUMENT, "OperateArgument", T::Text, 512);
    b.Single(MONITOR_UPDATE_MASK, "UpdateMask", T::I32);
    b.Single(MONITOR_OPERATE_CODE, "OperateCode", T::U8);
    b.Single(MONITOR_OPERATE_STATE, "OperateState", T::I8);
    return b.items;
}

// Items 0..GNSS_INFO_TEXT_ITEMS-1 are texts sized from GNSSInfoItemLayout. The other items are
// decoded records with fields at their struct offsets.
std::vector<ShmItemInfo> GNSSItems()
{
    Builder b;
    const char *texts[] = {"GGA", "ReceiverStatus", "TIMEA", "BESTPOSA", "PSRDOPA"};
    for (int i = 0; i < GNSS_INFO_TEXT_ITEMS; ++i)
        b.Single(i, texts[i], T::Text, GNSSInfoItemLayout(i).size);

    ShmItemInfo *it = &b.Item(GNSS_ITEM_GGA, "GGAValues");
    Add(*it, "utc", offsetof(GGAInfo, utc), T::F32);
    Add(*it, "latitude", offsetof(GGAInfo, latitude), T::F64);
    Add(*it, "lat_hemisphere", offsetof(GGAInfo, lat_hemisphere), T::Char);
    Add(*it, "longitude", offsetof(GGAInfo, longitude), T::F64);
    Add(*it, "lon_hemisphere", offsetof(GGAInfo, lon_hemisphere), T::Char);
    Add(*it, "quality", offsetof(GGAInfo, quality), T::U8);
    Add(*it, "satellites", offsetof(GGAInfo, satellites), T::U16);
    Add(*it, "hdop", offsetof(GGAInfo, hdop), T::F32);
    Add(*it, "altitude", offsetof(GGAInfo, altitude), T::F64);
    Add(*it, "altitude_unit", offsetof(GGAInfo, altitude_unit), T::Char);
    Add(*it, "geoid_separation", offsetof(GGAInfo, geoid_separation), T::F32);
    Add(*it, "geoid_unit", offsetof(GGAInfo, geoid_unit), T::Char);
    Add(*it, "age", offsetof(GGAInfo, age), T::U8);
    Add(*it, "station", offsetof(GGAInfo, station), T::U32);

    it = &b.Item(GNSS_ITEM_ZDA, "ZDA");
    Add(*it, "utc", offsetof(ZDAInfo, utc), T::F32);
    Add(*it, "day", offsetof(ZDAInfo, day), T::U8);
    Add(*it, "month", offsetof(ZDAInfo, month), T::U8);
    Add(*it, "year", offsetof(ZDAInfo, year), T::U16);
    Add(*it, "valid", offsetof(ZDAInfo, valid), T::U8);

    // Both raw blocks take their sizes from the layout entries for items 7 and 8.
    b.Single(GNSS_ITEM_RECEIVER_STATUS, "StatusRecord", T::Bytes, GNSSInfoItemLayout(7).size);
    b.Single(GNSS_ITEM_SPARE, "Spare", T::Bytes, GNSSInfoItemLayout(8).size);

    it = &b.Item(GNSS_ITEM_CARTESIAN, "XYZ");
    // Three doubles at 0, 8 and 16, followed by a 32-bit validity value at 24.
    Add(*it, "X", 0, T::F64);
    Add(*it, "Y", 8, T::F64);
    Add(*it, "Z", 16, T::F64);
    Add(*it, "Valid", 24, T::I32);
    return b.items;
}

bool SameName(const std::string &a, const std::string &b)
{
    // Compares without case; an empty `a` never matches, which makes empty aliases inert.
    return !a.empty() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Each list is a function-local static, built once on first use, so references and pointers handed
// out stay valid for the life of the program. Any segment other than 0 or 1 gets the GNSS list.
const std::vector<ShmItemInfo> &ShmItems(int segment)
{
    static const std::vector<ShmItemInfo> config = ConfigItems();
    static const std::vector<ShmItemInfo> monitor = MonitorItems();
    static const std::vector<ShmItemInfo> gnss = GNSSItems();
    switch (segment) {
    case SHM_SEGMENT_CONFIG: return config;
    case SHM_SEGMENT_MONITOR: return monitor;
    default: return gnss;
    }
}

// Linear search; the first item with that number is returned.
const ShmItemInfo *ShmItem_ByNumber(int segment, int item)
{
    for (const ShmItemInfo &info : ShmItems(segment))
        if (info.item == item)
            return &info;
    return nullptr;
}

// Only text that is wholly a decimal number is treated as an item number. For example, "12" looks
// up item 12, while "12a" is compared as a name against each item's name and alias.
const ShmItemInfo *ShmItem_Find(int segment, const std::string &name_or_number)
{
    if (name_or_number.empty())
        return nullptr;
    char *end = nullptr;
    long n = std::strtol(name_or_number.c_str(), &end, 10);
    if (*end == '\0')
        return ShmItem_ByNumber(segment, static_cast<int>(n));
    for (const ShmItemInfo &info : ShmItems(segment))
        if (SameName(info.name, name_or_number) || SameName(info.alias, name_or_number))
            return &info;
    return nullptr;
}

// Every field of every item is scanned in item order and the first name or alias match wins, so a
// repeated name would hide later ones. `item` may be null when the caller does not need it.
const ShmField *ShmField_Find(int segment, const std::string &name, const ShmItemInfo **item)
{
    for (const ShmItemInfo &info : ShmItems(segment))
        for (const ShmField &field : info.fields)
            if (SameName(field.name, name) || SameName(field.alias, name)) {
                if (item)
                    *item = &info;
                return &field;
            }
    return nullptr;
}
