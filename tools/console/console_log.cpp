/*
 * Reads the controller's log copy and shows its last lines as an HTML table. Console_ReadLogCopy
 * joins the older part and the current part of the copy. Console_LogLines walks that text
 * backwards from the last line end, parses each line with ParseLine and keeps those of the chosen
 * subsystem, up to a limit. Console_LogHtml then renders the kept lines with every text field
 * escaped.
 */
#include "tools/console/console_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/console/console_page.h"

namespace {

// A missing or unreadable file gives an empty string. Reading stops at end of file, on an error,
// or once at least limit bytes are held, so the result can exceed limit by up to one buffer less a
// byte.
std::string ReadWhole(const std::string &path, size_t limit)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[16384];
    while (text.size() < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// "<mono ms> <UTC> <E|I|D> <subsystem> <text>"
bool ParseLine(const std::string &line, ConsoleLogLine *out)
{
    char *end = nullptr;
    long long mono = std::strtoll(line.c_str(), &end, 10);
    // The number must be followed by exactly one space. Next comes the time as a token without
    // spaces, then a one-letter severity between single spaces, then a non-empty subsystem that
    // must be followed by a space. The text after it may be empty.
    if (end == line.c_str() || *end != ' ')
        return false;
    size_t at = static_cast<size_t>(end - line.c_str()) + 1;
    size_t time_end = line.find(' ', at);
    // The test time_end + 3 > size refuses a line that ends right after the severity, which keeps
    // line[time_end + 2] in range.
    if (time_end == std::string::npos || time_end + 3 > line.size() || line[time_end + 2] != ' ')
        return false;
    char severity = line[time_end + 1];
    if (severity != 'E' && severity != 'I' && severity != 'D')
        return false;
    size_t sub_at = time_end + 3, sub_end = line.find(' ', sub_at);
    if (sub_end == std::string::npos || sub_end == sub_at)
        return false;
    out->mono_ms = mono;
    out->time = line.substr(at, time_end - at);
    out->severity = severity;
    out->subsystem = line.substr(sub_at, sub_end - sub_at);
    out->text = line.substr(sub_end + 1);
    return true;
}

}  // namespace

const std::vector<std::string> &Console_LogSubsystems()
{
    static const std::vector<std::string> names = {"app",    "core",   "serial",    "gnss", "record",  "net",
                                                   "device", "update", "bluetooth", "ins",  "command", "panel",
                                                   "platform"};
    return names;
}

std::string Console_ReadLogCopy(const std::string &path)
{
    // Each part is bounded by the controller; a file that grew past that
    // is not its copy, and only its end is of use.
    constexpr size_t kLimit = 256 * 1024;
    // The older part comes first, so the text runs from oldest to newest, which Console_LogLines
    // relies on when it walks back from the end.
    return ReadWhole(path + ".1", kLimit) + ReadWhole(path, kLimit);
}

std::vector<ConsoleLogLine> Console_LogLines(const std::string &text, const std::string &subsystem, size_t limit)
{
    std::vector<ConsoleLogLine> out;
    // From the end: the last line without its line end is still being written.
    size_t end = text.rfind('\n');
    // Example: "A\nB\nC" starts at the second line end, yields B, then A, and skips C. Lines that
    // fail to parse or do not match the subsystem are dropped and do not count towards the limit.
    while (end != std::string::npos && out.size() < limit) {
        // When end is 0 there is no earlier line end to search for, and end - 1 would wrap around.
        size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        size_t from = start == std::string::npos ? 0 : start + 1;
        ConsoleLogLine line;
        if (ParseLine(text.substr(from, end - from), &line) && (subsystem.empty() || line.subsystem == subsystem))
            out.push_back(std::move(line));
        if (start == std::string::npos)
            break;
        end = start;
    }
    return out;
}

std::string Console_LogHtml(const std::vector<ConsoleLogLine> &lines, int64_t now_ms)
{
    if (lines.empty())
        return "<p id=\"log-empty\">No log lines.</p>";
    std::string html = "<table id=\"log-lines\">";
    for (const ConsoleLogLine &line : lines) {
        bool error = line.severity == 'E';
        // Ages use the same monotonic milliseconds as mono_ms, and a line stamped later than now
        // shows 0 s. A time longer than 11 characters is shown without its first 11.
        long long age_s = (now_ms - line.mono_ms) / 1000;
        html += std::string("<tr class=\"") + (error ? "err" : "info") + "\" data-subsystem=\"" +
                Html_Escape(line.subsystem) + "\"><td title=\"" + std::to_string(age_s < 0 ? 0 : age_s) +
                " s ago\">" + Html_Escape(line.time.size() > 11 ? line.time.substr(11) : line.time) + "</td><td>" +
                (error ? "<span class=\"bad\">error</span>" : line.severity == 'I' ? "info" : "detail") + "</td><td>" +
                Html_Escape(line.subsystem) + "</td><td>" + Html_Escape(line.text) + "</td></tr>";
    }
    html += "</table>";
    return html;
}
