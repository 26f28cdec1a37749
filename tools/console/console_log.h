// The receiver's log: the last lines of the controller's bounded log copy
// in the run folder, newest first, errors marked, one subsystem or all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t CONSOLE_LOG_LINES = 200;

struct ConsoleLogLine {
    int64_t mono_ms;
    std::string time;       // UTC, as the controller wrote it
    char severity;          // 'E', 'I' or 'D'
    std::string subsystem;  // the source folder: "net", "gnss", ...
    std::string text;       // "[function:line] message"
};

// The subsystems a line can carry (the controller's source folders).
const std::vector<std::string> &Console_LogSubsystems();
// Splits text (the previous part, then the current one) into lines, keeps
// the whole ones that parse, and returns the last `limit` of those whose
// subsystem is `subsystem` (empty: every one), newest first.
std::vector<ConsoleLogLine> Console_LogLines(const std::string &text, const std::string &subsystem, size_t limit);
// Reads the two parts of the copy (Platform_Path'd by the caller).
std::string Console_ReadLogCopy(const std::string &path);
// The table of lines.
std::string Console_LogHtml(const std::vector<ConsoleLogLine> &lines, int64_t now_ms);
