/*
 * Emulates on a PC the programs the module runs. Every command is first appended as one line to
 * commands.log under the root. It is then dispatched by program name to a handler that edits the
 * simulated network files, runs unzip on paths under the root, or passes it to the web-server
 * emulation. Command strings are split the way sh splits them, and any line with shell
 * metacharacters is refused. A program with no handler goes through HostShell_Unknown, which
 * counts it and may abort.
 */
#include "platform/host_shell.h"
#include "platform/host_web_server.h"
#include "platform/net_if.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

extern char **environ;

namespace {

std::mutex g_journal_mutex;

// Builds the status waitpid reports for a normal exit, so callers can use WEXITSTATUS on it. For
// example, Status(127) is 0x7f00.
constexpr int Status(int exit_code)
{
    return (exit_code & 0xff) << 8;
}

// Each line is written by its own open, O_APPEND write and close, and the mutex keeps lines from
// different threads apart. If the open or write fails, the line is dropped without any report.
void Journal(const std::string &command)
{
    std::lock_guard<std::mutex> lock(g_journal_mutex);
    std::string path = Platform_Path("/var/log/commands.log");
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = command + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    ::close(fd);
}

// A lone "-" is not an option, so it is treated as a path.
bool IsOption(const std::string &word)
{
    return word.size() > 1 && word[0] == '-';
}

// A word without a leading slash is mapped as if it had one.
std::string MapPath(const std::string &word)
{
    return word.front() == '/' ? Platform_Path(word) : Platform_Path("/" + word);
}

std::atomic<int> g_unknown{0};

// Runs the real unzip binary on paths under the root, without a shell.
int Unzip(const std::vector<std::string> &words)
{
    // Every word that is not an option is rewritten under the root by MapPath, including the
    // archive, member names and the -d target.
    std::vector<std::string> args{"unzip"};
    for (size_t i = 1; i < words.size(); ++i)
        args.push_back(IsOption(words[i]) ? words[i] : MapPath(words[i]));
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // A spawn failure is reported as exit 127, the status a shell gives for a command it cannot
    // find. Otherwise unzip's raw wait status is returned.
    if (::posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0)
        return Status(127);
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0)
        return -1;
    return status;
}

}  // namespace

// Inside double quotes a backslash escapes the next character, while inside single quotes every
// character is literal. An empty pair of quotes still yields an empty word. For example, a "b
// c"'d' splits into [a, b cd].
bool HostShell_Split(const std::string &command, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c == '\\' && quote == '"' && i + 1 < command.size())
                word += command[++i];
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else if (std::string_view("|;&<>`$()").find(c) != std::string_view::npos) {
            return false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote)
        return false;
    if (in_word)
        words.push_back(word);
    return true;
}

