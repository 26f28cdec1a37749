// The numbers of the shared-memory contract with the web server, by name:
// configuration items, monitor items, GNSS information items and the
// operation codes of the mailbox.  Offsets and sizes of the items are in
// core/share_memory.cpp (ConfigItemLayout and its siblings); the names people
// and tools use for the operations are in core/operate_names.cpp.
#pragma once

// Configuration items (GetReceiverConfigParaFromShareMemory and
// SetReceiverConfigParaToShareMemory).  19, 20, 21 and 29 do nothing.
enum ConfigItem {
    ITEM_SERIAL_NUMBER = 0,
    ITEM_HW_VERSION = 1,
    ITEM_SW_VERSION = 2,
    ITEM_OEM_VERSION = 3,
    ITEM_VERSION4 = 4,
    ITEM_VERSION5 = 5,
    ITEM_RADIO_VERSION = 6,
    ITEM_DISPLAY_VERSION = 7,
    ITEM_SW_DATE = 8,
    ITEM_MAC = 9,
    ITEM_IP = 10,
    ITEM_NETMASK = 11,
    ITEM_GATEWAY = 12,
    ITEM_DNS1 = 13,
    ITEM_DNS2 = 14,
    ITEM_HTTP_PORT = 15,
    ITEM_FTP_PORT = 16,
    ITEM_DEVICE_NAME = 17,
    ITEM_AUTO_GET_IP = 18,
    ITEM_STATION_ID = 22,
    ITEM_WORK_MODE = 23,
    ITEM_DATA_LINK = 24,
    ITEM_PPS = 25,
    ITEM_EVENT = 26,
    ITEM_SPARE_WORD = 27,
    ITEM_MASK_ANGLE = 28,
    ITEM_SMOOTHING = 30,
    ITEM_GPS_ENABLE = 31,
    ITEM_BDS_ENABLE = 32,
    ITEM_GLO_ENABLE = 33,
    ITEM_GAL_ENABLE = 34,
    ITEM_DATA_CALL = 35,
    ITEM_BASE_POSITION = 36,
    ITEM_RINEX_NAMES = 37,  // observer and agency
    ITEM_ANTENNA = 38,
    ITEM_REC1 = 39,
    ITEM_REC2 = 40,
    ITEM_REC1_FOLDER = 41,  // read only
    ITEM_REC2_FOLDER = 42,  // read only
    ITEM_COM1 = 43,
    ITEM_COM2 = 44,
    ITEM_TCP1 = 45,
    ITEM_TCP2 = 46,
    ITEM_NTRIP_CLIENT = 47,
    ITEM_NTRIP_SERVER = 48,
    ITEM_FTP_PUSH1 = 49,
    ITEM_FTP_PUSH2 = 50,
    ITEM_MAIL = 51,
    ITEM_WLAN = 52,
    ITEM_POWER_FLAGS = 53,  // Uart2-Channel-Select, Radio_Enable, GNSS_Enable
    ITEM_RADIO = 54,
    ITEM_BLUETOOTH = 55,
    ITEM_INS_RTK = 56,  // InsRTKSW, InsRTKRod
    ITEM_UPDATE = 57,
    ITEM_RELAY_MODE = 58,
    ITEM_FREE_BLOCK = 59,
};

// The block of record user 1 or 2, TCP link 1 or 2.
constexpr int ITEM_REC(int user) { return user == 2 ? ITEM_REC2 : ITEM_REC1; }
constexpr int ITEM_TCP(int link) { return link == 2 ? ITEM_TCP2 : ITEM_TCP1; }

