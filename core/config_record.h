// The configuration record: 12992 bytes in the configuration shared-memory
// segment, read and written at these offsets by the web server too.
// Little-endian, naturally aligned; every gap is an explicit reserved array.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ds_config.h"

constexpr int CONFIG_RECORD_SIZE = 12992;

struct DataCallBlock {  // 68 bytes
    char APN[33];
    char UserName[17];
    char Password[17];
    uint8_t Enable;
};
static_assert(sizeof(DataCallBlock) == 68);

struct BasePosition {  // 48 bytes
    double Longitude;
    char LongitudeHemisphere;
    uint8_t reserved0[7];
    double Latitude;
    char LatitudeHemisphere;
    uint8_t reserved1[7];
    double Height;
    uint8_t State;  // base position state/format byte
    uint8_t reserved2[7];
};
static_assert(sizeof(BasePosition) == 48);

struct AntennaBlock {  // 40 bytes
    char RinexName[10];
    char Type[21];
    uint8_t reserved0;
    float High;
    uint8_t MeasurementType;
    uint8_t reserved1[3];
};
static_assert(sizeof(AntennaBlock) == 40);
static_assert(offsetof(AntennaBlock, High) == 32);

struct RecordChannelBlock {  // 364 bytes
    char RecFolderName[17];
    uint8_t FileType;
    uint8_t RecMode;  // 0 manual, 1 automatic at power-on
    uint8_t reserved0;
    float RecInterval;
    int32_t RecMaxSpace;
    float RecFreeSpace;
    uint8_t RecCircular;
    uint8_t reserved1[3];
    DSConfigRecord DS;
};
static_assert(sizeof(RecordChannelBlock) == 364);
static_assert(offsetof(RecordChannelBlock, RecInterval) == 20 && offsetof(RecordChannelBlock, RecMaxSpace) == 24 &&
              offsetof(RecordChannelBlock, RecFreeSpace) == 28 && offsetof(RecordChannelBlock, RecCircular) == 32 &&
              offsetof(RecordChannelBlock, DS) == 36);

struct SerialPortBlock {  // 1692 bytes
    int32_t Baudrate;
    uint8_t Verify;
    uint8_t reserved[3];
    DSConfigFull DS;
};
static_assert(sizeof(SerialPortBlock) == 1692);
static_assert(offsetof(SerialPortBlock, DS) == 8);

struct TCPLinkBlock {  // 1748 bytes
    int32_t WorkMode;
    int32_t LocalPort;
    int32_t ServerIP[4];
    int32_t ServerPort;
    uint8_t reserved[36];
    DSConfigFull DS;
};
static_assert(sizeof(TCPLinkBlock) == 1748);
static_assert(offsetof(TCPLinkBlock, ServerIP) == 8 && offsetof(TCPLinkBlock, ServerPort) == 24 &&
              offsetof(TCPLinkBlock, DS) == 64);

struct NtripClientBlock {  // 124 bytes
    uint8_t Enable;  // NRPC-EN
    uint8_t reserved0[3];
    int32_t CasterIP[4];
    int32_t CasterPort;
    char User[33];
    char Password[33];
    char MountPoint[33];
    uint8_t reserved1;
};
static_assert(sizeof(NtripClientBlock) == 124);
static_assert(offsetof(NtripClientBlock, User) == 24 && offsetof(NtripClientBlock, Password) == 57 &&
              offsetof(NtripClientBlock, MountPoint) == 90);

struct NtripServerBlock {  // 1088 bytes
    uint8_t Enable;  // NRPS-VS
    uint8_t reserved0[3];
    int32_t CasterIP[4];
    int32_t CasterPort;
    char User[33];
    char Password[33];
    char MountPoint[33];
    uint8_t reserved1;
    DSConfigDiff DS;
};
static_assert(sizeof(NtripServerBlock) == 1088);
static_assert(offsetof(NtripServerBlock, DS) == 124);

struct FtpPushBlock {  // 288 bytes
    uint8_t Enable;
    uint8_t reserved0[3];
    int32_t ServerIP[4];
    int32_t ServerPort;
    char UsrName[33];
    char Password[33];
    char RemotePath[65];
    char LocalPath[65];
    uint8_t reserved1[65];
    uint8_t RecID;
    uint8_t RecDevice;
    uint8_t reserved2;
};
static_assert(sizeof(FtpPushBlock) == 288);
static_assert(offsetof(FtpPushBlock, RemotePath) == 90 && offsetof(FtpPushBlock, LocalPath) == 155 &&
              offsetof(FtpPushBlock, RecID) == 285);

