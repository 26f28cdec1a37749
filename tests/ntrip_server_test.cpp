/*
 * Tests the NTRIP server upload path against a scripted local caster: the request builder and
 * reply check as pure functions, the shared ring the upload thread drains, and the thread's
 * connect, retry, give-up and stop behaviour. Test data reaches the thread only through FeedRing,
 * which writes NtripServerInfo under its mutex and notifies. The caster records each connection's
 * request, received bytes and accept and end times, so tests can check byte order and the pauses
 * between attempts. Some tests drive NetworkTrans_ManagePass to see a given-up upload restart
 * after a settings change or a restart request.
 */
#include <pthread.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/cloud_state.h"
#include "net/network_manage.h"
#include "net/ntrip_client.h"
#include "net/ntrip_server.h"
#include "tests/caster_peer.h"
#include "tests/oem_line_fixture.h"

using namespace std::chrono_literals;

namespace {

NtripServerBlock Block(int port, const char *password, const char *mount)
{
    NtripServerBlock b{};
    b.CasterIP[0] = 127;
    b.CasterIP[3] = 1;
    b.CasterPort = port;
    std::snprintf(b.User, sizeof b.User, "%s", "base");
    std::snprintf(b.Password, sizeof b.Password, "%s", password);
    std::snprintf(b.MountPoint, sizeof b.MountPoint, "%s", mount);
    b.DS.hdr.Enable = 1;
    b.DS.hdr.Type = DS_GROUP_R32;
    return b;
}

// Appends to the ring as the transfer manager's feed does: whole messages,
// wrapping at the end, never looking at the read index.
void FeedRing(const std::string &bytes)
{
    // The copy and the index update happen under one lock. The thread therefore never sees a write
    // index that points past bytes not yet copied, and the notify also runs while the lock is
    // held.
    pthread_mutex_lock(&NtripServerInfo.mutex);
    uint32_t w = NtripServerInfo.write_index;
    // first is the part that fits before the ring's end, and the rest wraps to index 0. Example
    // with the 5120-byte ring the ring test implies: w = 5000 and 300 bytes give first = 120, 180
    // bytes at ring[0..179], and write_index 180.
    size_t first = std::min(bytes.size(), static_cast<size_t>(NTRIP_SERVER_RING_SIZE - w));
    std::memcpy(NtripServerInfo.ring + w, bytes.data(), first);
    std::memcpy(NtripServerInfo.ring, bytes.data() + first, bytes.size() - first);
    // The modulo keeps the index below NTRIP_SERVER_RING_SIZE. A write that ends exactly at the
    // ring's end gives 0, which the ring test checks.
    NtripServerInfo.write_index = static_cast<uint32_t>((w + bytes.size()) % NTRIP_SERVER_RING_SIZE);
    NtripServerFeed_NotifyLocked(&NtripServerInfo);
    pthread_mutex_unlock(&NtripServerInfo.mutex);
}

class NtripServer : public OemLineTest {
protected:
    void SetUp() override
    {
        OemLineTest::SetUp();
        // Timing is reset to defaults and then shortened, so retries and idle checks take
        // milliseconds. idle_takes_limit is made huge so the idle board command fires only in the
        // test that lowers it.
        NtripServerTimes = NtripServerTiming{};
        NtripServerTimes.retry_first_ms = 100;
        NtripServerTimes.retry_max_ms = 400;
        NtripServerTimes.idle_sleep_ms = 10;
        NtripServerTimes.idle_takes_limit = 1000000;
        NtripServerTimes.reply_timeout_ms = 1000;
        // The ring is reinitialised and the cloud codes are cleared, so indices or codes left by
        // an earlier test cannot change this one.
        NetworkTrans_InitNtripServerTransInfo();
        Err_Code = 0;
        Last_Err_code = 0;
    }
    void TearDown() override
    {
        // This runs even when an ASSERT ended the test body, so no upload thread outlives its
        // test.
        DestroyNtripServerThread();
        NtripServerTimes = NtripServerTiming{};
        OemLineTest::TearDown();
    }
    void OnlyTheNtripServerConfigured() { OnlyOneNtripLinkConfigured<NtripClientBlock>(ITEM_NTRIP_CLIENT); }
    void Start(const NtripServerBlock &block)
    {
        // The block is copied into the fixture because callers pass a temporary from Block(). The
        // thread gets &block_, which lives as long as the test. Item 48 in shared memory holds the
        // same settings, and Config()->NtripServer reads them back.
        block_ = block;
        SetReceiverConfigParaToShareMemory(48, &block_);
        // A failing ASSERT here returns only from Start, not from the calling test, so the
        // caller's next waits simply time out.
        ASSERT_EQ(pthread_create(&NtripServer_Thread, nullptr, NtripServerTrans_Thread, &block_), 0);
    }
    uint8_t ServerState()
    {
        uint8_t state = 0;
        // Tests expect 1 while an upload is accepted, and 0 when it is stopped, refused or given
        // up.
        GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &state);
        return state;
    }
    NtripServerBlock block_{};
};

}  // namespace

