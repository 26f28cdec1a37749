/*
 * Prints formatted log lines to standard output, coloured by severity, and once a copy is opened
 * also appends a timestamped single-line form to a file that rotates into one previous part.
 * Log_Print and Log_PrintRepeat format into a local buffer and hand it to PrintMessage, which does
 * both outputs. Repeat episodes keep their state in caller-owned LogRepeat records, which
 * Log_RepeatDue and Log_RepeatEnd update under one mutex.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <ctime>
#include <mutex>

namespace {

int EnvironmentLevel()
{
    // Read once, on the first call; an unset variable gives 0, and atoi turns a non-number into 0
    // as well.
    static const int level = [] {
        const char *v = std::getenv("RECEIVER_DEBUG");
        return v ? std::atoi(v) : 0;
    }();
    return level;
}

std::mutex g_copy_mutex;
int g_copy_fd = -1;
std::atomic<bool> g_copy_on{false};
std::string g_copy_path;
size_t g_copy_part_bytes = 0;
size_t g_copy_size = 0;

void WriteCopy(const char *text, size_t length)
{
    std::lock_guard<std::mutex> lock(g_copy_mutex);
    if (g_copy_fd < 0)
        return;
    // Rotates only when the file already holds something, so one line longer than a part still
    // goes into an empty file instead of rotating on every write; the rename replaces any earlier
    // .1 file.
    if (g_copy_size + length > g_copy_part_bytes && g_copy_size > 0) {
        // Two parts at most: the card (or the module's RAM) never holds more.
        std::string previous = g_copy_path + ".1";
        ::rename(g_copy_path.c_str(), previous.c_str());
        ::close(g_copy_fd);
        g_copy_fd = ::open(g_copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        g_copy_size = 0;
        if (g_copy_fd < 0)
            return;
    }
    // One write per line: a reader sees whole lines, or a last one without
    // its line end that it leaves out.
    ssize_t n;
    do
        n = ::write(g_copy_fd, text, length);
    while (n < 0 && errno == EINTR);
    if (n > 0)
        g_copy_size += static_cast<size_t>(n);
}

}  // namespace

int Log_Level(int module_level)
{
    int env = EnvironmentLevel();
    // The larger of the module's level and RECEIVER_DEBUG wins: module 0 with the variable at 3
    // gives 3.
    return module_level > env ? module_level : env;
}

std::string Log_Subsystem(const char *file)
{
    const char *end = file ? std::strrchr(file, '/') : nullptr;
    if (!end || end == file)
        return "?";
    // Walks back from the last slash to the one before it, or to the path's start: "a/net/x.cpp"
    // and "net/x.cpp" both give "net".
    const char *start = end - 1;
    while (start > file && start[-1] != '/')
        --start;
    return std::string(start, end);
}

int Log_OpenCopy(const std::string &path, size_t part_bytes)
{
    // Appended to: the lines before a restart of the controller stay on
    // show, and the two parts stay bounded all the same.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::printf("log copy %s not written: %s\r\n", path.c_str(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_copy_mutex);
    if (g_copy_fd >= 0)
        ::close(g_copy_fd);
    g_copy_fd = fd;
    g_copy_path = path;
    g_copy_part_bytes = part_bytes;
    // Starting from the file's existing size makes the first rotation account for lines appended
    // before this call.
    g_copy_size = static_cast<size_t>(st.st_size);
    g_copy_on = true;
    return 0;
}

void Log_CloseCopy()
{
    std::lock_guard<std::mutex> lock(g_copy_mutex);
    g_copy_on = false;
    if (g_copy_fd >= 0)
        ::close(g_copy_fd);
    g_copy_fd = -1;
}

namespace {

std::mutex g_repeat_mutex;

int64_t MonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PrintMessage(int severity, const char *file, const char *function, int line, char *message);

}  // namespace

bool Log_RepeatDue(LogRepeat *repeat, uint64_t *held)
{
    int64_t now = MonotonicMs();
    std::lock_guard<std::mutex> lock(g_repeat_mutex);
    // Within the gap an occurrence is only counted.
    if (repeat->active && now < repeat->next_ms) {
        ++repeat->held;
        return false;
    }
    // An episode starts, or restarts after a quiet spell reaching next_ms + gap_ms; otherwise the
    // gap doubles up to the maximum. Example: prints at 0 (next 60000), held at 30000, prints at
    // 70000 with held 1, gap 120000, next 190000; nothing until 310000 restarts with a 60000 gap.
    if (!repeat->active || now >= repeat->next_ms + repeat->gap_ms) {
        repeat->active = true;
        repeat->gap_ms = LOG_REPEAT_FIRST_MS;
    } else if (repeat->gap_ms < LOG_REPEAT_MAX_MS) {
        repeat->gap_ms = repeat->gap_ms * 2 < LOG_REPEAT_MAX_MS ? repeat->gap_ms * 2 : LOG_REPEAT_MAX_MS;
    }
    repeat->next_ms = now + repeat->gap_ms;
    *held = repeat->held;
    repeat->held = 0;
    return true;
}

void Log_RepeatEnd(LogRepeat *repeat, const char *file, const char *function, int line)
{
    uint64_t held;
    {
        std::lock_guard<std::mutex> lock(g_repeat_mutex);
        // Rechecked under the lock because the macro's relaxed test can race; of two concurrent
        // ends only one prints the count.
        if (!repeat->active)
            return;
        held = repeat->held;
        repeat->active = false;
        repeat->held = 0;
    }
    if (held > 0) {
        char message[96];
        std::snprintf(message, sizeof message, "the error above ended after %llu more",
                      static_cast<unsigned long long>(held));
        PrintMessage(2, file, function, line, message);
    }
}

void Log_PrintRepeat(uint64_t held, const char *file, const char *function, int line, const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    // 64 bytes are held back so the held-count suffix fits after a message that filled the rest.
    std::vsnprintf(message, sizeof message - 64, format, args);
    va_end(args);
    if (held > 0) {
        size_t used = std::strlen(message);
        std::snprintf(message + used, sizeof message - used, " (%llu more since the last such line)",
                      static_cast<unsigned long long>(held));
    }
    PrintMessage(1, file, function, line, message);
}

void Log_Print(int severity, const char *file, const char *function, int line, const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    PrintMessage(severity, file, function, line, message);
}

namespace {

void PrintMessage(int severity, const char *file, const char *function, int line, char *message)
{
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

    // The relaxed flag lets lines skip the copy formatting without taking the copy mutex, and
    // WriteCopy still checks the descriptor under it; message is edited in place below, which only
    // the copy sees since standard output was already written.
    if (!g_copy_on.load(std::memory_order_relaxed))
        return;
    // "<monotonic ms> <UTC time> <E|I|D> <subsystem> [function:line] message": one line, whatever the message holds.
    for (char *p = message; *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    timespec mono{}, wall{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    ::clock_gettime(CLOCK_REALTIME, &wall);
    struct tm utc {};
    gmtime_r(&wall.tv_sec, &utc);
    int n = std::snprintf(out, sizeof out, "%lld %04d-%02d-%02dT%02d:%02d:%02d %c %s [%s:%d] %s\n",
                          static_cast<long long>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000, utc.tm_year + 1900,
                          utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                          severity == 1 ? 'E' : severity == 2 ? 'I' : 'D', Log_Subsystem(file).c_str(), function,
                          line, message);
    if (n <= 0)
        return;
    // snprintf returns the untruncated length, so a long line is cut to sizeof out - 1 bytes with
    // its last byte turned into a newline: n = 1400 gives length 1279 and a newline at out[1278].
    size_t length = static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : sizeof out - 1;
    out[length - 1] = '\n';  // a cut line still ends
    WriteCopy(out, length);
}

}  // namespace
