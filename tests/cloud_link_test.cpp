// The cloud connection against a stand-in platform on loopback: login and
// the protocol steps over real TCP, frames arriving a byte at a time,
// reconnection in place, the stop routine, and the smart station end to end
// with the transfer manager, an NTRIP caster and the fix supervision.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>

#include "core/threads.h"
#include "core/device_table.h"
#include "net/cloud_message.h"
#include "net/network_manage.h"
#include "net/ntrip_client.h"
#include "platform/ql_gpio.h"
#include "tests/caster_peer.h"
#include "tests/cloud_test_support.h"

using namespace std::chrono_literals;

namespace {

std::string Value(const std::string &json, const std::string &key)
{
    std::smatch m;
    std::regex pattern("\"" + key + "\"\\s*:\\s*(\"[^\"]*\"|[^,}\\s]+)");
    return std::regex_search(json, m, pattern) ? m[1].str() : std::string("<absent>");
}

class CloudLink : public CloudTest {
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        ::close(record_->cloud_socket);
        record_->cloud_socket = -1;
        pTCPClientInfo = nullptr;
        flag_tcp = 0;
        CloudTimes.start_wait_ms = 0;
        CloudTimes.step_wait_ms = 30;
        CloudTimes.base_wait_ms = 30;
        CloudTimes.pass_wait_ms = 15;
        CloudTimes.resolve_retry_ms = 50;
        CloudTimes.connect_retry_ms = 50;
        CloudTimes.reconnect_retry_ms = 50;
        CloudTimes.reconnected_wait_ms = 10;
        CloudTimes.receive_timeout_ms = 300;
        CloudTimes.peer_closed_wait_ms = 30;
        Cloud_SetUploadMode(2);
        UsePort(platform_.port());
    }
    void TearDown() override
    {
        DestroyTCPClientThread(1);
        ::unsetenv("RECEIVER_PORT_CLOUD");
        CloudTest::TearDown();
    }
    static void UsePort(int port) { ::setenv("RECEIVER_PORT_CLOUD", std::to_string(port).c_str(), 1); }
    void Start()
    {
        ASSERT_EQ(Thread_Start(&TCPThread[0], TCPClient_Thread, &CloudClientInfo[0], 512 * 1024, "cloud-link",
                               THREAD_JOINABLE),
                  0);
    }
    static std::string Account(int port)
    {
        return "{\"f0\":0,\"f26\":{\"f64\":\"127.0.0.1\",\"f65\":" + std::to_string(port) +
               ",\"f66\":\"RTCM32\",\"f67\":\"rover\",\"f68\":\"secret\"}}";
    }

    cloudsim::Platform platform_;
};

}  // namespace

TEST_F(CloudLink, LogsInAndFollowsTheStepsWithFramesArrivingByteByByte)
{
    platform_.byte_by_byte = true;
    platform_.set_account(Account(2101));
    SetFix(1, 10, 0);  // nothing for the fix supervision to report
    CloudTimes.step_wait_ms = 300;  // each answer arrives before the step's message is sent again
    Start();
    ASSERT_TRUE(platform_.wait_for(15, 2, 5000)) << "position uploads after login, version and account";
    auto frames = platform_.frames();
    std::vector<int> ids;
    for (auto &f : frames)
        ids.push_back(f.id);
    ASSERT_GE(ids.size(), 5u);
    EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3), (std::vector<int>{1, 2, 23}));
    EXPECT_FALSE(platform_.broken());
    EXPECT_EQ(platform_.connections(), 1);
    EXPECT_EQ(frames[0].type, std::string("\0\1\2", 3));
    EXPECT_EQ(frames[2].type, std::string("\0\1\1", 3));
    NtripClientBlock client{};
    GetReceiverConfigParaFromShareMemory(47, &client);
    EXPECT_EQ(client.Enable, 1);
    EXPECT_EQ(client.CasterPort, 2101);
    EXPECT_STREQ(client.User, "rover");
    EXPECT_EQ(record_->connected, 1);
    EXPECT_EQ(flag_tcp, 1);
    // Status reports of other threads go out on the same connection.
    Err_Code = -211;
    EXPECT_GT(Cloud_ReportStatusCode(), 0);
    ASSERT_TRUE(platform_.wait_for(28, 1, 2000));
    EXPECT_EQ(Value(platform_.of(28)[0].json, "f83"), "-211");
    EXPECT_FALSE(platform_.broken()) << "frames of several threads never interleave";
}

TEST_F(CloudLink, ReconnectsInPlaceAndLogsInAgain)
{
    platform_.close_after_logins = 1;
    Start();
    ASSERT_TRUE(platform_.wait_for(1, 1, 3000));
    pthread_t receiver = 0, dispatcher = 0;
    ASSERT_TRUE(Eventually([&] { return record_->connected == 1; }, 2000));
    receiver = TCPClient_id;
    dispatcher = TCPClient_id2;
    ASSERT_TRUE(Eventually([&] { return platform_.connections() >= 2 && platform_.of(2).size() >= 1 &&
                                        platform_.of(2).back().connection == 2; },
                           5000))
        << "after the failed send: a new connection, login and version again";
    auto logins = platform_.of(1);
    EXPECT_EQ(logins.back().connection, 2);
    EXPECT_EQ(TCPClient_id, receiver) << "the receiver goes on with the new socket";
    EXPECT_EQ(TCPClient_id2, dispatcher);
    EXPECT_FALSE(platform_.broken());
}