struct MailServiceBlock {  // 372 bytes
    uint8_t Enable;
    char MailServer[65];
    uint8_t reserved0[2];
    int32_t ServerPort;
    char MailFrom[65];
    char MailPwd[33];
    char Mail2Usr1[65];
    char Mail2Usr2[65];
    char Mail2Usr3[65];
    uint8_t reserved1[3];
    int32_t MailContent;
};
static_assert(sizeof(MailServiceBlock) == 372);
static_assert(offsetof(MailServiceBlock, ServerPort) == 68 && offsetof(MailServiceBlock, MailFrom) == 72 &&
              offsetof(MailServiceBlock, MailPwd) == 137 && offsetof(MailServiceBlock, Mail2Usr1) == 170 &&
              offsetof(MailServiceBlock, Mail2Usr2) == 235 && offsetof(MailServiceBlock, Mail2Usr3) == 300 &&
              offsetof(MailServiceBlock, MailContent) == 368);

struct WlanBlock {  // 152 bytes
    uint8_t Enable;  // Wlan-E
    uint8_t Mode;
    char APSSID[33];
    char APPassword[33];
    char STASSID[33];
    uint8_t KeyType;
    char STAPassword[33];
    uint8_t reserved;
    int32_t APIP[4];
};
static_assert(sizeof(WlanBlock) == 152);
static_assert(offsetof(WlanBlock, APPassword) == 35 && offsetof(WlanBlock, STASSID) == 68 &&
              offsetof(WlanBlock, KeyType) == 101 && offsetof(WlanBlock, STAPassword) == 102 &&
              offsetof(WlanBlock, APIP) == 136);

struct RadioBlock {  // 980 bytes
    char Frequency[8];
    uint8_t Enable;    // Radio-E
    uint8_t Workmode;  // '0' transmit, '1' receive
    uint8_t Protocol;
    uint8_t Power;
    DSConfigDiff DS;
    uint8_t reserved[4];
};
static_assert(sizeof(RadioBlock) == 980);
static_assert(offsetof(RadioBlock, DS) == 12);

struct BluetoothBlock {  // 42 bytes (item 55)
    uint8_t SW;
    char Name[20];
    char MAC[20];
    uint8_t reserved;
};

struct ConfigRecord {
    char SerialNumber[15];
    char HWVersion[9];
    char SWVersion[64];
    char OEMVersion[64];
    char Version4[64];
    char Version5[64];
    char RadioVersion[64];
    char DisplayVersion[64];
    char SWDate[11];
    uint8_t reserved0;
    int32_t MAC[6];
    int32_t IP[4];
    int32_t NetMask[4];
    int32_t Gateway[4];
    int32_t DNS1[4];
    int32_t DNS2[4];
    int32_t HttpPort;
    int32_t FtpPort;
    char DeviceName[32];
    uint8_t AutoGetIP;
    uint8_t reserved1[56];
    char StationID[16];
    uint8_t reserved2[3];
    int32_t WorkSpeed;
    uint8_t WorkMode;
    uint8_t DataLink;
    uint8_t PPS;
    uint8_t Event;
    int32_t SpareWord;
    int32_t MaskAngle;
    uint8_t MoothFun;
    uint8_t GPSEnable;
    uint8_t BDEnable;
    uint8_t GLOEnable;
    uint8_t GALEnable;
    DataCallBlock DataCall;
    uint8_t reserved3[7];
    BasePosition Station;
    char ObserverName[20];
    char AgencyName[40];
    AntennaBlock Antenna;
    RecordChannelBlock Rec[2];
    SerialPortBlock COM[2];
    TCPLinkBlock TCP[2];
    NtripClientBlock NtripClient;
    NtripServerBlock NtripServer;
    DSMsgEntry SystemDS[10];
    FtpPushBlock FtpPush[2];
    MailServiceBlock Mail;
    uint8_t Uart2ChannelSelect;
    uint8_t Radio_Enable;
    uint8_t GNSS_Enable;
    uint8_t reserved4;
    WlanBlock Wlan;
    RadioBlock Radio;
    uint8_t BT_SW;
    char BT_NAME[20];
    char BT_MAC[20];
    uint8_t reserved5[3];
    int32_t InsRTKSW;
    int32_t InsRTKRod;
    uint8_t Update;  // 0 normal, 1 migration pending, 2 restored from backup
    uint8_t Relay_mode;
    uint8_t FreeBlock[1024];
    uint8_t reserved6[6];
};

