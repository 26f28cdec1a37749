// Shared fixtures: a fresh host root per test and the segments keyed by it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/share_memory.h"

// A temporary host root; the platform resolves every system path under it.
class HostRoot {
public:
    HostRoot();
    ~HostRoot();
    HostRoot(const HostRoot &) = delete;
    HostRoot &operator=(const HostRoot &) = delete;
    const std::string &path() const { return path_; }
    // Path of a system file under this root.
    std::string at(const std::string &system_path) const { return path_ + system_path; }
    void write(const std::string &system_path, const std::string &content) const;
    std::string read(const std::string &system_path) const;
    // Installs the factory configuration file as the active file and both backups.
    void install_factory_config() const;

private:
    std::string path_;
};

// A host root with the three segments created in it, removed afterwards.
class SharedMemoryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    HostRoot root_;
};

// A test that wrote the configuration record directly (through the pointer,
// not an accessor) tells the process here, as the web server's writes are
// noticed by the main loop: hot paths refresh their copies on the next frame.
inline void Test_ConfigChanged()
{
    Config_NoteChange();
}

// Removes the three segments this process created or attached.
void RemoveAllSegments();
std::string FactoryConfigText();
std::string SourcePath(const std::string &relative);
std::string BinaryPath(const std::string &relative);
std::string ReadFile(const std::string &path);
// Lines of a file without their CR LF.
std::vector<std::string> FileLines(const std::string &path);
// The comma-separated fields of an NMEA sentence, up to its checksum.
std::vector<std::string> NmeaFields(const std::string &sentence);

// A TCP port free on this machine now (bound and released); -1 on failure.
int FreeTcpPort();
// Starts a program with RECEIVER_ROOT set to root, its output (both streams)
// appended to out_path.  Unless the caller's environment sets them, the
// program also gets RECEIVER_TIME_SCALE=0.1, free ports for every
// RECEIVER_PORT_* and the cloud host 127.0.0.1.  Returns the pid.
pid_t SpawnWithRoot(const std::string &program, const std::vector<std::string> &args, const std::string &root,
                    const std::string &out_path);
// Runs a program to its end and returns its exit status; output in *out.
int RunWithRoot(const std::string &program, const std::vector<std::string> &args, const std::string &root,
                std::string *out);
// Checks the condition every 20 ms until it holds (true) or timeout_ms
// passed (false).
bool Eventually(const std::function<bool()> &condition, int timeout_ms);
// Waits until the file contains text; false after timeout_s seconds.
bool WaitForText(const std::string &path, const std::string &text, int timeout_s);
