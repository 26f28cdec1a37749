// The Bluetooth data channel end to end inside the process: a controller
// connects to the SPP socket of the PC stack, the reader hands its lines to
// the Bluetooth command channel, and the test sees what reached the OEM
// board (a pseudo-terminal), COM1, the configuration and the operation
// mailbox.  The OTG channel and the line framing are tested directly.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/bt_diff_output.h"
#include "command/bt_followup.h"
#include "bluetooth/bt_link.h"
#include "bluetooth/bt_send.h"
#include "command/channel_cmd.h"
#include "command/otg_send.h"
#include "command/radio_msg.h"
#include "app/operate.h"
#include "device/board_hardware.h"
#include "device/dev_detect.h"
#include "ins/ins_output.h"
#include "gnss/frame_handlers.h"
#include "net/ntrip_client.h"
#include "platform/platform.h"
#include "platform/ql_gpio.h"
#include "tests/com1_test_fixture.h"
#include "tests/spp_peer.h"
#include "update/bt_update.h"

namespace {

// Tests read the controller's replies up to this text and treat it as the end of the answer to a
// chunk. In the log batch test, the COM2 acceptance must already appear before it.
constexpr char kAcceptedCom3[] = "\r\nOK!\r\nCommand accepted! Port: COM3.\r\n";

// Stands in for the main loop: takes every posted operation, records its
// code and executes operation 58 (the NTRIP server switch) for real.
class OperationLoop {
public:
    // The constructor starts a polling thread at once, so an operation posted any time after
    // construction is seen. Create it before connecting a controller.
    OperationLoop()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                uint8_t pair[2] = {};
                // GetMonitorOperate fills pair[0] with the posted operation code and pair[1] with
                // its state. Only a pending operation is acted on.
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING) {
                    if (pair[0] == 58) {
                        // Operation 58 goes through the real handler, so its effects on the
                        // configuration and the board can be checked. Every other code is cleared
                        // and its state reset to 0 without being executed, which lets the poster
                        // see it finished.
                        Tolvan_OperateHandle(&TolvanConfig);
                    } else {
                        ClearMonitorOperate();
                        SetMonitorOperateState(0);
                    }
                    // Codes are recorded under the mutex because codes() and saw() read them from
                    // the test thread.
                    std::lock_guard<std::mutex> hold(mutex_);
                    codes_.push_back(pair[0]);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~OperationLoop()
    {
        // The flag is only checked at the top of each pass, so the join waits for the current pass
        // to end, including a running operation 58.
        stop_ = true;
        thread_.join();
    }
    std::vector<int> codes()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // A copy is returned so callers can search it without holding the lock while the thread
        // keeps appending.
        return codes_;
    }
    bool saw(int code)
    {
        auto c = codes();
        return std::find(c.begin(), c.end(), code) != c.end();
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> codes_;
};

// BtCommand and OtgCommand are globals that outlive a test. Clearing every request flag and
// setting selector to -1 keeps a request left by one test from being served in the next.
void ResetChannel(CommandChannel &c)
{
    c.selector = -1;
    c.tcp_client_request = 0;
    c.default_output_request = 0;
    c.message_list_request = 0;
    c.model_features_request = 0;
    c.version_request = 0;
    c.si_requested = 0;
    c.radio_switched_on = 0;
    c.vd_length = 0;
    c.vd_new = 0;
}

class BtTest : public Com1Test {
protected:
    void SetUp() override
    {
        Com1Test::SetUp();
        // The time scale is set back to 1.0 in TearDown.
        Platform_SetTimeScale(0.0);
        ChannelTimes = ChannelTiming{};
        // Shortened channel waits keep exchanges, such as the four-try TCP Client exchange, within
        // the test timeouts.
        ChannelTimes.exchange_wait_ms = 60;
        ChannelTimes.reply_gap_ms = 1;
        ChannelTimes.otg_reply_gap_ms = 1;
        ChannelTimes.settle_ms = 1;
        ResetChannel(BtCommand);
        ResetChannel(OtgCommand);
        nf3303_app.serial_passthrough = 0;
        nf3303_app.debug_echo = 0;
        // SendMsg2BT returns 0 and sends nothing while flag_get_timea is 0, while ss_flag is 1 or
        // while EC20_upflag_bt is 2 (see SendConditions). These three values therefore let replies
        // reach the controller.
        flag_get_timea = 1;
        EC20_upflag_bt = 0;
        ss_flag = 0;
        radio_power_on = 1;  // no settling waits
        // Zeroed version buffers mean a version reply carries no content unless a test fills the
        // buffers first, as VersionAndModelFeaturesReplies does.
        std::memset(BT_VersionBMsg, 0, sizeof BT_VersionBMsg);
        std::memset(BT_VersionAMsg, 0, sizeof BT_VersionAMsg);
        // The COM1 route pin starts as a high output. Tests expect "tst connect lemo com1" and the
        // end of external-COM passthrough to drive it low.
        ASSERT_EQ(Ql_GPIO_Init(BOARD_COM1_ROUTE_PIN, PINDIRECTION_OUT, PINLEVEL_HIGH, PINPULLSEL_DISABLE), 0);
        // The SPP listener must be up before Connect() can reach it.
        ASSERT_EQ(BT_BringUp(), 0);
    }
    void TearDown() override
    {
        BT_Shutdown();
        // After shutdown, no connection may be counted and the reader thread id must be cleared,
        // or the next test would start with a live reader.
        EXPECT_EQ(rfcomm_connected.load(), 0u);
        EXPECT_EQ(thread_id_rfcomm_read, pthread_t{});
        // Undoes the OTG mode 1 that the OTG chunk test switches on.
        Otg_SetMode(0);
        Platform_SetTimeScale(1.0);
        flag_get_timea = 0;
        Com1Test::TearDown();
    }
    // A controller on SPP, once the receiver saw it connect.
    std::unique_ptr<SppPeer> Connect()
    {
        auto peer = std::make_unique<SppPeer>();
        // Waiting for nf3303_app.connected, not only the socket, keeps a test from sending before
        // the receiver has registered the connection; such a send could be dropped.
        EXPECT_TRUE(peer->connected());
        EXPECT_TRUE(Eventually([] { return nf3303_app.connected.load() == 1; }, 3000));
        return peer;
    }
    // What the board received until `text` (included).
    std::string BoardThrough(const std::string &text) { return board_->read_until(text) + text; }