TEST(NtripServerRequest, SourceLine)
{
    char request[5200];
    // A positive return means the request fit. An empty password still leaves both spaces around
    // it. A 5100-character mount cannot fit in 5200 bytes together with the other text, so that
    // call gives -1.
    EXPECT_GT(NtripServer_BuildRequest("secret", "BASE", request, sizeof request), 0);
    EXPECT_STREQ(request, "SOURCE secret /BASE\r\nSource-Agent: QVK_v0.8/2016/1.51\r\n\r\n");
    EXPECT_GT(NtripServer_BuildRequest("", "BASE", request, sizeof request), 0);
    EXPECT_STREQ(request, "SOURCE  /BASE\r\nSource-Agent: QVK_v0.8/2016/1.51\r\n\r\n") << "empty password";
    std::string huge(5100, 'm');
    EXPECT_EQ(NtripServer_BuildRequest("secret", huge.c_str(), request, sizeof request), -1);
}

TEST(NtripServerRing, WrappedWriteIndexGivesTheTailThenTheHead)
{
    NetworkTrans_InitNtripServerTransInfo();
    pthread_mutex_lock(&NtripServerInfo.mutex);
    // i % 251 fills every position with a value that can be predicted from its index, so each
    // check below proves which offset was copied.
    for (int i = 0; i < NTRIP_SERVER_RING_SIZE; ++i)
        NtripServerInfo.ring[i] = static_cast<uint8_t>(i % 251);
    // Read 5000 and write 100 form a wrapped span. Each take returns only one contiguous run:
    // first the tail 5000..5119 (120 bytes), then the head 0..99, then 0 once the indices meet.
    NtripServerInfo.read_index = 5000;
    NtripServerInfo.write_index = 100;
    pthread_mutex_unlock(&NtripServerInfo.mutex);

    // A buffer the size of the ring is enough, because one take never returns more than one
    // contiguous run.
    uint8_t out[NTRIP_SERVER_RING_SIZE];
    ASSERT_EQ(GetNtripServerTransData(&NtripServerInfo, out), 120);
    EXPECT_EQ(out[0], 5000 % 251);
    EXPECT_EQ(out[119], 5119 % 251);
    ASSERT_EQ(GetNtripServerTransData(&NtripServerInfo, out), 100);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[99], 99);
    EXPECT_EQ(GetNtripServerTransData(&NtripServerInfo, out), 0);

    // The write starts at 100 and adds 5020 bytes, so it stops at 5120 and wraps the write index
    // to 0. The 5020 bytes then come back in a single take.
    FeedRing(std::string(5120 - 100, 'a'));  // ends exactly at the ring's end
    EXPECT_EQ(NtripServerInfo.write_index, 0u);
    EXPECT_EQ(GetNtripServerTransData(&NtripServerInfo, out), 5020);
    EXPECT_EQ(GetNtripServerTransData(&NtripServerInfo, out), 0);
}

