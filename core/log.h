// One line per event on standard output, prefixed with the reporting
// function and line.  Each source file declares its own
//     static int debug = 0;
// level; RECEIVER_DEBUG in the environment raises every module's level.
#pragma once

int Log_Level(int module_level);
void Log_Print(int severity, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define LOG_ERROR(...)                                            \
    do {                                                          \
        if (Log_Level(debug) > 0)                                 \
            Log_Print(1, __func__, __LINE__, __VA_ARGS__);        \
    } while (0)
#define LOG_INFO(...)                                             \
    do {                                                          \
        if (Log_Level(debug) > 1)                                 \
            Log_Print(2, __func__, __LINE__, __VA_ARGS__);        \
    } while (0)
#define LOG_DETAIL(...)                                           \
    do {                                                          \
        if (Log_Level(debug) > 2)                                 \
            Log_Print(3, __func__, __LINE__, __VA_ARGS__);        \
    } while (0)
