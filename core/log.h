// One line per event on standard output, prefixed with the reporting
// function and line.  Errors (LOG_ERROR) always print.  The chatter
// (LOG_INFO, LOG_DETAIL) is governed by a level each source file declares,
//     static int debug = 0;
// 2 shows LOG_INFO, 3 LOG_DETAIL too; RECEIVER_DEBUG in the environment
// raises every module's level.  An error that can repeat on a hot path (per
// frame, per write, per retry) goes through LOG_ERROR_REPEAT with a LogRepeat
// for its episode, so that a fault lasting weeks does not flood the log.
// Once Log_OpenCopy has been called, every line also goes, with its time,
// severity and subsystem (the source's folder), into a bounded copy in the
// run folder that the browser console shows.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>

constexpr const char *LOG_COPY_FILE = "/var/run/j6.log";  // and the previous part, "/var/run/j6.log.1"
constexpr size_t LOG_COPY_PART_BYTES = 32 * 1024;

int Log_Level(int module_level);
void Log_Print(int severity, const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Starts the copy at `path` (appended to; the previous part kept as
// path + ".1" once the current one would pass part_bytes).  0, or -1 with a line.
int Log_OpenCopy(const std::string &path, size_t part_bytes);
void Log_CloseCopy();
// The subsystem of a source path: its folder's name ("net" for
// ".../net/tcp_server.cpp"), "?" when there is none.
std::string Log_Subsystem(const char *file);

// One episode of a repeating error: its first occurrence prints at once,
// the next after LOG_REPEAT_FIRST_MS, then at doubling gaps up to
// LOG_REPEAT_MAX_MS, each line with the number held back since the last.
// LOG_REPEAT_END (the operation worked again) ends the episode, with a line
// giving the number held back when there were any; so does a quiet spell
// twice the current gap.  Safe from any thread.
constexpr int64_t LOG_REPEAT_FIRST_MS = 60 * 1000;
constexpr int64_t LOG_REPEAT_MAX_MS = 60 * 60 * 1000;
struct LogRepeat {
    std::atomic<bool> active{false};
    int64_t next_ms = 0;
    int64_t gap_ms = 0;
    uint64_t held = 0;
};
// Whether this occurrence prints; *held is set to the occurrences held back
// since the last printed one.
bool Log_RepeatDue(LogRepeat *repeat, uint64_t *held);
void Log_RepeatEnd(LogRepeat *repeat, const char *file, const char *function, int line);
void Log_PrintRepeat(uint64_t held, const char *file, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

#define LOG_ERROR(...) Log_Print(1, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_REPEAT_END(repeat)                                                   \
    do {                                                                         \
        if ((repeat).active.load(std::memory_order_relaxed))                     \
            Log_RepeatEnd(&(repeat), __FILE__, __func__, __LINE__);              \
    } while (0)
#define LOG_ERROR_REPEAT(repeat, ...)                                            \
    do {                                                                         \
        uint64_t log_held_;                                                      \
        if (Log_RepeatDue(&(repeat), &log_held_))                                \
            Log_PrintRepeat(log_held_, __FILE__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)
#define LOG_INFO(...)                                                 \
    do {                                                              \
        if (Log_Level(debug) > 1)                                     \
            Log_Print(2, __FILE__, __func__, __LINE__, __VA_ARGS__);  \
    } while (0)
#define LOG_DETAIL(...)                                               \
    do {                                                              \
        if (Log_Level(debug) > 2)                                     \
            Log_Print(3, __FILE__, __func__, __LINE__, __VA_ARGS__);  \
    } while (0)
