// The demo's processes for end-to-end tests: a root laid out by
// scripts/make-root.sh, free ports for the controller's servers, the
// simulated board and the controller; stopped newest first.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/share_memory.h"
#include "tests/test_support.h"

// Mixin for fixtures that start the demo: StartDemo runs before the test body and StopDemo in
// tear-down, and derived tests add their own processes through Spawn so that StopDemo stops them
// too.
class DemoRun {
protected:
    // The simulator runs with `simulator_args` after "--root ROOT".
    void StartDemo(const std::vector<std::string> &simulator_args)
    {
        // Each port variable gets a freshly found free TCP port in this process's environment
        // before any process is spawned.
        for (const char *var : kPortVariables)
            ::setenv(var, std::to_string(FreeTcpPort()).c_str(), 1);
        // The two receiver ports are read back for tests that connect to the controller's servers.
        tcp1_ = std::atoi(std::getenv("RECEIVER_PORT_TCP1"));
        tcp2_ = std::atoi(std::getenv("RECEIVER_PORT_TCP2"));
        std::string out;
        ASSERT_EQ(RunWithRoot(SourcePath("scripts/make-root.sh"), {root_.path()}, root_.path(), &out), 0) << out;
        std::vector<std::string> args{"--root", root_.path()};
        args.insert(args.end(), simulator_args.begin(), simulator_args.end());
        // The simulator starts first and must log "ready:" before the controller is started.
        Spawn(BinaryPath("tools/oemsim"), args, "/var/log/oemsim.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/oemsim.log"), "ready:", 20));
        Spawn(BinaryPath("j6"), {}, "/var/log/controller.log");
        ASSERT_TRUE(WaitForText(root_.at("/var/log/controller.log"), "main loop running", 90))
            << ReadFile(root_.at("/var/log/controller.log"));
    }
    void StopDemo()
    {
        // Processes stop in reverse order of spawning: those a test added stop first, then the
        // controller, then the simulator it talks to.
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        pids_.clear();
        // Shared memory segments left behind are removed only when attaching succeeds.
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
        for (const char *var : kPortVariables)
            ::unsetenv(var);
    }
    void Spawn(const std::string &program, const std::vector<std::string> &args, const std::string &log)
    {
        pid_t pid = SpawnWithRoot(program, args, root_.path(), root_.at(log));
        ASSERT_GT(pid, 0) << program;
        pids_.push_back(pid);
    }

    HostRoot root_;
    std::vector<pid_t> pids_;
    int tcp1_ = 0, tcp2_ = 0;

private:
    static constexpr const char *kPortVariables[] = {"RECEIVER_PORT_TCP1", "RECEIVER_PORT_TCP2",
                                                     "RECEIVER_PORT_UPGRADE", "RECEIVER_PORT_CLOUD"};
};
