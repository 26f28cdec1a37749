/*
 * Builds the periodic status line and the counters file. Status_Sample copies atomic counters,
 * using relaxed loads so the figures need not come from one instant, together with shared-memory
 * items into a StatusSample. Status_FormatLine compares two samples to give the fix state and the
 * rates. Status_WriteCountersFile writes Counters_Format's text through a temporary file and a
 * rename. Status_Attach takes a first sample and writes the file, then a loop timer prints a line
 * each period and makes the newest sample the baseline for the next one.
 */
#include "app/status_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/log.h"
#include "core/share_memory.h"
#include "platform/platform.h"


namespace {

StatusSample g_before;  // the device loop's thread only

// Steady-clock milliseconds cut to 32 bits; the value wraps after about 49.7 days, and unsigned
// subtraction keeps differences right across one wrap.
uint32_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Field n (0 = the sentence name) of a comma-separated sentence, "" when absent.
std::string Field(const char *sentence, int n)
{
    // Example: for "$GPGGA,123519,..." field 0 is "$GPGGA" and field 1 "123519"; a field ends at
    // ',' or '*', so the checksum is never part of the last field.
    const char *p = sentence;
    for (int i = 0; i < n; ++i) {
        p = std::strchr(p, ',');
        if (!p)
            return "";
        ++p;
    }
    size_t length = std::strcspn(p, ",*");
    return std::string(p, length);
}

const char *FixName(const std::string &quality)
{
    static const char *const kNames[] = {"none", "single", "DGPS", "PPS", "RTK-fixed",
                                         "RTK-float", "estimated", "manual", "simulated"};
    // Only a single digit from 0 to 8 maps to a name; "" or "10" give "unknown".
    if (quality.size() == 1 && quality[0] >= '0' && quality[0] <= '8')
        return kNames[quality[0] - '0'];
    return "unknown";
}

// Appends printf-style text while there is room; the line is cut, never overrun.
void Append(char *line, size_t size, size_t *used, const char *format, ...) __attribute__((format(printf, 4, 5)));
void Append(char *line, size_t size, size_t *used, const char *format, ...)
{
    // Returns when only the terminator still fits. vsnprintf returns the full length n, which may
    // exceed the room, so used is clamped: size 10, used 5, n 12 gives used 9.
    if (*used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line + *used, size - *used, format, args);
    va_end(args);
    if (n > 0)
        *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

}  // namespace

void Status_Sample(StatusSample *s, uint32_t now_ms)
{
    *s = StatusSample{};
    s->taken_ms = now_ms;
    for (int i = 0; i < COUNTER_FRAMER_COUNT; ++i) {
        const FramerCounters &f = g_counters.framer[i];
        s->frames[i] = f.frames.load(std::memory_order_relaxed);
        s->crc_errors += f.crc_errors.load(std::memory_order_relaxed);
        s->discarded_bytes += f.discarded_bytes.load(std::memory_order_relaxed);
    }
    s->replies = g_counters.board.replies.load(std::memory_order_relaxed);
    s->skipped_slots = g_counters.board.skipped_slots.load(std::memory_order_relaxed);
    for (int i = 0; i < COUNTER_OUTPUT_COUNT; ++i)
        s->clients[i] = g_counters.output[i].clients.load(std::memory_order_relaxed);
    for (int i = 0; i < COUNTER_RECORD_USERS; ++i) {
        s->record_bytes[i] = g_counters.record[i].bytes_written.load(std::memory_order_relaxed);
        int state = GetReceiverRecUsrState(i + 1);
        // A negative user state is stored as 0, shown as off.
        s->recording[i] = state > 0 ? static_cast<uint8_t>(state) : 0;
    }
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA_TEXT, s->gga);  // 128 bytes; the last byte of s->gga stays 0
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_CLIENT_STATE, &s->ntrip_client);
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &s->ntrip_server);
    // A link counts a client while its stream runs: the caster's data coming
    // in, the upload going out.
    s->ntrip_client_data = g_counters.output[COUNTER_OUTPUT_NTRIP_CLIENT].clients.load(std::memory_order_relaxed) > 0;
    s->ntrip_server_data = g_counters.output[COUNTER_OUTPUT_NTRIP_SERVER].clients.load(std::memory_order_relaxed) > 0;
}

