// The PC tools lay out and show a board the way a real one is: the root's
// expander inputs at their idle levels, the reset line decoded from its
// direction, the device type kept through a factory reset, and no
// semaphore left behind by "shmtool remove".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/items.h"
#include "core/runtime.h"
#include "core/share_memory.h"
#include "device/board_hardware.h"
#include "core/device_table.h"
#include "platform/platform.h"
#include "tests/test_support.h"

namespace {

std::string Tool(const HostRoot &root, const std::string &tool, const std::vector<std::string> &args, int *status)
{
    std::string out;
    *status = RunWithRoot(BinaryPath(tool), args, root.path(), &out);
    return out;
}

// The host-information records the board has received (one per display cycle).
long HostRecords(const HostRoot &root)
{
    std::string state = root.read("/var/run/oemsim.state");
    size_t at = state.find(" host_records=");
    return at == std::string::npos ? -1 : std::atol(state.c_str() + at + 14);
}

bool FileDeleteSemaphoreExists()
{
    return semget(Platform_IpcKey(5000), 1, 0) >= 0;
}

}  // namespace

TEST(PcDefaults, TheRootsExpandersReadIdleSoTheDisplaySenseIsNotAsserted)
{
    HostRoot root;
    std::string out;
    ASSERT_EQ(RunWithRoot("/bin/bash", {SourcePath("scripts/make-root.sh"), root.path()}, root.path(), &out), 0)
        << out;
    i2c_file = ::open(root.at("/dev/i2c-2").c_str(), O_RDWR);
    ASSERT_GE(i2c_file, 0);
    const uint16_t saved = DevTypeNum;
    for (uint16_t type : {106, 111, 103, 100}) {
        DevTypeNum = type;
        EXPECT_EQ(oled_lemo_recover_check(), 0) << "device type " << type;
    }
    DevTypeNum = saved;
    ::close(i2c_file);
    i2c_file = -1;
    int status = 0;
    out = Tool(root, "tools/boardtool", {"state"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("display connector    not asserted"), std::string::npos) << out;
}

TEST(PcDefaults, ARunningBoardShowsRunningAndTheTypeSurvivesAFactoryReset)
{
    HostRoot root;
    std::string out;
    ASSERT_EQ(RunWithRoot("/bin/bash", {SourcePath("scripts/make-root.sh"), root.path()}, root.path(), &out), 0)
        << out;
    int status = 0;
    out = Tool(root, "tools/boardtool", {"set-type", "106"}, &status);
    ASSERT_EQ(status, 0) << out;
    for (const char *file : {"/app/ConfigFile.txt", "/app/ConfigFileBackup.txt", "/app/ConfigFileBackup_cp.txt"})
        EXPECT_EQ(FileLines(root.at(file))[1], "HWVersion:P12") << file;

    std::string log = root.at("/var/log/controller.log");
    std::string simlog = root.at("/var/log/oemsim.out");
    pid_t sim = SpawnWithRoot(BinaryPath("tools/oemsim"), {"--root", root.path()}, root.path(), simlog);
    ASSERT_TRUE(WaitForText(simlog, "oemsim: ready", 10));
    pid_t j6 = SpawnWithRoot(BinaryPath("j6"), {}, root.path(), log);
    ASSERT_GT(j6, 0);
    EXPECT_TRUE(WaitForText(log, "main loop running", 60)) << ReadFile(log);
    EXPECT_TRUE(Eventually(FileDeleteSemaphoreExists, 15000)) << "the recording made its semaphore";

    out = Tool(root, "tools/boardtool", {"state"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("device type 106, new board family"), std::string::npos) << out;
    EXPECT_NE(out.find("OEM board reset      running (line released)"), std::string::npos) << out;
    EXPECT_NE(out.find("display connector    not asserted"), std::string::npos) << out;

    // With the panel check over, the panel line can be given to the radio:
    // the display thread, which looks at the connector sense every 0.5 s,
    // leaves Uart2-Channel-Select alone for the board's next two cycles.
    ASSERT_TRUE(WaitForText(root.at("/var/log/commands.log"), "udhcpd /etc/udhcpd.conf", 30)) << ReadFile(log);
    ASSERT_EQ(AttachShareMemory(), 0);
    uint8_t flags[3] = {};
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    flags[0] = 1;
    SetReceiverConfigParaToShareMemory(ITEM_POWER_FLAGS, flags);
    long cycles = HostRecords(root);
    ASSERT_GE(cycles, 0) << root.read("/var/run/oemsim.state");
    ASSERT_TRUE(Eventually([&] { return HostRecords(root) >= cycles + 2; }, 10000));
    GetReceiverConfigParaFromShareMemory(ITEM_POWER_FLAGS, flags);
    EXPECT_EQ(flags[0], 1) << "the panel route was forced back";

    // The factory settings come back as the same type.
    out = Tool(root, "tools/shmtool", {"op", "38", "1"}, &status);
    int j6_status = 0;
    ASSERT_EQ(::waitpid(j6, &j6_status, 0), j6);
    EXPECT_TRUE(WIFEXITED(j6_status) && WEXITSTATUS(j6_status) == 100) << "reboot";
    EXPECT_EQ(FileLines(root.at("/app/ConfigFile.txt"))[1], "HWVersion:P12");

    // A controller that ended without tidying up leaves its segments and
    // semaphores; shmtool removes them all.
    EXPECT_TRUE(FileDeleteSemaphoreExists());
    out = Tool(root, "tools/shmtool", {"remove"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_FALSE(FileDeleteSemaphoreExists()) << "the file-delete semaphore was left behind";
    out = Tool(root, "tools/shmtool", {"remove"}, &status);
    EXPECT_NE(status, 0) << "nothing left to remove: " << out;
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
}
