/*
 * Simulates a receiver board for a controller under test. Text commands are split into tokens and
 * applied to the settings in g_board, and SimBoard_Tick later emits the logs scheduled on port 2.
 * Those frames are built from the simulated sky, the recording, the RTCM stores or synthesis. Each
 * command returns a SimVerdict, and when it arrives on port 2 with responses on, an <OK or <ERROR
 * reply is sent. Binary "$$" frames go through SimBoard_Frame, which stores correction packets and
 * runs a loader exchange that checks a running CRC before writing the image. A reset restores the
 * saved or default settings and ignores commands and frames until a Tick at or past its end clears
 * it; SimBoard_NextDue tells the caller when the next Tick has work.
 */
#include "tools/oemsim/sim_board.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/oemsim/sim_checksum.h"
#include "tools/oemsim/sim_files.h"
#include "tools/oemsim/sim_ins.h"
#include "tools/oemsim/sim_output.h"
#include "tools/oemsim/sim_pty.h"
#include "tools/oemsim/sim_recording.h"
#include "tools/oemsim/sim_rtcm.h"
#include "tools/oemsim/sim_sky.h"
#include "tools/oemsim/sim_synth.h"

// The one board that every function here reads and writes. SimBoard_Init replaces it whole, and
// Restart replaces only its current settings.
SimBoard g_board;

namespace {

// How long a reset lasts. Commands and frames are ignored for this many milliseconds, and every
// log's first slot is scheduled from its end.
constexpr int64_t kResetMs = 500;
// The shortest ontime period accepted, checked after rounding to whole milliseconds. For example,
// 0.05 s gives 50 and passes, while 0.049 s gives 49 and is refused.
constexpr int64_t kMinPeriodMs = 50;
// A fixed position further than this from where the board is makes it
// complain, as the board does when a base is set up with a wrong position.
constexpr double kFixToleranceM = 100.0;

// One row of the table that maps a log name to how it is produced and to the message ID passed to
// the producing module.
struct NamedLog {
    const char *name;
    SimLogKind kind;
    int id;
};

// SimBoard_LookupLog searches this table before any other. REPLAY rows come from the recording or
// the simulated sky, and BINARY and CMR rows are synthesized from the truth position.
const NamedLog kBinaryLogs[] = {
    {"rawephemb", SIM_LOG_REPLAY, 41},       {"bd2ephemb", SIM_LOG_REPLAY, 71},
    {"rangecmpb", SIM_LOG_REPLAY, 140},      {"bestposb", SIM_LOG_REPLAY, 42},
    {"bd2rawephemb", SIM_LOG_REPLAY, 412},   {"gpsephemb", SIM_LOG_REPLAY, 712},
    {"gloephemerisb", SIM_LOG_REPLAY, 723},  {"glorawephemb", SIM_LOG_REPLAY, 792},
    {"galephemerisb", SIM_LOG_REPLAY, 1122}, {"irnephemb", SIM_LOG_REPLAY, 1178},
    {"m925b", SIM_LOG_BINARY, 925},          {"versionb", SIM_LOG_BINARY, 37},
    {"bestxyzb", SIM_LOG_BINARY, 241},       {"cmrobsb", SIM_LOG_CMR, 147},
    {"cmrrefb", SIM_LOG_CMR, 391},
};

// An RTCM 2 log name and the message types it sends. One name can carry several types, as
// rtcm1819b does with 18 and 19.
struct Rtcm2Log {
    const char *name;
    std::vector<int> types;
};

// Several names map to the same type list (three of them to 59). Each stays a distinct entry on
// its port while replaying the same messages.
const Rtcm2Log kRtcm2Logs[] = {
    {"rtcm1b", {1}},      {"rtcm3b", {3}},      {"rtcm9b", {9}},       {"rtcm1819b", {18, 19}},
    {"rtcm31b", {31}},    {"rtcm42bdsb", {42}}, {"rtcm42gpsb", {42}},  {"rtcm59b", {59}},
    {"rtcm59b3b", {59}},  {"rtcm59sm9b", {59}}, {"rtcm0063b", {63}},
};

// Splits text on spaces, tabs and commas and lowercases every character. Runs of separators give
// no empty tokens, so "LOG,,BestPosB" becomes "log" and "bestposb".
std::vector<std::string> Tokens(const std::string &text)
{
    std::vector<std::string> t;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!cur.empty())
                t.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (!cur.empty())
        t.push_back(cur);
    return t;
}

// Accepts only a string that strtod consumes to its end with a finite result. "1.5" gives 1.5,
// while "", "1.5x" and "inf" are refused; v is written even when false is returned.
bool ParseNumber(const std::string &s, double *v)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    *v = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(*v);
}

// 1..3 for a serial port, 0 when the token is not a port name, -1 for a port
// this board does not have.
int ParsePort(const std::string &tok, int arrival)
{
    // "thisport" means the port the command arrived on.
    if (tok == "thisport")
        return arrival;
    // Only com1, com2 and com3 name real ports. "com4" falls through to the prefix check below and
    // returns -1.
    if (tok.size() == 4 && tok.compare(0, 3, "com") == 0 && tok[3] >= '1' && tok[3] <= '3')
        return tok[3] - '0';
    // These are port families this board lacks. A bare prefix, or one followed by a digit ("usb2",
    // "icom1", "all"), is refused, while "usbx" or "allx" is not a port name at all and gives 0.
    static const char *others[] = {"com", "usb", "icom", "ncom", "xcom", "ccom", "file", "all"};
    for (const char *o : others) {
        size_t n = std::strlen(o);
        if (tok.compare(0, n, o) == 0 && (tok.size() == n || std::isdigit(static_cast<unsigned char>(tok[n]))))
            return -1;
    }
    return 0;
}

// Builds a successful verdict with an optional note for the caller.
SimVerdict Ok(const std::string &note = {})
{
    return SimVerdict{"ok", note, {}, true};
}

// Replies reach the line only for port 2 with responses enabled, and the port tag follows each
// reply. Answers to commands arriving on other ports, or sent while responses are off, are
// dropped.
void Respond(int port, const std::string &what)
{
    if (port == 2 && g_board.now.ports[2].responses)
        SimOut_Frame(what + "\r\n[COM2]\r\n", SIM_FRAME_REPLY);
}

