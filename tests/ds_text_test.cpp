/*
 * Tests the text form of the DS configuration and the ASCII field splitter. A group is written as
 * three lines, IDs then "-T" codes then "-E" enable flags, each beginning "KEY:," with a comma
 * after every value, and the parser reads those three lines back into the entries. Written sends a
 * writer's output to a file under a HostRoot and reads it back. Open stores given text and reopens
 * it for reading, so every check goes through real file descriptors and FILE streams. The splitter
 * indexes separators in a text and hands out fields by index.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/config_line.h"
#include "core/ascii_fields.h"
#include "core/ds_text.h"
#include "tests/test_support.h"

namespace {

// Writes with a writer and returns what it wrote.
template <typename Write>
std::string Written(const HostRoot &root, Write write)
{
    // Each call truncates the same file, so results from earlier cases in a loop cannot leak into
    // a later one.
    std::string path = root.at("/out.txt");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write(fd);
    ::close(fd);
    return ReadFile(path);
}

FILE *Open(const HostRoot &root, const std::string &text)
{
    root.write("/in.txt", text);
    return std::fopen(root.at("/in.txt").c_str(), "r");
}

}  // namespace

TEST(DSText, AnEmptyGroupWritesItsKeyAndAComma)
{
    HostRoot root;
    DSMsgEntry group[DS_CAP_CMR] = {};
    // A zeroed group writes each of the three lines with its key and a lone comma, not with zeros.
    std::string text = Written(root, [&](int fd) { CreateDSMessageParaAndWriteFile(fd, group, "COM1-DS-CMR", DS_CAP_CMR); });
    EXPECT_EQ(text, "COM1-DS-CMR:,\r\nCOM1-DS-CMR-T:,\r\nCOM1-DS-CMR-E:,\r\n");
}

TEST(DSText, AFullGroupWritesEveryValueAndReadsBackWhole)
{
    HostRoot root;
    DSMsgEntry group[DS_CAP_R32] = {};
    for (int i = 0; i < DS_CAP_R32; ++i)
        group[i] = DSMsgEntry{static_cast<uint16_t>(1070 + i), static_cast<int8_t>(i - 10), 0, 0, static_cast<uint8_t>(i & 1), {}};
    std::string text = Written(root, [&](int fd) { CreateDSMessageParaAndWriteFile(fd, group, "TCP2-DS-R32", DS_CAP_R32); });
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              "TCP2-DS-R32:,1070,1071,1072,1073,1074,1075,1076,1077,1078,1079,1080,1081,1082,1083,1084,1085,1086,"
              "1087,1088,1089,");
    FILE *f = Open(root, text);
    DSMsgEntry back[DS_CAP_R32] = {};
    char line[CONFIG_LINE_SIZE];
    // The line buffer is scratch space the parser reads each line into.
    EXPECT_EQ(ParsingDSMessagePara(f, line, back, DS_CAP_R32), 21);
    std::fclose(f);
    for (int i = 0; i < DS_CAP_R32; ++i) {
        EXPECT_EQ(back[i].MsgID, group[i].MsgID);
        EXPECT_EQ(back[i].Interval, group[i].Interval);
        EXPECT_EQ(back[i].Enable, group[i].Enable);
    }
}

TEST(DSText, EachLineIsParsedOnItsOwnAndCappedAtTheCapacity)
{
    HostRoot root;
    DSMsgEntry group[DS_CAP_CMR];
    for (auto &e : group)
        e = DSMsgEntry{999, 9, 0, 0, 9, {}};
    // Ten IDs for eight slots: only 147 through 10 are kept. The single code fills entry 0 only,
    // and the empty enable line changes nothing.
    FILE *f = Open(root,
                   "X-DS-CMR:,147,391,5,6,7,8,9,10,11,12,\r\n"  // ten IDs for eight slots
                   "X-DS-CMR-T:,-1,\r\n"
                   "X-DS-CMR-E:,\r\n");
    char line[CONFIG_LINE_SIZE];
    EXPECT_EQ(ParsingDSMessagePara(f, line, group, DS_CAP_CMR), 1);
    std::fclose(f);
    EXPECT_EQ(group[0].MsgID, 147);
    EXPECT_EQ(group[7].MsgID, 10);
    EXPECT_EQ(group[0].Interval, -1);
    // Entries with no value on a line keep their previous contents, so a caller wanting defaults
    // must set them before parsing.
    EXPECT_EQ(group[1].Interval, 9) << "entries beyond the values present keep what they held";
    EXPECT_EQ(group[0].Enable, 9);
    // A null stream is refused with -1.
    EXPECT_EQ(ParsingDSMessagePara(nullptr, line, group, DS_CAP_CMR), -1);
}

TEST(DSText, HeaderLinesAndPrefixesForEveryOutputKind)
{
    HostRoot root;
    DSConfigHeader header{1, 5, {}};
    const struct {
        int kind, port;
        const char *expected;
    } cases[] = {
        {DS_OUTPUT_COM, 2, "COM2-DS-EN:1\r\nCOM2-DS-TYPE:5\r\n"},
        {DS_OUTPUT_TCP, 1, "TCP1-DS-EN:1\r\nTCP1-DS-TYPE:5\r\n"},
        {DS_OUTPUT_NTRIP_SERVER, 0, "NRPS-DS-EN:1\r\nNRPS-DS-TYPE:5\r\n"},
        {DS_OUTPUT_RECORD, 2, "REC2-DS-EN:1\r\nREC2-DS-TYPE:5\r\n"},
        {DS_OUTPUT_RADIO, 0, "Radio-DS-EN:1\r\nRadio-DS-TYPE:5\r\n"},
        {9, 0, "XXXX-DS-EN:1\r\nXXXX-DS-TYPE:5\r\n"},
    };
    // Each kind has its own prefix with the port number appended where it applies (COM2, TCP1,
    // REC2). An unknown kind such as 9 writes the XXXX prefix instead of being skipped.
    for (const auto &c : cases)
        EXPECT_EQ(Written(root, [&](int fd) { WriteDSConfigPara(fd, &header, c.kind, c.port); }), c.expected);

    DSConfigFull ds{};
    EXPECT_EQ(Written(root, [&](int fd) { WriteDevDSMessagePara(fd, &ds, 5, 1); }), "") << "unknown kinds write nothing";

    DSConfigHeader radio{};
    FILE *f = Open(root, "Radio-DS-EN:1\r\nRadio-DS-TYPE:4\r\n");
    char line[CONFIG_LINE_SIZE];
    // The radio header is read from its own two lines into Enable and Type.
    ParsingDSConfigPara_Radio(f, line, &radio);
    std::fclose(f);
    EXPECT_EQ(radio.Enable, 1);
    EXPECT_EQ(radio.Type, 4);
}

TEST(AsciiFields, SplitsAtCommasAndStars)
{
    char text[512] = "$GPGGA,123519,4807.038,N,,1*47";
    uint16_t index[ASCII_MAX_SEPARATORS];
    // Five commas and the '*' before the checksum make 6 separators. Field 4 is the empty one
    // between "N," and ",", and field 6 is the checksum "47".
    EXPECT_EQ(Create_ASCII_Msg_Comma_Index(text, index), 6);
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 0), "$GPGGA");
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 1), "123519");
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 4), "");
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 6), "47");
    // An index beyond the separator array falls back to field 0.
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 40), "$GPGGA");
}

TEST(AsciiFields, FieldsBeyondTheFirst255CharactersStayRight)
{
    char text[512] = {};
    std::string s = std::string(280, 'a') + ",tail";
    std::strcpy(text, s.c_str());
    uint16_t index[ASCII_MAX_SEPARATORS];
    // The comma sits at offset 280. That offset is beyond what one byte holds, and the uint16_t
    // index stores it intact.
    ASSERT_EQ(Create_ASCII_Msg_Comma_Index(text, index), 1);
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 1), "tail");
}

TEST(AsciiFields, OverlongTextAndTooManySeparators)
{
    char text[512];
    std::memset(text, 'x', sizeof text);
    text[511] = '\0';
    uint16_t index[ASCII_MAX_SEPARATORS];
    testing::internal::CaptureStdout();
    // 511 characters with no separator fill the buffer, and the splitter rejects them with 0 after
    // printing the error checked below.
    EXPECT_EQ(Create_ASCII_Msg_Comma_Index(text, index), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ASCII message buffer end byte error!"), std::string::npos);

    std::string many;
    for (int i = 0; i < 50; ++i)
        many += std::to_string(i) + ",";
    std::memset(text, 0, sizeof text);
    std::strcpy(text, many.c_str());
    // 50 commas are capped at 40 separators. Field 39 is still "39", so fields up to the cap stay
    // aligned with their text.
    EXPECT_EQ(Create_ASCII_Msg_Comma_Index(text, index), 40);
    EXPECT_STREQ(ASCII_Msg_Parameter_Extract(text, index, 39), "39");
}
