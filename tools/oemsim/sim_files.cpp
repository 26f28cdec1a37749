#include "tools/oemsim/sim_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/oemsim/sim_clock.h"

namespace {

std::string g_root;
int g_command_fd = -1;
int g_corrections_fd = -1;
std::string g_last_fault_text;
bool g_fault_seen = false;

bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReplaceFile(const std::string &path, const std::string &content)
{
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content.data(), content.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string SimFiles_Path(const std::string &system_path)
{
    return g_root + system_path;
}

int SimFiles_Open(const std::string &root)
{
    g_root = root;
    std::error_code ec;
    std::filesystem::create_directories(SimFiles_Path("/var/log"), ec);
    std::filesystem::create_directories(SimFiles_Path("/var/run"), ec);
    std::filesystem::create_directories(SimFiles_Path("/dev"), ec);
    g_command_fd = ::open(SimFiles_Path("/var/log/oem-commands.log").c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    g_corrections_fd = ::open(SimFiles_Path("/var/log/oem-corrections.bin").c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return g_command_fd >= 0 && g_corrections_fd >= 0 ? 0 : -1;
}

void SimFiles_Close()
{
    if (g_command_fd >= 0)
        ::close(g_command_fd);
    if (g_corrections_fd >= 0)
        ::close(g_corrections_fd);
    g_command_fd = g_corrections_fd = -1;
}

std::string SimFiles_Escape(const uint8_t *data, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length;) {
        uint8_t c = data[i];
        if (c == 0) {
            size_t run = 0;
            while (i + run < length && data[i + run] == 0)
                ++run;
            out += run == 1 ? "\\x00" : "\\x00{" + std::to_string(run) + "}";
            i += run;
            continue;
        }
        if (c == '\\')
            out += "\\\\";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        ++i;
    }
    return out;
}

void SimFiles_CommandLine(const char *verdict, const std::string &raw, const std::string &note)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", SimClock_Elapsed() / 1000.0);
    std::string line = std::string(stamp) + verdict + " " + SimFiles_Escape(raw);
    if (!note.empty())
        line += " -- " + note;
    line += "\n";
    if (g_command_fd >= 0 && !WriteAll(g_command_fd, line.data(), line.size()))
        std::fprintf(stderr, "oemsim: cannot write the command log: %s\n", std::strerror(errno));
}

int SimFiles_AppendCorrection(const uint8_t *data, size_t length)
{
    if (g_corrections_fd < 0)
        return -1;
    if (length == 0)
        return 0;
    // One write per payload: a regular file takes it whole or reports why.
    ssize_t n;
    do {
        n = ::write(g_corrections_fd, data, length);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(length)) {
        if (n > 0) {
            // Never leave part of a payload behind.
            off_t end = ::lseek(g_corrections_fd, 0, SEEK_END);
            if (end >= n && ::ftruncate(g_corrections_fd, end - n) != 0)
                std::fprintf(stderr, "oemsim: cannot trim a partial correction payload\n");
        }
        return -1;
    }
    return 0;
}

int SimFiles_WriteFirmware(const std::string &image)
{
    return ReplaceFile(SimFiles_Path("/var/log/oem-firmware.bin"), image) ? 0 : -1;
}

void SimFiles_WriteState(const std::string &line)
{
    if (!ReplaceFile(SimFiles_Path("/var/run/oemsim.state"), line + "\n"))
        std::fprintf(stderr, "oemsim: cannot write the state file\n");
}

void SimFiles_WriteFault(const std::string &text)
{
    ReplaceFile(SimFiles_Path("/var/run/oemsim.fault"), text + "\n");
    g_last_fault_text = text;
    g_fault_seen = true;
}

bool SimFiles_PollFault(std::string *text)
{
    std::ifstream in(SimFiles_Path("/var/run/oemsim.fault"));
    if (!in)
        return false;
    std::string line;
    std::getline(in, line);
    size_t b = line.find_first_not_of(" \t\r\n");
    size_t e = line.find_last_not_of(" \t\r\n");
    line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
    // An empty file is most likely being rewritten right now.
    if (line.empty())
        return false;
    if (g_fault_seen && line == g_last_fault_text)
        return false;
    g_fault_seen = true;
    g_last_fault_text = line;
    *text = line;
    return true;
}
