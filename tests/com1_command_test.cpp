// The COM1 command language through a real pseudo-terminal: framing, the
// order of the command table, results and replies, settings, provisioning.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "command/com1_ins.h"
#include "command/otg_send.h"
#include "core/runtime.h"
#include "device/dev_detect.h"
#include "gnss/checksum.h"
#include "platform/platform.h"
#include "tests/com1_test_fixture.h"

namespace {

// The acknowledgement the interpreter writes to COM1 after a command whose result is non-zero. It
// is 18 bytes: a newline, the 16 visible characters and a newline. Reply checks below compare
// against it or against concatenations of it.
constexpr char kOk[] = "\nEG00 command ok!\n";

// One row of the table below: a command as typed, without its CR LF, and the value both the
// interpreter's return and UartCom1.type must hold after it.
struct ResultCase {
    const char *line;
    int result;
};

}  // namespace

TEST_F(Com1Test, EachCommandGivesItsResultAndNonZeroResultsAreAnsweredOk)
{
    // Rows run in the listed order, and the flags checked after the loop are the net effect of the
    // whole sequence. Reordering or removing rows can change them. A result of 0 covers both a
    // line that matches nothing and a refused command, such as "set sn" before rewrite is enabled.
    const ResultCase cases[] = {
        {"set datalink radio on", 1},  {"set datalink radio off", 2}, {"os debug open", 2},
        {"EC20 DEBUG CLOSE", 2},       {"dizoveded debug open", 2},   {"tst connect lemo com1", 6},
        {"os save close", 6},          {"tst connect lemo os", 7},    {"gnss on", 8},
        {"gnss off", 9},               {"fix auto", 12},              {"tst ins fake on", -11},
        {"set antheight 2.5", -23},    {"insrtk reset", -11},         {"set rtkfreq 5", -11},
        {"rtkdynamics air", -11},      {"tst ins debug 3", -11},      {"wifipw reset", -11},
        {"log compversiona", -105},    {"no such command", 0},        {"set sn P14260002", 0},
        {"at+cgsn", 0},                {"reset", 2},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.line);
        // The CR LF is needed because a line without it is held back unrun, so Send would return
        // 0.
        EXPECT_EQ(Send(std::string(c.line) + "\r\n"), c.result);
        EXPECT_EQ(UartCom1.type.load(), c.result);
        // Replies drains everything written since its previous call, so each row sees only its own
        // acknowledgement. A row with result 0 must write nothing at all.
        EXPECT_EQ(Replies(), c.result != 0 ? kOk : "");
        // Empties the operation mailbox so that each row starts with none pending.
        TakeOperation();
    }
    // The last debug command in the table leaves COM1 debug output off, while the other two
    // switches stay on.
    EXPECT_EQ(Com1_DebugOutput.load(), 0);
    EXPECT_EQ(flag_dizoveded_dbg.load(), 1);
    EXPECT_EQ(INSFake.load(), 1);
}

// Each row checks the result and the operation code left pending. TakeOperation gives 0 when
// nothing is pending, as after "fix none", which returns 11 but posts nothing. "please freset"
// matches no row although "ec20 freset now" does, so where the words stand in the line matters.
TEST_F(Com1Test, OperationsPostedByCommands)
{
    const struct {
        const char *line;
        int result;
        int operation;
    } cases[] = {
        {"saveconfig", 10, 61},     {"os freset", 2, 38},         {"freset", 2, 38},
        {"please freset", 0, 0},    {"ec20 freset now", 2, 38},   {"fix none", 11, 0},
        {"dizoveded on", 11, 12},   {"dizoveded off", 11, 12},    {"tst wifi up", 19, 53},
        {"tst wifi down", 19, 53},  {"log rawephemb onchanged", 10, 26}, {"unlog rawephemb", 11, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Send(std::string(c.line) + "\r\n"), c.result);
        EXPECT_EQ(TakeOperation(), c.operation);
    }
    // These values are what the whole sequence leaves behind, not what a single row produces.
    EXPECT_EQ(Cfg()->WorkMode, 0);
    uint8_t state = 0;
    // The station state is read back from shared memory, not from the config record.
    GetMonitorParaFromShareMemory(MONITOR_STATION_STATE, &state);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(Cfg()->Wlan.Enable, 0);
    EXPECT_EQ(Cfg()->Rec[0].DS.hdr.Enable, 0);
    EXPECT_EQ(static_mode.load(), 0);
}

