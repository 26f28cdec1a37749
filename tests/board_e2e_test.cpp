// A host run of the controller as a chosen device type: key presses written
// to the key pins' value files reach the key callback, and the board tool
// shows the board's lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "core/share_memory.h"
#include "tests/test_support.h"

// The shared-memory segments are removed at the end, so the run must reach there; each ASSERT
// before that point ends the test early and leaves the controller and segments behind.
TEST(BoardHostRun, KeyPressesReachTheCallbackAndTheBoardToolShowsTheLines)
{
    HostRoot root;
    std::string out;
    // make-root.sh builds the host directory tree that every later tool and the controller run
    // against, so a failure here makes the rest meaningless.
    ASSERT_EQ(RunWithRoot("/bin/bash", {SourcePath("scripts/make-root.sh"), root.path()}, root.path(), &out), 0)
        << out;
    ASSERT_EQ(RunWithRoot(BinaryPath("tools/boardtool"), {"set-type", "111"}, root.path(), &out), 0) << out;
    // set-type writes the hardware version into the second line of the configuration file: type
    // 111 gives P18.
    EXPECT_EQ(FileLines(root.at("/app/ConfigFile.txt"))[1], "HWVersion:P18");
    // Type 112 is refused, so the tool must exit nonzero.
    EXPECT_NE(RunWithRoot(BinaryPath("tools/boardtool"), {"set-type", "112"}, root.path(), &out), 0);

    std::string log = root.at("/var/log/controller.log");
    pid_t pid = SpawnWithRoot(BinaryPath("j6"), {}, root.path(), log);
    ASSERT_GT(pid, 0);
    // The edge files read "both" only once the controller has registered its key interrupts, so
    // key writes before this point could be missed.
    EXPECT_TRUE(WaitForText(root.at("/sys/class/gpio/gpio74/edge"), "both", 30)) << ReadFile(log);
    EXPECT_TRUE(WaitForText(root.at("/sys/class/gpio/gpio11/edge"), "both", 30)) << ReadFile(log);

    EXPECT_EQ(RunWithRoot(BinaryPath("tools/boardtool"), {"key", "power", "down"}, root.path(), &out), 0) << out;
    EXPECT_TRUE(WaitForText(log, "key edge: pin 3 level 0 (power key down, static key up)", 10)) << ReadFile(log);
    // The static key's value file is written directly instead of through boardtool, so the test
    // covers both ways of reaching the pin.
    root.write("/sys/class/gpio/gpio11/value", "0\n");
    EXPECT_TRUE(WaitForText(log, "key edge: pin 4 level 0 (power key down, static key down)", 10)) << ReadFile(log);
    EXPECT_EQ(RunWithRoot(BinaryPath("tools/boardtool"), {"key", "power", "up"}, root.path(), &out), 0) << out;
    root.write("/sys/class/gpio/gpio11/value", "1\n");
    EXPECT_TRUE(WaitForText(log, "key edge: pin 4 level 1 (power key up, static key up)", 10)) << ReadFile(log);

    ASSERT_EQ(RunWithRoot(BinaryPath("tools/boardtool"), {"state"}, root.path(), &out), 0) << out;
    EXPECT_NE(out.find("hardware P18: device type 111, new board family"), std::string::npos) << out;
    EXPECT_NE(out.find("expander A 0x22  output"), std::string::npos) << out;
    EXPECT_NE(out.find("  UHF radio power      "), std::string::npos) << out;
    EXPECT_NE(out.find("power key (3) up, static key (4) up"), std::string::npos) << out;

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Removing segments is attempted only when attaching succeeds, because the killed controller
    // may have left nothing behind.
    if (AttachShareMemory() == 0)
        RemoveAllSegments();
}