// The error is counted even when Respond sends nothing, so error_commands in the state line covers
// every port.
SimVerdict Error(int port, const std::string &response, const std::string &note)
{
    ++g_board.errors;
    Respond(port, "<ERROR:" + response);
    return SimVerdict{"error", note, {}, true};
}

// Field numbers are 1-based token positions, with the command word as field 1. A bad period in
// "log bestposb ontime x" is therefore reported as field 4.
SimVerdict FieldError(int port, size_t field, const std::string &note)
{
    return Error(port, "Invalid Message. Field = " + std::to_string(field), note);
}

// The first t >= now with t = k * period + offset (GPS times are positive).
int64_t NextGrid(int64_t now, int64_t period, int64_t offset)
{
    // Rounds up by integer division. Example: now 2300, period 1000, offset 200 gives k = 3099 /
    // 1000 = 3 and the result 3200; now 2200 gives k = 2 and 2200 itself.
    int64_t k = (now - offset + period - 1) / period;
    return k * period + offset;
}

// Observations change every epoch: "onchanged" brings each new one, on the
// board's whole seconds, unlike the ephemeris sets that change once per pass.
bool EpochReplay(const SimLogEntry &e)
{
    // This holds when the ID has no ephemeris set in the recording, so the log is taken as
    // per-epoch data. Such entries run on a 1000 ms grid instead of waiting for a change.
    return e.trigger == SIM_ONCHANGED && e.def.kind == SIM_LOG_REPLAY && !SimRec_Set(e.def.id);
}

// What an on-change log compares to know its data changed: the issue of
// the simulated sky's ephemerides, else the pass through the recording.
int64_t ChangeCount(const SimLogEntry &e, int64_t now)
{
    int64_t issue;
    // Uses the sky's issue when SimSky_Issue knows the ID. Otherwise it takes the recording's loop
    // count at now, counted from replay_start_ms.
    return SimSky_Issue(e.def.id, now, &issue) ? issue : SimRec_LoopAt(now, g_board.replay_start_ms);
}

// Sets the first due time and the change baseline for a new or restarted entry. Entries scheduled
// at now are sent on the next Tick.
void Schedule(SimLogEntry &e, int64_t now)
{
    // Epoch replays start on the next whole second: now 12345 gives 13000, and now 13000 gives
    // 13000 itself.
    if (EpochReplay(e)) {
        e.next_ms = NextGrid(now, 1000, 0);
        e.last_loop = ChangeCount(e, now);
        return;
    }
    switch (e.trigger) {
    case SIM_ONTIME:
        e.next_ms = NextGrid(now, e.period_ms, e.offset_ms);
        break;
    case SIM_ONCHANGED:
    case SIM_ONCE:
        // On-changed and once entries are due at once, so the current data goes out on the first
        // Tick.
        e.next_ms = now;
        break;
    case SIM_ONMARK:
        // Nothing in this file moves an onmark entry away from INT64_MAX, so Tick never emits it
        // and NextDue ignores it.
        e.next_ms = INT64_MAX;
        break;
    }
    // This is the baseline against which Tick detects the next pass or ephemeris issue.
    e.last_loop = ChangeCount(e, now);
}

std::string Describe(const SimLogEntry &e)
{
    char b[64];
    switch (e.trigger) {
    case SIM_ONTIME:
        if (e.offset_ms)
            std::snprintf(b, sizeof b, "%s@%g+%g", e.name.c_str(), e.period_ms / 1000.0, e.offset_ms / 1000.0);
        else
            std::snprintf(b, sizeof b, "%s@%.2f", e.name.c_str(), e.period_ms / 1000.0);
        return b;
    case SIM_ONCHANGED:
        return e.name + "@onchanged";
    case SIM_ONCE:
        return e.name + "@once";
    case SIM_ONMARK:
        return e.name + "@onmark";
    }
    // Reached only for a trigger value outside the four cases above.
    return e.name;
}

// Why a log would emit nothing, or "" when it has data.
std::string Unavailable(const std::string &name, const SimLogDef &d)
{
    // Only the note changes: the log is accepted and scheduled whatever this returns.
    switch (d.kind) {
    case SIM_LOG_REPLAY:
        return SimRec_HasLog(d.id) ? "" : "unavailable: no " + name + " (ID " + std::to_string(d.id) +
                                              ") in the recording";
    case SIM_LOG_RTCM3:
        return SimRtcm_Has3(d.id) ? "" : "unavailable: no RTCM 3 message " + std::to_string(d.id) + " to replay";
    // Lists every missing type. For example, rtcm1819b with only type 18 stored gives "no RTCM 2
    // message type 19".
    case SIM_LOG_RTCM2: {
        std::string missing;
        for (int t : d.types)
            if (!SimRtcm_Has2(t))
                missing += (missing.empty() ? "" : ",") + std::to_string(t);
        return missing.empty() ? "" : "unavailable: no RTCM 2 message type " + missing + " to replay";
    }
    // The other kinds give "" here, so no note is added for them.
    default:
        return "";
    }
}

// Gives the position and satellites to synthesize from at a GPS time. When the sky is active it
// uses the sky and passes its clock bias; otherwise it uses the recorded epoch covering that time
// and leaves the bias at its default. Both carry the current elevation cutoff, and the satellite
// list is passed by address.
SimTruth TruthAt(int64_t gps_ms)
{
    if (SimSky_Active()) {
        double bias, drift;
        SimSky_Clock(gps_ms, &bias, &drift);
        return SimTruth{gps_ms, SimSky_Reported(gps_ms), &SimSky_Tracked(gps_ms), g_board.now.cutoff, bias};
    }
    const SimEpoch &e = SimRec_EpochAt(gps_ms, g_board.replay_start_ms);
    return SimTruth{gps_ms, e.position, &e.satellites, g_board.now.cutoff};
}

