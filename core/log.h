// One line per event on standard output, prefixed with the reporting
// function and line.  Each source file declares its own
//     static int debug = 0;
// level; RECEIVER_DEBUG in the environment raises every module's level.
// Once Log_OpenCopy has been called, every line also goes, with its time,
// severity and subsystem (the source's folder), into a bounded copy in the
// run folder that the browser console shows.
#pragma once

#include <cstddef>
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

#define LOG_ERROR(...)                                                \
    do {                                                              \
        if (Log_Level(debug) > 0)                                     \
            Log_Print(1, __FILE__, __func__, __LINE__, __VA_ARGS__);  \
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
