/*
 * Keeps two pieces of process-wide state, a root prefix and a wait factor, and routes paths,
 * program runs, command output, IPC keys, ports, the cloud host and fixed waits through them. An
 * empty root means the module: paths pass unchanged, programs are spawned directly and waits last
 * their full time. A non-empty root sends runs and commands to the host shell, puts paths under
 * the root, moves IPC keys, turns on the time factor and picks loopback for the cloud.
 * Platform_Init or Platform_InitWithRoot must run first, since every function reads g_root without
 * a lock.
 */
#include "platform/platform.h"
#include "platform/host_shell.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

// Passed to posix_spawnp so a spawned program inherits this process's environment.
extern char **environ;

namespace {

// Root without a trailing slash, empty on the module; every other function tests it to choose the
// platform.
std::string g_root;
// Used only while g_root is non-empty; Platform_SetTimeScale keeps it within 0..1.
double g_time_scale = 1.0;

// Each fixed port and the variable that may override it; a port not listed here is never changed.
const std::map<int, const char *> kPortVariables = {
    {12345, "RECEIVER_PORT_TCP1"},
    {12346, "RECEIVER_PORT_TCP2"},
    {17777, "RECEIVER_PORT_UPGRADE"},
    {59510, "RECEIVER_PORT_CLOUD"},
};

// FNV-1a over the root path; spreads roots over the upper key bits.
unsigned RootHash(const std::string &root)
{
    unsigned h = 2166136261u;
    for (unsigned char c : root) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace

void Platform_InitWithRoot(const std::string &root)
{
    // Cleared first, so a later call with an empty root returns to the module platform after a
    // host run.
    g_root.clear();
    if (root.empty())
        return;
    std::error_code ec;
    // weakly_canonical resolves what exists and keeps the rest, so the root need not exist yet; on
    // error the given text is kept.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(root, ec);
    g_root = ec ? root : canonical.string();
    // "/tmp/r/" becomes "/tmp/r", so Platform_Path joins with one slash; a lone "/" stays, the
    // loop stopping at size 1.
    while (g_root.size() > 1 && g_root.back() == '/')
        g_root.pop_back();
}

void Platform_Init()
{
    const char *root = std::getenv("RECEIVER_ROOT");
    Platform_InitWithRoot(root ? root : "");
    const char *scale = std::getenv("RECEIVER_TIME_SCALE");
    double value = 1.0;
    if (scale && *scale) {
        char *end = nullptr;
        // Trailing text ("0.1x") or no number at all leaves end on a non-NUL character and the
        // factor falls back to 1.0.
        value = std::strtod(scale, &end);
        if (*end != '\0')
            value = 1.0;
    }
    // Range checking happens here too, so "2" or "-1" also end at 1.0.
    Platform_SetTimeScale(value);
}

const std::string &Platform_Root()
{
    return g_root;
}

std::string Platform_Path(const std::string &system_path)
{
    if (g_root.empty())
        return system_path;
    // With root "/tmp/r", "/app/x" and "app/x" both give "/tmp/r/app/x".
    if (!system_path.empty() && system_path.front() == '/')
        return g_root + system_path;
    return g_root + "/" + system_path;
}

int Platform_Exec(const std::vector<std::string> &argv, bool background)
{
    if (argv.empty())
        return -1;
    if (!g_root.empty())
        return HostShell_RunWords(argv, background);
    std::vector<char *> args;
    // posix_spawnp needs non-const char pointers, so the words are copied; the copies outlive the
    // spawn call and the array ends with a null.
    std::vector<std::string> copy = argv;
    for (auto &word : copy)
        args.push_back(word.data());
    args.push_back(nullptr);
    pid_t child;
    if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    if (background) {
        // The detached thread reaps the background child so it does not stay a zombie; its status
        // is dropped.
        std::thread([child] {
            int ignored;
            ::waitpid(child, &ignored, 0);
        }).detach();
        return 0;
    }
    int status = 0;
    // A wait interrupted by a signal is retried; any other error gives -1.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

int Platform_CommandOutput(const std::string &command, std::string *output)
{
    output->clear();
    if (!g_root.empty())
        return HostShell_Output(command, output);
    // The "e" flag, a glibc extension, opens the pipe descriptor close-on-exec.
    FILE *pipe = ::popen(command.c_str(), "re");
    if (!pipe)
        return -1;
    char buffer[512];
    size_t n;
    // Reads until fread returns 0; the command's exit status is not part of the result.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output->append(buffer, n);
    ::pclose(pipe);
    return 0;
}

int Platform_IpcKey(int fixed_key)
{
    if (g_root.empty())
        return fixed_key;
    // Fixed keys are all below 0x10000; the root decides bits 16..30, never 0.
    unsigned high = (RootHash(g_root) & 0x7fff0000u);
    if (high == 0)
        high = 0x00010000u;
    // Example: fixed key 3456 (0x0d80) with hash bits 0x12340000 gives 0x12340d80; bit 31 stays
    // clear, so the key is a positive int.
    return static_cast<int>(high | (static_cast<unsigned>(fixed_key) & 0xffffu));
}

int Platform_Port(int fixed_port)
{
    auto it = kPortVariables.find(fixed_port);
    if (it == kPortVariables.end())
        return fixed_port;
    const char *value = std::getenv(it->second);
    if (!value || !*value)
        return fixed_port;
    char *end = nullptr;
    long port = std::strtol(value, &end, 10);
    // "8080x", "0" or "70000" all fall back to the fixed port.
    if (*end != '\0' || port <= 0 || port > 65535)
        return fixed_port;
    return static_cast<int>(port);
}

std::string Platform_CloudHost(const std::string &fixed_host)
{
    const char *value = std::getenv("RECEIVER_CLOUD_HOST");
    if (value && *value)
        return value;
    return g_root.empty() ? fixed_host : std::string("127.0.0.1");
}

double Platform_TimeScale()
{
    // On the module the factor is ignored even when a test has set it.
    return g_root.empty() ? 1.0 : g_time_scale;
}

// Out-of-range factors (and NaN) mean full length: a wrong setting never
// makes the controller wait longer than on the module, nor skip a wait by
// accident of parsing.
void Platform_SetTimeScale(double scale)
{
    g_time_scale = (scale >= 0.0 && scale <= 1.0) ? scale : 1.0;
}

int Platform_FixedWaitMs(int milliseconds)
{
    if (milliseconds <= 0)
        return 0;
    // Rounds to the nearest millisecond: 25 ms at 0.1 gives 2.5 + 0.5, so 3.
    return static_cast<int>(milliseconds * Platform_TimeScale() + 0.5);
}

void Platform_FixedWait(int milliseconds)
{
    int wait = Platform_FixedWaitMs(milliseconds);
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

void Platform_FixedWaitForPeer(int milliseconds, int floor_ms)
{
    // Example: 1000 ms, factor 0.1, floor 300: 100 is raised to 300, then capped at 1000, giving
    // 300; a floor above milliseconds is capped to milliseconds.
    int wait = std::min(milliseconds, std::max(Platform_FixedWaitMs(milliseconds), floor_ms));
    if (wait > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

std::string Platform_I2cImagePath(int bus, int address)
{
    char name[64];
    // The address is masked to one byte so the name has at most two hex digits: bus 1, address
    // 0x1a gives "/var/i2c-1/0x1a" under the root.
    std::snprintf(name, sizeof name, "/var/i2c-%d/0x%02x", bus, address & 0xff);
    return Platform_Path(name);
}
