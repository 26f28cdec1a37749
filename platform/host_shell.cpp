#include "platform/host_shell.h"
#include "platform/host_web_server.h"
#include "platform/net_if.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int Status(int exit_code)
{
    return (exit_code & 0xff) << 8;
}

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

bool IsOption(const std::string &word)
{
    return word.size() > 1 && word[0] == '-';
}

// Maps a path named in a command to the file under the root, expanding shell
// wildcards the way sh would (an unmatched pattern stays as written).
std::vector<std::string> MapPath(const std::string &word)
{
    std::string mapped = word.front() == '/' ? Platform_Path(word) : Platform_Path("/" + word);
    if (mapped.find_first_of("*?[") == std::string::npos)
        return {mapped};
    glob_t g{};
    std::vector<std::string> out;
    if (::glob(mapped.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            out.emplace_back(g.gl_pathv[i]);
    } else {
        out.push_back(mapped);
    }
    ::globfree(&g);
    return out;
}

std::vector<std::string> Operands(const std::vector<std::string> &words, size_t first = 1)
{
    std::vector<std::string> out;
    for (size_t i = first; i < words.size(); ++i) {
        if (IsOption(words[i]))
            continue;
        for (auto &p : MapPath(words[i]))
            out.push_back(p);
    }
    return out;
}

int Copy(const std::vector<std::string> &words)
{
    auto paths = Operands(words);
    if (paths.size() < 2)
        return Status(1);
    fs::path target = paths.back();
    paths.pop_back();
    int rc = 0;
    for (auto &src : paths) {
        std::error_code ec;
        fs::path dst = fs::is_directory(target) ? target / fs::path(src).filename() : target;
        fs::copy(src, dst,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec)
            rc = 1;
    }
    return Status(rc);
}

int Move(const std::vector<std::string> &words)
{
    auto paths = Operands(words);
    if (paths.size() != 2)
        return Status(1);
    fs::path dst = fs::is_directory(paths[1]) ? fs::path(paths[1]) / fs::path(paths[0]).filename()
                                              : fs::path(paths[1]);
    std::error_code ec;
    fs::rename(paths[0], dst, ec);
    return Status(ec ? 1 : 0);
}

int Remove(const std::vector<std::string> &words)
{
    bool force = false;
    for (auto &w : words)
        if (IsOption(w) && w.find('f') != std::string::npos)
            force = true;
    int rc = 0;
    for (auto &p : Operands(words)) {
        std::error_code ec;
        if (fs::remove_all(p, ec) == 0 && !force)
            rc = 1;
    }
    return Status(rc);
}

int MakeDirectory(const std::vector<std::string> &words)
{
    int rc = 0;
    for (auto &p : Operands(words)) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec)
            rc = 1;
    }
    return Status(rc);
}

int ChangeMode(const std::vector<std::string> &words)
{
    if (words.size() < 3)
        return Status(1);
    char *end = nullptr;
    long mode = std::strtol(words[1].c_str(), &end, 8);
    if (*end != '\0')
        return Status(0);  // symbolic modes are not needed by the system
    int rc = 0;
    for (auto &p : Operands(words, 2))
        if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0)
            rc = 1;
    return Status(rc);
}

int Touch(const std::vector<std::string> &words)
{
    int rc = 0;
    for (auto &p : Operands(words)) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            rc = 1;
            continue;
        }
        ::futimens(fd, nullptr);
        ::close(fd);
    }
    return Status(rc);
}

// sed -i 'Nc text' file: replace line N by text.
int ReplaceLine(const std::vector<std::string> &words)
{
    if (words.size() != 4 || words[1] != "-i")
        return Status(0);
    const std::string &script = words[2];
    size_t pos = 0;
    while (pos < script.size() && isdigit(static_cast<unsigned char>(script[pos])))
        ++pos;
    if (pos == 0 || pos >= script.size() || script[pos] != 'c')
        return Status(0);
    long line_no = std::strtol(script.substr(0, pos).c_str(), nullptr, 10);
    std::string text = script.substr(pos + 1);
    if (!text.empty() && text[0] == '\\')
        text.erase(0, 1);
    while (!text.empty() && text[0] == ' ')
        text.erase(0, 1);
    std::string path = MapPath(words[3]).front();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Status(2);
    std::stringstream content;
    content << in.rdbuf();
    std::string data = content.str(), out;
    long n = 1;
    size_t start = 0;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        size_t end = nl == std::string::npos ? data.size() : nl + 1;
        if (n == line_no)
            out += text + "\n";
        else
            out.append(data, start, end - start);
        start = end;
        ++n;
    }
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o << out;
    return Status(o ? 0 : 4);
}