TEST_F(NtripServer, UploadReachesTheCasterInOrder)
{
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([] { return isNsTransOk == 1; }));
    EXPECT_EQ(caster.request(0), "SOURCE secret /BASE\r\nSource-Agent: QVK_v0.8/2016/1.51\r\n\r\n");
    EXPECT_EQ(ServerState(), 1);

    std::string sent;
    // The messages are 200, 237, … 1643 bytes, 36860 in all, which is more than three ring
    // lengths. Each one is awaited before the next is fed, so the ring never holds more than one
    // message.
    for (int piece = 0; piece < 40; ++piece) {
        std::string message;
        for (int i = 0; i < 200 + piece * 37; ++i)
            message.push_back(static_cast<char>((piece * 31 + i) & 0xff));
        FeedRing(message);
        sent += message;
        ASSERT_TRUE(WaitFor([&] { return caster.received(0).size() == sent.size(); }, 2000ms)) << piece;
    }
    EXPECT_GT(sent.size(), 3u * NTRIP_SERVER_RING_SIZE) << "the ring wrapped several times";
    EXPECT_TRUE(caster.received(0) == sent);

    testing::internal::CaptureStdout();
    // Stopping is expected to log success, zero the thread handle, the state and isNsTransOk,
    // clear Enable in the stored settings, and close the caster's connection.
    DestroyNtripServerThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NtripServerThread cancel success!"), std::string::npos);
    EXPECT_EQ(NtripServer_Thread, 0u);
    EXPECT_EQ(ServerState(), 0);
    EXPECT_EQ(isNsTransOk, 0);
    EXPECT_EQ(Config()->NtripServer.DS.hdr.Enable, 0);
    EXPECT_TRUE(WaitFor([&] { return caster.ended(0); }, 1000ms));
}

TEST_F(NtripServer, DataFromBeforeTheConnectionIsNotSent)
{
    // These bytes are in the ring before the thread starts. Only what is fed after the upload is
    // accepted may reach the caster.
    FeedRing("stale");
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([] { return isNsTransOk == 1; }));
    FeedRing("fresh");
    ASSERT_TRUE(WaitFor([&] { return caster.received(0).size() >= 5; }));
    // The short wait lets any extra bytes arrive, so the exact comparison would catch stale data
    // sent after "fresh".
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(caster.received(0), "fresh");
}

// A caster that accepts the upload and drops it at once is asked again after
// pauses that double up to the limit.
TEST_F(NtripServer, UploadsDroppedAtOnceAreRetriedAfterGrowingPauses)
{
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([&] { return caster.connections() >= 5; }, 5000ms));
    DestroyNtripServerThread();
    // Each pause runs from the end of connection i to the accept of connection i+1. It starts at
    // retry_first_ms (100) and doubles, capped at retry_max_ms (400): 100, 200, 400, 400. The
    // margins allow for scheduling delay.
    const int expected_pause_ms[] = {100, 200, 400, 400};
    for (int i = 0; i < 4; ++i) {
        auto gap = caster.accepted_at(i + 1) - caster.ended_at(i);
        EXPECT_GE(gap, std::chrono::milliseconds(expected_pause_ms[i] - 15)) << "attempt " << i + 1;
        EXPECT_LT(gap, std::chrono::milliseconds(expected_pause_ms[i] + 300)) << "attempt " << i + 1;
    }
}

// An upload that lasted is resumed at once when it is lost; if the caster is
// not back yet, the next attempts follow the first pause twice and then
// doubling pauses.
TEST_F(NtripServer, LostUploadThatLastedIsRetriedAtOnce)
{
    NtripServerTimes.retry_first_ms = 200;
    NtripServerTimes.retry_max_ms = 800;
    // With lasting_ms at 100, the first upload, which the caster keeps open for a while, counts as
    // lasting. Losing it gives an immediate retry, and the 503 refusals that follow bring back the
    // 200, 200, 400 pauses.
    NtripServerTimes.lasting_ms = 100;
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0, 250},
                           {{"HTTP/1.1 503 Busy\r\n\r\n"}, 0, 0},
                           {{"HTTP/1.1 503 Busy\r\n\r\n"}, 0, 0},
                           {{"HTTP/1.1 503 Busy\r\n\r\n"}, 0, 0},
                           {{"ICY 200 OK\r\n"}, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([&] { return caster.connections() >= 5; }, 5000ms));
    const int expected_pause_ms[] = {0, 200, 200, 400};
    for (int i = 0; i < 4; ++i) {
        auto gap = caster.accepted_at(i + 1) - caster.ended_at(i);
        EXPECT_GE(gap, std::chrono::milliseconds(expected_pause_ms[i] - 15)) << "attempt " << i + 1;
        EXPECT_LT(gap, std::chrono::milliseconds(expected_pause_ms[i] + 150)) << "attempt " << i + 1;
    }
    ASSERT_TRUE(WaitFor([] { return isNsTransOk == 1; }));
    FeedRing("after the reconnect");
    // The fifth connection is the first one accepted after the refusals, so the data fed now must
    // arrive on connection index 4.
    EXPECT_TRUE(WaitFor([&] { return caster.received(4) == "after the reconnect"; }));
}

