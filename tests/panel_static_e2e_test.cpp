// Static recording started from the display panel, the way a surveyor does
// it: the panel simulator sends "set static on RATE INTERVAL NEXT" to the
// running controller, and the simulated board is told to log the
// observations at that rate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "tests/host_run.h"
#include "tests/test_support.h"

namespace {

// The last "log com2 rangecmpb" command the board was given, or "".
std::string LastObservationLog(const std::string &board_log)
{
    std::string log = ReadFile(board_log);
    const std::string key = "log com2 rangecmpb ";
    size_t at = log.rfind(key);
    if (at == std::string::npos)
        return "";
    size_t end = log.find("\\r\\n", at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TEST(PanelStatic, TheRateChosenOnThePanelReachesTheBoard)
{
    HostRoot root;
    HostRun run(root);
    ASSERT_TRUE(run.StartBoard());
    std::string panel_out = root.at("/var/log/panelsim.out");
    pid_t panel = SpawnWithRoot(BinaryPath("tools/panelsim"), {"--root", root.path(), "--quiet"}, root.path(),
                                panel_out);
    ASSERT_GT(panel, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{panel};
    ASSERT_TRUE(WaitForText(panel_out, "ready:", 10)) << ReadFile(panel_out);
    ASSERT_TRUE(run.StartController());
    // The device check is over (the panel line is back on the panel) once
    // its last step started the access point.
    ASSERT_TRUE(WaitForText(root.at("/var/log/commands.log"), "udhcpd /etc/udhcpd.conf", 30))
        << ReadFile(run.log());

    const std::string board_log = root.at("/var/log/oem-commands.log");
    {
        std::ofstream keys(root.at("/var/run/panel-keys"));
        keys << "set static on 0.2 5 1\n";
    }
    EXPECT_TRUE(WaitForText(board_log, "ok log com2 rangecmpb ontime 0.20\\r\\n", 10)) << ReadFile(board_log);
    EXPECT_EQ(LastObservationLog(board_log), "log com2 rangecmpb ontime 0.20");
    // Saved as record channel 1's observation interval code: 5 per second.
    EXPECT_TRUE(WaitForText(root.at("/app/ConfigFile.txt"), "REC1-DS-EPH-T:,5,", 5));
    EXPECT_TRUE(WaitForText(root.at("/app/ConfigFile.txt"), "REC1-RecInterval:5.000000\r\n", 5));

    // One observation every two seconds.
    {
        std::ofstream keys(root.at("/var/run/panel-keys"));
        keys << "set static on 2 5 1\n";
    }
    EXPECT_TRUE(WaitForText(root.at("/app/ConfigFile.txt"), "REC1-DS-EPH-T:,-2,", 10));
}