TEST_F(CloudLink, DestroyWhileNotConnectedStopsOnlyTheCloudThread)
{
    UsePort(UnusedPort());
    uint8_t one = 1;
    SetMonitorParaToShareMemory(4, &one);
    Start();
    std::this_thread::sleep_for(100ms);  // connecting, retried every 50 ms
    EXPECT_EQ(record_->connected, 0);
    auto begin = std::chrono::steady_clock::now();
    DestroyTCPClientThread(1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(TCPThread[0], 0u);
    EXPECT_EQ(TCPClient_id, 0u);
    EXPECT_EQ(MonitorByte(4), 0);
    // A new start after the stop works.
    UsePort(platform_.port());
    Start();
    EXPECT_TRUE(platform_.wait_for(1, 1, 3000));
}

// Smart-station mode end to end: the manager starts the cloud connection,
// the platform logs the receiver in and grants an account, the manager starts
// the NTRIP client, which reaches the caster; once the fix holds for twelve
// passes the supervision reports it and the base report follows.
TEST_F(CloudLink, SmartStationEndToEnd)
{
    ScriptedCaster caster({CasterScript({"ICY 200 OK\r\n\r\n", std::string("\xD3\x00\x00\x47\xEA\x4B", 6)})});
    platform_.set_account(Account(caster.port()));
    DevTypeNum = 0;  // cloud switch active high: level 0 lets the cloud in
    root_.write("/sys/class/gpio/gpio" + std::to_string(Ql_GPIO_Number(13)) + "/value", "0\n");
    uint8_t mode = 3, state = 0;
    SetReceiverConfigParaToShareMemory(23, &mode);
    SetMonitorParaToShareMemory(MONITOR_STATION_STATE, &state);
    SetFix(1, 12, 0);
    flag_base_started = 0;
    NtripClientTimes.retry_first_ms = 100;

    std::atomic<bool> stop{false};
    NetworkTrans_ManageInit();
    std::thread manager([&] {
        while (!stop) {
            NetworkTrans_ManagePass();
            std::this_thread::sleep_for(10ms);
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Join()
        {
            stop = true;
            thread.join();
        }
    } join{stop, manager};

    ASSERT_TRUE(platform_.wait_for(23, 1, 5000)) << "logged in and asked for an account";
    ASSERT_TRUE(Eventually([&] { return caster.connections() >= 1 && caster.request(0).find("\r\n\r\n") !=
                                                                          std::string::npos; },
                           5000))
        << "the NTRIP client reached the caster";
    EXPECT_NE(caster.request(0).find("GET /RTCM32 "), std::string::npos) << caster.request(0);
    EXPECT_NE(caster.request(0).find("Authorization: Basic cm92ZXI6c2VjcmV0"), std::string::npos);

    SetFix(4, 12, 1);  // fixed with corrections
    ASSERT_TRUE(platform_.wait_for(25, 1, 5000)) << "base report after the fix";
    auto reports = platform_.of(28);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(Value(reports.back().json, "f83"), "201");
    ASSERT_EQ(platform_.of(24).size(), 1u) << "account released";
    EXPECT_EQ(Value(platform_.of(24)[0].json, "f67"), "\"rover\"");
    EXPECT_EQ(Value(platform_.of(25)[0].json, "f81"), "0");
    EXPECT_TRUE(Eventually([] { return stepByStep == CLOUD_STEP_POSITION; }, 3000)) << "the platform took the report";
    EXPECT_EQ(Err_Code, 101);

    // Leaving work mode 3 ends the cloud connection.
    mode = 0;
    SetReceiverConfigParaToShareMemory(23, &mode);
    EXPECT_TRUE(Eventually([] { return TCPThread[0] == 0; }, 3000));
    stop = true;
    DestroyNtripClientThread();
    NtripClientTimes = NtripClientTiming{};
}

// The person's stand-in: the cloudsim tool logs the receiver in and grants
// the account it was given; it prints every frame it receives.
TEST_F(CloudLink, CloudsimToolServesTheReceiver)
{
    int port = FreeTcpPort();
    std::string out = root_.at("/cloudsim.out");
    pid_t tool = SpawnWithRoot(BinaryPath("tools/cloudsim"),
                               {"--port", std::to_string(port), "--account", "127.0.0.1:2111/MPT:user:pw"},
                               root_.path(), out);
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(WaitForText(out, "listening on 127.0.0.1:" + std::to_string(port), 10));
    UsePort(port);
    SetFix(1, 10, 0);
    Start();
    EXPECT_TRUE(WaitForText(out, "<- 23 {", 10)) << ReadFile(out);
    EXPECT_TRUE(Eventually([] {
        NtripClientBlock client{};
        GetReceiverConfigParaFromShareMemory(47, &client);
        return client.CasterPort == 2111 && std::string(client.MountPoint) == "MPT";
    }, 5000));
    ::kill(tool, SIGTERM);
    int status = 0;
    ::waitpid(tool, &status, 0);
}