TEST_F(NtripServer, BadPasswordGivesUpUntilTheServerIsEnabledAgain)
{
    ScriptedCaster caster({{{"ERROR - Bad Password\r\n"}, 0, 0}});
    Start(Block(caster.port(), "wrong", "BASE"));
    // The refused password is expected to end the thread by itself and set the give-up mode. No
    // further attempt should follow.
    ASSERT_TRUE(WaitFor([] { return NtripServer_Ended(); }));
    EXPECT_EQ(inputmode, NTRIP_SERVER_MODE_GIVE_UP);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(caster.connections(), 1) << "a refused password is not sent again";
    // The handle is still set because the thread exited on its own, and that is also why the later
    // stop logs "cancel failed".
    EXPECT_NE(NtripServer_Thread, 0u) << "the thread ended by itself";
    EXPECT_EQ(ServerState(), 0) << "a given-up upload is not shown as running";
    testing::internal::CaptureStdout();
    DestroyNtripServerThread();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("NtripServerThread cancel failed!"), std::string::npos);

    Start(Block(caster.port(), "corrected", "BASE"));
    // A connection counts once accepted; its request arrives after.
    EXPECT_TRUE(WaitFor([&] { return caster.request(1).find("\r\n\r\n") != std::string::npos; }));
    EXPECT_EQ(caster.request(1), "SOURCE corrected /BASE\r\nSource-Agent: QVK_v0.8/2016/1.51\r\n\r\n");
}

TEST_F(NtripServer, IdleUploadCommandsTheBoardAgain)
{
    // At 5, a few empty takes (idle_sleep_ms is 10) are enough for the thread to write the
    // interface mode command to the board line, which the fixture's board_ reads.
    NtripServerTimes.idle_takes_limit = 5;
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    const std::string command = "interfacemode com2 compass compass on\r\n";
    EXPECT_EQ(board_->read_bytes(command.size(), 2000ms), command);
}

TEST_F(NtripServer, StopEndsTheReconnectWait)
{
    NtripServerTimes.retry_first_ms = 60000;
    // Nothing listens on the port, so the first connect fails and the thread starts a 60-second
    // pause. Stopping within one second shows that the pause can be interrupted.
    Start(Block(UnusedPort(), "secret", "BASE"));
    std::this_thread::sleep_for(200ms);
    auto before = std::chrono::steady_clock::now();
    DestroyNtripServerThread();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(NtripServer_Thread, 0u);
}

TEST_F(NtripServer, ReconnectsAndTheCloudCode)
{
    for (int last : {CLOUD_ERR_FIXED, CLOUD_ERR_NO_LOGIN}) {
        Err_Code = last;
        int calls = 0;
        // This first loop only has to reach the replacement once, since the count at the test's
        // start is not known. The second loop then measures the exact number of calls from there.
        while (Err_Code != CLOUD_ERR_SERVER_RECONNECTS && calls < 10) {
            reconnect(0);
            ++calls;
        }
        ASSERT_EQ(Err_Code, CLOUD_ERR_SERVER_RECONNECTS);
        Err_Code = last;
        calls = 0;
        while (Err_Code != CLOUD_ERR_SERVER_RECONNECTS && calls < 10) {
            reconnect(0);
            ++calls;
        }
        // The replacement comes on the sixth call, and the code it replaced is kept in
        // Last_Err_code.
        EXPECT_EQ(calls, 6) << "on the call after five counted ones";
        EXPECT_EQ(Last_Err_code, last);
    }
    // A code other than CLOUD_ERR_FIXED and CLOUD_ERR_NO_LOGIN stays as it is, however many
    // reconnects happen.
    Err_Code = -211;
    for (int i = 0; i < 12; ++i)
        reconnect(0);
    EXPECT_EQ(Err_Code, -211) << "other codes are not replaced";

    // An accepted upload restores the code the reconnects replaced.
    Err_Code = CLOUD_ERR_SERVER_RECONNECTS;
    Last_Err_code = CLOUD_ERR_FIXED;
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0}});
    Start(Block(caster.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([] { return isNsTransOk == 1; }));
    EXPECT_EQ(Err_Code, CLOUD_ERR_FIXED);
}