// Sends one due slot of an entry stamped with ts, the slot time rather than the Tick time. It
// counts in g_board.sent, under the entry's name, only the frames that SimOut_Frame accepts.
void Emit(SimLogEntry &e, int64_t ts)
{
    const SimLogDef &d = e.def;
    uint64_t &sent = g_board.sent[e.name];
    auto Frame = [&](const std::string &bytes, SimFrameKind kind) {
        if (SimOut_Frame(bytes, kind))
            ++sent;
    };
    switch (d.kind) {
    case SIM_LOG_REPLAY: {
        // Sources are tried in order: frames the sky builds, then the recorded ephemeris set
        // restamped as a whole, then the single frame of the recorded epoch at ts. With none of
        // these, nothing goes out.
        if (SimSky_Builds(d.id)) {
            for (const std::string &f : SimSky_Frames(d.id, ts))
                Frame(f, SIM_FRAME_BINARY);
        } else if (const auto *set = SimRec_Set(d.id)) {
            for (const SimFrameRef &r : *set)
                Frame(SimSynth_Restamp(&g_recording.bytes[r.offset], r.length, ts), SIM_FRAME_BINARY);
        } else if (const SimFrameRef *r =
                       SimRec_EpochFrame(SimRec_EpochAt(ts, g_board.replay_start_ms), d.id)) {
            Frame(SimSynth_Restamp(&g_recording.bytes[r->offset], r->length, ts), SIM_FRAME_BINARY);
        }
        break;
    }
    case SIM_LOG_BINARY:
        Frame(SimSynth_Binary(d.id, TruthAt(ts)), SIM_FRAME_BINARY);
        break;
    case SIM_LOG_NMEA:
        for (const std::string &s : SimSynth_Nmea(e.name, TruthAt(ts)))
            Frame(s, SIM_FRAME_NMEA);
        break;
    case SIM_LOG_ASCII:
        // bestxyz is the one ASCII log sent as a text frame.
        Frame(SimSynth_Ascii(e.name, TruthAt(ts)), e.name == "bestxyz" ? SIM_FRAME_TEXT : SIM_FRAME_ASCII);
        break;
    case SIM_LOG_RTCM3:
        // The cursor in the entry keeps this entry's own place in the RTCM 3 store between sends.
        Frame(SimRtcm_Next3(d.id, &e.cursor), SIM_FRAME_RTCM3);
        break;
    case SIM_LOG_RTCM2:
        // One cursor per message type, created on first use and kept in the same order as d.types.
        e.cursors.resize(d.types.size());
        for (size_t i = 0; i < d.types.size(); ++i)
            for (const std::string &m : SimRtcm_Next2(d.types[i], &e.cursors[i]))
                Frame(m, SIM_FRAME_RTCM2);
        break;
    case SIM_LOG_CMR:
        Frame(SimSynth_Cmr(d.id, TruthAt(ts)), SIM_FRAME_CMR);
        break;
    }
}

// More than one period behind (the simulator was not scheduled in time): the
// slots already past are not sent late in a burst but skipped, counted and
// reported.
void SkipLateSlots(SimLogEntry &e, int64_t now, int64_t period, int64_t offset)
{
    // Example: period 1000, offset 0, next_ms 2000 and now 5500. next becomes 6000, and (6000 -
    // 2000) / 1000 = 4 slots (2000 to 5000) are skipped, the one at 5000 included.
    int64_t next = NextGrid(now, period, offset);
    int64_t skipped = (next - e.next_ms) / period;
    if (skipped <= 0)
        return;
    // late_slots keeps the total over all logs for the state line.
    g_board.late_slots += static_cast<uint64_t>(skipped);
    std::printf("oemsim: %s: %lld ms late, %lld slot%s skipped (%llu in all)\n", e.name.c_str(),
                static_cast<long long>(now - e.next_ms), static_cast<long long>(skipped),
                skipped == 1 ? "" : "s", static_cast<unsigned long long>(g_board.late_slots));
    // Flushed so the report appears at once even when stdout is a pipe or a file.
    std::fflush(stdout);
    // Moves to the first grid slot at or after now, so the caller's loop stops or sends just that
    // slot.
    e.next_ms = next;
}

// Log, unlog: "[port] name ..."; returns the index of the name or 0 with the
// verdict set when the port is bad.
size_t PortAndName(const std::vector<std::string> &t, int arrival, int *port, SimVerdict *v)
{
    *port = arrival;
    // Without a port token the name is the second token; a port token shifts it to the third.
    // Index 0 can never hold a name, so 0 serves as the failure value.
    size_t at = 1;
    if (t.size() > 1) {
        int p = ParsePort(t[1], arrival);
        if (p < 0) {
            *v = FieldError(arrival, 2, "no such port on this board");
            return 0;
        }
        if (p > 0) {
            *port = p;
            at = 2;
        }
    }
    if (at >= t.size()) {
        *v = FieldError(arrival, at + 1, "log name missing");
        return 0;
    }
    return at;
}

