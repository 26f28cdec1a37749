#include "tests/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace fs = std::filesystem;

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

HostRoot::~HostRoot()
{
    std::error_code ec;
    fs::permissions(path_ + "/app/shadow.txt", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
    Platform_InitWithRoot("");
}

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

void SharedMemoryTest::TearDown()
{
    RemoveShareMemory(&TolvanConfig);
    RemoveShareMemory(&TolvanMonitor);
    RemoveShareMemory(&TolvanGNSS);
}

std::string SourcePath(const std::string &relative)
{
    return std::string(RECEIVER_SOURCE_DIR) + "/" + relative;
}

std::string BinaryPath(const std::string &relative)
{
    return std::string(RECEIVER_BINARY_DIR) + "/" + relative;
}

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