TEST(NtripServerReply, OnlyASuccessStatusLineAcceptsTheUpload)
{
    const struct {
        const char *reply;
        int accepted;
    } cases[] = {
        {"ICY 200 OK\r\n", 1},
        {"ICY 200 OK", 1},
        {"ICY 200 OK \r\nServer: x\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\r\n\r\n", 1},
        {"ERROR - Mount Point NOT OK\r\n", 0},
        {"ICY 200 NOT OK\r\n", 0},
        {"ICY 200 OK but not really\r\n", 0},
        {"HTTP/1.1 401 Unauthorized\r\nX-Status: OK\r\n\r\n", 0},
        {"OK\r\n", 0},
        {"ERROR - Bad Password\r\n", 0},
        {"", 0},
    };
    // The first status line must be "ICY 200 OK" or "HTTP/1.1 200 OK", optionally followed by
    // spaces or CR LF. Extra words, a later header and an empty reply of length 0 are all refused.
    for (const auto &c : cases)
        EXPECT_EQ(NtripServer_CheckReply(c.reply, static_cast<int>(std::strlen(c.reply))), c.accepted) << c.reply;
}

TEST(NtripServerRequest, SettingsThatWouldBreakTheSourceLineAreRefused)
{
    char request[5200];
    const struct {
        const char *password, *mount;
    } cases[] = {{"pass word", "BASE"}, {"secret", "BA SE"}, {"secret", "BASE\r\nX-Evil: 1"}, {"se\ncret", "BASE"}};
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(NtripServer_BuildRequest(c.password, c.mount, request, sizeof request), -2) << c.mount;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("refused"), std::string::npos);
        EXPECT_EQ(log.find(c.password), std::string::npos) << "the password is never logged";
    }
}

TEST_F(NtripServer, NotOkReplyAndSplitOkReply)
{
    ScriptedCaster refusing({{{"ERROR - Mount Point NOT OK\r\n"}, 0}});
    Start(Block(refusing.port(), "secret", "BASE"));
    // After a refused mount the thread keeps trying again, but it never uploads, so bytes fed
    // meanwhile reach neither connection.
    ASSERT_TRUE(WaitFor([&] { return refusing.connections() >= 2; }, 3000ms));
    FeedRing("never uploaded");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(isNsTransOk, 0);
    EXPECT_EQ(refusing.received(0), "");
    EXPECT_EQ(refusing.received(1), "");
    DestroyNtripServerThread();

    // The success line arrives in two pieces, 60 apart. It must still be accepted on the first
    // connection, without a reconnect.
    ScriptedCaster split({{{"ICY 2", "00 OK\r\n"}, 60}});
    Start(Block(split.port(), "secret", "BASE"));
    ASSERT_TRUE(WaitFor([] { return isNsTransOk == 1; }, 3000ms));
    FeedRing("uploaded");
    EXPECT_TRUE(WaitFor([&] { return split.received(0) == "uploaded"; }));
    EXPECT_EQ(split.connections(), 1);
}

TEST_F(NtripServer, RefusedSettingsGiveUpWithoutConnecting)
{
    ScriptedCaster caster({{{"ICY 200 OK\r\n"}, 0}});
    testing::internal::CaptureStdout();
    // A mount containing CR LF is refused before any connect: the thread ends, logs the refusal,
    // and the state stays 0.
    Start(Block(caster.port(), "secret", "BASE\r\nX-Evil: 1"));
    ASSERT_TRUE(WaitFor([] { return NtripServer_Ended(); }));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("mount point refused"), std::string::npos) << log;
    EXPECT_EQ(caster.connections(), 0);
    EXPECT_EQ(ServerState(), 0);
}