SimVerdict CommandLog(const std::vector<std::string> &t, int arrival, int64_t now)
{
    // Stays ok unless PortAndName sets an error.
    SimVerdict v = Ok();
    int port = 0;
    size_t at = PortAndName(t, arrival, &port, &v);
    if (!at)
        return v;
    SimLogEntry e{};
    e.name = t[at];
    if (!SimBoard_LookupLog(e.name, &e.def))
        return Error(arrival, "Invalid Message ID", "unknown log " + e.name);
    // With no trigger word, the log is sent once.
    e.trigger = SIM_ONCE;
    size_t trig = at + 1;
    if (trig < t.size()) {
        const std::string &w = t[trig];
        if (w == "ontime") {
            double period = 0, offset = 0;
            if (trig + 1 >= t.size() || !ParseNumber(t[trig + 1], &period))
                return FieldError(arrival, trig + 2, "ontime needs a period");
            // The period is rounded to whole milliseconds both for this check and for the stored
            // value.
            if (std::llround(period * 1000) < kMinPeriodMs)
                return FieldError(arrival, trig + 2, "period below 0.05 s");
            if (trig + 2 < t.size() && !ParseNumber(t[trig + 2], &offset))
                return FieldError(arrival, trig + 3, "bad offset");
            e.trigger = SIM_ONTIME;
            e.period_ms = std::llround(period * 1000);
            e.offset_ms = std::llround(offset * 1000);
            // The offset must lie in [0, period). Period 1 s with offset 0.5 puts slots at half
            // past each second, while "log bestposb ontime 1 1" is refused as field 5.
            if (e.offset_ms < 0 || e.offset_ms >= e.period_ms)
                return FieldError(arrival, trig + 3, "offset outside the period");
        } else if (w == "onchanged" || w == "onnew") {
            e.trigger = SIM_ONCHANGED;
        } else if (w == "once") {
            e.trigger = SIM_ONCE;
        } else if (w == "onmark") {
            e.trigger = SIM_ONMARK;
        } else {
            return FieldError(arrival, trig + 1, "unknown trigger " + w);
        }
    }
    // Schedule runs before the duplicate check so that a replacing entry already carries its due
    // time.
    Schedule(e, now);
    std::string note;
    // Logs on ports 1 and 3 are kept in the settings, saved and shown in the state line, but
    // SimBoard_Tick emits only port 2.
    if (port != 2)
        note = "port " + std::to_string(port) + ": recorded, not sent on this line";
    std::string missing = Unavailable(e.name, e.def);
    if (!missing.empty())
        note += (note.empty() ? "" : "; ") + missing;
    auto &logs = g_board.now.ports[port].logs;
    auto old = std::find_if(logs.begin(), logs.end(), [&](const SimLogEntry &x) { return x.name == e.name; });
    if (old != logs.end()) {
        // The same log asked for again on the same schedule keeps its slots:
        // a slot due now is not lost to the new request.
        bool same = old->trigger == e.trigger && old->period_ms == e.period_ms && old->offset_ms == e.offset_ms &&
                    (e.trigger == SIM_ONTIME || EpochReplay(e));
        // Otherwise the new request replaces the old entry with its fresh schedule. A once or
        // onchanged log asked for again is therefore sent again.
        if (!same)
            *old = e;
    } else {
        logs.push_back(e);
    }
    // The reply goes to the arrival port, even when the log was set on another port.
    Respond(arrival, "<OK");
    return Ok(note);
}

SimVerdict CommandUnlog(const std::vector<std::string> &t, int arrival)
{
    SimVerdict v = Ok();
    int port = 0;
    size_t at = PortAndName(t, arrival, &port, &v);
    if (!at)
        return v;
    SimLogDef def;
    // The name must be known even to unlog it. An unknown name is an error, while a known but
    // inactive one only gives a note.
    if (!SimBoard_LookupLog(t[at], &def))
        return Error(arrival, "Invalid Message ID", "unknown log " + t[at]);
    auto &logs = g_board.now.ports[port].logs;
    auto old = std::find_if(logs.begin(), logs.end(), [&](const SimLogEntry &x) { return x.name == t[at]; });
    std::string note;
    if (old != logs.end())
        logs.erase(old);
    else
        note = t[at] + " was not logged on port " + std::to_string(port);
    Respond(arrival, "<OK");
    return Ok(note);
}

SimVerdict CommandUnlogall(const std::vector<std::string> &t, int arrival)
{
    int port = 0;
    if (t.size() > 1) {
        port = ParsePort(t[1], arrival);
        // A second token that is not a port must be "true" or "false", which clear all ports just
        // as no argument does. thisport or comN clears only that port.
        if (port < 0 || (port == 0 && t[1] != "true" && t[1] != "false"))
            return FieldError(arrival, 2, "no such port on this board");
    }
    for (int p = 1; p <= 3; ++p)
        if (port == 0 || port == p)
            g_board.now.ports[p].logs.clear();
    Respond(arrival, "<OK");
    return Ok(port ? "port " + std::to_string(port) : "all ports");
}

SimVerdict CommandCom(const std::vector<std::string> &t, int arrival)
{
    size_t at = 1;
    int port = arrival;
    if (t.size() > 1) {
        int p = ParsePort(t[1], arrival);
        if (p < 0)
            return FieldError(arrival, 2, "no such port on this board");
        if (p > 0) {
            port = p;
            at = 2;
        }
    }
    double baud = 0;
    static const int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    // The cast and floor checks work together: 9600.5 casts to 9600 and is found in the table, but
    // it fails the floor test.
    if (at >= t.size() || !ParseNumber(t[at], &baud) ||
        std::find(std::begin(kRates), std::end(kRates), static_cast<int>(baud)) == std::end(kRates) ||
        baud != std::floor(baud))
        return FieldError(arrival, at + 1, "not a baud rate this board has");
    // Stored per port and shown as comN_baud; Restart sets all three back to 115200.
    g_board.now.ports[port].baud = static_cast<int>(baud);
    // The answer already goes out at the new speed.
    Respond(arrival, "<OK");
    return Ok("port " + std::to_string(port) + " now " + std::to_string(static_cast<int>(baud)) + " baud");
}

SimVerdict CommandInterfacemode(const std::vector<std::string> &t, int arrival)
{
    size_t at = 1;
    int port = arrival;
    if (t.size() > 1) {
        int p = ParsePort(t[1], arrival);
        if (p < 0)
            return FieldError(arrival, 2, "no such port on this board");
        if (p > 0) {
            port = p;
            at = 2;
        }
    }
    // Both the receive and transmit mode words are required. They are stored as given, without any
    // check of their values.
    if (at + 1 >= t.size())
        return FieldError(arrival, at + 1, "receive and transmit modes needed");
    SimPort &p = g_board.now.ports[port];
    p.rx_mode = t[at];
    p.tx_mode = t[at + 1];
    if (at + 2 < t.size()) {
        if (t[at + 2] != "on" && t[at + 2] != "off")
            return FieldError(arrival, at + 3, "responses must be on or off");
        // This setting decides whether Respond sends anything on port 2, including the reply
        // below. "interfacemode com2 x y off" therefore gets no <OK.
        p.responses = t[at + 2] == "on";
    }
    Respond(arrival, "<OK");
    return Ok();
}

