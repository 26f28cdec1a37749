#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

int EnvironmentLevel()
{
    static const int level = [] {
        const char *v = std::getenv("RECEIVER_DEBUG");
        return v ? std::atoi(v) : 0;
    }();
    return level;
}

}  // namespace

int Log_Level(int module_level)
{
    int env = EnvironmentLevel();
    return module_level > env ? module_level : env;
}

void Log_Print(int severity, const char *function, int line, const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One fputs per event keeps lines from different threads whole.
    char out[1280];
    switch (severity) {
    case 1:
        std::snprintf(out, sizeof out, "\033[31m[%s:%d]\033[0m \033[31m%s\033[0m\r\n", function, line, message);
        break;
    case 2:
        std::snprintf(out, sizeof out, "\033[32m[%s:%d]\033[0m \033[32m%s\033[0m\r\n", function, line, message);
        break;
    default:
        std::snprintf(out, sizeof out, "\033[0m[%s:%d]\033[0m %s\r\n", function, line, message);
        break;
    }
    std::fputs(out, stdout);
    std::fflush(stdout);
}