// The manager's passes: a wrong password makes the upload give up; saving the
// right one starts a fresh upload, and no log line ever holds a password.
TEST_F(NtripServer, GivenUpUploadRestartsWhenTheSettingsChange)
{
    const char kWrong[] = "Wr0ngSecretPw";
    const char kRight[] = "R1ghtSecretPw";
    ScriptedCaster caster({{{"ERROR - Bad Password\r\n"}, 0, 0}, {{"ICY 200 OK\r\n"}, 0}});
    OnlyTheNtripServerConfigured();
    NtripServerBlock wrong = Block(caster.port(), kWrong, "BASE");
    SetReceiverConfigParaToShareMemory(48, &wrong);
    NetworkTrans_ManageInit();
    // Each poll runs one manager pass first, so the manager does its work while the test waits.
    auto pass_until = [](const std::function<bool()> &done, std::chrono::milliseconds limit) {
        return WaitFor(
            [&] {
                NetworkTrans_ManagePass();
                return done();
            },
            limit);
    };

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Outcomes are kept in locals and checked only after both captures end, so no expectation runs
    // while output is being captured.
    bool gave_up = pass_until([] { return NtripServer_Ended(); }, 5000ms);
    bool stayed = !pass_until([&] { return caster.connections() > 1; }, 300ms);
    uint8_t state_given_up = ServerState();

    NtripServerBlock right = wrong;
    std::snprintf(right.Password, sizeof right.Password, "%s", kRight);
    SetReceiverConfigParaToShareMemory(48, &right);
    bool uploading = pass_until([] { return isNsTransOk == 1; }, 5000ms);
    FeedRing("corrections");
    bool received = WaitFor([&] { return caster.received(1) == "corrections"; });
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(gave_up);
    EXPECT_TRUE(stayed) << "no attempts while given up";
    EXPECT_EQ(state_given_up, 0);
    EXPECT_TRUE(uploading) << "the new password started a new upload";
    EXPECT_TRUE(received);
    EXPECT_EQ(ServerState(), 1);
    EXPECT_EQ(caster.request(1), std::string("SOURCE ") + kRight + " /BASE\r\nSource-Agent: QVK_v0.8/2016/1.51\r\n\r\n");
    // A given-up upload is restarted while the server stays enabled, unlike an explicit stop,
    // which clears Enable.
    EXPECT_EQ(Config()->NtripServer.DS.hdr.Enable, 1) << "still enabled";
    for (const std::string &log : {out, err}) {
        EXPECT_EQ(log.find(kWrong), std::string::npos) << log;
        EXPECT_EQ(log.find(kRight), std::string::npos) << log;
    }
    // The request is logged on stderr with the password shown as eight asterisks, whatever its
    // length.
    EXPECT_NE(err.find("SOURCE ******** /BASE"), std::string::npos) << err;
}

// The manager's passes: saving the settings unchanged (operation 58 asks for
// a restart) starts a given-up upload again, and leaves one that is
// uploading alone.
TEST_F(NtripServer, RestartRequestStartsOnlyAnUploadThatIsNotRunning)
{
    ScriptedCaster caster({{{"ERROR - Bad Password\r\n"}, 0, 0}, {{"ICY 200 OK\r\n"}, 0}});
    OnlyTheNtripServerConfigured();
    NtripServerBlock block = Block(caster.port(), "secret", "BASE");
    SetReceiverConfigParaToShareMemory(48, &block);
    NetworkTrans_ManageInit();
    auto pass_until = [](const std::function<bool()> &done, std::chrono::milliseconds limit) {
        return WaitFor(
            [&] {
                NetworkTrans_ManagePass();
                return done();
            },
            limit);
    };
    ASSERT_TRUE(pass_until([] { return NtripServer_Ended(); }, 5000ms));
    EXPECT_FALSE(pass_until([&] { return caster.connections() > 1; }, 300ms)) << "given up, settings unchanged";

    // The restart request makes the next passes start the given-up upload again. It sends the
    // identical request on a second connection.
    NtripServer_RequestRestart();
    ASSERT_TRUE(pass_until([] { return isNsTransOk == 1; }, 5000ms));
    EXPECT_EQ(caster.connections(), 2);
    EXPECT_EQ(caster.request(1), caster.request(0));
    EXPECT_EQ(ServerState(), 1);
    EXPECT_EQ(Config()->NtripServer.DS.hdr.Enable, 1);

    NtripServer_RequestRestart();
    // A second request while the upload runs must neither open a third connection nor close the
    // second one, and data keeps flowing on connection 1.
    EXPECT_FALSE(pass_until([&] { return caster.connections() > 2 || caster.ended(1); }, 300ms))
        << "an upload that runs is not restarted";
    FeedRing("still the same upload");
    EXPECT_TRUE(WaitFor([&] { return caster.received(1) == "still the same upload"; }));
}
