// OEM board commands, byte for byte as the board receives them on its line.
#include <cstring>
#include <string>

#include "gnss/oem_command.h"
#include "tests/oem_line_fixture.h"

namespace {

using namespace std::string_literals;

// The fixture adds nothing. Each Received() call in these tests gives the bytes the board line got
// since the previous call.
class OemCommandTest : public OemLineTest {};

struct LogCase {
    // mode 0 is log and 1 is unlog, matching OEM_CMD_LOG and OEM_CMD_UNLOG; port becomes comN.
    // code is the rate code, and expected is the exact text sent.
    int mode, port, id, code;
    std::string expected;
};

// Length of the last CR LF terminated line, 0 for no text.
int LastLineLength(const std::string &text)
{
    if (text.empty())
        return 0;
    // Searching backwards from size()-3 skips the text's own final CR LF and finds the one that
    // ends the previous line. Example: "a\r\nbc\r\n" (7 bytes) finds it at 1, so start is 3 and
    // the result is 4.
    size_t end_of_previous = text.rfind("\r\n", text.size() - 3);
    size_t start = end_of_previous == std::string::npos ? 0 : end_of_previous + 2;
    return static_cast<int>(text.size() - start);
}

TEST_F(OemCommandTest, LogAndUnlogCommandsOfTheMessageTable)
{
    // A positive code N gives ontime 1/N (5 → 0.20, 20 → 0.05), a negative -N gives period N, and
    // 0 gives 0.00. For -128 the output depends on the message: onchanged, "3 2"/"3 1", or 128.00.
    // Some ids send several logs, and unknown ids or modes send nothing.
    const LogCase cases[] = {
        {0, 3, 1074, 1, "log com3 rtcm1074b ontime 1.00\r\n"},
        {0, 2, 712, -128, "log com2 gpsephemb onchanged\r\n"},
        {0, 2, 712, -1, "log com2 gpsephemb ontime 1.00\r\n"},
        {0, 1, 1005, -128, "log com1 rtcm1005b ontime 3 2\r\n"},
        {0, 1, 1005, 1, "log com1 rtcm1005b ontime 1.00\r\n"},
        {0, 2, 1033, -128, "log com2 rtcm1033b ontime 3 2\r\n"},
        {0, 2, 1084, -128, "log com2 rtcm1084b ontime 3 2\r\n"},
        {0, 2, 1094, -128, "log com2 rtcm1094b ontime 3 1\r\n"},
        {0, 2, 1124, -128, "log com2 rtcm1124b ontime 3 1\r\n"},
        {0, 2, 1124, -2, "log com2 rtcm1124b ontime 2.00\r\n"},
        {1, 2, 59, 1, "unlog com2 rtcm59b\r\nunlog com2 rtcm59b3b\r\nunlog com2 rtcm59sm9b\r\n"},
        {0, 2, 59, -128,
         "log com2 rtcm59b ontime 128.00\r\nlog com2 rtcm59b3b ontime 128.00\r\nlog com2 rtcm59sm9b ontime 128.00\r\n"},
        {0, 3, 42, -1, "log com3 rtcm42bdsb ontime 1.00\r\nlog com3 rtcm42gpsb ontime 1.00\r\n"},
        {1, 3, 42, -1, "unlog com3 rtcm42bdsb\r\nunlog com3 rtcm42gpsb\r\n"},
        {1, 2, 9001, 1, ""},
        {0, 2, 9001, 1, "log com2 timea ontime 1.00\r\n"},
        {0, 2, 9002, -5, "log com2 bestposa ontime 5.00\r\n"},
        {0, 2, 9003, 20, "log com2 psrdopa ontime 0.05\r\n"},
        {0, 2, 218, 5, "log com2 gpgga ontime 0.20\r\n"},
        {0, 2, 218, 0, "log com2 gpgga ontime 0.00\r\n"},
        {0, 2, 218, -128, "log com2 gpgga ontime 128.00\r\n"},
        {1, 1, 218, 1, "unlog com1 gpgga\r\n"},
        {0, 2, 18, -128, "log com2 rtcm1819b ontime 128.00\r\n"},
        {0, 2, 19, -1, "log com2 rtcm1819b ontime 1.00\r\n"},
        {0, 2, 63, 1, "log com2 rtcm0063b ontime 1.00\r\n"},
        {0, 2, 140, -128, "log com2 rangecmpb onchanged\r\n"},
        {0, 2, 140, 2, "log com2 rangecmpb ontime 0.50\r\n"},
        {0, 2, 1122, -128, "log com2 galephemerisb onchanged\r\n"},
        {0, 2, 1177, -128, "log com2 galephemerisb onchanged\r\n"},
        {0, 2, 1178, -10, "log com2 irnephemb ontime 10.00\r\n"},
        {0, 2, 4011, -1, "log com2 rtcm4011b ontime 1.00\r\n"},
        {0, 2, 971, 1, "log com2 heading ontime 1.00\r\n"},
        {0, 2, 241, 1, "log com2 bestxyzb ontime 1.00\r\n"},
        {1, 2, 241, 1, ""},
        {1, 2, 242, 1, "unlog com2 bestxyz\r\n"},
        {0, 2, 925, -128, "log com2 m925a ontime 5\r\n"},
        {0, 2, 925, 1, "log com2 m925a ontime 5\r\n"},
        {1, 2, 925, 1, ""},
        {0, 1, 9999, 3, "log com1 versiona\r\n"},
        {1, 1, 9999, 3, ""},
        {0, 2, 1044, -1, ""},  // not a message the board knows
        {0, 2, 0, -1, ""},
        {2, 2, 218, 1, ""},    // neither log nor unlog
        {-1, 2, 218, 1, ""},
    };
    for (const LogCase &c : cases) {
        int result = SendLogMsgCommandToOEMBoard(c.mode, c.port, c.id, c.code);
        std::string got = Received();
        EXPECT_EQ(got, c.expected) << "mode " << c.mode << " id " << c.id << " code " << c.code;
        // The return counts only the last command line, not the whole text. For id 59 unlog that
        // is "unlog com2 rtcm59sm9b\r\n", 23 bytes, and it is 0 when nothing is sent.
        EXPECT_EQ(result, LastLineLength(c.expected)) << "id " << c.id;
    }
}

// Every table entry with code -1 gives its log name once; the names come
// from the table and nothing is sent twice.
TEST_F(OemCommandTest, EveryTableLogHasItsName)
{
    const std::pair<int, const char *> names[] = {
        {1, "rtcm1b"}, {3, "rtcm3b"}, {9, "rtcm9b"}, {31, "rtcm31b"}, {41, "rawephemb"}, {71, "bd2ephemb"},
        {147, "cmrobsb"}, {207, "gptra"}, {217, "gpybm"}, {219, "gpgll"}, {221, "gpgsa"}, {222, "gpgst"},
        {223, "gpgsv"}, {224, "ptnlavr"}, {225, "gprmc"}, {226, "gpvtg"}, {227, "gpzda"}, {228, "gphdt"},
        {229, "ptnlpjk"}, {233, "ksxt"}, {391, "cmrrefb"}, {412, "bd2rawephemb"}, {723, "gloephemerisb"},
        {792, "glorawephemb"}, {1002, "rtcm1002b"}, {1004, "rtcm1004b"}, {1006, "rtcm1006b"},
        {1007, "rtcm1007b"}, {1008, "rtcm1008b"}, {1010, "rtcm1010b"}, {1012, "rtcm1012b"},
        {1019, "rtcm1019b"}, {1020, "rtcm1020b"}, {1045, "rtcm1045b"}, {1046, "rtcm1046b"},
        {1075, "rtcm1075b"}, {1085, "rtcm1085b"}, {1095, "rtcm1095b"}, {1104, "rtcm1104b"},
        {1114, "rtcm1114b"}, {1115, "rtcm1115b"}, {1125, "rtcm1125b"}, {1230, "rtcm1230b"},
    };
    // Log and unlog are read back together, so exactly these two lines prove that each id sends
    // its name once in each direction.
    for (const auto &[id, name] : names) {
        SendLogMsgCommandToOEMBoard(OEM_CMD_LOG, 2, id, -1);
        SendLogMsgCommandToOEMBoard(OEM_CMD_UNLOG, 2, id, -1);
        EXPECT_EQ(Received(), "log com2 "s + name + " ontime 1.00\r\nunlog com2 " + name + "\r\n") << id;
    }
}

TEST_F(OemCommandTest, FixedCommands)
{
    // 17 is the length of "com com2 921600\r\n". An unsupported rate returns -1 and sends nothing,
    // which the single text check below confirms.
    EXPECT_EQ(SendSetCOMCommandToOEMBoard(2, 921600), 17);
    EXPECT_EQ(SendSetCOMCommandToOEMBoard(1, 921601), -1);
    SendRestartCommandToOEMBoard();
    GNSS_Saveconfig();
    GNSS_UnlogAll();
    // Argument 1 turns automatic base mode on and 0 turns it off, as the two "set autotobase"
    // lines show.
    GNSS_UnAutoPosition(1);
    GNSS_UnAutoPosition(0);
    OEM_CancelRoverMode(2);
    GNSS_OEMVersionLog();
    GNSS_OEMVersionBLog();
    EXPECT_EQ(Received(),
              "com com2 921600\r\n"
              "reset\r\n"
              "saveconfig\r\n"
              "unlogall\r\n"
              "set autotobase on\r\n"
              "set autotobase off\r\n"
              "interfacemode com2 compass compass on\r\n"
              "log versiona\r\n"
              "log versionb\r\n");
}

// The set routines read their value when called, so a changed setting gives
// the other command on the next call.
TEST_F(OemCommandTest, SetRoutinesFollowTheConfigurationAtCallTime)
{
    uint8_t on = 1, off = 0;
    // Items 25, 26 and 30 are read at each call. Changing the item between two calls therefore
    // switches the command that is sent.
    SetReceiverConfigParaToShareMemory(25, &on);
    GNSS_OEMPPSFuncControl();
    SetReceiverConfigParaToShareMemory(25, &off);
    GNSS_OEMPPSFuncControl();
    SetReceiverConfigParaToShareMemory(26, &on);
    GNSS_OEMEventFuncControl();
    SetReceiverConfigParaToShareMemory(26, &off);
    GNSS_OEMEventFuncControl();
    SetReceiverConfigParaToShareMemory(30, &on);
    GNSS_OEMMoothFuncControl();
    SetReceiverConfigParaToShareMemory(30, &off);
    GNSS_OEMMoothFuncControl();
    EXPECT_EQ(Received(),
              "ppscontrol enable positive 1 1000\r\n"
              "ppscontrol disable\r\n"
              "markcontrol mark1 enable negative 0 0\r\n"
              "markcontrol mark1 disable negative 0 0\r\n"
              "set cpsmoothpr on 20 15\r\n"
              "set cpsmoothpr off\r\n");

    AntennaBlock antenna = {};
    // 1.8125 is exact in a float, so it prints without rounding. The return 26 is the length of
    // the sent line.
    antenna.High = 1.8125f;
    SetReceiverConfigParaToShareMemory(38, &antenna);
    EXPECT_EQ(GNSS_SetAntennaPara(), 26);
    EXPECT_EQ(Received(), "set antennaheight 1.8125\r\n");
}

TEST_F(OemCommandTest, CutoffAngleOutsideTheRangeSendsNothing)
{
    struct Case {
        int32_t angle;
        std::string expected;
    };
    // Angles from -90 to 90 inclusive are sent, and the return is the line length (12 for "ECUTOFF
    // 15\r\n"). Anything outside that range sends nothing and returns -1.
    for (const Case &c : {Case{15, "ECUTOFF 15\r\n"}, Case{90, "ECUTOFF 90\r\n"}, Case{0, "ECUTOFF 0\r\n"},
                          Case{-5, "ECUTOFF -5\r\n"}, Case{91, ""}, Case{-91, ""}, Case{100000, ""}}) {
        SetReceiverConfigParaToShareMemory(28, &c.angle);
        int result = GNSS_OEMCutoffAngleControl();
        EXPECT_EQ(Received(), c.expected) << c.angle;
        EXPECT_EQ(result, c.expected.empty() ? -1 : static_cast<int>(c.expected.size())) << c.angle;
    }
}

TEST_F(OemCommandTest, EphemerisEraseIsThreeBlocksOf32Bytes)
{
    // Each erase command is padded with NULs to its own 32-byte block. The return is 32, one
    // block, even though three are written.
    EXPECT_EQ(GNSS_OEMCleanRawEph(), 32);
    auto block = [](const char *text) {
        std::string b(32, '\0');
        std::memcpy(b.data(), text, std::strlen(text));
        return b;
    };
    EXPECT_EQ(Received(), block("tst erase gpseph\r\n") + block("tst erase bd2eph\r\n") +
                              block("tst erase gloeph\r\n"));
}

TEST_F(OemCommandTest, SatelliteSystemsAre64ByteBlocks)
{
    auto block = [](const std::string &text) {
        std::string b(64, '\0');
        std::memcpy(b.data(), text.data(), text.size());
        return b;
    };
    struct Case {
        int item;
        uint8_t value;
        int system;
        std::string expected;
    };
    // Item 34 behaves like a bit mask, galileo, qzss and sbas from the low bit: 3 unlocks the
    // first two and locks sbas, 4 does the reverse. Systems outside 18..21 send nothing and return
    // -1, and the return stays 64 even when three blocks are written.
    const Case cases[] = {
        {31, 1, 18, block("unlockout gps\r\n")},
        {31, 0, 18, block("lockout gps\r\n")},
        {32, 1, 19, block("unlockout bd2\r\nunlockout bd3\r\n")},
        {32, 0, 19, block("lockout bd2\r\nlockout bd3\r\n")},
        {33, 2, 20, block("unlockout glonass\r\n")},
        {33, 0, 20, block("lockout glonass\r\n")},
        {34, 3, 21, block("unlockout galileo\r\n") + block("unlockout qzss\r\n") + block("lockout sbas\r\n")},
        {34, 4, 21, block("lockout galileo\r\n") + block("lockout qzss\r\n") + block("unlockout sbas\r\n")},
        {34, 7, 22, ""},
        {34, 7, 17, ""},
    };
    for (const Case &c : cases) {
        SetReceiverConfigParaToShareMemory(c.item, &c.value);
        int result = GNSS_OEMSatelliteSystemControl(c.system);
        EXPECT_EQ(Received(), c.expected) << "system " << c.system << " value " << int{c.value};
        EXPECT_EQ(result, c.expected.empty() ? -1 : 64);
    }
}

TEST_F(OemCommandTest, DefaultLogSet)
{
    // The default set must be sent in this order; only the return's sign is checked.
    EXPECT_GT(OEM_DEFAULT_CMD(), 0);
    EXPECT_EQ(Received(),
              "log com2 gpgga ontime 1.00\r\n"
              "log com2 gpzda ontime 1.00\r\n"
              "log m925b ontime 1\r\n"
              "log bestposb ontime 1\r\n"
              "log psrdopa ontime 1\r\n"
              "log timea ontime 1\r\n"
              "undulation user 0\r\n"
              "log timea ontime 1\r\n");
}

// The record logs are merged with what the other outputs want on port 2:
// starting or stopping a recording never slows or removes their messages.
TEST_F(OemCommandTest, RecordLogsJoinTheMergedListWithoutTakingFromOtherOutputs)
{
    const std::string ephemerides_on = "log com2 bd2rawephemb onchanged\r\n"
                                       "log com2 rawephemb onchanged\r\n"
                                       "log com2 glorawephemb onchanged\r\n"
                                       "log com2 galephemerisb onchanged\r\n"
                                       "log com2 irnephemb ontime 10.00\r\n";
    const std::string ephemerides_off = "unlog com2 bd2rawephemb\r\n"
                                        "unlog com2 rawephemb\r\n"
                                        "unlog com2 glorawephemb\r\n"
                                        "unlog com2 galephemerisb\r\n"
                                        "unlog com2 irnephemb\r\n";
    // Alone: observations at record channel 1's first EPH code (channel 2's is not used).
    Config()->Rec[0].DS.EPH[0] = DSMsgEntry{140, 5, 0, 0, 1, {}};
    Config()->Rec[1].DS.EPH[0] = DSMsgEntry{140, -30, 0, 0, 1, {}};
    EXPECT_EQ(SendLogRecordCommandToOEMBoard(0), 0);
    EXPECT_EQ(Received(), "log com2 rangecmpb ontime 0.20\r\n" + ephemerides_on);
    // Changing the code to -128 resends only rangecmpb, as onchanged; the ephemeris logs already
    // match and are left unchanged.
    Config()->Rec[0].DS.EPH[0].Interval = -128;
    SendLogRecordCommandToOEMBoard(0);
    EXPECT_EQ(Received(), "log com2 rangecmpb onchanged\r\n") << "only what changed";
    SendLogRecordCommandToOEMBoard(1);
    EXPECT_EQ(Received(), "unlog com2 rangecmpb\r\n" + ephemerides_off);

    // A TCP link wants RANGECMP at 20 Hz: recording start and stop keep it so.
    Config()->TCP[0].DS.hdr = {1, DS_GROUP_CUSTOM, {}};
    Config()->TCP[0].DS.CUSTOM[0] = DSMsgEntry{140, 20, 0, 0, 1, {}};
    GNSS_DSSampleReissue();
    EXPECT_EQ(Received(), "log com2 rangecmpb ontime 0.05\r\n");
    SendLogRecordCommandToOEMBoard(0);
    EXPECT_EQ(Received(), ephemerides_on);
    SendLogRecordCommandToOEMBoard(1);
    EXPECT_EQ(Received(), ephemerides_off);

    // Code 0 records no observations: the record logs leave RANGECMP alone.
    Config()->TCP[0].DS.hdr.Enable = 0;
    // With the TCP link off and record code 0, no output wants observations, so starting a
    // recording unlogs rangecmpb. Argument 2 is neither start nor stop: it returns -1 and sends
    // nothing.
    Config()->Rec[0].DS.EPH[0].Interval = 0;
    SendLogRecordCommandToOEMBoard(0);
    EXPECT_EQ(Received(), "unlog com2 rangecmpb\r\n" + ephemerides_on);
    EXPECT_EQ(SendLogRecordCommandToOEMBoard(2), -1);
    EXPECT_EQ(Received(), "");
}

TEST_F(OemCommandTest, FailedWriteIsReported)
{
    int fd = GNSSUartInfo.fd;
    // With an invalid descriptor every write fails, and each routine is expected to return -1. The
    // descriptor is restored before Received() so the fixture reads the real line again.
    GNSSUartInfo.fd = -1;
    EXPECT_EQ(SendLogMsgCommandToOEMBoard(0, 2, 218, 1), -1);
    EXPECT_EQ(SendLogMsgCommandToOEMBoard(1, 2, 59, 1), -1);
    EXPECT_EQ(GNSS_UnlogAll(), -1);
    EXPECT_EQ(OEM_DEFAULT_CMD(), -1);
    EXPECT_EQ(GNSS_WriteCMDToOEM(nullptr, "x", 1), -1);
    GNSSUartInfo.fd = fd;
    EXPECT_EQ(Received(), "");
}

}  // namespace
