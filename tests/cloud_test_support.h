// Fixture of the cloud protocol tests: shared memory, the OEM board line, a
// stand-in for the main loop that takes posted operations, and the cloud
// socket as one end of a socket pair whose other end the test reads.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "gnss/status_decoders.h"
#include "net/cloud_client.h"
#include "net/cloud_protocol.h"
#include "net/network.h"
#include "tools/cloudsim/cloud_platform.h"
#include "tests/oem_line_fixture.h"

// Each test starts in the login step with a known serial and a cloud socket whose other end is
// readable. Posted monitor operations are taken by a background thread, as the main loop would
// take them.
class CloudTest : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        // Starts from default timing, then zeroes the three waits the protocol code reads from
        // CloudTimes, so the tests do not wait.
        CloudTimes = CloudTiming{};
        CloudTimes.timer_wait_ms = 0;
        CloudTimes.server_toggle_wait_ms = 0;
        CloudTimes.smart_base_wait_ms = 0;
        Err_Code = 0;
        Last_Err_code = 0;
        ErrCode_Timer = 0;
        NET_Status = 0;
        stepByStep = CLOUD_STEP_LOGIN;
        Cloud_ResetPasses();
        Cloud_ResetTimerState();
        // No download hook by default. The firmware tests install their own and set it back to
        // Cloud_DownloadUpdate.
        Cloud_FirmwareUpdate = nullptr;
        ec20_timer = 100000;
        // A leading quote and a tail past nine characters, so the tests can see which characters
        // the serial fields take.
        char serial[15] = "\"J6T0000017X";
        SetReceiverConfigParaToShareMemory(0, serial);
        SetMonitorOperateState(0);
        // Polls about every millisecond: a pending operation's code is recorded and then cleared,
        // and the state is set back to 0 so the poster can go on.
        executor_ = std::thread([this] {
            while (!stop_) {
                uint8_t pair[2];
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        executed_.push_back(pair[0]);
                    }
                    ClearMonitorOperate();
                    SetMonitorOperateState(0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The receiver side writes to pair[0] as its cloud socket. The test side, pair[1], is made
        // non-blocking so that Sent()'s read loop ends once it is drained.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        record_ = &CloudClientInfo[0];
        record_->cloud_socket = pair[0];
        peer_ = pair[1];
        ::fcntl(peer_, F_SETFL, O_NONBLOCK);
        // Points the protocol code at this client record and marks the TCP link as up.
        pTCPClientInfo = record_;
        flag_tcp = 1;
    }
    void TearDown() override
    {
        // Stops the executor thread before the shared state it polls is reset.
        stop_ = true;
        executor_.join();
        flag_tcp = 0;
        // Skipped when the socket is already closed (-1), so it is not closed twice.
        if (record_->cloud_socket >= 0)
            ::close(record_->cloud_socket);
        record_->cloud_socket = -1;
        pTCPClientInfo = nullptr;
        ::close(peer_);
        Err_Code = 0;
        Last_Err_code = 0;
        ErrCode_Timer = 0;
        // The globals go back to their idle values so that the next fixture starts from scratch.
        stepByStep = CLOUD_STEP_IDLE;
        CloudTimes = CloudTiming{};
        OemLineTest::TearDown();
    }
    // Frames the receiver sent since the last call.
    std::vector<cloudsim::Received> Sent()
    {
        char buffer[8192];
        ssize_t n;
        // Reads until recv returns no more data (it fails with EAGAIN on the non-blocking socket)
        // and appends to stream_. A frame split across calls is completed later.
        while ((n = ::recv(peer_, buffer, sizeof buffer, 0)) > 0)
            stream_.append(buffer, static_cast<size_t>(n));
        std::vector<cloudsim::Received> out;
        // Complete frames are taken from stream_; a frame that does not parse fails the test.
        EXPECT_TRUE(cloudsim::TakeFrames(stream_, 1, out)) << "a broken frame";
        return out;
    }
    static std::vector<int> Ids(const std::vector<cloudsim::Received> &frames)
    {
        std::vector<int> ids;
        for (auto &f : frames)
            ids.push_back(f.id);
        return ids;
    }
    // The platform's frame, fed byte by byte the way the dispatcher does.
    void Deliver(int id, const std::string &body)
    {
        DeliverBytes(cloudsim::Frame(id, body));
    }
    void DeliverBytes(const std::string &bytes)
    {
        // A new decoder record is made for each call, so one call's bytes must hold whole frames.
        ZAZMessage record{};
        uint8_t history[3] = {};
        for (char c : bytes) {
            DecodeZAZFormatMsg(static_cast<uint8_t>(c), &record, history);
            // mark 2 means a whole frame has been read. It is handled at once, and the decoder is
            // reset for the next frame.
            if (record.mark == 2) {
                ZAZ_Command_Parsing(&record);
                record.state = ZAZ_IDLE;
                record.count = 0;
                record.mark = 0;
            }
        }
    }
    // Latitude and longitude are NMEA ddmm.mmmm with hemisphere letters. Only what a test varies
    // is passed, the rest takes the defaults.
    static void SetFix(int quality, int satellites, int age, double latitude = 3030.5, char ns = 'N',
                       double longitude = 11430.25, char ew = 'E', double altitude = 20.0)
    {
        GGAInfo gga{};
        gga.latitude = latitude;
        gga.lat_hemisphere = ns;
        gga.longitude = longitude;
        gga.lon_hemisphere = ew;
        gga.quality = static_cast<uint8_t>(quality);
        gga.satellites = static_cast<uint16_t>(satellites);
        gga.age = static_cast<uint8_t>(age);
        gga.altitude = altitude;
        // With the default altitude of 20, this gives a height of 10 to the base position code
        // that adds the two.
        gga.geoid_separation = -10.0f;
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
    }
    std::vector<uint8_t> Executed()
    {
        // Waits up to about one second for the executor to take a pending operation, so a
        // just-posted code is not missed.
        for (int i = 0; i < 1000 && GetMonitorOperateState() == OPERATE_STATE_PENDING; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint8_t> out;
        // Swapping hands over the recorded codes and leaves the list empty for the next call.
        out.swap(executed_);
        return out;
    }
    static uint8_t MonitorByte(int item)
    {
        uint8_t value = 0;
        GetMonitorParaFromShareMemory(item, &value);
        return value;
    }

    TCPClientRecord *record_ = nullptr;
    int peer_ = -1;
    std::string stream_;
    std::thread executor_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint8_t> executed_;
};