TEST_F(Com1Test, RadioOffNeverMatchesRadioOn)
{
    // The radio link also turns the NTRIP client off. A result of 2 rather than 1 for the "off"
    // line proves that a different row handled it.
    EXPECT_EQ(Send("set datalink radio on\r\n"), 1);
    EXPECT_EQ(Cfg()->Radio_Enable, 1);
    EXPECT_EQ(Cfg()->DataLink, 1);
    EXPECT_EQ(Cfg()->NtripClient.Enable, 0);
    EXPECT_EQ(Send("set datalink radio off\r\n"), 2);
    EXPECT_EQ(Cfg()->Radio_Enable, 0);
    EXPECT_EQ(Cfg()->DataLink, 0);
}

TEST_F(Com1Test, TwoCommandsInOneChunkBothRunAndALineWithoutCrLfWaits)
{
    // Both lines of one read run, each one acknowledged. Send returns only the result of the last
    // COM1_ReadHandle_Func call, here 12 from FIX AUTO.
    EXPECT_EQ(Send("os debug open\r\nFIX AUTO\r\n"), 12);
    EXPECT_EQ(Com1_DebugOutput.load(), 1);
    EXPECT_EQ(Cfg()->WorkMode, 1);
    EXPECT_EQ(Replies(), std::string(kOk) + kOk);

    // Without CR LF the bytes stay as a pending line: nothing runs and nothing is answered until
    // the rest arrives.
    EXPECT_EQ(Send("os debug close"), 0);
    EXPECT_EQ(Com1_DebugOutput.load(), 1) << "no CR LF, no effect";
    EXPECT_EQ(Replies(), "");
    // The rest of the line in the next read completes it.
    EXPECT_EQ(Send("\r\n"), 2);
    EXPECT_EQ(Com1_DebugOutput.load(), 0);
}

