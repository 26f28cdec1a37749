// The display panel link: texts from the panel, the radio and the firmware
// loaders on UART2 (a pseudo-terminal), the start-up device check, the
// pass-through to COM1, the status message 904, the host record, and the
// panel simulator as the peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "command/com1.h"
#include "command/radio_msg.h"
#include "panel/display.h"
#include "panel/display_text.h"
#include "panel/keys_leds.h"
#include "gnss/checksum.h"
#include "gnss/status_decoders.h"
#include "tests/device_fixture.h"

namespace {

// Adds two pseudo-terminal peers to DeviceTest: panel_ is the far end of /dev/ttyHSL2 and
// controller_ the far end of /dev/ttyHSL0. A background thread plays the main loop and collects
// the operations that the code under test posts to the monitor slot in shared memory.
class Panel : public DeviceTest {
protected:
    void SetUp() override
    {
        // DeviceTest::SetUp must come first because it prepares root_ and the hardware images. The
        // peers are created before COM1_InitUartPort and OLED_InitUartPort, each of which must
        // return a positive value. The globals below are then zeroed so every test starts with no
        // pass-through, relay state, loader, check or finish flag, and an empty operation slot.
        DeviceTest::SetUp();
        panel_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL2");
        controller_ = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL0");
        ASSERT_GT(COM1_InitUartPort(), 0);
        ASSERT_GT(OLED_InitUartPort(), 0);
        UartCom1.passthrough = 0;
        UartCom1.update_progress = 0;
        Display_CheckReset();
        Radio_SetRelayState(0);
        relay_flag = 0;
        start_flag = 0;
        ack_update = 0;
        finish = 0;
        radio_power_on = 0;
        ClearMonitorOperate();
        SetMonitorOperateState(0);
        // The main loop's part: take each posted operation.
        main_loop_ = std::thread([this] {
            // Polls every 200 microseconds until TearDown sets stop_. When the slot's second byte
            // is OPERATE_STATE_PENDING, its first byte is recorded; the slot is then cleared and
            // its state set to 0 so the next post can be told apart from this one.
            while (!stop_) {
                uint8_t pair[2] = {};
                GetMonitorOperate(pair);
                if (pair[1] == OPERATE_STATE_PENDING) {
                    {
                        // operations_ is shared with Operations() on the test thread, so both
                        // sides take mutex_.
                        std::lock_guard<std::mutex> lock(mutex_);
                        operations_.push_back(pair[0]);
                    }
                    ClearMonitorOperate();
                    SetMonitorOperateState(0);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void TearDown() override
    {
        // The loop thread is stopped and joined before anything else, so it no longer touches the
        // shared-memory slot while state is torn down.
        stop_ = true;
        main_loop_.join();
        // Only descriptors above 0 are closed; both are then marked -1. Pass-through,
        // Dev_Check_Lcd and static_mode are reset because some tests set them.
        for (UART_INFO *u : {&Uart2Info, &Com1Info})
            if (u->fd > 0)
                ::close(u->fd);
        Uart2Info.fd = Com1Info.fd = -1;
        panel_.reset();
        controller_.reset();
        UartCom1.passthrough = 0;
        Dev_Check_Lcd = 0;
        static_mode = 0;
        DeviceTest::TearDown();
    }
    void Chunk(const std::string &bytes)
    {
        // Hands the bytes straight to the panel handler as if they had been read from UART2,
        // bypassing the pseudo-terminal.
        Display_HandleChunk(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // Returns and empties what has been collected, so each call sees only the operations posted
    // since the previous one. Tests call it once to discard earlier posts.
    std::vector<int> Operations()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> taken = operations_;
        operations_.clear();
        return taken;
    }
    // What the panel line received since the last call.
    std::string PanelGot()
    {
        static const char kMarker[] = "\x01<end>\x01";
        // The marker goes out on the same line after whatever the code under test wrote. Reading
        // up to it therefore yields exactly those bytes, or an empty string when nothing was sent.
        Write_Msg_To_Uart(&Uart2Info, kMarker, sizeof kMarker - 1);
        return panel_->read_until(kMarker);
    }
    std::string ConfigText(int item)
    {
        // The buffer is zeroed and one byte longer than 64, so the result stays terminated as long
        // as the item fills at most 64 bytes.
        char text[65] = {};
        GetReceiverConfigParaFromShareMemory(item, text);
        return text;
    }
    uint8_t Flag(int index)
    {
        uint8_t flags[3] = {};
        // Item 53 is read as three flag bytes; index chooses one of them, 0 to 2.
        GetReceiverConfigParaFromShareMemory(53, flags);
        return flags[index];
    }
    // Bit 5 of TCA6424_A set gives 1; otherwise bit 6 set gives 0; neither gives -1. Bit 5 wins
    // when both are set. The tests expect 1 while the radio is being asked and 0 after the line
    // returns to the panel.
    int Route() { return OutputBit(TCA6424_A, 5) ? 1 : OutputBit(TCA6424_A, 6) ? 0 : -1; }
    // Appends an XOR check byte over every character from index 2 onward, leaving out the two
    // leading '$', and then CR LF. For example, "$$SR" with "OK\x01" gives
    // 0x53^0x52^0x4F^0x4B^0x01 = 0x04.
    static std::string Frame(const std::string &head, const std::string &body)
    {
        std::string f = head + body;
        uint8_t x = 0;
        for (size_t i = 2; i < f.size(); ++i)
            x ^= static_cast<uint8_t>(f[i]);
        return f + static_cast<char>(x) + "\r\n";
    }

    std::unique_ptr<PtyPeer> panel_, controller_;
    std::thread main_loop_;
    // Atomic because the loop thread reads it while TearDown writes it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> operations_;
};

// Each loader identity in a "$$SS\x01" frame sets start_flag to its code. A repeated R714 or R745
// gives 5, while the other identities keep their code. The same text without the frame changes
// nothing.
TEST_F(Panel, LoaderIdentitiesAndASecondR714SelectsCode5)
{
    const struct {
        const char *id;
        int first, second;
    } cases[] = {{"R714", 3, 5}, {"R745", 4, 5}, {"R583", 1, 1}, {"R636", 2, 2}, {"R769", 6, 6}};
    for (const auto &c : cases) {
        // start_flag is reset only before the first chunk, so the second chunk sees the code that
        // the first one left.
        start_flag = 0;
        Chunk(std::string("$$SS\x01") + c.id + "\r\n");
        EXPECT_EQ(start_flag, c.first) << c.id;
        Chunk(std::string("$$SS\x01") + c.id + "\r\n");
        EXPECT_EQ(start_flag, c.second) << c.id;
    }
    start_flag = 0;
    Chunk("R714 without the loader's frame\r\n");
    EXPECT_EQ(start_flag, 0);
    Chunk("$$SX\x01\r\n");
    EXPECT_EQ(ack_update, 1);
    // Sets up a pass-through update in progress, which the "$$SC" completion frame is expected to
    // undo: finish set, route 0, flag 0 cleared and both UartCom1 fields zeroed.
    J61_Uart1Ctrl(1);
    UartCom1.passthrough = 1;
    UartCom1.update_progress = 3;
    Chunk("$$SC\x8e\r\n");
    EXPECT_EQ(finish, 1);
    EXPECT_EQ(Route(), 0);
    EXPECT_EQ(Flag(0), 0);
    EXPECT_EQ(UartCom1.passthrough, 0);
    EXPECT_EQ(UartCom1.update_progress, 0);
}

// Each timer call stands for one second of a check the panel never answers. Seconds one to five
// ask for the panel version. The sixth asks the radio, routes to it and sets radio power bit 3.
// Seconds seven to nine leave stage 1 and the timer at 500. The tenth ends the check and clears
// the timer.
TEST_F(Panel, ASilentPanelLeavesTheCheckRunningToTheTenthSecond)
{
    Dev_Check_Lcd = 1;
    Ask_version_Timer = 500;
    J61_Uart1Ctrl(0);
    for (int second = 1; second <= 5; ++second) {
        UartToPanel_RadioSwitch_CloseTimer2();
        EXPECT_EQ(PanelGot(), "log lcd version\r\n") << second;
    }
    UartToPanel_RadioSwitch_CloseTimer2();
    EXPECT_EQ(PanelGot(), "$$01log radioinfo\r\n$$01SET COM3 OUTPUT\r\n") << "the radio is asked at the sixth";
    EXPECT_EQ(Route(), 1);
    EXPECT_EQ(OutputBit(TCA6424_A, 3), 1) << "radio on";
    for (int second = 7; second <= 9; ++second) {
        UartToPanel_RadioSwitch_CloseTimer2();
        EXPECT_EQ(CheckVerOnce, 1) << second;
        EXPECT_EQ(Ask_version_Timer, 500u);
    }
    UartToPanel_RadioSwitch_CloseTimer2();
    EXPECT_EQ(CheckVerOnce, 0);
    EXPECT_EQ(Route(), 0);
    EXPECT_EQ(Dev_Check_Lcd, 0);
    EXPECT_EQ(Ask_version_Timer, 0u);
    EXPECT_EQ(PanelGot(), "");
}

// The panel's version is stored as item 7 with its 'v' upper-cased, which moves the check to stage
// 2 and asks the radio. The radio's reply becomes item 6 in the form "v1.0.5(K37)". A leading 'V'
// gives radio_mode 1 and a leading 'r' gives 0; the reply is stored even after the check has
// ended.
TEST_F(Panel, PanelAndRadioAnswerTheCheck)
{
    Dev_Check_Lcd = 1;
    Chunk("VERSION:v2.1.3\r\n");
    EXPECT_EQ(ConfigText(7), "V2.1.3");
    EXPECT_EQ(CheckVerOnce, 2);
    EXPECT_EQ(Route(), 1);
    EXPECT_EQ(PanelGot(), "$$01log radioinfo\r\n$$01SET COM3 OUTPUT\r\n");
    Chunk("Version:V1.0.5 K37\r\n");
    EXPECT_EQ(ConfigText(6), "v1.0.5(K37)");
    EXPECT_EQ(radio_mode, 1);
    EXPECT_EQ(CheckVerOnce, 3);
    EXPECT_EQ(Route(), 0);
    EXPECT_EQ(PanelGot(), "$$01SET COM3 OUTPUT\r\n$$01SET COM3 OUTPUT\r\n");
    // After stage 3, a single timer call is enough to end the check.
    UartToPanel_RadioSwitch_CloseTimer2();
    EXPECT_EQ(CheckVerOnce, 0);
    EXPECT_EQ(Dev_Check_Lcd, 0);
    Chunk("Version:r2.0.0 K31\r\n");
    EXPECT_EQ(ConfigText(6), "v2.0.0(K31)");
    EXPECT_EQ(radio_mode, 0);
}

TEST_F(Panel, WithPassThroughEverythingTheRadioSendsReachesCom1)
{
    UartCom1.passthrough = 1;
    // The length is given explicitly so the embedded \x00 does not cut the string short.
    const std::string bytes("$$SR\x00\x01\x02radio\r\n", 14);
    panel_->send(bytes);
    std::string got;
    // Up to 20 reads are allowed because the pseudo-terminal may deliver the bytes in several
    // chunks; each chunk is forwarded as it arrives.
    for (int i = 0; i < 20 && got.size() < bytes.size(); ++i) {
        int n = Read_UartPort(&Uart2Info);
        if (n > 0) {
            Display_ForwardReceived(Uart2Info.last_chunk, static_cast<size_t>(n));
            got.append(reinterpret_cast<const char *>(Uart2Info.last_chunk), static_cast<size_t>(n));
        }
    }
    ASSERT_EQ(got, bytes);
    static const char kMarker[] = "<m>";
    Com1_Write(kMarker, 3);
    EXPECT_EQ(controller_->read_until(kMarker), bytes);
    UartCom1.passthrough = 0;
    panel_->send("quiet\r\n");
    int n = 0;
    for (int i = 0; i < 20 && n <= 0; ++i)
        n = Read_UartPort(&Uart2Info);
    // When no read succeeded, 0 is passed instead of a negative count converted to size_t.
    Display_ForwardReceived(Uart2Info.last_chunk, static_cast<size_t>(n > 0 ? n : 0));
    Com1_Write(kMarker, 3);
    EXPECT_EQ(controller_->read_until(kMarker), "");
}

TEST_F(Panel, PanelTextsChangeSettingsAndPostOperations)
{
    // Rate 0.5 gives an ephemeris interval of 1/0.5 = 2; then 5 is the record interval and 2 the
    // maximum space. Static mode, user record state 1 and operation 26 follow.
    Chunk("set static on 0.5 5 2\r\n");
    RecordChannelBlock rec{};
    GetReceiverConfigParaFromShareMemory(39, &rec);
    EXPECT_EQ(rec.DS.hdr.Enable, 1);
    EXPECT_EQ(rec.RecMode, 0);
    EXPECT_EQ(rec.DS.EPH[0].Interval, 2) << "1/0.5 per second";
    EXPECT_EQ(rec.reserved0, 0) << "nothing in the padding";
    EXPECT_EQ(rec.RecInterval, 5.0f);
    EXPECT_EQ(rec.RecMaxSpace, 2);
    EXPECT_EQ(static_mode, 1);
    EXPECT_EQ(GetReceiverRecUsrState(1), 1);
    EXPECT_TRUE(Eventually([&] { return Operations() == std::vector<int>{26}; }, 2000));
    Chunk("set static on 0 9 9\r\n");  // a zero rate: no division, the byte stays
    GetReceiverConfigParaFromShareMemory(39, &rec);
    EXPECT_EQ(rec.DS.EPH[0].Interval, 2);
    Chunk("set static off\r\n");
    GetReceiverConfigParaFromShareMemory(39, &rec);
    EXPECT_EQ(rec.DS.hdr.Enable, 0);
    EXPECT_EQ(GetReceiverRecUsrState(1), 0);

    const struct {
        const char *text;
        std::vector<int> operations;
    } cases[] = {
        {"tst wifi up\r\n", {53}},  {"tst wifi down\r\n", {53}},  {"freset\r\n", {38}},
        {"exit auto start\r\n", {61}}, {"set auto start\r\n", {61}}, {"unknown words\r\n", {}},
    };
    // Discards operations left from the static texts, so each case below sees only its own.
    Operations();
    for (const auto &c : cases) {
        Chunk(c.text);
        // Eventually polls because the loop thread picks up posts asynchronously. An unknown text
        // is expected to post nothing.
        EXPECT_TRUE(Eventually([&] { return Operations() == c.operations; }, 2000)) << c.text;
    }
    // These checks see the combined effect of all the cases above, not of one case alone.
    WlanBlock wlan{};
    GetReceiverConfigParaFromShareMemory(52, &wlan);
    EXPECT_EQ(wlan.Enable, 0);
    EXPECT_NE(Journal().find("sync"), std::string::npos);
    EXPECT_EQ(Flag(2), 1);
}

TEST_F(Panel, RadioOnAndOffFromThePanel)
{
    Config()->Relay_mode = 0;
    Chunk("set datalink radio on\r\n");
    EXPECT_EQ(Config()->DataLink, 1);
    EXPECT_EQ(Flag(1), 1);
    EXPECT_EQ(OutputBit(TCA6424_A, 3), 1);
    // Turning the radio off posts 61 and then 56. These may land in separate polls, so they are
    // gathered into seen.
    EXPECT_TRUE(Eventually([&] { return Operations() == std::vector<int>{61}; }, 2000));
    Chunk("set datalink radio off\r\n");
    EXPECT_EQ(Config()->DataLink, 0);
    EXPECT_EQ(Flag(1), 0);
    EXPECT_EQ(OutputBit(TCA6424_A, 3), 0);
    std::vector<int> seen;
    EXPECT_TRUE(Eventually(
        [&] {
            for (int op : Operations())
                seen.push_back(op);
            return seen == std::vector<int>{61, 56};
        },
        2000));
    // Called first so the next call returns only what the relay text sends to the OEM board.
    Received();
    Chunk("set turn off relay\r\n");
    EXPECT_NE(Received().find("set relayrtcmv3 off com3\r\n"), std::string::npos);
    Chunk("dizoveded on\r\n");
    // The text "dizoveded on" is expected to set WorkMode 3 and monitor station state 1.
    EXPECT_EQ(Config()->WorkMode, 3);
    uint8_t station = 0;
    GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &station);
    EXPECT_EQ(station, 1);
}

TEST_F(Panel, ARadioConfigurationFromThePanelIsAnsweredBackToThePanel)
{
    // Channel text "4641250" and the parameters '1', '1', '0'.
    std::string config = "$$0000A4641250110*00";
    J61_Uart1Ctrl(0);
    radio_power_on = 1;
    // The configuration is expected to set relay state 2, route the line to the radio, set flag 0
    // and write WorkMode 0.
    Chunk(config);
    EXPECT_EQ(Radio_RelayState, 2);
    EXPECT_EQ(Route(), 1);
    EXPECT_EQ(Flag(0), 1);
    EXPECT_EQ(Config()->WorkMode, 0);
    EXPECT_EQ(PanelGot(), config) << "passed on to the radio";

    std::string bad = Frame("$$SR", "OK\x01");
    // Index 7 is the check byte itself (4 header bytes plus 3 body bytes), so it becomes 0x04^0x55
    // = 0x51 and no longer matches.
    bad[7] ^= 0x55;
    Chunk(bad);
    EXPECT_EQ(Radio_RelayState, 2) << "a wrong check byte is dropped";
    Operations();
    // Carries the correct check byte 0x04. Accepting it clears the relay state, routes back to the
    // panel and stores the channel and parameters as item 54.
    std::string sr = Frame("$$SR", "OK\x01");
    Chunk(sr);
    EXPECT_EQ(Radio_RelayState, 0);
    EXPECT_EQ(Route(), 0);
    EXPECT_EQ(PanelGot(), sr) << "the answer goes back to the panel";
    RadioBlock radio{};
    GetReceiverConfigParaFromShareMemory(54, &radio);
    EXPECT_EQ(std::string(radio.Frequency, 7), "4641250");
    EXPECT_EQ(radio.Workmode, '1');
    EXPECT_EQ(radio.DS.hdr.Enable, 0);
    std::vector<int> seen;
    EXPECT_TRUE(Eventually(
        [&] {
            for (int op : Operations())
                seen.push_back(op);
            return seen == std::vector<int>{60, 56};
        },
        2000));

    // The frame is 4 + 3 + 1 + 2 = 10 bytes. The host record, which starts after a 3-byte header,
    // is expected to hold length 10 at offset 47 and those ten bytes from offset 48.
    std::string rs = Frame("$$RS", "ABC");
    Chunk(rs);
    uint8_t host[HOST_INFO_FRAME_SIZE];
    SendHostInfoToOEMBoard(host);
    EXPECT_EQ(host[3 + 47], 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host + 3 + 48), 10), rs.substr(0, 10));
}

TEST_F(Panel, TheRadioRelayFollowsTheDataLinkAndTheSolution)
{
    Config()->DataLink = 4;
    Config()->Relay_mode = 1;
    Config()->WorkMode = 0;
    GGAInfo gga{};
    gga.quality = 1;
    SetGNSSInfoToShareMemory(5, &gga);
    Received();
    // With DataLink 4 and Relay_mode 1, relaying waits for GGA quality 4. Quality 1 leaves
    // relay_flag at 0.
    Display_RelayStep();
    EXPECT_EQ(relay_flag, 0) << "no RTK solution yet";
    gga.quality = 4;
    SetGNSSInfoToShareMemory(5, &gga);
    Display_RelayStep();
    EXPECT_EQ(relay_flag, 2);
    std::string board = Received();
    EXPECT_NE(board.find("fix none"), std::string::npos) << "rover mode: station cancelled";
    EXPECT_NE(board.find("set relayrt3 on com3\r\n"), std::string::npos);
    // A second step at relay_flag 2 must not send the relay command again.
    Display_RelayStep();
    EXPECT_EQ(Received().find("set relayrt3"), std::string::npos) << "once";
    // With the radio powered and DataLink changed to 1, the step is expected to end relaying,
    // clear Relay_mode, switch the radio off and send the relay-off command.
    J61_RadioCtrl(1);
    Config()->DataLink = 1;
    Display_RelayStep();
    EXPECT_EQ(relay_flag, 0);
    EXPECT_EQ(Config()->Relay_mode, 0);
    EXPECT_EQ(OutputBit(TCA6424_A, 3), 0) << "radio off";
    EXPECT_NE(Received().find("set relayrtcmv3 off com3\r\n"), std::string::npos);
}

TEST_F(Panel, AnUnansweredRadioCommandIsForgottenAfter1600Ticks)
{
    // The state is set at tick 1000. It survives at 2599, which is 1599 ticks later, and is
    // cleared at 2600, exactly 1600 ticks later.
    ec20_timer = 1000;
    Radio_SetRelayState(1);
    ec20_timer = 2599;
    Display_RelayTimeout();
    EXPECT_EQ(Radio_RelayState, 1);
    ec20_timer = 2600;
    Display_RelayTimeout();
    EXPECT_EQ(Radio_RelayState, 0);
}

TEST_F(Panel, TheStatusMessage904)
{
    DevTypeNum = 107;
    bat_msg[BAT_A_PERCENT] = 55;
    bat_msg[BAT_B_PERCENT] = BAT_ABSENT;
    bat_msg[BAT_SOURCE] = BAT_SOURCE_A;
    bat_msg[BAT_CHARGE] = 4;
    relay_flag = 2;
    ZDAInfo zda{};
    zda.utc = 123456.0f;
    SetGNSSInfoToShareMemory(6, &zda);
    GGAInfo gga{};
    gga.quality = 4;
    SetGNSSInfoToShareMemory(5, &gga);
    uint8_t m925[3272] = {};
    m925[18] = 9;
    m925[21] = 25;
    m925[66] = 0x34;
    m925[67] = 0x12;
    uint8_t m[M904_SIZE];
    // The header is 28 bytes and the body 136, so the CRC over the first 164 bytes sits at offsets
    // 164 to 167.
    ASSERT_EQ(M925ToDisplayInfo(m925, m), M904_SIZE);
    EXPECT_EQ(m[0], 0xAA);
    EXPECT_EQ(m[1], 0x44);
    EXPECT_EQ(m[2], 0x12);
    EXPECT_EQ(m[4] | (m[5] << 8), 904);
    EXPECT_EQ(m[8] | (m[9] << 8), 136);
    // The top byte is widened to uint32_t before the shift by 24, so the shift is not done in
    // signed int.
    uint32_t crc = m[164] | (m[165] << 8) | (m[166] << 16) | (static_cast<uint32_t>(m[167]) << 24);
    EXPECT_EQ(crc, CalCRC(m, 164));
    const uint8_t *b = m + 28;
    // UTC 123456 splits into hours 12, minutes 34 and seconds 56. The solution byte copies
    // m925[18] while quality is 4 and becomes 1 at quality 7. m925[66..67] is copied to bytes 5
    // and 6.
    EXPECT_EQ(b[0], 12);
    EXPECT_EQ(b[1], 34);
    EXPECT_EQ(b[2], 56);
    EXPECT_EQ(b[3], 9);
    EXPECT_EQ(b[4], 4);
    EXPECT_EQ(b[5], 0x34);
    EXPECT_EQ(b[6], 0x12);
    float f;
    std::memcpy(&f, b + 8, 4);
    EXPECT_FLOAT_EQ(f, 2.5f);
    std::memcpy(&f, b + 16, 4);
    EXPECT_FLOAT_EQ(f, 7.4f) << "no card capacity";
    EXPECT_EQ(b[89], 55) << "new family: A first";
    EXPECT_EQ(b[90], 101);
    EXPECT_EQ(b[92], 1);
    EXPECT_EQ(b[108], 4);
    EXPECT_EQ(b[109], 1) << "no external power";
    EXPECT_EQ(b[111], 2);
    // Battery order depends on DevTypeNum: 107 puts A first and 103 puts B first. An absent
    // battery shows as 101.
    DevTypeNum = 103;
    M925ToDisplayInfo(m925, m);
    EXPECT_EQ(m[28 + 89], 101) << "old family: B first";
    EXPECT_EQ(m[28 + 90], 55);
    EXPECT_EQ(m[28 + 3], 9);
    gga.quality = 7;
    SetGNSSInfoToShareMemory(5, &gga);
    M925ToDisplayInfo(m925, m);
    EXPECT_EQ(m[28 + 3], 1);
}

TEST_F(Panel, TheHostRecordForTheOemBoard)
{
    DevTypeNum = 107;
    bat_msg[BAT_A_PERCENT] = 40;
    bat_msg[BAT_B_PERCENT] = 60;
    bat_msg[BAT_SOURCE] = BAT_SOURCE_B;
    char serial[15] = "P1426";
    SetReceiverConfigParaToShareMemory(0, serial);
    uint8_t h[HOST_INFO_FRAME_SIZE];
    // 123 bytes are a 3-byte header, a 116-byte record and a 4-byte CRC over the first 119 bytes.
    ASSERT_EQ(SendHostInfoToOEMBoard(h), 123);
    EXPECT_EQ(h[0], 0xB7);
    EXPECT_EQ(h[1], 0x1F);
    EXPECT_EQ(h[2], 0xE3);
    uint32_t crc = h[119] | (h[120] << 8) | (h[121] << 16) | (static_cast<uint32_t>(h[122]) << 24);
    EXPECT_EQ(crc, CalCRC(h, 119));
    const uint8_t *r = h + 3;
    // The 115200 baud rate is stored in three little-endian bytes, from offset 32 of the record.
    EXPECT_EQ(r[32] | (r[33] << 8) | (r[34] << 16), 115200);
    EXPECT_EQ(r[41], 60);
    EXPECT_EQ(r[42], 40);
    EXPECT_EQ(r[44], 2);
    EXPECT_LT(r[46], 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 80), 9), "EG00_M62_");
    // A five-character serial is padded with '0' to fifteen characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 90), 15), "P14260000000000");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 106), 9), "V1.3.8_00");

    // Hardware "VK6" carries 14 characters of the serial number and its own tail.
    char hardware[10] = "HW-VK6-2";
    // Item ITEM_HW_VERSION is the hardware text that the record's tail and serial handling depend
    // on.
    SetReceiverConfigParaToShareMemory(ITEM_HW_VERSION, hardware);
    char long_serial[15] = "P14260001ABCDE";
    SetReceiverConfigParaToShareMemory(0, long_serial);
    SendHostInfoToOEMBoard(h);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 90), 15), "P14260001ABCDE0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 106), 9), "V1.3.8VK3");
}