// Runs the real unzip binary on paths under the root, without a shell.
int Unzip(const std::vector<std::string> &words)
{
    std::vector<std::string> args{"unzip"};
    for (size_t i = 1; i < words.size(); ++i)
        args.push_back(IsOption(words[i]) ? words[i] : MapPath(words[i]).front());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (::posix_spawnp(&pid, "unzip", nullptr, nullptr, argv.data(), environ) != 0)
        return Status(127);
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0)
        return -1;
    return status;
}

int FormatCard()
{
    std::string card = Platform_Path("/mnt/mmc/mmcblk0");
    std::error_code ec;
    if (fs::is_directory(card, ec))
        for (auto &entry : fs::directory_iterator(card, ec))
            fs::remove_all(entry.path(), ec);
    return Status(0);
}

// i2cset [-f] [-y] BUS ADDRESS REGISTER VALUE: one byte of the register image.
int I2cSet(const std::vector<std::string> &words)
{
    std::vector<long> numbers;
    for (size_t i = 1; i < words.size(); ++i) {
        if (IsOption(words[i]))
            continue;
        char *end = nullptr;
        long v = std::strtol(words[i].c_str(), &end, 0);
        if (*end != '\0')
            return Status(1);
        numbers.push_back(v);
    }
    if (numbers.size() != 4 || numbers[2] < 0 || numbers[2] > 255)
        return Status(1);
    std::string path = Platform_I2cImagePath(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]));
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return Status(1);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < 256)
        (void)!::ftruncate(fd, 256);
    unsigned char byte = static_cast<unsigned char>(numbers[3]);
    ssize_t n = ::pwrite(fd, &byte, 1, numbers[2]);
    ::close(fd);
    return Status(n == 1 ? 0 : 1);
}

[[noreturn]] void EndProcess(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace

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
    if (words.size() == 5 && words[2] == "hw" && words[3] == "ether") {
        unsigned b[6];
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
        if (!fs::exists(path, ec)) {
            std::ofstream o(path);
            o << "mac=02:00:00:00:57:4c\nup=1\n";
        }
    } else if (words[1] == "stop") {
        fs::remove(path, ec);
    }
    return Status(0);
}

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
    if (name == "reboot")
        EndProcess(PLATFORM_EXIT_REBOOT);
    if (name == "shutdown" || name == "poweroff")
        EndProcess(PLATFORM_EXIT_SHUTDOWN);
    if (name == "cp")
        return Copy(words);
    if (name == "mv")
        return Move(words);
    if (name == "rm")
        return Remove(words);
    if (name == "mkdir")
        return MakeDirectory(words);
    if (name == "chmod")
        return ChangeMode(words);
    if (name == "touch")
        return Touch(words);
    if (name == "sed")
        return ReplaceLine(words);
    if (name == "unzip")
        return Unzip(words);
    if (name == "i2cset")
        return I2cSet(words);
    if (name == "mkfs.vfat" || name == "/home/root/fdisk/fdisk.sh")
        return FormatCard();
    int status = 0;
    if (HostWebServer_Run(words, &status))
        return status;
    // sync, mount, umount, fuser, hostapd, udhcpd, wpa_supplicant, killall,
    // date -s, other init scripts: nothing to do on a PC.
    return Status(0);
}

}  // namespace

int HostShell_Run(const std::string &command)
{
    Journal(command);
    std::vector<std::string> words;
    if (!HostShell_Split(command, words) || words.empty())
        return Status(0);  // compound lines are journalled only
    return Dispatch(words);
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
    if (words.empty())
        return Status(127);
    Journal(HostShell_JournalLine(words, background));
    return Dispatch(words);
}

int HostShell_Output(const std::string &command, std::string *output)
{
    Journal(command);
    output->clear();
    std::vector<std::string> words;
    if (!HostShell_Split(command, words) || words.empty())
        return 0;
    if (words[0] == "ifconfig" && words.size() == 2) {
        std::ifstream in(NetIf_HostPath(words[1]));
        if (in) {
            std::stringstream s;
            s << in.rdbuf();
            *output = words[1] + "     Link encap:Ethernet\n" + s.str();
        }  // a missing interface: the error goes to standard error, nothing here
    } else if (words[0] == "ip" && words.size() == 2 && words[1] == "route") {
        std::ifstream in(NetIf_HostPath("route"));
        std::stringstream s;
        s << in.rdbuf();
        *output = s.str();
    }
    return 0;
}