// Monitor items (SetMonitorParaToShareMemory, GetMonitorParaFromShareMemory).
enum MonitorItem {
    MONITOR_CARD_CAPACITY = 2,
    MONITOR_CARD_FREE_SPACE = 3,
    MONITOR_REC1_USER_STATE = 6,
    MONITOR_REC2_USER_STATE = 7,
    MONITOR_CURRENT_POSITION = 8,
    MONITOR_STATION_STATE = 9,
    MONITOR_NTRIP_CLIENT_STATE = 11,
    MONITOR_OPERATE_VALUE = 12,
    MONITOR_SOURCE_TABLE = 13,
    MONITOR_NTRIP_SERVER_STATE = 14,
    MONITOR_CELLULAR_INFO = 15,
    MONITOR_DATA_CALL_STATE = 16,
    MONITOR_DS_UPDATE_FLAG = 18,
    MONITOR_WEB_UPDATE_STATE = 22,
    MONITOR_DELETE_FILE_NAME = 27,
    MONITOR_OPERATE_ARGUMENT = 28,
    MONITOR_UPDATE_MASK = 29,
    MONITOR_OPERATE_CODE = 49,
    MONITOR_OPERATE_STATE = 50,
};

// GNSS information items (SetGNSSInfoToShareMemory, GetGNSSInfoFromShareMemory);
// 0 to 4 are text.
enum GNSSInfoItem {
    GNSS_ITEM_GGA_TEXT = 0,
    GNSS_ITEM_M925_TEXT = 1,
    GNSS_ITEM_TIMEA_TEXT = 2,
    GNSS_ITEM_BESTPOS_TEXT = 3,
    GNSS_ITEM_PSRDOP_TEXT = 4,
    GNSS_ITEM_GGA = 5,
    GNSS_ITEM_ZDA = 6,
    GNSS_ITEM_RECEIVER_STATUS = 7,
    GNSS_ITEM_SPARE = 8,
    GNSS_ITEM_CARTESIAN = 9,  // X, Y, Z and a valid word; not written here
};

// Operation codes posted through the mailbox (PostMonitorOperate) and
// executed by Tolvan_OperateHandle.  The OP_SAVE_n codes only save.
enum OperateCode {
    OP_NONE = 0,  // acknowledged with no action; frees the mailbox
    OP_IP = 1,
    OP_NETMASK = 2,
    OP_GATEWAY = 3,
    OP_DNS1 = 4,
    OP_DNS2 = 5,
    OP_HTTP_PORT = 6,
    OP_FTP_PORT = 7,
    OP_DEVICE_NAME = 8,
    OP_ADDRESS_MODE = 9,
    OP_SAVE = 10,
    OP_SAVE_11 = 11,
    OP_WORK_MODE = 12,
    OP_SAVE_13 = 13,
    OP_PPS = 14,
    OP_EVENT = 15,
    OP_MASK_ANGLE = 16,
    OP_SMOOTHING = 17,
    OP_GPS = 18,
    OP_BEIDOU = 19,
    OP_GLONASS = 20,
    OP_GALILEO = 21,
    OP_DATA_CALL = 22,
    OP_SAVE_23 = 23,
    OP_SAVE_24 = 24,
    OP_ANTENNA_HEIGHT = 25,
    OP_RECORD1 = 26,
    OP_RECORD2 = 27,
    OP_COM1 = 28,
    OP_COM2 = 29,
    OP_SAVE_30 = 30,
    OP_SAVE_31 = 31,
    OP_SAVE_32 = 32,
    OP_SAVE_33 = 33,
    OP_SAVE_34 = 34,
    OP_WORK_MODE_35 = 35,
    OP_FORMAT_CARD = 36,
    OP_CLEAR_EPHEMERIS = 37,
    OP_FACTORY_RESET = 38,
    OP_RESTART = 39,
    OP_POWER_OFF = 40,
    OP_BASE_HERE = 43,
    OP_OPERATE_VALUE = 44,
    OP_WEB_UPDATE = 45,
    OP_OEM_UPDATE = 47,
    OP_WLAN = 53,
    OP_DELETE_FILE = 54,
    OP_RADIO = 56,
    OP_RESTART_WEB = 57,
    OP_NTRIP_SERVER = 58,
    OP_NTRIP_CLIENT = 59,
    OP_SAVE_60 = 60,
    OP_SAVE_61 = 61,
    OP_BLUETOOTH_NAME = 62,
    OP_OEM_COMMAND = 63,
};