    std::string DataLinkAndMode()
    {
        // The result reads as "DataLink/WorkMode", for example "5/0" after a VD frame switches to
        // transparent mode.
        return std::to_string(Cfg()->DataLink) + "/" + std::to_string(Cfg()->WorkMode);
    }
};

// ---------------------------------------------------------------------------
// The controller's batch of log lines

TEST_F(BtTest, LogBatchIsForwardedAndSelectsTheMsmOutputOfTheNtripServer)
{
    OperationLoop loop;
    ConfigRecord *cfg = Cfg();
    // The server starts as R30 with all R32 slots on. The batch must switch the type to R32 and
    // leave only the slots its lines name.
    cfg->NtripServer.Enable = 1;
    cfg->NtripServer.DS.hdr.Enable = 1;
    cfg->NtripServer.DS.hdr.Type = DS_GROUP_R30;
    for (auto &e : cfg->NtripServer.DS.R32)
        e.Enable = 1;
    auto controller = Connect();
    const std::string batch =
        "log com2 rtcm1033b ontime 10\r\n"
        "log com2 rtcm1074b ontime 1\r\n"
        "log com2 rtcm1084b ontime 1\r\n"
        "log com2 rtcm1005b ontime 10\r\n";
    controller->send(batch);
    std::string replies = controller->read_through(kAcceptedCom3);
    EXPECT_NE(replies.find("Command accepted! Port: COM2."), std::string::npos) << replies;
    // read_until excludes the marker, so the expected text is the batch minus its last line, which
    // is 30 bytes: "log com2 rtcm1005b ontime 10\r\n". The board gets the lines verbatim, while
    // the controller sees each COM2 line acknowledged.
    EXPECT_EQ(board_->read_until("log com2 rtcm1005b ontime 10\r\n"), batch.substr(0, batch.size() - 30));

    // Operation 58 is posted by the channel and executed by OperationLoop. The configuration
    // checks below are only meaningful after it ran.
    ASSERT_TRUE(Eventually([&] { return loop.saw(58); }, 3000));
    EXPECT_EQ(cfg->NtripServer.DS.hdr.Type, DS_GROUP_R32);
    std::vector<int> enabled;
    for (int i = 0; i < DS_CAP_R32; ++i)
        if (cfg->NtripServer.DS.R32[i].Enable)
            enabled.push_back(i);
    // Of the R32 table that was fully enabled, only slots 0, 2, 8 and 9 remain after the four log
    // lines.
    EXPECT_EQ(enabled, (std::vector<int>{0, 2, 8, 9}));
    uint8_t server_state = 0;
    // Running operation 58 also publishes the NTRIP server state 1 in shared memory.
    GetMonitorParaFromShareMemory(MONITOR_NTRIP_SERVER_STATE, &server_state);
    EXPECT_EQ(server_state, 1);
    // Operation 58 applied: the board is asked for the enabled messages on port 2.
    std::string commands, upper;
    Eventually(
        [&] {
            // Board output is collected in 50 ms quiet reads for up to 5 s. An upper-case copy is
            // searched, so the letter case of the board commands does not matter.
            commands += board_->read_quiet(std::chrono::milliseconds(50));
            upper = commands;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            return upper.find("RTCM1074") != std::string::npos && upper.find("RTCM1084") != std::string::npos;
        },
        5000);
    EXPECT_NE(upper.find("RTCM1074"), std::string::npos) << commands;
    EXPECT_NE(upper.find("RTCM1084"), std::string::npos) << commands;
    // RTCM1094 was never logged, so the switch must not request it even though the R32 group is
    // active.
    EXPECT_EQ(upper.find("RTCM1094"), std::string::npos) << commands;
}

TEST_F(BtTest, StoredR30WithOnlyStationLinesKeepsItsTypeAndStillPostsTheSwitch)
{
    OperationLoop loop;
    ConfigRecord *cfg = Cfg();
    // Only the R30 table is fully enabled here, and the single station line names slot 2.
    cfg->NtripServer.DS.hdr.Type = DS_GROUP_R30;
    for (auto &e : cfg->NtripServer.DS.R30)
        e.Enable = 1;
    auto controller = Connect();
    controller->send("log com2 rtcm1005b ontime 10\r\n");
    ASSERT_TRUE(Eventually([&] { return loop.saw(58); }, 3000));
    EXPECT_EQ(cfg->NtripServer.DS.hdr.Type, DS_GROUP_R30);
    for (int i = 0; i < DS_CAP_R30; ++i)
        EXPECT_EQ(cfg->NtripServer.DS.R30[i].Enable, i == 2 ? 1 : 0) << "slot " << i;
}

TEST(DiffOutput, TheLinesDecideTheGroupAndItsSlots)
{
    // Each case gives the stored type, the lines, the type DiffOutput_Apply must return and store,
    // the group whose enables are inspected, and the slots expected on in it.
    struct Case {
        int stored;
        const char *lines;
        int type;
        int group;  // group whose enables are checked
        std::vector<int> slots;
    };
    const Case cases[] = {
        {DS_GROUP_R30, "log com2 rtcm1033b ontime 10\r\nlog com2 rtcm1074b ontime 1\r\n", DS_GROUP_R32, DS_GROUP_R32,
         {0, 9}},
        {DS_GROUP_R30, "log com2 rtcm1005b ontime 10\r\n", DS_GROUP_R30, DS_GROUP_R30, {2}},
        {0, "log com2 rtcm31 ontime 1\r\n", DS_GROUP_R23, DS_GROUP_R23, {3}},
        {0, "log com2 rtcm3 ontime 1\r\nlog com2 rtcm31 ontime 1\r\n", DS_GROUP_R23, DS_GROUP_R23, {1, 3}},
        {DS_GROUP_R23, "log com2 rtcm1819 ontime 1\r\n", DS_GROUP_R23, DS_GROUP_R23, {6, 7}},
        {DS_GROUP_R23, "log com2 rtcm1 ontime 1\r\nlog com2 rtcm1004b ontime 1\r\n", DS_GROUP_R23, DS_GROUP_R23,
         {0}},
        {0, "log com2 rtcm1004b ontime 1\r\nlog com2 rtcm1 ontime 1\r\n", DS_GROUP_R30, DS_GROUP_R30, {1}},
        {0, "LOG COM2 CMROBSB ONTIME 1\r\n", DS_GROUP_CMR, DS_GROUP_CMR, {1}},
        // Not a differential group: nothing changes.
        {DS_GROUP_CUSTOM, "log com2 rtcm1005b ontime 10\r\n", DS_GROUP_CUSTOM, DS_GROUP_R30, {0, 1, 2}},
        // An unlog line asks for nothing.
        {DS_GROUP_R30, "unlog com2 rtcm1074b\r\n", DS_GROUP_R30, DS_GROUP_R30, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        DSConfigDiff s{};
        s.hdr.Type = static_cast<int8_t>(c.stored);
        // Pre-enabling R30 slots 0 to 2 makes two outcomes visible. A non-differential stored type
        // leaves them as they were ({0, 1, 2}), while an unlog-only batch on R30 clears them all
        // ({}).
        for (int i = 0; i < 3; ++i)
            s.R30[i].Enable = 1;
        EXPECT_EQ(DiffOutput_Apply(&s, c.lines, static_cast<int>(std::strlen(c.lines))), c.type);
        EXPECT_EQ(s.hdr.Type, c.type);
        // Any group other than R23, R30 or R32 is read as CMR. Only CMR uses its own capacity, and
        // the others are scanned over 20 slots.
        const DSMsgEntry *group = c.group == DS_GROUP_R23   ? s.R23
                                  : c.group == DS_GROUP_R30 ? s.R30
                                  : c.group == DS_GROUP_R32 ? s.R32
                                                            : s.CMR;
        int capacity = c.group == DS_GROUP_CMR ? DS_CAP_CMR : 20;
        std::vector<int> enabled;
        for (int i = 0; i < capacity; ++i)
            if (group[i].Enable)
                enabled.push_back(i);
        EXPECT_EQ(enabled, c.slots);
    }
}

// ---------------------------------------------------------------------------
// Framing and the interception table

TEST(ChannelFrame, WordReplacementAndLineSplitting)
{
    const struct {
        const char *in;
        const char *out;
    } words[] = {
        {"set datalink radio on\r\n", "set datalink com3 on\r\n"},
        {"log gprs bluetooth radio\r\n", "log com2 bluetooth radio\r\n"},
        {"bluetooth radio\r\n", "com2 radio\r\n"},
        {"radioradio\r\n", "com3radio\r\n"},
        {"nothing\r\n", "nothing\r\n"},
    };
    for (const auto &w : words) {
        char line[64];
        int n = static_cast<int>(std::strlen(w.in));
        // The NUL is copied too, because the replacement works on a terminated buffer and reports
        // the new length through n.
        std::memcpy(line, w.in, static_cast<size_t>(n) + 1);
        Channel_ReplaceWords(line, &n, sizeof line);
        EXPECT_EQ(std::string(line, static_cast<size_t>(n)), w.out);
    }
    char small[8] = "ab";
    int n = 2;
    // "a123456789" needs 10 bytes plus NUL, which exceeds the 8-byte buffer. StrReplace returns 0
    // and leaves both the text and n as they were.
    EXPECT_EQ(StrReplace(small, &n, sizeof small, "b", "123456789"), 0);  // would not fit
    EXPECT_EQ(std::string(small, 2), "ab");

    // Static storage keeps the 60-entry line table out of the test's stack frame.
    static ChannelLines lines;
    std::string chunk = "one\r\ntwo\r\nno end";
    // A trailing fragment without CRLF ("no end") is not counted as a line.
    EXPECT_EQ(mysplit_line(chunk.data(), static_cast<int>(chunk.size()), &lines), 2);
    EXPECT_EQ(std::string(lines.text[1], static_cast<size_t>(lines.length[1])), "two\r\n");
    std::string many;
    for (int i = 0; i < 61; ++i)
        many += "l" + std::to_string(i) + "\r\n";
    // 61 complete lines yield 60, the table's limit, and the rest are dropped.
    EXPECT_EQ(mysplit_line(many.data(), static_cast<int>(many.size()), &lines), 60);
    std::string longline = std::string(1347, 'x') + "\r\nshort\r\n";
    // The 1347-byte line is skipped entirely, so "short" becomes entry 0. Entries are
    // NUL-terminated, as std::string(text[0]) relies on.
    EXPECT_EQ(mysplit_line(longline.data(), static_cast<int>(longline.size()), &lines), 1);
    EXPECT_EQ(std::string(lines.text[0]), "short\r\n");
}

TEST_F(BtTest, ConsumedAndForwardedLinesInOneChunk)
{
    ForwardBuffer forward{};
    std::string chunk = "tst connect lemo com1\r\nlog com2 gpgga ontime 1\r\n";
    // A result of -10 reports that the chunk held a consumed line. The buffer then receives only
    // the remaining line, and the tst connect line drives the COM1 route pin low as a side effect.
    EXPECT_EQ(DecodeBtMessagePara(chunk.data(), static_cast<int>(chunk.size()), &forward), -10);
    EXPECT_EQ(std::string(forward.text, static_cast<size_t>(forward.length)), "log com2 gpgga ontime 1\r\n");
    EXPECT_EQ(Ql_GPIO_GetLevel(BOARD_COM1_ROUTE_PIN), PINLEVEL_LOW);

    forward = {};
    chunk = "log bestposb ontime 1\r\nlog com2 gpgga ontime 1\r\n";
    EXPECT_EQ(DecodeBtMessagePara(chunk.data(), static_cast<int>(chunk.size()), &forward), 0);
    EXPECT_EQ(std::string(forward.text, static_cast<size_t>(forward.length)), chunk);
    forward = {};
    // Those 23 bytes are exactly the first line. Decoded alone it returns 3, whereas inside the
    // two-line chunk the result was 0 and everything was forwarded.
    EXPECT_EQ(DecodeBtMessagePara(chunk.data(), 23, &forward), 3);  // the "log bestposb" line alone
    EXPECT_EQ(std::string(forward.text, static_cast<size_t>(forward.length)), "log bestposb ontime 1\r\n");
}

TEST_F(BtTest, DatalinkRadioOnIsTheSameAsCom3On)
{
    for (const char *line : {"set datalink radio on\r\n", "set datalink com3 on\r\n"}) {
        SCOPED_TRACE(line);
        Cfg()->Radio_Enable = 0;
        Cfg()->DataLink = 0;
        Cfg()->NtripClient.Enable = 1;
        Cfg()->NtripServer.Enable = 1;
        radio_power_on = 0;
        ForwardBuffer forward{};
        // Both spellings are consumed. They enable the radio, set DataLink to 1, switch both NTRIP
        // roles off and power the radio on.
        EXPECT_EQ(DecodeBtMessagePara(line, static_cast<int>(std::strlen(line)), &forward), -10);
        EXPECT_EQ(forward.length, 0);
        EXPECT_EQ(Cfg()->Radio_Enable, 1);
        EXPECT_EQ(Cfg()->DataLink, 1);
        EXPECT_EQ(Cfg()->NtripClient.Enable, 0);
        EXPECT_EQ(Cfg()->NtripServer.Enable, 0);
        EXPECT_EQ(radio_power_on.load(), 1);
    }
}

TEST_F(BtTest, InterceptionResultsOnBluetoothAndOtg)
{
    // Each line is decoded once per channel. bt and otg are the expected results, and operation is
    // the code the Bluetooth decode must post.
    const struct {
        const char *line;
        int bt;
        int otg;
        int operation;  // posted on Bluetooth
    } cases[] = {
        {"log os version\r\n", -10, 0, 0},
        {"log version\r\n", -101, 0, 0},
        {"log versionb\r\n", -101, -101, 0},
        {"log modelfeaturesb\r\n", -100, -100, 0},
        {"set cpufreq 1200\r\n", -21, 0, 0},
        {"interfacemode com2 auto auto on\r\n", -35, -35, 0},
        {"unlogall thisport\r\n", -1, -1, 0},
        {"$$RI\r\n", -98, 0, 0},
        {"os save open\r\n", -4, 0, 0},
        {"freset\r\n", 2, 0, 38},
        {"please freset\r\n", 0, 0, 0},
        {"saveconfig\r\n", 3, 3, 61},
        {"log loglista\r\n", 3, 0, 0},
        {"unlog tiltsensorstatusb\r\n", -21, 0, 0},
        {"log tiltcompensationparab ontime 0.5\r\n", -19, -19, 0},
        {"fix auto\r\n", 12, 12, 0},
        {"some board command\r\n", 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        int n = static_cast<int>(std::strlen(c.line));
        ForwardBuffer forward{};
        EXPECT_EQ(DecodeBtMessagePara(c.line, n, &forward), c.bt);
        // Results at or below CHANNEL_CONSUMED forward nothing, and any other result forwards the
        // whole line unchanged.
        EXPECT_EQ(forward.length, c.bt <= CHANNEL_CONSUMED ? 0 : n);
        // TakeOperation hands over the posted code, 0 when none. freset posts 38 and saveconfig
        // 61, while "please freset" is not intercepted.
        EXPECT_EQ(TakeOperation(), c.operation);
        forward = {};
        EXPECT_EQ(DecodeOtgMessagePara(c.line, n, &forward), c.otg);
        // Discards anything the OTG decode posted so the next case starts with an empty mailbox.
        TakeOperation();
    }
    EXPECT_DOUBLE_EQ(ControllerOutputs.tilt_interval.load(), 0.5);
    EXPECT_EQ(ControllerOutputs.tilt_on.load(), 1);
    // The inertial link produces what the controller logged.
    EXPECT_EQ(CmptMsg.load(), 1);
    EXPECT_DOUBLE_EQ(CmptMsgInter.load(), 0.5);
    // The earlier "unlog tiltsensorstatusb" case left M177 off.
    EXPECT_EQ(M177Msg.load(), 0) << "unlogged above";
    ForwardBuffer unlog{};
    // With log followed by unlogall in one chunk, the unlogall wins and both tilt outputs end off.
    // Logging the same line alone then turns M177 on.
    std::string all = "log tiltsensorstatusb\r\nunlogall thisport\r\n";
    DecodeBtMessagePara(all.data(), static_cast<int>(all.size()), &unlog);
    EXPECT_EQ(CmptMsg.load(), 0);
    EXPECT_EQ(M177Msg.load(), 0);
    all = "log tiltsensorstatusb\r\n";
    DecodeBtMessagePara(all.data(), static_cast<int>(all.size()), &unlog);
    EXPECT_EQ(M177Msg.load(), 1);
    TakeOperation();
    EXPECT_EQ(Cfg()->WorkMode, 1);

    ForwardBuffer forward{};
    std::string tcp = "TCP Client a b c d 127.0.0.1 2102\r\n";
    // The OTG channel parses the caster address and port from the fifth and sixth fields, sets
    // DataLink to 4 and raises tcp_client_request without enabling the client.
    EXPECT_EQ(DecodeOtgMessagePara(tcp.data(), static_cast<int>(tcp.size()), &forward), OTG_RESULT_TCP_CLIENT);
    EXPECT_EQ(Cfg()->NtripClient.CasterPort, 2102);
    EXPECT_EQ(Cfg()->NtripClient.CasterIP[0], 127);
    EXPECT_EQ(Cfg()->NtripClient.Enable, 0) << "the exchange enables it, asking for the source table";
    EXPECT_EQ(Cfg()->DataLink, 4);
    EXPECT_EQ(OtgCommand.tcp_client_request.load(), 1);
    // The request is dropped here so that no exchange runs on it.
    OtgCommand.tcp_client_request = 0;
}

// ---------------------------------------------------------------------------
// Replies, sending conditions, connection events

TEST_F(BtTest, SendConditions)
{
    auto controller = Connect();
    // SendMsg2BT returns the byte count it sent. Each blocking condition below, and a zero length
    // or a closed connection, yields 0 with nothing delivered.
    EXPECT_EQ(SendMsg2BT("abc", 3), 3);
    EXPECT_EQ(controller->read_through("abc"), "abc");
    flag_get_timea = 0;
    EXPECT_EQ(SendMsg2BT("early", 5), 0);
    flag_get_timea = 1;
    ss_flag = 1;
    EXPECT_EQ(SendMsg2BT("module", 6), 0);
    ss_flag = 0;
    EC20_upflag_bt = 2;
    EXPECT_EQ(SendMsg2BT("update", 6), 0);
    EC20_upflag_bt = 0;
    EXPECT_EQ(SendMsg2BT("x", 0), 0);
    EXPECT_EQ(SendMsg2BT("end", 3), 3);
    EXPECT_EQ(controller->read_through("end"), "end");
    controller->close();
    ASSERT_TRUE(Eventually([] { return nf3303_app.connected.load() == 0; }, 3000));
    EXPECT_EQ(SendMsg2BT("gone", 4), 0);
}

TEST_F(BtTest, VersionAndModelFeaturesReplies)
{
    auto controller = Connect();
    // Filling the version B reply with 0xB5 makes its copies countable in the reply stream. One
    // request yields three binary copies and three VERSIONA texts, and nothing reaches the board.
    std::memset(BT_VersionBMsg, 0xB5, BT_VERSIONB_REPLY);
    std::snprintf(BT_VersionAMsg, sizeof BT_VersionAMsg, "#VERSIONA,COM2;1,GPSCARD*");
    controller->send("log versionb\r\n");
    std::string got = controller->read_through(kAcceptedCom3);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\xB5'), 3 * BT_VERSIONB_REPLY);
    size_t versions = 0;
    for (size_t at = got.find("#VERSIONA"); at != std::string::npos; at = got.find("#VERSIONA", at + 1))
        ++versions;
    EXPECT_EQ(versions, 3u);
    EXPECT_EQ(board_->read_quiet(), "");  // consumed

    controller->send("log modelfeaturesb\r\n");
    got = controller->read_through(kAcceptedCom3);
    uint8_t expected[M905B_SIZE];
    ASSERT_EQ(BT_ModelFeatures(expected), M905B_SIZE);
    std::string one(reinterpret_cast<char *>(expected), M905B_SIZE);
    size_t count = 0;
    for (size_t at = got.find(one); at != std::string::npos; at = got.find(one, at + 1))
        ++count;
    // A single modelfeaturesb request is answered with five copies of the M905B message built by
    // BT_ModelFeatures.
    EXPECT_EQ(count, 5u);
}

TEST_F(BtTest, ALineSplitBetweenReadsIsJoined)
{
    auto controller = Connect();
    controller->send("log com2 gpg");
    // The 300 ms read lets the first fragment be processed on its own before the rest arrives. The
    // channel must hold it and join it with the next read.
    controller->read_through(kAcceptedCom3, 300);
    controller->send("ga ontime 1\r\n");
    EXPECT_EQ(board_->read_until("\r\n"), "log com2 gpgga ontime 1");
}

TEST_F(BtTest, ExternalComPassThroughEndsAtDisconnect)
{
    auto controller = Connect();
    controller->send("set external com3 start 9600\r\n");
    // The external COM command switches passthrough on, routes COM1 high and sets the port to the
    // requested 9600 baud. After that, controller bytes reach the device on COM1 verbatim.
    ASSERT_TRUE(Eventually([] { return nf3303_app.serial_passthrough.load() == 1; }, 3000));
    EXPECT_EQ(BT_ForwardCom1(), 1);
    EXPECT_EQ(Ql_GPIO_GetLevel(BOARD_COM1_ROUTE_PIN), PINLEVEL_HIGH);
    termios t{};
    ASSERT_EQ(tcgetattr(Com1Info.fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    controller->send("to the device\r\n");
    EXPECT_EQ(controller_->read_until("device\r\n"), "to the ");

    controller->close();
    ASSERT_TRUE(Eventually([] { return nf3303_app.connected.load() == 0; }, 3000));
    // A disconnect undoes every passthrough setting, including the route pin going low and COM1
    // returning to 115200 baud, and the reader thread ends.
    EXPECT_EQ(nf3303_app.serial_passthrough.load(), 0);
    EXPECT_EQ(Ql_GPIO_GetLevel(BOARD_COM1_ROUTE_PIN), PINLEVEL_LOW);
    ASSERT_EQ(tcgetattr(Com1Info.fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_TRUE(Eventually([] { return thread_id_rfcomm_read == pthread_t{}; }, 3000));
}

TEST_F(BtTest, TransparentModeAfterAVdFrame)
{
    OperationLoop loop;
    auto controller = Connect();
    std::string frame = "$$VD";
    frame += static_cast<char>(0x18);
    frame += static_cast<char>(3);
    frame += "\x01\x02\x03";
    uint8_t check = 0;
    // The check byte is the XOR of everything after "$$" through the payload. For example, 0x56 ^
    // 0x44 ^ 0x18 ^ 0x03 ^ 0x01 ^ 0x02 ^ 0x03 = 0x09.
    for (size_t i = 2; i < frame.size(); ++i)
        check ^= static_cast<uint8_t>(frame[i]);
    frame += static_cast<char>(check);
    frame += "\r\n";
    Cfg()->WorkMode = 1;
    Cfg()->NtripClient.Enable = 1;
    controller->send(frame);
    // The first frame reaches the board although it switched the mode on.
    EXPECT_EQ(board_->read_bytes(frame.size()), frame);
    // The frame posts operation 12 and ends with DataLink 5, WorkMode 0 and the NTRIP client off.
    ASSERT_TRUE(Eventually([&] { return loop.saw(12); }, 3000));
    EXPECT_EQ(DataLinkAndMode(), "5/0");
    EXPECT_EQ(Cfg()->NtripClient.Enable, 0);
    controller->read_quiet(100);

    // The explicit length of 22 keeps the embedded 0x00 byte that a C string would cut off.
    const std::string raw("\xd3\x00\x13 raw bytes, no line", 22);
    controller->send(raw);
    EXPECT_EQ(board_->read_bytes(raw.size()), raw);
    controller->send("log com2 gpgga ontime 1\r\n");
    // In transparent mode a log line is passed through exactly once, with no interception and no
    // reply to the controller.
    EXPECT_EQ(board_->read_bytes(25), "log com2 gpgga ontime 1\r\n");  // raw, not twice
    EXPECT_EQ(board_->read_quiet(), "");
    EXPECT_EQ(controller->read_quiet(), "");  // no "Command accepted" in transparent mode
}

TEST_F(BtTest, TcpClientExchangeGivesUpAfterFourTries)
{
    // With no stored source table, GetSourceTableList returns -1.
    EXPECT_EQ(GetSourceTableList(), -1);  // no stored table: nothing to send
    flag_getsourcelist = 0;
    OperationLoop loop;
    auto controller = Connect();
    controller->send("TCP Client a b c d 127.0.0.1 2102\r\n");
    ASSERT_TRUE(Eventually(
        [&] {
            auto c = loop.codes();
            return std::count(c.begin(), c.end(), 0) >= 5;
        },
        5000))
        << testing::PrintToString(loop.codes());
    // Each of the four tries posts 44 followed by 0, and a final 0 ends the exchange. DataLink
    // stays 4 and no source list is flagged.
    EXPECT_EQ(loop.codes(), (std::vector<int>{44, 0, 44, 0, 44, 0, 44, 0, 0})) << testing::PrintToString(loop.codes());
    EXPECT_EQ(Cfg()->DataLink, 4);
    EXPECT_EQ(flag_getsourcelist.load(), 0);
}

TEST_F(BtTest, AdvertisedNameLengthFollowsTheHardwareVersion)
{
    const struct {
        const char *hw;
        const char *name;
    } cases[] = {{"VK6", "P14260001ABCDE"}, {"P14", "P14260001"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hw);
        // Bluetooth is shut down before each bring-up because SetUp already started it. Clearing
        // BT_NAME and BT_MAC makes the bring-up derive both again.
        BT_Shutdown();
        std::memset(Cfg()->SerialNumber, 0, sizeof Cfg()->SerialNumber);
        std::memcpy(Cfg()->SerialNumber, "P14260001ABCDE", 14);
        std::memset(Cfg()->HWVersion, 0, sizeof Cfg()->HWVersion);
        std::memcpy(Cfg()->HWVersion, c.hw, 3);
        std::memset(Cfg()->BT_NAME, 0, sizeof Cfg()->BT_NAME);
        std::memset(Cfg()->BT_MAC, 0, sizeof Cfg()->BT_MAC);
        ASSERT_EQ(BT_BringUp(), 0);
        char name[32] = {};
        BT_GetLocalName(name, sizeof name);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(Cfg()->BT_NAME, c.name);
        uint8_t a[6];
        NFBT_GetAddr(a);
        char mac[20];
        // The stored MAC is the adapter address in lower-case hex pairs joined by colons.
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
        EXPECT_STREQ(Cfg()->BT_MAC, mac);
        EXPECT_NE(ReadFile(root_.at("/app/ConfigFile.txt")).find(std::string("BT-NAME:") + c.name),
                  std::string::npos);
    }
}

TEST_F(BtTest, OtgChunkIsInterpretedAndFollowedUpInTheCom1Thread)
{
    OperationLoop loop;
    // OTG mode 1 makes Otg_ReceiveChunk interpret the chunk in the COM1 thread.
    Otg_SetMode(1);
    Cfg()->NtripServer.DS.hdr.Type = DS_GROUP_R30;
    std::string chunk =
        "TCP Server a b c d 127.0.0.1 2103\r\n"
        "cors srctable a b c MOUNT user pass\r\n"
        "unlogall thisport\r\n"
        "log com2 rtcm1004b ontime 1\r\n"
        "log com2 rtcm1006b ontime 10\r\n";
    Otg_ReceiveChunk(reinterpret_cast<const uint8_t *>(chunk.data()), static_cast<int>(chunk.size()));
    std::string board = board_->read_until("rtcm1006b ontime 10\r\n");
    // The cors srctable line is consumed and stores mount point, password and the TCP Server
    // address. The unlogall and log lines reach the board in order.
    EXPECT_EQ(board.find("cors srctable"), std::string::npos);  // consumed
    EXPECT_NE(board.find("unlogall thisport\r\nlog com2 rtcm1004b ontime 1\r\n"), std::string::npos) << board;
    ASSERT_TRUE(Eventually([&] { return loop.saw(58); }, 3000));
    EXPECT_EQ(Cfg()->NtripServer.DS.hdr.Type, DS_GROUP_R30);
    // The two log lines enable R30 slots 1 and 3 and clear slot 0, keeping the stored R30 type.
    EXPECT_EQ(Cfg()->NtripServer.DS.R30[1].Enable, 1);
    EXPECT_EQ(Cfg()->NtripServer.DS.R30[3].Enable, 1);
    EXPECT_EQ(Cfg()->NtripServer.DS.R30[0].Enable, 0);
    EXPECT_STREQ(Cfg()->NtripServer.MountPoint, "MOUNT");
    EXPECT_EQ(Cfg()->NtripServer.CasterPort, 2103);
    EXPECT_EQ(Cfg()->NtripServer.CasterIP[0], 127);
    EXPECT_STREQ(Cfg()->NtripServer.Password, "pass");
}

}  // namespace

namespace {

// The "sn" rule of the COM1 command set, on the Bluetooth channel too: a user
// name equal to the serial number, in any case, goes to the caster as "sn"
// followed by it.
TEST_F(BtTest, ACasterUserThatIsTheSerialNumberGetsItsPrefix)
{
    char serial[16] = {};
    // Entry 0 of the receiver configuration is read as the serial number, and it must be non-empty
    // for the comparison to mean anything.
    GetReceiverConfigParaFromShareMemory(0, serial);
    ASSERT_NE(serial[0], '\0');
    std::string lower = serial;
    for (char &ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The user field is the lower-case serial, so the match must ignore case. The stored user is
    // "sn" followed by that lower-case text.
    std::string chunk = "TCP Client a b c d 127.0.0.1 2102\r\ncors srctable a b c MP " + lower + " other\r\n";
    ForwardBuffer forward{};
    DecodeBtMessagePara(chunk.data(), static_cast<int>(chunk.size()), &forward);
    // Clears whatever the TCP Client line posted so the mailbox is empty afterwards.
    TakeOperation();
    EXPECT_STREQ(Cfg()->NtripClient.MountPoint, "MP");
    EXPECT_EQ(std::string(Cfg()->NtripClient.User), "sn" + lower);
}

}  // namespace
