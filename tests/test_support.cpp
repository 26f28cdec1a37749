/*
 * Provides the shared helpers for the tests. HostRoot makes a temporary directory tree, points the
 * platform layer at it, and deletes it and resets the root when destroyed. SharedMemoryTest
 * creates the shared memory before each fixture test and removes its three segments afterwards.
 * SpawnWithRoot starts a program with that root and an environment of its own, sending its output
 * to one file; RunWithRoot waits for such a program and returns its exit status. Eventually polls
 * a condition every 20 ms until it holds or a deadline passes, and WaitForText builds on it.
 */
#include "tests/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/wiring.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Every test, and every program a test starts, stops on a command the host
// cannot emulate, so that the test which caused it fails.
[[maybe_unused]] const bool kStrictHost = ::setenv("RECEIVER_STRICT_HOST", "1", 0) == 0;

}  // namespace

// The layers' hooks are filled as start-up fills them, before any test runs.
static const bool g_wired = (App_Wire(), true);

// mkdtemp replaces the six X's with a unique name, and the process aborts if the directory cannot
// be made. The app and mnt/mmc/mmcblk0 directories are created empty before the platform is
// pointed at the root.
HostRoot::HostRoot()
{
    char pattern[] = "/tmp/receiver-test-XXXXXX";
    const char *made = ::mkdtemp(pattern);
    if (!made)
        std::abort();
    path_ = made;
    fs::create_directories(path_ + "/app");
    fs::create_directories(path_ + "/mnt/mmc/mmcblk0");
    Platform_InitWithRoot(path_);
}

// Adds owner permissions to app/shadow.txt before remove_all, so that file's permissions do not
// hold up the removal. Errors go into ec, so the destructor never throws. The platform root is
// then set back to empty.
HostRoot::~HostRoot()
{
    std::error_code ec;
    fs::permissions(path_ + "/app/shadow.txt", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
    Platform_InitWithRoot("");
}

// Maps the system path under the root, creates its parent directories, and replaces any earlier
// content.
void HostRoot::write(const std::string &system_path, const std::string &content) const
{
    fs::create_directories(fs::path(at(system_path)).parent_path());
    std::ofstream out(at(system_path), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string HostRoot::read(const std::string &system_path) const
{
    return ReadFile(at(system_path));
}

// The same factory text is written to the main config file and to both backups.
void HostRoot::install_factory_config() const
{
    std::string text = FactoryConfigText();
    write("/app/ConfigFile.txt", text);
    write("/app/ConfigFileBackup.txt", text);
    write("/app/ConfigFileBackup_cp.txt", text);
}

void SharedMemoryTest::SetUp()
{
    InitShareMemory();
}

// Removes the three shared-memory segments one after another.
void RemoveAllSegments()
{
    RemoveShareMemory(&TolvanConfig);
    RemoveShareMemory(&TolvanMonitor);
    RemoveShareMemory(&TolvanGNSS);
}

void SharedMemoryTest::TearDown()
{
    RemoveAllSegments();
}

// The directory comes from RECEIVER_SOURCE_DIR when the program is built. BinaryPath does the same
// with RECEIVER_BINARY_DIR.
std::string SourcePath(const std::string &relative)
{
    return std::string(RECEIVER_SOURCE_DIR) + "/" + relative;
}

std::string BinaryPath(const std::string &relative)
{
    return std::string(RECEIVER_BINARY_DIR) + "/" + relative;
}

// A file that cannot be opened gives an empty string, because the stream copy then reads nothing.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string FactoryConfigText()
{
    return ReadFile(SourcePath("core/factory/ConfigFile.txt"));
}

// Strips a trailing CR from each line, so files with CRLF line ends compare like LF files.
std::vector<std::string> FileLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Splits at commas up to the first '*', leaving out the checksum, and keeps empty fields. For
// example, "a,,b*1F" gives "a", "", "b". Without a '*', find returns npos and the whole sentence
// is split.
std::vector<std::string> NmeaFields(const std::string &sentence)
{
    std::vector<std::string> fields(1);
    for (char c : sentence.substr(0, sentence.find('*'))) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <thread>

extern char **environ;

// Binds port 0 on any address and reads back the port the system assigned, then closes the socket.
// Returns -1 if the socket, bind or getsockname call fails.
int FreeTcpPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

pid_t SpawnWithRoot(const std::string &program, const std::vector<std::string> &args, const std::string &root,
                    const std::string &out_path)
{
    // Copies the caller's environment without any RECEIVER_ROOT entry, so the child sees only the
    // root given here.
    std::vector<std::string> env_storage;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "RECEIVER_ROOT=", 14) != 0)
            env_storage.emplace_back(*e);
    env_storage.push_back("RECEIVER_ROOT=" + root);
    // What the caller's environment does not set: short fixed waits and
    // ports of this run's own, so that parallel tests never meet.
    auto set_default = [&](const std::string &name, const std::string &value) {
        if (!std::getenv(name.c_str()))
            env_storage.push_back(name + "=" + value);
    };
    // A variable the caller's environment already sets is passed through unchanged.
    set_default("RECEIVER_TIME_SCALE", "0.1");
    // Each port gets its own FreeTcpPort call.
    for (const char *port : {"RECEIVER_PORT_TCP1", "RECEIVER_PORT_TCP2", "RECEIVER_PORT_UPGRADE", "RECEIVER_PORT_CLOUD"})
        set_default(port, std::to_string(FreeTcpPort()));
    set_default("RECEIVER_CLOUD_HOST", "127.0.0.1");
    // envp and argv point into the storage vectors' strings, which stay alive until posix_spawn
    // returns inside this function.
    std::vector<char *> envp;
    for (auto &e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout is opened in append mode on out_path, and stderr is duplicated onto it, so both
    // streams go to one file.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn reports failure by a nonzero return, which becomes pid -1.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Removes the previous output file first, so *out holds only this run. Returns -1 if the spawn
// fails or the child did not exit normally, for example when it was killed by a signal.
int RunWithRoot(const std::string &program, const std::vector<std::string> &args, const std::string &root,
                std::string *out)
{
    std::string out_path = root + "/var/run-output.txt";
    fs::create_directories(root + "/var");
    fs::remove(out_path);
    pid_t pid = SpawnWithRoot(program, args, root, out_path);
    if (pid < 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = ReadFile(out_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The condition is checked before the deadline, so even a timeout of 0 gets one check. Polls every
// 20 ms.
bool Eventually(const std::function<bool()> &condition, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Rereads the whole file on each poll. The timeout is given in seconds and converted to
// milliseconds.
bool WaitForText(const std::string &path, const std::string &text, int timeout_s)
{
    return Eventually([&] { return ReadFile(path).find(text) != std::string::npos; }, timeout_s * 1000);
}