SimVerdict CommandFix(const std::vector<std::string> &t, int arrival, int64_t now)
{
    SimSettings &s = g_board.now;
    if (t.size() < 2)
        return FieldError(arrival, 2, "fix type missing");
    // none and auto change only the fix type; the stored fix coordinates stay.
    if (t[1] == "none" || t[1] == "auto") {
        s.fix = t[1];
        Respond(arrival, "<OK");
        return Ok();
    }
    if (t[1] == "height") {
        double h;
        if (t.size() < 3 || !ParseNumber(t[2], &h))
            return FieldError(arrival, 3, "height needed");
        s.fix = "height";
        // Only the height is stored; the latitude and longitude from an earlier position fix stay.
        s.fix_hgt = h;
        Respond(arrival, "<OK");
        return Ok();
    }
    if (t[1] != "position")
        return FieldError(arrival, 2, "unknown fix type " + t[1]);
    double lat, lon, hgt;
    if (t.size() < 5 || !ParseNumber(t[2], &lat) || !ParseNumber(t[3], &lon) || !ParseNumber(t[4], &hgt))
        return FieldError(arrival, t.size() < 5 ? t.size() + 1 : 3, "latitude, longitude and height needed");
    // Longitude is accepted up to ±360, and height from -1000 to 20000000 m.
    if (std::fabs(lat) > 90 || std::fabs(lon) > 360 || hgt < -1000 || hgt > 20000000)
        return FieldError(arrival, 3, "position out of range");
    s.fix = "position";
    s.fix_lat = lat;
    s.fix_lon = lon;
    s.fix_hgt = hgt;
    Respond(arrival, "<OK");
    // The fix is already stored and answered by this point. The check below only adds a complaint
    // when the board's own position is valid and far away.
    const SimPosition &p = TruthAt(now).position;
    // Uses a flat-earth distance: 111320 m per degree of latitude, and the same scaled by
    // cos(latitude) per degree of longitude. A fix 0.001° north with equal longitude and height is
    // about 111 m off, beyond kFixToleranceM.
    double dn = (lat - p.lat) * 111320.0;
    double de = (lon - p.lon) * 111320.0 * std::cos(p.lat * 3.14159265358979 / 180);
    double off = std::sqrt(dn * dn + de * de + (hgt - p.hgt) * (hgt - p.hgt));
    if (p.valid && off > kFixToleranceM) {
        // The complaint goes out through SimOut_Frame directly, so it is sent on port 2 even with
        // responses off.
        if (arrival == 2)
            SimOut_Frame("Fixed position is not correct!\r\n", SIM_FRAME_TEXT);
        char note[96];
        std::snprintf(note, sizeof note, "%.0f m from the board's position: reported not correct", off);
        return Ok(note);
    }
    return Ok();
}

// A factory restart forgets the saved settings, so the board comes up with defaults. A plain
// restart comes up with what saveconfig stored, logs included.
void Restart(int64_t now, bool factory)
{
    if (factory) {
        g_board.has_saved = false;
        g_board.saved = SimSettings{};
    }
    g_board.now = g_board.has_saved ? g_board.saved : SimSettings{};
    // Stops the inertial stream; "tst insrtk on" is needed to start it again.
    SimIns_Stop();
    // The board always comes up at 115200: the controller switches it at start-up.
    for (int p = 1; p <= 3; ++p) {
        // This also overrides the COM2 rate given to SimBoard_Init.
        g_board.now.ports[p].baud = 115200;
        for (SimLogEntry &e : g_board.now.ports[p].logs)
            Schedule(e, now + kResetMs);
    }
    // Marks the reset; SimBoard_Tick clears it once now reaches this time.
    g_board.resetting_until_ms = now + kResetMs;
}

// min_args counts the arguments after the command word. store, when given, receives those
// arguments joined by single spaces, so "ppscontrol enable,positive" stores "enable positive".
SimVerdict CommandSimple(const std::vector<std::string> &t, int arrival, size_t min_args, const char *what,
                         std::string *store)
{
    if (t.size() < min_args + 1)
        return FieldError(arrival, t.size() + 1, std::string(what) + " needs more arguments");
    if (store) {
        std::string rest;
        for (size_t i = 1; i < t.size(); ++i)
            rest += (i > 1 ? " " : "") + t[i];
        *store = rest;
    }
    Respond(arrival, "<OK");
    return Ok();
}

// Builds a frame of "$$", the two-letter kind, a flag byte, a one-byte payload length, the
// payload, an XOR of every byte after "$$", then CRLF. Kind "SX" with a one-byte payload gives 8
// bytes before CRLF.
std::string LoaderReply(const char *kind, uint8_t flag, const std::string &payload)
{
    std::string f = "$$";
    f += kind;
    f += static_cast<char>(flag);
    f += static_cast<char>(payload.size());
    f += payload;
    f += static_cast<char>(SimSum_Xor(reinterpret_cast<const uint8_t *>(f.data()) + 2, f.size() - 2));
    f += "\r\n";
    return f;
}