TEST(PanelText, RecognitionOrderAndBounds)
{
    // Three texts in one chunk are expected in order: "tst wifi up", the VERSION text and the
    // loader identity after "$$SS ".
    const std::string chunk = "tst wifi up\r\nVERSION:ab\r\n$$SS R745";
    DisplayText t[DISPLAY_TEXT_MAX];
    int n = Display_ParseText(reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size(), t, DISPLAY_TEXT_MAX);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(t[0].kind, DT_WIFI_UP);
    EXPECT_EQ(t[1].kind, DT_PANEL_VERSION);
    EXPECT_STREQ(t[1].text, "ab\r\n$$") << "six characters, whatever they are";
    EXPECT_EQ(t[2].kind, DT_LOADER_ID);
    EXPECT_EQ(t[2].loader, 745);
    const std::string tail = "VERSION:";
    // A VERSION at the very end of the chunk still counts, with empty text.
    n = Display_ParseText(reinterpret_cast<const uint8_t *>(tail.data()), tail.size(), t, DISPLAY_TEXT_MAX);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(t[0].text, "") << "nothing read past the chunk";
    const std::string sr = "$$SR";
    // A bare "$$SR" with no body or check byte yields no text even though room for 4 is given.
    EXPECT_EQ(Display_ParseText(reinterpret_cast<const uint8_t *>(sr.data()), sr.size(), t, 4), 0)
        << "a frame cut short is not taken";
}