static_assert(sizeof(ConfigRecord) == CONFIG_RECORD_SIZE);
#define CONFIG_AT(field, offset) static_assert(offsetof(ConfigRecord, field) == (offset), #field)
CONFIG_AT(SerialNumber, 0);
CONFIG_AT(HWVersion, 15);
CONFIG_AT(SWVersion, 24);
CONFIG_AT(OEMVersion, 88);
CONFIG_AT(Version4, 152);
CONFIG_AT(Version5, 216);
CONFIG_AT(RadioVersion, 280);
CONFIG_AT(DisplayVersion, 344);
CONFIG_AT(SWDate, 408);
CONFIG_AT(MAC, 420);
CONFIG_AT(IP, 444);
CONFIG_AT(NetMask, 460);
CONFIG_AT(Gateway, 476);
CONFIG_AT(DNS1, 492);
CONFIG_AT(DNS2, 508);
CONFIG_AT(HttpPort, 524);
CONFIG_AT(FtpPort, 528);
CONFIG_AT(DeviceName, 532);
CONFIG_AT(AutoGetIP, 564);
CONFIG_AT(StationID, 621);
CONFIG_AT(WorkSpeed, 640);
CONFIG_AT(WorkMode, 644);
CONFIG_AT(DataLink, 645);
CONFIG_AT(PPS, 646);
CONFIG_AT(Event, 647);
CONFIG_AT(SpareWord, 648);
CONFIG_AT(MaskAngle, 652);
CONFIG_AT(MoothFun, 656);
CONFIG_AT(GPSEnable, 657);
CONFIG_AT(BDEnable, 658);
CONFIG_AT(GLOEnable, 659);
CONFIG_AT(GALEnable, 660);
CONFIG_AT(DataCall, 661);
CONFIG_AT(Station.Longitude, 736);
CONFIG_AT(Station.LongitudeHemisphere, 744);
CONFIG_AT(Station.Latitude, 752);
CONFIG_AT(Station.LatitudeHemisphere, 760);
CONFIG_AT(Station.Height, 768);
CONFIG_AT(Station.State, 776);
CONFIG_AT(ObserverName, 784);
CONFIG_AT(AgencyName, 804);
CONFIG_AT(Antenna.RinexName, 844);
CONFIG_AT(Antenna.Type, 854);
CONFIG_AT(Antenna.High, 876);
CONFIG_AT(Antenna.MeasurementType, 880);
CONFIG_AT(Rec[0], 884);
CONFIG_AT(Rec[1], 1248);
CONFIG_AT(COM[0], 1612);
CONFIG_AT(COM[1], 3304);
CONFIG_AT(TCP[0], 4996);
CONFIG_AT(TCP[1], 6744);
CONFIG_AT(NtripClient, 8492);
CONFIG_AT(NtripServer, 8616);
CONFIG_AT(SystemDS, 9704);
CONFIG_AT(FtpPush[0], 9824);
CONFIG_AT(FtpPush[1], 10112);
CONFIG_AT(Mail, 10400);
CONFIG_AT(Uart2ChannelSelect, 10772);
CONFIG_AT(Radio_Enable, 10773);
CONFIG_AT(GNSS_Enable, 10774);
CONFIG_AT(Wlan, 10776);
CONFIG_AT(Radio, 10928);
CONFIG_AT(BT_SW, 11908);
CONFIG_AT(BT_NAME, 11909);
CONFIG_AT(BT_MAC, 11929);
CONFIG_AT(InsRTKSW, 11952);
CONFIG_AT(InsRTKRod, 11956);
CONFIG_AT(Update, 11960);
CONFIG_AT(Relay_mode, 11961);
CONFIG_AT(FreeBlock, 11962);
#undef CONFIG_AT