// Swaps the byte order of a 32-bit value: 0x11223344 becomes 0x44332211.
uint32_t ByteReversed(uint32_t v)
{
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

// Loader sequence: SS probes and sets the state to probed, and AT clears the image and CRC and
// starts receiving. SX frames then add 128-byte blocks and finally compare CRCs, ending installed
// or failed. Invalid SS and AT frames get no reply, while invalid SX frames get a reply carrying a
// zero byte.
SimVerdict LoaderFrame(const std::string &kind, const std::string &raw, bool good, const std::string &reason)
{
    SimBoard &b = g_board;
    if (kind == "SS") {
        if (!good)
            return SimVerdict{"bad", reason, {}, true};
        b.loader_state = "probed";
        // The probe answer carries the identity's model and software text.
        SimOut_Frame(LoaderReply("SS", 0, g_identity.model + " " + g_identity.software), SIM_FRAME_REPLY);
        return Ok("loader probe answered");
    }
    if (kind == "AT") {
        if (!good)
            return SimVerdict{"bad", reason, {}, true};
        b.loader_state = "receiving";
        b.loader_blocks = 0;
        b.loader_crc = 0;
        b.loader_image.clear();
        SimOut_Frame(LoaderReply("AT", 0, std::string(1, '\x09')), SIM_FRAME_REPLY);
        return Ok("loader transfer started");
    }
    // "$$SX": data (kind byte 0x15) or end (0x11).
    uint8_t type = raw.size() > 4 ? static_cast<uint8_t>(raw[4]) : 0;
    // Label for the verdict. The block number is taken before counting, so blocks are numbered
    // from 0.
    std::string shown = type == 0x11 ? "$$SX end" : "$$SX block " + std::to_string(b.loader_blocks);
    if (!good) {
        SimOut_Frame(LoaderReply("SX", 0, std::string(1, '\0')), SIM_FRAME_REPLY);
        return SimVerdict{"bad", reason, shown, true};
    }
    if (type == 0x15) {
        const uint8_t *data = reinterpret_cast<const uint8_t *>(raw.data()) + 11;
        // loader_crc is passed back as the seed for the next block and stored byte-reversed. The
        // result therefore depends on every block and on their order, and the end frame is
        // compared against this stored form.
        b.loader_crc = ByteReversed(SimSum_Crc32(data, 128, b.loader_crc));
        // Block data starts at byte 11 of the frame, and 128 bytes are kept per block.
        b.loader_image.append(raw, 11, 128);
        ++b.loader_blocks;
        SimOut_Frame(LoaderReply("SX", 0, std::string(1, '\x01')), SIM_FRAME_REPLY);
        return SimVerdict{"ok", {}, shown, true};
    }
    if (type == 0x11) {
        // The end frame carries its CRC little-endian in bytes 11 to 14.
        uint32_t sent = static_cast<uint8_t>(raw[11]) | (static_cast<uint8_t>(raw[12]) << 8) |
                        (static_cast<uint8_t>(raw[13]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(raw[14])) << 24);
        char note[128];
        if (sent != b.loader_crc) {
            std::snprintf(note, sizeof note, "image CRC %08x, computed %08x", sent, b.loader_crc);
            SimOut_Frame(LoaderReply("SX", 0, std::string(1, '\0')), SIM_FRAME_REPLY);
            b.loader_state = "failed";
            return SimVerdict{"bad", note, shown, true};
        }
        // The image is written as firmware only after the CRC matches. A mismatch leaves the
        // blocks unwritten and the state failed.
        SimFiles_WriteFirmware(b.loader_image);
        b.loader_state = "installed";
        SimOut_Frame(LoaderReply("SC", 1, std::string(1, static_cast<char>(0x8E))), SIM_FRAME_REPLY);
        std::snprintf(note, sizeof note, "image of %llu blocks installed, CRC %08x",
                      static_cast<unsigned long long>(b.loader_blocks), sent);
        return SimVerdict{"ok", note, shown, true};
    }
    // An SX frame of any other type gets the same zero-byte reply as a bad one.
    SimOut_Frame(LoaderReply("SX", 0, std::string(1, '\0')), SIM_FRAME_REPLY);
    return SimVerdict{"bad", "unknown loader frame type", shown, true};
}

}  // namespace

// Replaces the whole board, so counters, saved settings and logs from any earlier run are dropped.
// Only COM2's rate and the replay start are set.
void SimBoard_Init(int com2_baud, int64_t replay_start_ms)
{
    g_board = SimBoard{};
    g_board.now.ports[2].baud = com2_baud;
    g_board.replay_start_ms = replay_start_ms;
}

