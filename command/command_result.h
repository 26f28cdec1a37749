// Results of the command interpreters: COM1 (Com1_InterpretLine) and the
// Bluetooth and OTG channels (Channel_Interpret).  Controllers, factory tools
// and the channels' follow-ups know these values, so they never change; one
// name stands for one value on every channel.
#pragma once

// Both interpreters.
constexpr int CMD_RESULT_NONE = 0;        // nothing to reply; a channel forwards the line
constexpr int CMD_RESULT_ACTION = 2;      // acted on here: factory reset, restart, debug switches
constexpr int CMD_RESULT_WORK_MODE = 12;  // "fix auto" (and "fix none" on the channels)
constexpr int CMD_RESULT_INS = -11;       // an inertial-link setting, the cloud or the controller mode
constexpr int CMD_RESULT_ANT_HEIGHT = -23;
constexpr int CMD_RESULT_COMP_VERSION = -105;

// COM1: results with a meaning beyond "done" in the receiver loop.
constexpr int COM1_RESULT_VERSION = 4;
constexpr int COM1_RESULT_PANEL_TEST = 5;
constexpr int COM1_RESULT_LCD_RESET = 17;
constexpr int COM1_RESULT_RADIO_RESET = 18;
constexpr int COM1_RESULT_SERIAL_UPDATE = 20;
constexpr int COM1_RESULT_IDENTITY = 99;
constexpr int COM1_RESULT_TOOL = 999;
// COM1: the other results of the table.
constexpr int COM1_RESULT_SWITCH = 6;        // COM1 route to the board, "os save" flag
constexpr int COM1_RESULT_ROUTE_MODULE = 7;  // COM1 route to the module
constexpr int COM1_RESULT_SAVECONFIG = 10;
constexpr int COM1_RESULT_FIX_NONE = 11;
constexpr int COM1_RESULT_RADIO_ON = 1;
constexpr int COM1_RESULT_RADIO_OFF = 2;
constexpr int COM1_RESULT_DEBUG_MODE = 3;
constexpr int COM1_RESULT_GNSS_ON = 8;
constexpr int COM1_RESULT_GNSS_OFF = 9;
constexpr int COM1_RESULT_STATIC_ON = 10;   // "log rawephemb onchanged"
constexpr int COM1_RESULT_STATIC_OFF = 11;
constexpr int COM1_RESULT_CLOUD = 11;
constexpr int COM1_RESULT_STATION = 11;     // "dizoveded on" / "dizoveded off"
constexpr int COM1_RESULT_FIX_POSITION = 13;
constexpr int COM1_RESULT_TCP_CLIENT = 14;
constexpr int COM1_RESULT_TCP_SERVER = 15;
constexpr int COM1_RESULT_CORS = 16;        // "cors srctable"
constexpr int COM1_RESULT_WIFI = 19;
constexpr int COM1_RESULT_SERVICE = -11;    // WLAN password reset, "ftp debug", "sync os"

// Bluetooth and OTG channels.  A line's result at or below CHANNEL_CONSUMED
// means the line was consumed; any other result forwards it to the OEM board.
constexpr int CHANNEL_CONSUMED = -2;
constexpr int CHANNEL_RESULT_UNLOGALL = -1;       // forwarded
constexpr int CHANNEL_RESULT_SAVE_FLAG = -4;      // "os save open" / "os save close"
constexpr int CHANNEL_RESULT_DONE = -10;          // consumed, acted on here
constexpr int CHANNEL_RESULT_RADIO_QUERY = -18;   // "$$0011"
constexpr int CHANNEL_RESULT_TILT_ON = -19;
constexpr int CHANNEL_RESULT_TILT_OFF = -20;
constexpr int CHANNEL_RESULT_IGNORED = -21;       // consumed: "set cpufreq", tilt-sensor status
constexpr int CHANNEL_RESULT_INS_RESET = -24;
constexpr int CHANNEL_RESULT_INS_ON = -25;
constexpr int CHANNEL_RESULT_INS_OFF = -26;
constexpr int CHANNEL_RESULT_INS_FAKE = -31;
constexpr int CHANNEL_RESULT_INS_STAT = -32;
constexpr int CHANNEL_RESULT_INS_STATUS_ON = -33;
constexpr int CHANNEL_RESULT_INS_STATUS_OFF = -34;
constexpr int CHANNEL_RESULT_INS_SAMPLE = -35;    // also "interfacemode com2 auto auto on"
constexpr int CHANNEL_RESULT_RADIO_SETTING = -96; // "$$RS"
constexpr int CHANNEL_RESULT_SWITCH_FRAME = -97;  // "$$RA", "$$SG"
constexpr int CHANNEL_RESULT_TO_BOARD = -98;      // external COM, "com com1", "$$RI", "$$RJ"
constexpr int CHANNEL_RESULT_VD = -99;            // a "$$VD" correction frame
constexpr int CHANNEL_RESULT_MODEL_FEATURES = -100;
constexpr int CHANNEL_RESULT_VERSION = -101;      // "log version", "$$SI"
constexpr int CHANNEL_RESULT_SAVECONFIG = 3;      // "saveconfig", controller log lists
constexpr int CHANNEL_RESULT_FIX_POSITION = 14;
constexpr int CHANNEL_RESULT_DISCONNECT = 15;     // "tst setcors disconn"
constexpr int CHANNEL_RESULT_OTG_TCP_SERVER = 16;
constexpr int CHANNEL_RESULT_REC1_ON = 10;        // "log rawephemb onchanged"
constexpr int CHANNEL_RESULT_REC1_OFF = 11;
// Results a follow-up acts on.
constexpr int BT_RESULT_TCP_CLIENT = -1001;
constexpr int OTG_RESULT_TCP_CLIENT = 15;