size_t Status_FormatLine(const StatusSample &before, const StatusSample &now, char *line, size_t size)
{
    if (size == 0)
        return 0;
    line[0] = '\0';
    size_t used = 0;

    // Three cases: no GGA yet; the same text as the baseline, shown as stale with the interval in
    // whole seconds; or a new sentence whose fields 6 and 7 give the fix name and satellite count.
    if (now.gga[0] == '\0') {
        Append(line, size, &used, "status: fix none (no GGA yet)");
    } else if (std::strcmp(now.gga, before.gga) == 0) {
        Append(line, size, &used, "status: fix stale (no new GGA for %u s)", (now.taken_ms - before.taken_ms) / 1000);
    } else {
        std::string sats = Field(now.gga, 7);
        Append(line, size, &used, "status: fix %s sats %d", FixName(Field(now.gga, 6)),
               sats.empty() ? 0 : std::atoi(sats.c_str()));
    }

    uint32_t elapsed = now.taken_ms - before.taken_ms;
    Append(line, size, &used, " | frames/s");
    for (int i = 0; i < COUNTER_FRAMER_COUNT; ++i) {
        // A counter lower than its baseline gives 0 instead of an unsigned wrap. Example: 50 more
        // frames over 5000 ms gives 10.0 per second; an elapsed time of 0 gives 0.0.
        uint64_t frames = now.frames[i] >= before.frames[i] ? now.frames[i] - before.frames[i] : 0;
        double rate = elapsed ? frames * 1000.0 / elapsed : 0.0;
        Append(line, size, &used, " %s %.1f", Counters_FramerName(i), rate);
    }
    // Error, reply and slot figures are totals from the current sample, not differences over the
    // interval.
    Append(line, size, &used, " | errors crc %llu framing %llu B", static_cast<unsigned long long>(now.crc_errors),
           static_cast<unsigned long long>(now.discarded_bytes));
    Append(line, size, &used, " | board replies %llu skipped slots %llu", static_cast<unsigned long long>(now.replies),
           static_cast<unsigned long long>(now.skipped_slots));

    Append(line, size, &used, " | clients");
    for (int i = 0; i < COUNTER_OUTPUT_COUNT; ++i)
        Append(line, size, &used, " %s %d", Counters_OutputName(i), now.clients[i]);

    // Each NTRIP side reads off when its monitor item is 0; otherwise it reads receiving or
    // uploading while its output has clients, else on.
    Append(line, size, &used, " | ntrip client %s server %s",
           !now.ntrip_client ? "off" : now.ntrip_client_data ? "receiving" : "on",
           !now.ntrip_server ? "off" : now.ntrip_server_data ? "uploading" : "on");

    // The separator goes only before the first record user.
    for (int i = 0; i < COUNTER_RECORD_USERS; ++i)
        Append(line, size, &used, "%s rec%d %s %llu B", i == 0 ? " |" : "", i + 1, now.recording[i] ? "on" : "off",
               static_cast<unsigned long long>(now.record_bytes[i]));
    return used;
}

int Status_WriteCountersFile()
{
    // The 256 KiB buffer and failed_before persist between calls; failed_before holds the outcome
    // of the previous write.
    static std::vector<char> text(256 * 1024);
    static bool failed_before = false;
    size_t length = Counters_Format(text.data(), text.size());

    std::string path = Platform_Path(STATUS_COUNTERS_FILE);
    std::string temporary = path + ".tmp";
    std::error_code ec;
    // Errors from creating the folder are ignored; a missing folder shows up as the open failing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    bool ok = false;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd, text.data() + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The rename happens only after a complete write and a successful close, so readers see
        // either the old whole text or the new one; any failure removes the temporary file.
        ok = ::close(fd) == 0 && done == length && ::rename(temporary.c_str(), path.c_str()) == 0;
        if (!ok)
            ::unlink(temporary.c_str());
    }
    // One line when writing starts failing, not one every period.
    if (!ok && !failed_before)
        LOG_ERROR("counters file %s not written: %s", path.c_str(), std::strerror(errno));
    failed_before = !ok;
    return ok ? 0 : -1;
}

namespace {

void Status_Begin()
{
    Status_Sample(&g_before, NowMs());
    Status_WriteCountersFile();
}

void Status_Tick(void *)
{
    StatusSample now;
    Status_Sample(&now, NowMs());
    char line[1024];
    // Each line covers the time from the previous tick's sample to this one.
    Status_FormatLine(g_before, now, line, sizeof line);
    std::printf("%s\r\n", line);
    std::fflush(stdout);
    Status_WriteCountersFile();
    // The new sample becomes the baseline for the next tick.
    g_before = now;
}

}  // namespace

int Status_Attach(EventLoop *loop, int period_ms)
{
    Status_Begin();
    // Both the first expiry and the repeat interval are period_ms.
    return EventLoop_AddTimer(loop, period_ms, period_ms, Status_Tick, nullptr);
}