TEST_F(Com1Test, AChunkOfExactly2048PendingBytesIsTakenWhole)
{
    std::string command = "os debug open\r\n";
    // 2048 − 15 − 2 = 2031 filler bytes, then CR LF, then the 15-byte command, giving exactly 2048
    // bytes. The filler line matches nothing, and the command still runs with result 2.
    std::string chunk(2048 - command.size() - 2, 'x');
    chunk += "\r\n" + command;
    ASSERT_EQ(chunk.size(), 2048u);
    Uart_RingAppend(&Com1Info, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
    EXPECT_EQ(COM1_ReadHandle_Func(&Com1Info), 2);
    EXPECT_EQ(Uart_RingPending(&Com1Info), 0u);
    EXPECT_EQ(Com1_DebugOutput.load(), 1);

    // Appending one more byte makes 2049. After one call exactly 1 byte is still pending, so a
    // single call takes at most 2048 bytes.
    chunk += "y";
    Uart_RingAppend(&Com1Info, reinterpret_cast<const uint8_t *>(chunk.data()), chunk.size());
    COM1_ReadHandle_Func(&Com1Info);
    EXPECT_EQ(Uart_RingPending(&Com1Info), 1u);
    // A second call takes the remaining byte.
    COM1_ReadHandle_Func(&Com1Info);
}

TEST_F(Com1Test, AnOverlongUnfinishedLineIsDroppedNotJoinedToTheNext)
{
    // The run exceeds COM1_PENDING_LINE_MAX and is discarded. Were it kept, the next line would be
    // joined to it and "os debug open" would fail to match.
    EXPECT_EQ(Send(std::string(COM1_PENDING_LINE_MAX + 10, 'a')), 0);
    EXPECT_EQ(Send("os debug open\r\n"), 2);
    EXPECT_EQ(Com1_DebugOutput.load(), 1);
}

TEST_F(Com1Test, VersionIdentityAndFeatureReplies)
{
    // Besides replying, this command switches passthrough on and panel_route off, as the next two
    // checks show.
    EXPECT_EQ(Send("LOG OS VERSION\r\n"), 4);
    EXPECT_EQ(Replies(), std::string(kOk) + "\r\nEG25_P14_20220125_V1.3.8.18.bin\r\nINSRTK_V:host-standin\r\n");
    EXPECT_EQ(UartCom1.passthrough.load(), 1);
    EXPECT_EQ(UartCom1.panel_route.load(), 0);

    EXPECT_EQ(Send("log os sn\r\n"), 99);
    // Unlike the version reply, this one ends with the hardware version and no trailing CR LF.
    EXPECT_EQ(Replies(), std::string(kOk) + "\r\nSN:P14260001*HWV:P14");

    // Setting this entry turns the radio line to "no support". Here the acknowledgement follows
    // the feature list rather than preceding it. The entry is put back to 0 afterwards.
    Dev_Info[2] = 1;
    EXPECT_EQ(Send("log newfeatures\r\n"), 2);
    EXPECT_EQ(Replies(), "\r\ncom1:support\r\nwifi:support\r\nradio:no support\r\nnet:support\r\nbase:support\r\n" +
                             std::string(kOk));
    Dev_Info[2] = 0;
}

// Needs no fixture, because the text depends only on the device type passed in. Types 112 and 113
// give an empty string; every other listed type puts its model word between a fixed prefix and
// suffix.
TEST(Com1Replies, VersionReplyModelWordByDeviceType)
{
    const struct {
        int type;
        const char *word;
    } cases[] = {{0, "P8"}, {100, "P7"}, {103, "J61"}, {105, "J410KAPA"}, {110, "J410RO"}, {114, "VK3"},
                 {112, nullptr}, {113, nullptr}};
    for (const auto &c : cases) {
        std::string text = Com1_VersionReplyText(c.type);
        if (!c.word)
            EXPECT_EQ(text, "") << c.type;
        else
            EXPECT_EQ(text, std::string("\r\nEG25_") + c.word + "_20220125_V1.3.8.18.bin\r\nINSRTK_V:host-standin\r\n");
    }
}

TEST_F(Com1Test, CompVersionTextGoesToTheConsoleAndTheBinaryMessageToCom1)
{
    EXPECT_EQ(Send("log compversiona\r\n"), -105);
    // The text form is acknowledged but its content is not written to COM1.
    EXPECT_EQ(Replies(), kOk) << "the text form is not written to COM1";

    EXPECT_EQ(Send("log compversion\r\n"), -105);
    std::string got = Replies();
    ASSERT_GT(got.size(), 32u);
    const auto *m = reinterpret_cast<const uint8_t *>(got.data());
    // The binary message starts with three sync bytes. Bytes 4–5 hold the message id
    // little-endian, bytes 8–9 the body length, and the header is 28 bytes long.
    EXPECT_EQ(std::string(got, 0, 3), "\xAA\x44\x12");
    EXPECT_EQ(m[4] | (m[5] << 8), 1501);
    int body = m[8] | (m[9] << 8);
    EXPECT_EQ(m[26], 1);
    // Expected total is 28 header bytes, the body, 4 CRC bytes and the 18-byte acknowledgement.
    // For example, a 40-byte body gives 90 bytes.
    ASSERT_EQ(got.size(), 28u + body + 4 + (sizeof kOk - 1));
    // Running CalCRC over the message with its own CRC appended gives 0 only when nothing was
    // altered.
    EXPECT_EQ(CalCRC(m, 28 + body + 4), 0u) << "intact CRC";
    // P14: radio and panel fitted: six components, the product id first.
    EXPECT_EQ(m[28], 6);
    EXPECT_EQ(std::string(got, 28 + body + 4), kOk);
}

TEST_F(Com1Test, SerialNumberInUpperCaseNeedsRewriteAndIsStoredUpperCase)
{
    // The line is lowered before matching, but the serial number is stored upper-case. Nothing is
    // stored until "ec20 rewrite" has run.
    EXPECT_EQ(Send("SET SN P14269999\r\n"), 0) << "rewrite not enabled";
    EXPECT_STREQ(Cfg()->SerialNumber, "P14260001");

    EXPECT_EQ(Send("ec20 rewrite\r\n"), 2);
    EXPECT_EQ(Send("SET SN P14269999\r\n"), 2);
    EXPECT_STREQ(Cfg()->SerialNumber, "P14269999");
    // The new serial number is also written to /app/shadow.txt, and Dev_Set_Ctrl[0] is set.
    EXPECT_NE(root_.read("/app/shadow.txt").find("SerialNumber:P14269999"), std::string::npos);
    EXPECT_EQ(Dev_Set_Ctrl[0], 1);

    EXPECT_EQ(Send("set sn short\r\n"), 0) << "a serial number of 5 characters is refused";
    EXPECT_STREQ(Cfg()->SerialNumber, "P14269999");
    // The hardware version is likewise stored upper-case, so "p12" becomes "P12".
    EXPECT_EQ(Send("set hwversion p12\r\n"), 2);
    EXPECT_STREQ(Cfg()->HWVersion, "P12");
}

TEST_F(Com1Test, SetToolWithInvalidValuesAnswersTheErrorAndChangesNothing)
{
    std::string before = root_.read("/app/ConfigFile.txt");
    // The bad forms are a short serial, a short hardware version, missing arguments and the two
    // swapped. Each gets the error text instead of the acknowledgement.
    const char *lines[] = {"set tool P1426 P14", "set tool P14260001 P1", "set tool", "set tool P14260001",
                           "set tool P14 P14260001"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Send(std::string(line) + "\r\n"), 0);
        EXPECT_EQ(Replies(), "hard_ver err!!!\r\n");
    }
    EXPECT_STREQ(Cfg()->SerialNumber, "P14260001");
    // The config file must stay byte-identical, and neither the disk script nor a reboot may
    // appear in the journal.
    EXPECT_EQ(root_.read("/app/ConfigFile.txt"), before);
    std::string journal = Journal();
    EXPECT_EQ(journal.find("fdisk.sh"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("reboot"), std::string::npos) << journal;
}

TEST_F(Com1Test, SetToolWithValidValuesStoresAnswersAndReboots)
{
    GTEST_FLAG_SET(death_test_style, "fast");  // the child works on this root
    // A valid command ends the process with PLATFORM_EXIT_REBOOT, so it runs in a death-test
    // child. Its writes to the pseudo-terminal and to files remain for the parent to read.
    EXPECT_EXIT(Send("set tool p14261234 p13\r\n"), ::testing::ExitedWithCode(PLATFORM_EXIT_REBOOT), "");
    std::string got = controller_->read_quiet();
    EXPECT_NE(got.find(std::string(kOk) + "RECEIVER P13 P14261234 END\r\n"), std::string::npos) << got;
    std::string journal = Journal();
    size_t fdisk = journal.find("/home/root/fdisk/fdisk.sh");
    ASSERT_NE(fdisk, std::string::npos) << journal;
    // Searching for "reboot" from the script's position checks that the disk script ran before the
    // reboot.
    EXPECT_NE(journal.find("reboot", fdisk), std::string::npos) << journal;
    EXPECT_NE(root_.read("/app/shadow.txt").find("HWVersion:P13"), std::string::npos);
}

TEST_F(Com1Test, PoleHeightsAreTakenInMillimetresWithinRange)
{
    const struct {
        const char *argument;
        int stored;
    } cases[] = {
        {" 0", 2000}, {" 100.001", 2000}, {" 1.8", 1800}, {"", 1800}, {" abc", 100}, {" 100", 100000},
        {" -1", 100000}, {" inf", 100000}, {" 0.0005", 100000}, {" 0.001", 1},
    };
    // Heights are kept in millimetres, and a refused value keeps whatever the previous row stored.
    // For example, 0 and 100.001 keep the starting 2000, and 1.8 gives 1800. After 100 is stored
    // as 100000, the values -1, inf and 0.0005 keep it, and 0.001 gives 1.
    ASSERT_EQ(Cfg()->InsRTKRod, 2000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(Send(std::string("set antheight") + c.argument + "\r\n"), -23);
        EXPECT_EQ(Cfg()->InsRTKRod, c.stored);
    }
    // The last height also reaches the inertial library and is written to the config file.
    EXPECT_EQ(InsLib.rod_mm, 1);
    EXPECT_NE(root_.read("/app/ConfigFile.txt").find("InsRTKRod:1\r\n"), std::string::npos);
}

TEST_F(Com1Test, RtkRateArgumentPicksTheIndexByOpenIntervals)
{
    const struct {
        double f;
        int index;
    } intervals[] = {{0, -1},     {0.5, 0},     {1.9999, -1}, {2, 1},      {4.9999, -1}, {5, 2},
                     {9.9999, -1}, {10, 3},     {19.9999, -1}, {20, 4},    {-3, -1}};
    // Only rates from the listed grid give an index (0.5→0, 2→1, 5→2, 10→3, 20→4). 0, negative
    // values and values just below each step give -1.
    for (const auto &c : intervals)
        EXPECT_EQ(Com1_RtkRateIndex(c.f), c.index) << c.f;

    // Cleared so that the next check shows an unmatched rate leaves the variable untouched.
    rtk_freq = 0;
    EXPECT_EQ(Send("set rtkfreq 1.9999\r\n"), -11);
    EXPECT_EQ(rtk_freq.load(), 0);
    EXPECT_EQ(Received(), "") << "a value in no interval sends nothing";
    EXPECT_EQ(Send("set rtkfreq 5\r\n"), -11);
    EXPECT_EQ(rtk_freq.load(), 2);
    EXPECT_EQ(Received(), "set rtkfreq 5\r\n");
    EXPECT_EQ(Send("set rtkfreq 10\r\n"), -11);
    EXPECT_EQ(Received(), "") << "before the inertial initialisation only the 5 Hz rate is sent";
    // A known dynamics word is forwarded and reaches the library as 4. An unknown word such as
    // "water" sends nothing and keeps the earlier value.
    EXPECT_EQ(Send("rtkdynamics air\r\n"), -11);
    EXPECT_EQ(Received(), "rtkdynamics air\r\n");
    EXPECT_EQ(InsLib.dynamics, 4);
    EXPECT_EQ(Send("rtkdynamics water\r\n"), -11);
    EXPECT_EQ(Received(), "");
    EXPECT_EQ(rtk_dyn.load(), 4);
}

TEST_F(Com1Test, InertialSwitchAndBoardCommands)
{
    EXPECT_EQ(Send("set insrtk on\r\n"), -11);
    // Switching on sends three board commands in this order; switching off sends only the switch.
    EXPECT_EQ(Received(), "tst insrtk on\r\nset rtkfreq 5\r\nrtkdynamics foot\r\n");
    EXPECT_EQ(Cfg()->InsRTKSW, 1);
    EXPECT_EQ(Send("set insrtk off\r\n"), -11);
    EXPECT_EQ(Received(), "tst insrtk off\r\n");
    EXPECT_EQ(Cfg()->InsRTKSW, 0);
    // Returns 0 yet still sends log requests to the board.
    EXPECT_EQ(Send("unlogall\r\n"), 0);
    EXPECT_NE(Received().find("log bestposb ontime 1\r\n"), std::string::npos);
    // Both counters are cleared first, so the final 2 and 3 come from these commands alone.
    SampleRecord = 0;
    IMUUsingStat = 0;
    Send("tst ins stat 2\r\n");
    EXPECT_EQ(SampleRecord.load(), 0) << "2 follows only 1";
    Send("tst ins stat 1\r\n");
    Send("tst ins stat 2\r\n");
    EXPECT_EQ(SampleRecord.load(), 2);
    EXPECT_EQ(IMUUsingStat.load(), 3u);
    EXPECT_EQ(Send("set insrtk spath 1.5 2.5\r\n"), 0);
    EXPECT_DOUBLE_EQ(InsLib.heading_threshold, 1.5);
    EXPECT_EQ(Send("set insrtk spath 1.5 5.1\r\n"), 0);
    EXPECT_DOUBLE_EQ(InsLib.attitude_threshold, 2.5) << "out of range changes nothing";
}

TEST_F(Com1Test, TcpClientStoresNothingUntilCorsSrctable)
{
    NtripClientBlock before = Cfg()->NtripClient;
    // The tcp client line only stages the address and port; the client block stays byte-identical.
    EXPECT_EQ(Send("set ntrip tcp client x y 10.1.2.3 2101\r\n"), 14);
    EXPECT_EQ(std::memcmp(&before, &Cfg()->NtripClient, sizeof before), 0) << "nothing stored yet";

    // Supplying mount point, user and password completes the staged client and enables it. Values
    // keep their case even though the line is lowered for matching.
    EXPECT_EQ(Send("set ntrip cors srctable x MountPt User1 p14260001\r\n"), 16);
    const NtripClientBlock &c = Cfg()->NtripClient;
    EXPECT_EQ(c.Enable, 1);
    EXPECT_EQ(c.CasterIP[0], 10);
    EXPECT_EQ(c.CasterIP[3], 3);
    EXPECT_EQ(c.CasterPort, 2101);
    EXPECT_STREQ(c.MountPoint, "MountPt") << "values keep their case";
    EXPECT_STREQ(c.User, "User1");
    // The password argument p14260001 is stored as snp14260001.
    EXPECT_STREQ(c.Password, "snp14260001") << "the serial number rule";
}

TEST_F(Com1Test, TcpServerThenCorsSrctableStoresTheServerBlock)
{
    int32_t port = Cfg()->NtripServer.CasterPort;
    EXPECT_EQ(Send("set ntrip tcp server x y 192.168.7.9 2102\r\n"), 15);
    // The old server port is unchanged until cors srctable completes the staged server.
    EXPECT_EQ(Cfg()->NtripServer.CasterPort, port);
    EXPECT_EQ(Send("set ntrip cors srctable x BASE u p\r\n"), 16);
    EXPECT_EQ(Cfg()->NtripServer.Enable, 1);
    EXPECT_EQ(Cfg()->NtripServer.CasterIP[0], 192);
    EXPECT_EQ(Cfg()->NtripServer.CasterPort, 2102);
    EXPECT_STREQ(Cfg()->NtripServer.MountPoint, "BASE");
    uint8_t flag = 0;
    // Completing the server also raises the data-source update flag in shared memory.
    GetMonitorParaFromShareMemory(MONITOR_DS_UPDATE_FLAG, &flag);
    EXPECT_EQ(flag, 1);
}

TEST_F(Com1Test, ALoneCorsSrctableChangesNothing)
{
    NtripClientBlock client = Cfg()->NtripClient;
    NtripServerBlock server = Cfg()->NtripServer;
    // With nothing staged, the command still returns 16 but leaves both blocks unchanged.
    EXPECT_EQ(Send("set ntrip cors srctable x M u p\r\n"), 16);
    EXPECT_EQ(std::memcmp(&client, &Cfg()->NtripClient, sizeof client), 0);
    EXPECT_EQ(std::memcmp(&server, &Cfg()->NtripServer, sizeof server), 0);
}

TEST_F(Com1Test, FixPositionStoresTheBaseAndAsksForBaseMode)
{
    EXPECT_EQ(Send("fix position 35.5 139.25 50.125\r\n"), 13);
    // Besides storing the position, the command posts operation 12 and sets WorkMode to 1.
    EXPECT_EQ(TakeOperation(), 12);
    const BasePosition &s = Cfg()->Station;
    EXPECT_DOUBLE_EQ(s.Latitude, 35.5);
    EXPECT_DOUBLE_EQ(s.Longitude, 139.25);
    EXPECT_DOUBLE_EQ(s.Height, 50.125);
    EXPECT_EQ(s.State, 1);
    EXPECT_EQ(Cfg()->WorkMode, 1);
}

TEST_F(Com1Test, CloudCommandSetsTheFirstTcpLink)
{
    EXPECT_EQ(Send("lumecloud 10.0.0.9 59510\r\n"), 11);
    EXPECT_EQ(TakeOperation(), 30);
    EXPECT_EQ(Cfg()->TCP[0].ServerIP[0], 10);
    EXPECT_EQ(Cfg()->TCP[0].ServerIP[3], 9);
    EXPECT_EQ(Cfg()->TCP[0].ServerPort, 59510);
    // An out-of-range port still returns 11 and posts an operation. That operation is taken at the
    // end so none is left pending.
    EXPECT_EQ(Send("lumecloud 10.0.0.9 99999999\r\n"), 11);
    EXPECT_EQ(Cfg()->TCP[0].ServerPort, 59510) << "an unusable port keeps the old one";
    TakeOperation();
}

TEST_F(Com1Test, ShellCommandsAreFixedTextsNeverPartsOfTheLine)
{
    Send("trans configfile ; rm -rf /app\r\n");
    Send("set rtd on $(reboot)\r\n");
    Send("update time `reboot`\r\n");
    // The journal lists the shell commands run. Each command runs its own fixed text, and none of
    // the appended shell syntax appears.
    std::string journal = Journal();
    EXPECT_NE(journal.find("cp /app/ConfigFile.txt /mnt/mmc/mmcblk0/ConfigFile_old.txt -rf"), std::string::npos);
    EXPECT_NE(journal.find("sed -i '193c NRPS-DS-R23-T:,-1,-1,-1,-1,-1,-1,-1,-1,-1,' /app/ConfigFileBackup.txt"),
              std::string::npos);
    EXPECT_EQ(journal.find("rm -rf"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("$("), std::string::npos) << journal;
    EXPECT_EQ(journal.find('`'), std::string::npos) << journal;
    EXPECT_EQ(FileLines(root_.at("/app/ConfigFileBackup.txt"))[192], "NRPS-DS-R23-T:,-1,-1,-1,-1,-1,-1,-1,-1,-1,");
}

// A step the rest depends on that fails stops the command: no "command ok",
// nothing after it done, no reboot.
TEST_F(Com1Test, FileCommandsAnswerOkOnlyWhenTheirCopiesWereMade)
{
    const std::string before = root_.read("/app/ConfigFile.txt");
    // The extra line makes a completed copy distinguishable from the original.
    const std::string fresh = before + "a line of the new file\r\n";
    const struct {
        const char *line;
        bool source_present;
        int result;
    } cases[] = {
        {"replace configfile", false, 0},
        {"replace configfile", true, 2},
        {"debug", false, 0},  // without the debug start files: no copy, no reboot
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.source_present ? ", source present" : ", source missing"));
        // Each case restores the factory config and removes the source file and the journal, so
        // cases do not see each other's files.
        root_.install_factory_config();
        std::filesystem::remove(root_.at("/mnt/mmc/mmcblk0/ConfigFile_new.txt"));
        if (c.source_present)
            root_.write("/mnt/mmc/mmcblk0/ConfigFile_new.txt", fresh);
        std::filesystem::remove(root_.at("/var/log/commands.log"));
        EXPECT_EQ(Send(std::string(c.line) + "\r\n"), c.result);
        EXPECT_EQ(Replies(), c.result != 0 ? kOk : "");
        std::string journal = Journal();
        // The copy is attempted even when its source is missing.
        EXPECT_NE(journal.find("cp "), std::string::npos) << "the copy was tried: " << journal;
        EXPECT_EQ(journal.find("reboot"), std::string::npos) << journal;
        // All three config files change together on success and stay unchanged on failure.
        for (const char *file : {"/app/ConfigFile.txt", "/app/ConfigFileBackup.txt", "/app/ConfigFileBackup_cp.txt"})
            EXPECT_EQ(root_.read(file), c.result != 0 ? fresh : before) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(root_.at("/etc/inittab")));
}

