/*
 * Turns the process-wide counters into text, and zeroes them for tests. Counters_Format walks the
 * counter groups in a fixed order: framers, board, outputs, record users, then per-message counts
 * for binary IDs and RTCM 3 numbers. It appends one "name.field value" line per counter through
 * AppendLine. Once a line does not fit, every later append is skipped, so the result is a
 * whole-line prefix of the full report. Each value is a separate relaxed load, so lines of one
 * report can be a few counts apart while writers keep running.
 */
#include "core/counters.h"

#include <cstdio>

// Has static storage, so every counter starts at zero before any writer runs.
RuntimeCounters g_counters;

namespace {

// Indexed by CounterFramer and CounterOutput values, so the entries must stay in enum order;
// Counters_Format and the name lookups index these arrays directly.
const char *const kFramerNames[COUNTER_FRAMER_COUNT] = {"binary", "rtcm3", "rtcm2", "cmr", "ascii"};
const char *const kOutputNames[COUNTER_OUTPUT_COUNT] = {"TCP1", "TCP2", "TCPClient1", "TCPClient2",
                                                        "TCPClient3", "TCPClient4", "NtripServer", "NtripClient"};

uint64_t Load(const std::atomic<uint64_t> &counter)
{
    return counter.load(std::memory_order_relaxed);
}

// Appends one line when it fits whole; returns false when the buffer is full.
bool AppendLine(char *buffer, size_t size, size_t *used, const char *name, const char *field, long long value)
{
    // Formats into a scratch line first, so a line that does not fit leaves the buffer untouched.
    char line[128];
    int n = std::snprintf(line, sizeof line, "%s.%s %lld\n", name, field, value);
    // The +1 reserves the NUL. Example: with size 10 and used 0, "a.b 1\n" is 6 characters and
    // needs 7 <= 10, so it fits and used becomes 6; a second 6-character line would need 13 and is
    // refused.
    if (n < 0 || *used + static_cast<size_t>(n) + 1 > size)
        return false;
    // Copies the terminator too but advances used only by n, so the next line overwrites this NUL
    // and the buffer stays terminated after every line.
    for (int i = 0; i <= n; ++i)
        buffer[*used + i] = line[i];
    *used += static_cast<size_t>(n);
    return true;
}

// One "<prefix><id>.frames N" line per message that was seen.
bool AppendPerMessage(char *buffer, size_t size, size_t *used, const char *prefix,
                      const std::atomic<uint32_t> *table)
{
    for (int id = 0; id < COUNTER_MESSAGE_IDS; ++id) {
        uint32_t n = table[id].load(std::memory_order_relaxed);
        // Zero counts are left out, so up to 4096 IDs per table do not each take a line.
        if (n == 0)
            continue;
        char name[24];
        // Gives names such as "binary1234" or "rtcm3_1005", which become "rtcm3_1005.frames" with
        // the field.
        std::snprintf(name, sizeof name, "%s%d", prefix, id);
        if (!AppendLine(buffer, size, used, name, "frames", n))
            return false;
    }
    return true;
}

}  // namespace

// Each atomic is assigned on its own, so a writer bumping a counter during the reset can leave
// that counter nonzero.
void Counters_Reset()
{
    for (FramerCounters &f : g_counters.framer) {
        f.frames = 0;
        f.crc_errors = 0;
        f.discarded_bytes = 0;
    }
    g_counters.board.replies = 0;
    g_counters.board.reply_bytes = 0;
    g_counters.board.skipped_slots = 0;
    g_counters.board.bad_crc_not_recorded = 0;
    for (OutputCounters &o : g_counters.output) {
        o.frames_sent = 0;
        o.frames_dropped = 0;
        o.bytes_sent = 0;
        o.clients = 0;
        o.listen_port = 0;
    }
    for (RecordCounters &r : g_counters.record) {
        r.frames = 0;
        r.bytes_written = 0;
        r.write_errors = 0;
    }
    for (int i = 0; i < COUNTER_MESSAGE_IDS; ++i) {
        g_counters.binary_by_id[i] = 0;
        g_counters.rtcm3_by_type[i] = 0;
    }
}

const char *Counters_FramerName(int framer)
{
    return framer >= 0 && framer < COUNTER_FRAMER_COUNT ? kFramerNames[framer] : "?";
}

const char *Counters_OutputName(int output)
{
    return output >= 0 && output < COUNTER_OUTPUT_COUNT ? kOutputNames[output] : "?";
}

size_t Counters_Format(char *buffer, size_t size)
{
    size_t used = 0;
    // With no room at all, nothing is written, not even a terminator.
    if (size == 0)
        return 0;
    // Terminated up front, so the buffer is an empty string even when the first line does not fit.
    buffer[0] = '\0';
    // Once this is false, the && chains and the loop conditions skip every later append.
    bool room = true;
    for (int i = 0; i < COUNTER_FRAMER_COUNT && room; ++i) {
        const FramerCounters &f = g_counters.framer[i];
        room = AppendLine(buffer, size, &used, kFramerNames[i], "frames", Load(f.frames)) &&
               AppendLine(buffer, size, &used, kFramerNames[i], "crc_errors", Load(f.crc_errors)) &&
               AppendLine(buffer, size, &used, kFramerNames[i], "discarded_bytes", Load(f.discarded_bytes));
    }
    const BoardCounters &b = g_counters.board;
    room = room && AppendLine(buffer, size, &used, "board", "replies", Load(b.replies)) &&
           AppendLine(buffer, size, &used, "board", "reply_bytes", Load(b.reply_bytes)) &&
           AppendLine(buffer, size, &used, "board", "skipped_slots", Load(b.skipped_slots)) &&
           AppendLine(buffer, size, &used, "board", "bad_crc_not_recorded", Load(b.bad_crc_not_recorded));
    for (int i = 0; i < COUNTER_OUTPUT_COUNT && room; ++i) {
        const OutputCounters &o = g_counters.output[i];
        room = AppendLine(buffer, size, &used, kOutputNames[i], "frames_sent", Load(o.frames_sent)) &&
               AppendLine(buffer, size, &used, kOutputNames[i], "frames_dropped", Load(o.frames_dropped)) &&
               AppendLine(buffer, size, &used, kOutputNames[i], "bytes_sent", Load(o.bytes_sent)) &&
               AppendLine(buffer, size, &used, kOutputNames[i], "clients", o.clients.load(std::memory_order_relaxed));
        // Only the two TCP servers get a listen_port line.
        if (room && (i == COUNTER_OUTPUT_TCP_SERVER1 || i == COUNTER_OUTPUT_TCP_SERVER2))
            room = AppendLine(buffer, size, &used, kOutputNames[i], "listen_port",
                              o.listen_port.load(std::memory_order_relaxed));
    }
    for (int i = 0; i < COUNTER_RECORD_USERS && room; ++i) {
        const RecordCounters &r = g_counters.record[i];
        // Record users are named by index: 0 is REC1 and any other index is REC2.
        const char *name = i == 0 ? "REC1" : "REC2";
        room = AppendLine(buffer, size, &used, name, "frames", Load(r.frames)) &&
               AppendLine(buffer, size, &used, name, "bytes_written", Load(r.bytes_written)) &&
               AppendLine(buffer, size, &used, name, "write_errors", Load(r.write_errors));
    }
    room = room && AppendPerMessage(buffer, size, &used, "binary", g_counters.binary_by_id);
    room = room && AppendPerMessage(buffer, size, &used, "rtcm3_", g_counters.rtcm3_by_type);
    return used;
}
