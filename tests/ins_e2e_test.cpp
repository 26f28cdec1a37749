// The inertial link in a host run: the controller with the simulated board,
// switched on from COM1 as a field controller or a person would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "gnss/checksum.h"
#include "tests/host_run.h"
#include "tests/pty_peer.h"
#include "tests/test_support.h"

namespace {

// Restarting the search one past each hit also counts overlapping matches, so "aa" in "aaa" counts
// 2.
int Count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(InsEndToEnd, SwitchedOnTheBoardStreamsAndTheWorkerDecodesAndRecords)
{
    HostRoot root;
    HostRun run(root);
    // The board and the peer on /dev/ttyHSL0 are both in place before the controller starts.
    ASSERT_TRUE(run.StartBoard());
    PtyPeer controller(root, "/dev/ttyHSL0");
    ASSERT_TRUE(run.StartController());
    std::string log = run.log();
    controller.send("set insrtk on\r\n");
    std::string oem = root.at("/var/log/oem-commands.log");
    EXPECT_TRUE(WaitForText(oem, "tst insrtk on", 10)) << ReadFile(oem);
    // One "$IMU" line per 100 samples: the samples reach the worker.
    controller.send("tst ins debug 3\r\n");
    // With one "$IMU" line per 100 samples, two lines mean at least 200 samples reached the
    // worker.
    EXPECT_TRUE(Eventually([&] { return Count(ReadFile(log), "$IMU:") >= 2; }, 10000)) << ReadFile(log);
    // The debug recording gets whole, sealed inertial frames.
    controller.send("insrtk debug on\r\n");
    std::string file;
    EXPECT_TRUE(Eventually(
        [&] {
            for (const auto &e : std::filesystem::directory_iterator(root.at("/mnt/mmc/mmcblk0")))
                if (e.path().filename().string().rfind("insrtk", 0) == 0 && e.file_size() > 8000) {
                    file = e.path().string();
                    return true;
                }
            return false;
        },
        20000))
        << ReadFile(log);
    controller.send("insrtk debug off\r\n");
    // Waiting for "file close" means the parse below reads the finished file, not one still being
    // written.
    EXPECT_TRUE(WaitForText(log, "file close", 10));
    if (!file.empty()) {
        std::string bytes = ReadFile(file);
        size_t at = 0;
        int samples = 0, solutions = 0;
        // Each frame is a 28-byte header, a body whose length is little-endian in bytes 8 and 9,
        // and a 4-byte CRC, so a 40-byte body makes a 72-byte frame.
        while (at + 32 <= bytes.size()) {
            ASSERT_EQ(bytes.substr(at, 3), "\xAA\x44\x12") << "frame at " << at;
            size_t length = 32 + (static_cast<uint8_t>(bytes[at + 8]) | static_cast<uint8_t>(bytes[at + 9]) << 8);
            ASSERT_LE(at + length, bytes.size()) << "whole frames only";
            // The CRC over a sealed frame, its own CRC included, comes to 0.
            EXPECT_EQ(CalCRC(bytes.data() + at, length), 0u);
            int id = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8;
            samples += id == 2364;
            solutions += id == 2365;
            at += length;
        }
        // Ending exactly on the file size means no partial frame trails the last whole one.
        EXPECT_EQ(at, bytes.size());
        EXPECT_GT(samples, 80);
        EXPECT_GE(solutions, 4);
    }
}