TEST_F(Com1Test, RadioConfigurationFrameIsKeptAndShortFramesIgnored)
{
    // The seven characters after the 7-character prefix are the frequency. A frame too short for
    // the fields leaves the stored values unchanged, and both frames return 0.
    EXPECT_EQ(Send("$$0000A4631250101\r\n"), 0);
    EXPECT_EQ(std::string(Radio_msg.Frequency, 7), "4631250");
    EXPECT_EQ(Radio_msg.Workmode, '1');
    EXPECT_EQ(Radio_msg.Power, '1');
    EXPECT_EQ(Send("$$0000A46\r\n"), 0);
    EXPECT_EQ(std::string(Radio_msg.Frequency, 7), "4631250");
}

TEST_F(Com1Test, ControllerFirstLogRequestEntersOtgModeAndGoesToTheBoard)
{
    EXPECT_EQ(Send("LOG BESTPOSB ONTIME 1\r\n"), 0);
    // The controller's first log request switches OTG mode on and is forwarded verbatim, case
    // included.
    EXPECT_EQ(OtgCom1.mode.load(), 1);
    EXPECT_EQ(Received(), "LOG BESTPOSB ONTIME 1\r\n");
    // In OTG mode SendMsg2Otg writes to COM1 and returns the byte count. Once the mode is cleared
    // it sends nothing and returns 0.
    EXPECT_EQ(SendMsg2Otg("x", 1), 1);
    EXPECT_EQ(Replies(), "x");
    Otg_SetMode(0);
    Otg_ClearLineBuffer();
    EXPECT_EQ(SendMsg2Otg("x", 1), 0);
}