// Uses DeviceTest alone, without Panel's loop thread, so this test opens UART2 itself and talks to
// the tools/panelsim process.
class PanelSimulator : public DeviceTest {};

TEST_F(PanelSimulator, AnswersTheVersionRequestAndShowsTheStatus)
{
    std::string log = root_.at("/var/log/panelsim.log");
    std::filesystem::create_directories(root_.at("/var/log"));
    // The simulator shares the test's root and writes its log to panelsim.log. "ready:" in that
    // log means it is listening.
    pid_t sim = SpawnWithRoot(BinaryPath("tools/panelsim"), {"--root", root_.path()}, root_.path(), log);
    ASSERT_TRUE(WaitForText(log, "ready:", 10));
    ASSERT_GT(OLED_InitUartPort(), 0);
    // Reads up to 20 chunks from UART2, stops once text appears, and returns everything read.
    auto take = [](const std::string &text) {
        std::string got;
        for (int i = 0; i < 20 && got.find(text) == std::string::npos; ++i) {
            int n = Read_UartPort(&Uart2Info);
            if (n > 0)
                got.append(reinterpret_cast<const char *>(Uart2Info.last_chunk), static_cast<size_t>(n));
        }
        return got;
    };
    WriteMsgToUartx(&Uart2Info, "log lcd version\r\n", 17);
    EXPECT_NE(take("\r\n").find("VERSION:V2.1.3\r\n"), std::string::npos);

    // The line is routed to the radio only for its query, then routed back.
    J61_Uart1Ctrl(1);
    WriteMsgToUartx(&Uart2Info, "$$01log radioinfo\r\n", 19);
    EXPECT_NE(take("\r\n").find("Version:V1.0.5 K37\r\n"), std::string::npos);
    J61_Uart1Ctrl(0);

    bat_msg[BAT_A_PERCENT] = 55;
    bat_msg[BAT_B_PERCENT] = BAT_ABSENT;
    uint8_t m925[3272] = {};
    uint8_t m[M904_SIZE];
    M925ToDisplayInfo(m925, m);
    Write_Msg_To_Uart(&Uart2Info, m, M904_SIZE);
    // The simulator writes what it shows into panel.state; the battery lines there come from the
    // 904 message just sent.
    EXPECT_TRUE(WaitForText(root_.at("/var/run/panel.state"), "battery B absent", 10));
    EXPECT_NE(ReadFile(root_.at("/var/run/panel.state")).find("battery A 55%"), std::string::npos);

    {
        // The inner scope closes the file so the whole line reaches the simulator before take
        // starts reading.
        std::ofstream keys(root_.at("/var/run/panel-keys"));
        keys << "set static on\n";
    }
    EXPECT_NE(take("\r\n").find("set static on\r\n"), std::string::npos);
    ::kill(sim, SIGTERM);
    ::waitpid(sim, nullptr, 0);
}

}  // namespace
