// The controller program with the simulated board in a host root made by
// scripts/make-root.sh, started as a person starts them, for end-to-end
// tests: the board first, then (after the test opened the lines it drives)
// the controller.  Both are stopped and the segments removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/share_memory.h"
#include "tests/test_support.h"

class HostRun {
public:
    explicit HostRun(HostRoot &root) : root_(root) {}
    ~HostRun()
    {
        for (pid_t *pid : {&j6_, &sim_}) {
            if (*pid > 0) {
                ::kill(*pid, pid == &j6_ ? SIGKILL : SIGTERM);
                ::waitpid(*pid, nullptr, 0);
            }
        }
        if (AttachShareMemory() == 0)
            RemoveAllSegments();
    }
    HostRun(const HostRun &) = delete;
    HostRun &operator=(const HostRun &) = delete;

    // The host root's files and the simulated board, up and listening;
    // `board_args` are added to the simulator's command line.
    ::testing::AssertionResult StartBoard(const std::vector<std::string> &board_args = {})
    {
        std::string out;
        if (RunWithRoot("/bin/bash", {SourcePath("scripts/make-root.sh"), root_.path()}, root_.path(), &out) != 0)
            return ::testing::AssertionFailure() << "make-root.sh: " << out;
        std::string simlog = root_.at("/var/log/oemsim.out");
        std::vector<std::string> args = {"--root", root_.path()};
        args.insert(args.end(), board_args.begin(), board_args.end());
        sim_ = SpawnWithRoot(BinaryPath("tools/oemsim"), args, root_.path(), simlog);
        if (sim_ <= 0 || !WaitForText(simlog, "oemsim: ready", 10))
            return ::testing::AssertionFailure() << "the board simulator did not start: " << ReadFile(simlog);
        return ::testing::AssertionSuccess();
    }
    // The controller, until its main loop runs.
    ::testing::AssertionResult StartController(int timeout_s = 90)
    {
        j6_ = SpawnWithRoot(BinaryPath("j6"), {}, root_.path(), log());
        if (j6_ <= 0 || !WaitForText(log(), "main loop running", timeout_s))
            return ::testing::AssertionFailure() << "the controller did not reach its main loop: " << ReadFile(log());
        return ::testing::AssertionSuccess();
    }
    std::string log() const { return root_.at("/var/log/controller.log"); }

private:
    HostRoot &root_;
    pid_t sim_ = -1;
    pid_t j6_ = -1;
};