namespace {

// "route add default gw ADDRESS": the simulated routing table.
int Route(const std::vector<std::string> &words)
{
    // Only the default-gateway form overwrites the route file, writing the one line that "ip
    // route" reads back through HostShell_Output. Every other route command exits 0 and does
    // nothing.
    if (words.size() == 5 && words[1] == "add" && words[2] == "default" && words[3] == "gw") {
        std::ofstream route(NetIf_HostPath("route"), std::ios::trunc);
        route << "default via " << words[4] << " dev bridge0\n";
        return Status(route ? 0 : 1);
    }
    return Status(0);
}

// "ifconfig IF hw ether MAC" sets the simulated interface's MAC address.
int Ifconfig(const std::vector<std::string> &words)
{
    // The words must be [ifconfig, IF, hw, ether, MAC]. Other ifconfig forms exit 0 and do
    // nothing.
    if (words.size() == 5 && words[2] == "hw" && words[3] == "ether") {
        unsigned b[6];
        // %x accepts values above 255, and the cast keeps only the low 8 bits. For example, "1ff"
        // becomes 0xff.
        if (std::sscanf(words[4].c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
            return Status(1);
        uint8_t mac[6];
        for (int i = 0; i < 6; ++i)
            mac[i] = static_cast<uint8_t>(b[i]);
        return Status(NetIf_SetMac(words[1].c_str(), mac) == NETIF_OK ? 0 : 1);
    }
    return Status(0);
}

// The WLAN init scripts bring the wlan0 interface up or take it away.
int WlanScript(const std::vector<std::string> &words)
{
    if (words.size() != 2)
        return Status(0);
    std::string path = NetIf_HostPath("wlan0");
    std::error_code ec;
    if (words[1] == "start") {
        fs::create_directories(fs::path(path).parent_path(), ec);
        // An interface file that already exists is left alone, so a MAC set by ifconfig survives a
        // restart of the script.
        if (!fs::exists(path, ec)) {
            std::ofstream o(path);
            o << "mac=02:00:00:00:57:4c\nup=1\n";
        }
    } else if (words[1] == "stop") {
        fs::remove(path, ec);
    }
    return Status(0);
}

// Words made only of these characters are journalled bare. Any other word is single-quoted, with
// each ' written as '\''; for example, it's becomes 'it'\''s'. An empty word becomes ''.
std::string JournalWord(const std::string &word)
{
    if (!word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                                "_./:=,@%+-") == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Status only yields values from 0 to 0xff00, so INT_MIN can never be mistaken for a real status.
constexpr int kUnknownProgram = INT_MIN;

// The programs the module runs by argument vector; kUnknownProgram for one
// the host does not know.
int Dispatch(const std::vector<std::string> &words)
{
    const std::string &name = words[0];
    if (name == "route")
        return Route(words);
    if (name == "ifconfig")
        return Ifconfig(words);
    if (name == "/etc/init.d/wlan_ap" || name == "/etc/init.d/wlan_sta")
        return WlanScript(words);
    if (name == "udhcpc")
        return Status(NetIf_HostDhcp());
    if (name == "unzip")
        return Unzip(words);
    int status = 0;
    // The web-server emulation takes kill of the root's server and the start of lighttpd. It fills
    // status and returns true only when it handled the command.
    if (HostWebServer_Run(words, &status))
        return status;
    // Programs with nothing to do on a PC: the address and access-point
    // daemons, the data call, the FTP server and client, the IPv6 route.
    static const char *const kNothingToDo[] = {
        "hostapd", "udhcpd", "wpa_supplicant", "ip", "ftpget", "tcpsvd", "/etc/example_data_call_v2",
    };
    for (const char *known : kNothingToDo)
        if (name == known)
            return Status(0);
    return kUnknownProgram;
}

}  // namespace

void HostShell_Journal(const std::string &line)
{
    Journal(line);
}

int HostShell_Unknown(const std::string &line)
{
    ++g_unknown;
    std::fprintf(stderr, "host: no emulation for the module command \"%s\"\n", line.c_str());
    // Only the exact value "1" aborts. Any other value just counts the command and returns 127.
    const char *strict = std::getenv("RECEIVER_STRICT_HOST");
    if (strict && std::string(strict) == "1") {
        std::fprintf(stderr, "host: RECEIVER_STRICT_HOST=1, stopping on an unknown command\n");
        std::fflush(stderr);
        std::abort();
    }
    return Status(127);
}

int HostShell_UnknownCount()
{
    return g_unknown.load();
}

// _exit skips atexit handlers and static destructors, so stdio buffers are flushed by hand first.
void HostShell_EndProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

std::string HostShell_JournalLine(const std::vector<std::string> &words, bool background)
{
    std::string line;
    for (const auto &word : words)
        line += (line.empty() ? "" : " ") + JournalWord(word);
    return background ? line + " &" : line;
}

int HostShell_RunWords(const std::vector<std::string> &words, bool background)
{
    // An empty command returns 127 without being journalled.
    if (words.empty())
        return Status(127);
    // The background flag only adds " &" to the journal line. Dispatch handles the command the
    // same way either way.
    std::string line = HostShell_JournalLine(words, background);
    Journal(line);
    int status = Dispatch(words);
    return status == kUnknownProgram ? HostShell_Unknown(line) : status;
}

int HostShell_Output(const std::string &command, std::string *output)
{
    // The raw line is journalled before it is split, so even a refused line is recorded.
    Journal(command);
    output->clear();
    std::vector<std::string> words;
    if (!HostShell_Split(command, words) || words.empty()) {
        HostShell_Unknown(command);
        return -1;
    }
    // The output is the interface name and a Link encap header, followed by the simulated
    // interface file's key=value lines. A missing interface leaves the output empty but still
    // returns 0.
    if (words[0] == "ifconfig" && words.size() == 2) {
        std::ifstream in(NetIf_HostPath(words[1]));
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            *output = words[1] + "     Link encap:Ethernet\n" + s.str();
        }  // a missing interface: the error goes to standard error, nothing here
    } else if (words[0] == "ip" && words.size() == 2 && words[1] == "route") {
        // A missing route file gives empty output and still returns 0.
        std::ifstream in(NetIf_HostPath("route"));
        std::stringstream s;
        s << in.rdbuf();
        *output = s.str();
    } else {
        HostShell_Unknown(command);
        return -1;
    }
    return 0;
}

// The device is a register image file, one byte per register at offset reg. The value is truncated
// to its low 8 bits.
int HostShell_I2cSet(int bus, int address, int reg, int value)
{
    std::string path = Platform_I2cImagePath(bus, address);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct stat st {};
    // A new or short image is padded to 256 bytes, so every register from 0 to 255 reads as zero
    // until written.
    if (::fstat(fd, &st) == 0 && st.st_size < 256)
        (void)!::ftruncate(fd, 256);
    unsigned char byte = static_cast<unsigned char>(value);
    ssize_t n = ::pwrite(fd, &byte, 1, reg);
    // errno is saved before close can change it. A short write that sets no errno is reported as
    // EIO.
    int saved = errno;
    ::close(fd);
    if (n == 1)
        return 0;
    errno = n < 0 ? saved : EIO;
    return -1;
}

int HostShell_EmptyCard()
{
    // Removes everything inside the card directory but keeps the directory itself. Errors are
    // ignored, and the result is always 0.
    std::string card = Platform_Path("/mnt/mmc/mmcblk0");
    std::error_code ec;
    if (fs::is_directory(card, ec))
        for (auto &entry : fs::directory_iterator(card, ec))
            fs::remove_all(entry.path(), ec);
    return 0;
}

int HostShell_ReplaceLine(const std::string &system_path, int line, const std::string &text)
{
    std::string path = MapPath(system_path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        errno = ENOENT;
        return -1;
    }
    std::stringstream content;
    content << in.rdbuf();
    std::string data = content.str(), out;
    long n = 1;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        if (n == line)
            out += text + "\n";
        else
            out.append(data, start, end - start);
        start = end;
        ++n;
    }
    // The file is truncated and rewritten whole. A failed open or write reports EIO.
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o) {
        errno = EIO;
        return -1;
    }
    return 0;
}