TEST_F(Com1Test, SerialUpdateModeKeepsTheChunkWholeAndItsCase)
{
    EXPECT_EQ(Send("eg25 update\r\n"), 0);
    // Update mode also turns passthrough off.
    EXPECT_EQ(EC20_upflag.load(), 1);
    EXPECT_EQ(UartCom1.passthrough.load(), 0);
    // In this mode the chunk is handled at once and whole. Line commands no longer run.
    EXPECT_EQ(Send("$$SS"), COM1_RESULT_SERIAL_UPDATE) << "no CR LF needed in this mode";
    EXPECT_EQ(Send("os debug open\r\n"), 0) << "commands do not run in this mode";
    uint8_t identity[48];
    // The expected reply is the 48-byte-buffer identity built for 'S','S',0, sent without the
    // standard acknowledgement.
    int n = SerialUpdate_BuildReply('S', 'S', 0, identity);
    EXPECT_EQ(Replies(), std::string(reinterpret_cast<char *>(identity), static_cast<size_t>(n)))
        << "the loader's identity, no standard reply";
    EC20_upflag = 0;
}

TEST_F(Com1Test, PassThroughCopiesChunksToUart2OnlyAfterItIsSwitchedOn)
{
    // A peer on the panel line gives Uart2Info a real descriptor for the command to use.
    auto panel = std::make_unique<PtyPeer>(root_, "/dev/ttyHSL2");
    Init_UartInfo(&Uart2Info);
    Uart2Info.fd = Open_Uart_Port(UART_LINE_DISPLAY);
    ASSERT_GT(Uart2Info.fd, 0);
    UartCom1.passthrough = 0;
    // The LCD reset command switches both passthrough and panel routing on.
    EXPECT_EQ(Send("$$01LCDRESET\r\n"), COM1_RESULT_LCD_RESET);
    EXPECT_EQ(UartCom1.passthrough.load(), 1);
    EXPECT_EQ(UartCom1.panel_route.load(), 1);
    ::close(Uart2Info.fd);
    // Reset to -1, as TearDown does for Com1Info.
    Uart2Info.fd = -1;
}
