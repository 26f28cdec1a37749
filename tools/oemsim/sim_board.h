// The simulated OEM board: its ports and what is logged on them, the settings
// its commands change, the commands themselves and the schedule that turns
// logs into output on port 2.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// How the board produces a log.
enum SimLogKind {
    SIM_LOG_REPLAY,  // binary log replayed from the recording
    SIM_LOG_BINARY,  // binary log built here (925, 37, 241)
    SIM_LOG_NMEA,
    SIM_LOG_ASCII,
    SIM_LOG_RTCM3,
    SIM_LOG_RTCM2,
    SIM_LOG_CMR,
};

struct SimLogDef {
    SimLogKind kind;
    int id;                 // message ID, RTCM 3 number or CMR ID
    std::vector<int> types;  // RTCM 2 message types
};

enum SimTrigger { SIM_ONTIME, SIM_ONCHANGED, SIM_ONCE, SIM_ONMARK };

struct SimLogEntry {
    std::string name;
    SimLogDef def;
    SimTrigger trigger;
    int64_t period_ms;
    int64_t offset_ms;
    int64_t next_ms;    // next output (GPS ms); for on-change logs the first one
    int64_t last_loop;  // recording pass of the last on-change output
    size_t cursor;      // replay position in correction files
    std::vector<size_t> cursors;
};

struct SimPort {
    int baud = 115200;
    std::vector<SimLogEntry> logs;
    std::string rx_mode = "novatel", tx_mode = "novatel";
    bool responses = true;
};

// Everything the board keeps across commands; what saveconfig stores.
struct SimSettings {
    SimPort ports[4];  // 1..3 used
    std::string fix = "none";
    double fix_lat = 0, fix_lon = 0, fix_hgt = 0;
    std::map<std::string, std::string> set;  // "set" keyword -> rest of the line
    std::map<std::string, bool> lockout;     // system -> locked out
    double cutoff = 5.0;
    std::string pps = "disable", mark = "disable", undulation = "telluric";
    std::vector<std::string> erased;  // "tst erase" targets, last first
};

struct SimBoard {
    SimSettings now;
    SimSettings saved;
    bool has_saved = false;
    int64_t resetting_until_ms = 0;  // silent and deaf until then (GPS ms)
    int64_t replay_start_ms = 0;     // GPS time the recording's first epoch maps to
    uint64_t commands = 0, garbled = 0, unknown = 0, errors = 0, ignored = 0;
    uint64_t vd_good = 0, vd_bad = 0, vd_garbled = 0, vd_bytes = 0;
    uint64_t host_records = 0;  // host-information records from the controller
    uint64_t loader_blocks = 0;
    // Frames of each log sent intact on port 2, by log name, and the output
    // slots of on-time logs that came too late to be sent (skipped, counted
    // and reported, never silently).
    std::map<std::string, uint64_t> sent;
    uint64_t late_slots = 0;
    uint32_t loader_crc = 0;
    std::string loader_image;
    std::string loader_state = "idle";
};

extern SimBoard g_board;

// Verdicts of a command, as the command log shows them.
struct SimVerdict {
    const char *word;   // "ok", "error", "unknown", "ignored", "bad"
    std::string note;
    std::string shown;  // replaces the received bytes in the log when set
    bool log = true;    // good correction packets are counted, not logged
};

void SimBoard_Init(int com2_baud, int64_t replay_start_ms);
// Looks a log name up ("gpgga", "rangecmpb", "rtcm1074b", ...).
bool SimBoard_LookupLog(const std::string &name, SimLogDef *def);
// Executes one command line that arrived on a port; queues the board's
// response; returns what the log should say.
SimVerdict SimBoard_Command(const std::string &text, int port, int64_t now_gps_ms);
// A "$$" frame that passed its checks, or failed them.
SimVerdict SimBoard_Frame(const std::string &kind, const std::string &raw, bool good, const std::string &reason);
// Emits what is due on port 2 at GPS time now.
void SimBoard_Tick(int64_t now_gps_ms);
// GPS ms of the next output due on port 2 (INT64_MAX when none).
int64_t SimBoard_NextDue();
bool SimBoard_Resetting();
// The one-line status.
std::string SimBoard_StateLine();