// Resolves a name in this order: the binary table, the RTCM 2 table, NMEA names, ASCII names, then
// "rtcmNNNNb" for RTCM 3 messages 1001 to 4095. "rtcm1005b" gives RTCM 3 ID 1005. "rtcm0063b" is
// found in the RTCM 2 table, whereas the last rule would refuse its 63.
bool SimBoard_LookupLog(const std::string &name, SimLogDef *def)
{
    for (const NamedLog &n : kBinaryLogs) {
        if (name == n.name) {
            *def = SimLogDef{n.kind, n.id, {}};
            return true;
        }
    }
    for (const Rtcm2Log &r : kRtcm2Logs) {
        if (name == r.name) {
            *def = SimLogDef{SIM_LOG_RTCM2, 0, r.types};
            return true;
        }
    }
    if (SimSynth_IsNmea(name)) {
        *def = SimLogDef{SIM_LOG_NMEA, 0, {}};
        return true;
    }
    if (SimSynth_IsAscii(name)) {
        *def = SimLogDef{SIM_LOG_ASCII, name == "versiona" ? 37 : 0, {}};
        return true;
    }
    // "rtcm" + a message number of RTCM 3 + "b".
    if (name.size() == 9 && name.compare(0, 4, "rtcm") == 0 && name[8] == 'b' &&
        std::all_of(name.begin() + 4, name.begin() + 8, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int number = std::atoi(name.substr(4, 4).c_str());
        if (number >= 1001 && number <= 4095) {
            *def = SimLogDef{SIM_LOG_RTCM3, number, {}};
            return true;
        }
    }
    return false;
}

bool SimBoard_Resetting()
{
    // A nonzero reset end time means a reset is in progress.
    return g_board.resetting_until_ms != 0;
}

// Splits one command from a port into tokens and dispatches it; each handler both replies on port
// 2 and returns the verdict. commands is counted before dispatch and taken back when the word is
// unknown, so it counts known commands, including those that fail.
SimVerdict SimBoard_Command(const std::string &text, int port, int64_t now)
{
    if (SimBoard_Resetting()) {
        ++g_board.ignored;
        return SimVerdict{"ignored", "board restarting", {}, true};
    }
    std::vector<std::string> t = Tokens(text);
    // Empty or separator-only text counts as unknown and gets no reply.
    if (t.empty()) {
        ++g_board.unknown;
        return SimVerdict{"unknown", "no command word", {}, true};
    }
    ++g_board.commands;
    SimSettings &s = g_board.now;
    const std::string &cmd = t[0];
    if (cmd == "log")
        return CommandLog(t, port, now);
    if (cmd == "unlog")
        return CommandUnlog(t, port);
    if (cmd == "unlogall")
        return CommandUnlogall(t, port);
    if (cmd == "com")
        return CommandCom(t, port);
    if (cmd == "interfacemode")
        return CommandInterfacemode(t, port);
    if (cmd == "fix")
        return CommandFix(t, port, now);
    if (cmd == "saveconfig") {
        // Copies the settings now in force, including the logs with their schedules, for Restart
        // to bring back.
        g_board.saved = s;
        g_board.has_saved = true;
        Respond(port, "<OK");
        return Ok("logs and settings saved");
    }
    if (cmd == "reset" || cmd == "freset") {
        // The reply goes out before Restart replaces the settings, so it follows the responses
        // setting in force when the command came.
        Respond(port, "<OK");
        Restart(now, cmd == "freset");
        return Ok(cmd == "freset" ? "factory settings, restarting" : "restarting with the saved settings");
    }
    if (cmd == "set") {
        if (t.size() < 3)
            return FieldError(port, t.size() + 1, "set needs a keyword and a value");
        std::string rest;
        for (size_t i = 2; i < t.size(); ++i)
            rest += (i > 2 ? " " : "") + t[i];
        // Only rtkfreq is checked: its value is truncated to an integer and handed to
        // SimIns_SetRate, which decides what is accepted. Every keyword is then stored with the
        // rest of its tokens joined by spaces.
        if (t[1] == "rtkfreq") {
            double hz = 0;
            if (!ParseNumber(t[2], &hz) || !SimIns_SetRate(static_cast<int>(hz)))
                return FieldError(port, 3, "rtkfreq must be 1, 2, 5, 10 or 20");
        }
        // A later set with the same keyword overwrites the earlier value.
        s.set[t[1]] = rest;
        Respond(port, "<OK");
        return Ok();
    }
    if (cmd == "lockout" || cmd == "unlockout") {
        if (t.size() < 2)
            return FieldError(port, 2, "satellite system needed");
        // The last lockout or unlockout for a system wins; the state line lists the systems
        // currently locked out.
        s.lockout[t[1]] = cmd == "lockout";
        Respond(port, "<OK");
        return Ok();
    }
    if (cmd == "ecutoff") {
        double angle;
        if (t.size() < 2 || !ParseNumber(t[1], &angle) || angle < -90 || angle > 90)
            return FieldError(port, 2, "elevation mask must be -90 to 90");
        s.cutoff = angle;
        Respond(port, "<OK");
        return Ok();
    }
    if (cmd == "ppscontrol")
        return CommandSimple(t, port, 1, "ppscontrol", &s.pps);
    if (cmd == "markcontrol")
        return CommandSimple(t, port, 2, "markcontrol", &s.mark);
    if (cmd == "undulation")
        return CommandSimple(t, port, 1, "undulation", &s.undulation);
    // Handled before the general tst branch, so "tst insrtk" with on or off is not treated as an
    // erase request.
    if (cmd == "tst" && t.size() >= 3 && t[1] == "insrtk" && (t[2] == "on" || t[2] == "off")) {
        if (t[2] == "on")
            SimIns_Start(now);
        else
            SimIns_Stop();
        Respond(port, "<OK");
        return Ok(t[2] == "on" ? "inertial stream on" : "inertial stream off");
    }
    if (cmd == "tst") {
        if (t.size() < 3 || t[1] != "erase")
            return FieldError(port, 2, "only tst erase is known");
        // Kept newest first, with at most the 8 latest names.
        s.erased.insert(s.erased.begin(), t[2]);
        if (s.erased.size() > 8)
            s.erased.resize(8);
        Respond(port, "<OK");
        return Ok();
    }
    // The word was counted as a command above; this moves it to unknown.
    --g_board.commands;
    ++g_board.unknown;
    Respond(port, "<ERROR:Invalid Message. Field = 1");
    return SimVerdict{"unknown", {}, {}, true};
}

// Handles one "$$" frame already split by kind; good and reason come from the caller's check of
// the frame. During a reset every frame is ignored, as commands are.
SimVerdict SimBoard_Frame(const std::string &kind, const std::string &raw, bool good, const std::string &reason)
{
    if (SimBoard_Resetting()) {
        ++g_board.ignored;
        return SimVerdict{"ignored", "board restarting", {}, true};
    }
    if (kind == "VD") {
        if (!good) {
            ++g_board.vd_bad;
            return SimVerdict{"bad", "correction packet: " + reason, {}, true};
        }
        // The byte at index 5 gives the payload length, and the payload starts at index 6. Only
        // the payload is appended to the correction file.
        size_t n = static_cast<uint8_t>(raw[5]);
        if (SimFiles_AppendCorrection(reinterpret_cast<const uint8_t *>(raw.data()) + 6, n) != 0) {
            ++g_board.vd_bad;
            return SimVerdict{"bad", "correction packet could not be stored", {}, true};
        }
        ++g_board.vd_good;
        g_board.vd_bytes += n;
        // Good VD and HI frames are the only verdicts in this file whose last field is false;
        // every other verdict sets it to true.
        return SimVerdict{"ok", {}, {}, false};
    }
    if (kind == "SS" || kind == "AT" || kind == "SX")
        return LoaderFrame(kind, raw, good, reason);
    if (kind == "HI") {  // the controller's host record, once a second
        if (!good)
            return SimVerdict{"bad", reason, {}, true};
        ++g_board.host_records;
        return SimVerdict{"ok", {}, {}, false};
    }
    ++g_board.unknown;
    // A good frame of an unknown kind is reported by its kind, and a bad one by the caller's
    // reason.
    return SimVerdict{"unknown", good ? "\"$$" + kind + "\" frame is not for this board" : reason, {}, true};
}

// Runs all due work at now. It ends a finished reset, emits each due slot of the port 2 logs in
// time order per entry, and drops once entries after sending. It then lets the inertial module
// send its frames; nothing runs while a reset is still in progress.
void SimBoard_Tick(int64_t now)
{
    SimBoard &b = g_board;
    if (b.resetting_until_ms) {
        if (now < b.resetting_until_ms)
            return;
        b.resetting_until_ms = 0;
    }
    auto &logs = b.now.ports[2].logs;
    // The index advances only when no entry is erased, so after an erase the loop stays on the
    // entry that moved into that place.
    for (size_t i = 0; i < logs.size();) {
        SimLogEntry &e = logs[i];
        bool remove = false;
        // The change count is read once per entry per Tick and reused below.
        int64_t loop = e.trigger == SIM_ONCHANGED ? ChangeCount(e, now) : 0;
        if (e.trigger == SIM_ONCHANGED && e.next_ms == INT64_MAX && loop != e.last_loop) {
            // A new pass through the recording, or a new issue of the
            // ephemerides, brings its data in again.
            e.next_ms = now;
        }
        // A slot missed by less than a period is still sent with its own time: next_ms 1000 at now
        // 2500 sends 1000 and 2000. At now 3100, the slot after 1000 is a whole period behind, so
        // SkipLateSlots jumps to 4000.
        while (e.next_ms <= now) {
            Emit(e, e.next_ms);
            if (EpochReplay(e)) {
                e.next_ms += 1000;
                if (e.next_ms <= now - 1000)
                    SkipLateSlots(e, now, 1000, 0);
            } else if (e.trigger == SIM_ONTIME) {
                e.next_ms += e.period_ms;
                if (e.next_ms <= now - e.period_ms)
                    SkipLateSlots(e, now, e.period_ms, e.offset_ms);
            } else if (e.trigger == SIM_ONCE) {
                remove = true;
                // A once entry is sent a single time and removed after the loop.
                break;
            } else {
                // An on-changed entry then waits until the change count differs from the one
                // recorded here.
                e.next_ms = INT64_MAX;
                e.last_loop = loop;
            }
        }
        if (remove)
            logs.erase(logs.begin() + static_cast<long>(i));
        else
            ++i;
    }
    // The inertial module sends its frames through the first callback and reads the truth position
    // at a given time through the second.
    SimIns_Tick(
        now,
        [](const std::string &frame) {
            // Each inertial frame is counted under one of two names, chosen by its byte at index
            // 4, and only when SimOut_Frame accepts it.
            uint64_t &sent = g_board.sent[frame[4] == static_cast<char>(2364 & 0xFF) ? "insimu" : "insgnss"];
            if (SimOut_Frame(frame, SIM_FRAME_BINARY))
                ++sent;
        },
        [](int64_t ms, double *lat, double *lon, double *hgt, int *fix) {
            // A valid position is passed with fix 4, and an invalid one with 0.
            SimTruth truth = TruthAt(ms);
            *lat = truth.position.lat;
            *lon = truth.position.lon;
            *hgt = truth.position.hgt;
            *fix = truth.position.valid ? 4 : 0;
        });
}

// Gives the earliest time a Tick has work: the end of the reset while one runs, else the earlier
// of the inertial module's next time and the port 2 logs' next slots. Entries waiting at INT64_MAX
// add nothing, so an on-changed log's change is seen at the next Tick called for any reason.
int64_t SimBoard_NextDue()
{
    if (g_board.resetting_until_ms)
        return g_board.resetting_until_ms;
    int64_t next = SimIns_NextDue();
    for (const SimLogEntry &e : g_board.now.ports[2].logs)
        next = std::min(next, e.next_ms);
    return next;
}

// Builds one line of space-separated key=value pairs covering board, port, output and loader
// state. Lists with nothing in them show "-".
std::string SimBoard_StateLine()
{
    const SimBoard &b = g_board;
    const SimSettings &s = b.now;
    const SimOutCounters &c = SimOut_Counters();
    char head[1024];
    std::string fix = s.fix;
    // A position fix shows its coordinates; the other fix types show only their name.
    if (s.fix == "position") {
        char p[96];
        std::snprintf(p, sizeof p, "position:%.8f,%.8f,%.3f", s.fix_lat, s.fix_lon, s.fix_hgt);
        fix = p;
    }
    std::snprintf(head, sizeof head,
                  "state=%s pid=%d pts=%s line_baud=%d com1_baud=%d com2_baud=%d com3_baud=%d garbled=%d fault=%s "
                  "fix=%s commands=%llu garbled_commands=%llu unknown_commands=%llu error_commands=%llu "
                  "ignored_commands=%llu vd_good=%llu vd_bad=%llu vd_garbled=%llu vd_bytes=%llu loader=%s "
                  "loader_blocks=%llu frames=%llu faulted=%llu garbled_frames=%llu dropped=%llu unheard=%llu "
                  "listeners=%d bytes_out=%llu",
                  SimBoard_Resetting() ? "resetting" : "running", static_cast<int>(::getpid()),
                  g_pty.slave_name.c_str(), SimPty_LineBaud(), s.ports[1].baud, s.ports[2].baud, s.ports[3].baud,
                  SimOut_Garbled() ? 1 : 0, SimOut_FaultText().c_str(), fix.c_str(),
                  static_cast<unsigned long long>(b.commands), static_cast<unsigned long long>(b.garbled),
                  static_cast<unsigned long long>(b.unknown), static_cast<unsigned long long>(b.errors),
                  static_cast<unsigned long long>(b.ignored), static_cast<unsigned long long>(b.vd_good),
                  static_cast<unsigned long long>(b.vd_bad), static_cast<unsigned long long>(b.vd_garbled),
                  static_cast<unsigned long long>(b.vd_bytes), b.loader_state.c_str(),
                  static_cast<unsigned long long>(b.loader_blocks), static_cast<unsigned long long>(c.frames),
                  static_cast<unsigned long long>(c.faulted), static_cast<unsigned long long>(c.garbled),
                  static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.unheard),
                  g_pty.listeners, static_cast<unsigned long long>(c.bytes));
    // Fields after the fixed head are appended as strings, so their length is not bound by the
    // 1024-byte buffer.
    std::string line = head;
    line += " host_records=" + std::to_string(b.host_records);
    for (int p = 1; p <= 3; ++p) {
        line += " logs_com" + std::to_string(p) + "=";
        if (s.ports[p].logs.empty())
            line += "-";
        for (size_t i = 0; i < s.ports[p].logs.size(); ++i)
            line += (i ? "," : "") + Describe(s.ports[p].logs[i]);
    }
    for (int p = 1; p <= 3; ++p)
        line += " mode_com" + std::to_string(p) + "=" + s.ports[p].rx_mode + "/" + s.ports[p].tx_mode + "/" +
                (s.ports[p].responses ? "on" : "off");
    line += " late_slots=" + std::to_string(b.late_slots) + " sent=";
    if (b.sent.empty())
        line += "-";
    bool first = true;
    for (const auto &[name, count] : b.sent) {
        line += (first ? "" : ",") + name + ":" + std::to_string(count);
        first = false;
    }
    // The cutoff is shown truncated to whole degrees, so 7.9 shows as 7.
    line += " cutoff=" + std::to_string(static_cast<int>(s.cutoff));
    std::string locked;
    // Only systems whose last command was lockout are listed.
    for (const auto &[sys, out] : s.lockout)
        if (out)
            locked += (locked.empty() ? "" : ",") + sys;
    line += " lockout=" + (locked.empty() ? std::string("-") : locked);
    return line;
}
