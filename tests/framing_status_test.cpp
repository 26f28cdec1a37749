// Frame handlers and status decoders against the GNSS information segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bluetooth/bt_send.h"
#include "gnss/checksum.h"
#include "gnss/frame_handlers.h"
#include "gnss/framers.h"
#include "gnss/gnss_time.h"
#include "gnss/status_decoders.h"
#include "record/raw_data.h"
#include "tests/framing_support.h"
#include "tests/test_support.h"

namespace {

// The struct is zeroed first, so the copied text stays NUL-terminated as long as it is shorter
// than the buffer. length records the full input size, and complete marks it ready for the
// decoder.
NMEASentence MakeSentence(const std::string &text)
{
    NMEASentence s{};
    std::memcpy(s.text, text.data(), std::min(text.size(), sizeof s.text - 1));
    s.length = static_cast<uint16_t>(text.size());
    s.complete = 1;
    return s;
}

// msg_id is read little-endian from frame bytes 4 and 5. body_length is the frame minus 32 bytes:
// the 28-byte header plus the 4-byte CRC that BinaryFrame writes. The frame must fit in msg.frame.
DecodedOEMMsg MakeMsg(const std::string &frame)
{
    DecodedOEMMsg msg{};
    std::memcpy(msg.frame, frame.data(), frame.size());
    msg.frame_length = static_cast<uint16_t>(frame.size());
    msg.msg_id = static_cast<uint16_t>(static_cast<uint8_t>(frame[4]) | (static_cast<uint8_t>(frame[5]) << 8));
    msg.body_length = static_cast<uint16_t>(frame.size() - 32);
    msg.complete = 1;
    return msg;
}

// The buffer is zeroed and one byte longer than 4096, so any item of up to 4096 characters comes
// back terminated. An item that was never written reads as an empty string.
std::string TextItem(int item)
{
    char buffer[4097] = {};
    GetGNSSInfoFromShareMemory(item, buffer);
    return buffer;
}

// Writes the value's raw bytes in host order at offset at. The caller must have sized s to hold at
// + sizeof value.
template <typename T>
void Put(std::string &s, size_t at, T value)
{
    std::memcpy(&s[at], &value, sizeof value);
}

const std::string kGga = Sentence("GPGGA,021412.00,3552.37966891,N,13823.37972989,E,2,09,1.0,964.639,M,39.262,M,7.5,0133");

class FramingStatus : public SharedMemoryTest {
protected:
    // Shared-memory flags and buffers that decoders write are cleared, so one test cannot see
    // another's time, TIMEA flag or board version.
    void SetUp() override
    {
        SharedMemoryTest::SetUp();
        flag_get_timea = 0;
        utc = 0;
        std::memset(board_version, 0, sizeof board_version);
    }
};

}  // namespace

TEST_F(FramingStatus, GgaStoredAsTextAndRecord)
{
    NMEASentence s = MakeSentence(kGga);
    EXPECT_EQ(DecodeNMEAMessageInfo(&s), 0);
    EXPECT_EQ(s.msg_id, 218);
    EXPECT_EQ(TextItem(GNSS_ITEM_GGA_TEXT), kGga);
    GGAInfo gga{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
    // The time field 021412.00 is stored as the number 21412. The 7.5 age comes back as 7, and
    // station "0133" as the code of its first character.
    EXPECT_FLOAT_EQ(gga.utc, 21412.0f);
    EXPECT_DOUBLE_EQ(gga.latitude, 3552.37966891);
    EXPECT_EQ(gga.lat_hemisphere, 'N');
    EXPECT_DOUBLE_EQ(gga.longitude, 13823.37972989);
    EXPECT_EQ(gga.lon_hemisphere, 'E');
    EXPECT_EQ(gga.quality, 2);
    EXPECT_EQ(gga.satellites, 9);
    EXPECT_FLOAT_EQ(gga.hdop, 1.0f);
    EXPECT_DOUBLE_EQ(gga.altitude, 964.639);
    EXPECT_EQ(gga.altitude_unit, 'M');
    EXPECT_FLOAT_EQ(gga.geoid_separation, 39.262f);
    EXPECT_EQ(gga.geoid_unit, 'M');
    EXPECT_EQ(gga.age, 7);
    EXPECT_EQ(gga.station, static_cast<uint32_t>('0'));
}

// Shared memory is not reset between cases, so the empty GGA text and zero satellite count after
// each case show that none of them wrote the fix.
TEST_F(FramingStatus, SentencesThatMustNotBecomeTheFix)
{
    struct Case {
        const char *name;
        std::string text;
        int result;
        uint16_t id;
    };
    const Case cases[] = {
        {"bad checksum", Sentence(kGga.substr(1, kGga.find('*') - 1), false), -1, 0},
        {"GN talker", "$GN" + kGga.substr(3, kGga.find('*') - 3), 0, 0},
        {"RMC", Sentence("GPRMC,021412.00,A,3552.3797,N,13823.3797,E,0.0,0.0,181209,,,D"), 0, 225},
    };
    for (const auto &k : cases) {
        std::string text = k.text;
        // Only the GN case has id 0 and result 0. It is re-sealed without its '$' so its checksum
        // is valid and only the talker can cause the rejection.
        if (k.id == 0 && k.result == 0)
            text = Sentence(text.substr(1));  // "$GN..." with its own good checksum
        NMEASentence s = MakeSentence(text);
        EXPECT_EQ(DecodeNMEAMessageInfo(&s), k.result) << k.name;
        EXPECT_EQ(s.msg_id, k.id) << k.name;
        EXPECT_EQ(TextItem(GNSS_ITEM_GGA_TEXT), "") << k.name;
        GGAInfo gga{};
        GetGNSSInfoFromShareMemory(GNSS_ITEM_GGA, &gga);
        EXPECT_EQ(gga.satellites, 0) << k.name;
    }
}

// The framer still delivers the sentence unchanged as a frame, but with id 0, so no GGA handler
// stores it.
TEST_F(FramingStatus, GnGgaIsFramedAndForwardedWithIdZero)
{
    std::string gn = Sentence("GNGGA,021412.00,3552.37966891,N,13823.37972989,E,2,09,1.0,964.639,M,39.262,M,7.5,0133");
    FrameCollector c;
    c.feed(gn);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].bytes, gn);
    EXPECT_EQ(c.frames[0].id, 0);
    EXPECT_EQ(NMEA_MessageID(gn.c_str()), 0);
    EXPECT_EQ(TextItem(GNSS_ITEM_GGA_TEXT), "");
}

TEST_F(FramingStatus, SentenceIdsByPrefix)
{
    struct Case {
        const char *text;
        uint16_t id;
    };
    // $PTNL,GGK and $GPGSV have no id of their own and map to 0.
    const Case cases[] = {
        {"$GPZDA,", 227},  {"$GPGGA,", 218},     {"$GPYBM,", 217},     {"$GPGLL,", 219}, {"$GPRMC,", 225},
        {"$GPVTG,", 226},  {"$GPHDT,", 228},     {"$GPTRA,", 207},     {"$PTNL,PJK,", 229}, {"$PTNL,AVR,", 224},
        {"$KSXT,", 233},   {"$HEADING,", 971},   {"$GPGST,", 222},     {"$PTNL,GGK,", 0}, {"$GPGSV,", 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(NMEA_MessageID(k.text), k.id) << k.text;
}

TEST_F(FramingStatus, ZdaSetsUtcWhateverTheTimeZone)
{
    // The old value is copied before setenv, because the pointer from getenv may not stay valid
    // afterwards.
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    NMEASentence s = MakeSentence(Sentence("GPZDA,021412.00,18,12,2009,00,00"));
    EXPECT_EQ(DecodeNMEAMessageInfo(&s), 0);
    // TZ is restored before the assertions, so a failing check cannot leave the process in Tokyo
    // time.
    if (old_tz)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // If the decoder had used local time, the result would be off by Tokyo's 9 hours, which is
    // 32400 seconds. utc holds milliseconds: 1261102452 s × 1000.
    EXPECT_EQ(utc.load(), 1261102452000ull);  // 2009-12-18 02:14:12 UTC
    ZDAInfo zda{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
    EXPECT_FLOAT_EQ(zda.utc, 21412.0f);
    EXPECT_EQ(zda.day, 18);
    EXPECT_EQ(zda.month, 12);
    EXPECT_EQ(zda.year, 2009);
    EXPECT_EQ(zda.valid, 1);

    // A ZDA without a date (before the board knows the time) changes nothing.
    NMEASentence empty = MakeSentence(Sentence("GPZDA,,,,,,"));
    EXPECT_EQ(DecodeNMEAMessageInfo(&empty), 0);
    EXPECT_EQ(utc.load(), 1261102452000ull);
    ZDAInfo after{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &after);
    EXPECT_EQ(after.year, 2009);
}

// The module's time_t is 32 bits: dates past 2038 are taken in 64-bit
// seconds, and the card's day folder ("%4d%03d") follows the date.
TEST_F(FramingStatus, ZdaPast2038KeepsItsTimeAndDayOfYear)
{
    struct Case {
        const char *zda;
        int64_t seconds;
        int year, day_of_year;
    };
    // 315964800 is 1980-01-06 00:00:00, the GPS epoch. 2147483648 is 2^31, one second past the
    // largest signed 32-bit count. 2^32 = 4294967296 falls on 2106-02-07 06:28:16. 29 Feb 2040 is
    // day 31 + 29 = 60.
    const Case cases[] = {
        {"GPZDA,000000.00,06,01,1980,00,00", 315964800LL, 1980, 6},
        {"GPZDA,031408.00,19,01,2038,00,00", 2147483648LL, 2038, 19},
        {"GPZDA,235959.00,29,02,2040,00,00", 2214172799LL, 2040, 60},
        // Day folders and file names end with 2050 (day of year 0) by design.
        {"GPZDA,062816.00,07,02,2106,00,00", 4294967296LL, 2106, 0},
        {"GPZDA,000000.00,01,03,2100,00,00", 4107542400LL, 2100, 0},
    };
    for (const Case &c : cases) {
        NMEASentence s = MakeSentence(Sentence(c.zda));
        EXPECT_EQ(DecodeNMEAMessageInfo(&s), 0) << c.zda;
        EXPECT_EQ(ZdaToUtc(&s), c.seconds) << c.zda;
        // utc is the same instant in milliseconds, so it must not wrap either.
        EXPECT_EQ(utc.load(), static_cast<uint64_t>(c.seconds) * 1000u) << c.zda;
        ZDAInfo zda{};
        GetGNSSInfoFromShareMemory(GNSS_ITEM_ZDA, &zda);
        EXPECT_EQ(zda.year, c.year) << c.zda;
        EXPECT_EQ(GetDayofYear(zda.year, zda.month, zda.day), c.day_of_year) << c.zda;
    }
    // The calendar both ways, day by day across the 2038 and 2106 limits.
    for (int64_t day = Time_DaysFromCivil(2037, 1, 1); day < Time_DaysFromCivil(2107, 1, 1); day += 17) {
        // Every 17th day over seventy years is converted to a date and back. Any mismatch between
        // the two conversions shows up as a differing day number.
        int y = 0, m = 0, d = 0;
        Time_CivilFromDays(day, &y, &m, &d);
        EXPECT_EQ(Time_DaysFromCivil(y, m, d), day);
    }
}

TEST_F(FramingStatus, AsciiStatusLogsGoToTheirItems)
{
    struct Case {
        std::string text;
        int item;
    };
    const Case cases[] = {
        {"#M925A,COM2,0,60.0,UNKNOWN,1562,515220.000,00000000,0000,1114;1,2,3*00000000\r\n", GNSS_ITEM_M925_TEXT},
        {"#TIMEA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,9924,2724;VALID,1.0e-9,0.0,-15.0,2009,12,18,"
         "23,6,45000,VALID*12345678\r\n",
         GNSS_ITEM_TIMEA_TEXT},
        {"#BESTPOSA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,0000,1114;SOL_COMPUTED,WAAS,35.8,138.3,964.6,"
         "39.2,WGS84,1.0,1.0,2.0,\"133\",7.0,0.0,9,9,9,0,0,0,0,0*abcdef01\r\n",
         GNSS_ITEM_BESTPOS_TEXT},
        {"#PSRDOPA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,768f,2724;1.9,1.6,1.3,1.0,0.8,5.0,3,2,5,7*"
         "0a1b2c3d\r\n",
         GNSS_ITEM_PSRDOP_TEXT},
    };
    for (const auto &k : cases) {
        NMEASentence s = MakeSentence(k.text);
        // ASCII logs return 1, not 0, and each is stored verbatim in its own text item, including
        // checksum and CRLF.
        EXPECT_EQ(DecodeNMEAMessageInfo(&s), 1) << k.text;
        EXPECT_EQ(TextItem(k.item), k.text);
    }
    // Only the TIMEA case in the table sets this flag.
    EXPECT_EQ(flag_get_timea.load(), 1);

    // Longer than its 256-byte item: cut, and still ends inside the item.
    std::string long_dop = "#PSRDOPA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,768f,2724;1.9,1.6,1.3,1.0,"
                           "0.8,5.0,60";
    // 60 extra three-digit fields push the log well past 256 bytes.
    for (int prn = 1; prn <= 60; ++prn)
        long_dop += "," + std::to_string(prn + 100);
    long_dop += "*0a1b2c3d\r\n";
    ASSERT_GT(long_dop.size(), 256u);
    NMEASentence s = MakeSentence(long_dop);
    EXPECT_EQ(DecodeNMEAMessageInfo(&s), 1);
    char raw[256];
    GetGNSSInfoFromShareMemory(GNSS_ITEM_PSRDOP_TEXT, raw);
    // raw is exactly the item's size, so this checks that the stored text keeps its terminator
    // within the item: 255 characters plus NUL.
    EXPECT_EQ(raw[255], '\0');
    EXPECT_EQ(std::string(raw), long_dop.substr(0, 255));

    // This receiver message is accepted as a text line and returns 1, the same as the logs.
    NMEASentence fix = MakeSentence("Fixed position is not correct!\r\n");
    EXPECT_EQ(DecodeNMEAMessageInfo(&fix), 1);
}

TEST_F(FramingStatus, VersionLogWithCrcSetsBoardVersion)
{
    std::string version = "#VERSIONA,COM1,0,55.5,FINESTEERING,1562,1.000,00000000,3681,2724;1,GPSCARD,\"OEMV3\","
                          "\"DZZ06260030\",\"OEMV3-1.01-2T\",\"3.800\",\"3.000\",\"2009/Dec/09\",\"12:00:00\"*a1b2c3d4\r\n";
    ASSERT_NE(CalcNMEAMsgCheckSum(version.c_str()), 0);  // its check is a CRC-32
    NMEASentence s = MakeSentence(version);
    // Unlike the status logs above, the version log returns 0 and gets its own message id.
    EXPECT_EQ(DecodeNMEAMessageInfo(&s), 0);
    EXPECT_EQ(s.msg_id, NMEA_MSG_ID_VERSION);
    EXPECT_STREQ(board_version, "3.800");
    char item[64] = {};
    // Configuration slot 3 holds the same version string as board_version.
    GetReceiverConfigParaFromShareMemory(3, item);
    EXPECT_STREQ(item, "3.800");
    EXPECT_EQ(std::string(BT_VersionAMsg), version);

    // A board with many components: longer than the field splitter takes.
    std::string many = "#VERSIONA,COM1,0,55.5,FINESTEERING,2209,1.000,02000020,3681,16809;8,GPSCARD,\"FFNRNNCBN\","
                       "\"BMHR15470120X\",\"OEM7700-1.00\",\"OM7CR0707RN0000\",\"OM7BR0000RBG000\",\"2020/Apr/09\","
                       "\"13:40:45\"";
    for (int k = 0; k < 7; ++k)
        many += ",OEM7FPGA,\"\",\"\",\"\",\"OMV070001RN0000\",\"\",\"\",\"\"";
    many += "*c3cc7bc2\r\n";
    ASSERT_GT(many.size(), 300u);
    NMEASentence m = MakeSentence(many);
    EXPECT_EQ(DecodeNMEAMessageInfo(&m), 0);
    // The version still comes from the first component's software field, even though the log
    // exceeds 300 bytes.
    EXPECT_STREQ(board_version, "OM7CR0707RN0000");
}

namespace {

// Receiver status log 925: a 64-byte leading block, then satellites of
// 8 bytes plus 4 per band of the band mask (bits 1..4).
std::string M925Body(int satellites, uint8_t bands, bool bit6)
{
    // Byte 0 is 64 and byte 1 is the satellite count. Bytes 2 to 14 hold i*3, with byte 6 then
    // replaced by the band mask. Byte 15 carries only the bit-6 flag.
    std::string body(64, '\0');
    body[0] = 64;
    body[1] = static_cast<char>(satellites);
    for (int i = 2; i <= 14; ++i)
        body[i] = static_cast<char>(i * 3);
    body[6] = static_cast<char>(bands);
    body[15] = static_cast<char>(bit6 ? 0x40 : 0x00);
    Put(body, 16, 35.8729941848);
    Put(body, 24, 138.3896616977);
    Put(body, 32, 964.6398);
    Put(body, 40, 0.5f);
    Put(body, 44, 1.25f);
    Put(body, 48, 2.5f);
    Put(body, 52, 3.75f);
    for (int i = 56; i <= 60; ++i)
        body[i] = static_cast<char>(i);
    // Entry size is 8 bytes plus 4 per mask bit from 1 to 4. For 0x0A, bits 1 and 3 give 8 + 4 + 4
    // = 16 bytes.
    int per = 8;
    for (int bit = 1; bit <= 4; ++bit)
        if (bands & (1 << bit))
            per += 4;
    for (int n = 0; n < satellites; ++n) {
        std::string sat(static_cast<size_t>(per), '\0');
        // Byte 0 is the 1-based satellite number and bytes 1–2 hold the int16 -100·n. Every later
        // byte k holds (n + k) masked to 7 bits, so each byte's origin can be traced in the
        // output.
        sat[0] = static_cast<char>(n + 1);
        Put(sat, 1, static_cast<int16_t>(-100 * n));
        for (int k = 3; k < per; ++k)
            sat[k] = static_cast<char>((n + k) & 0x7F);
        body += sat;
    }
    return body;
}

}  // namespace

TEST_F(FramingStatus, ReceiverStatusRecordAndText)
{
    std::string frame = BinaryFrame(925, M925Body(2, 0x0A, true), 1562, 515220500);
    DecodedOEMMsg msg = MakeMsg(frame);
    EXPECT_EQ(DecodeTolvanBinaryMsg(&msg), 0);

    ReceiverStatus status{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    EXPECT_EQ(status.week, 1562);
    EXPECT_EQ(status.milliseconds, 515220500u);
    EXPECT_EQ(status.block[1], 2);
    EXPECT_EQ(status.block[6], 0x0A);
    // Satellite 2: bytes 0, 2-3, 4-8, band 1 at 9-12, band 3 at 17-20.
    const uint8_t *e = status.satellite[1];
    EXPECT_EQ(e[0], 2);
    int16_t second;
    std::memcpy(&second, e + 2, 2);
    EXPECT_EQ(second, -100);
    EXPECT_EQ(e[4], (1 + 3) & 0x7F);
    EXPECT_EQ(e[8], (1 + 7) & 0x7F);
    EXPECT_EQ(e[9], (1 + 8) & 0x7F);
    EXPECT_EQ(e[12], (1 + 11) & 0x7F);
    EXPECT_EQ(e[13], 0);  // band 2 absent
    EXPECT_EQ(e[17], (1 + 12) & 0x7F);
    EXPECT_EQ(e[20], (1 + 15) & 0x7F);
    EXPECT_EQ(e[28], 0);  // bit 6 of body byte 15 set

    std::string text = TextItem(GNSS_ITEM_M925_TEXT);
    // Bytes 13 and 14 (39, 42) are printed divided by ten. Milliseconds 515220500 become
    // 515220.500. Each satellite's int16 prints signed, as 0 and -100.
    std::string head = "#M925A,COM2,0,60.0,UNKNOWN,1562,515220.500,00000000,0000,1114;"
                       "2,6,9,12,15,10,21,24,27,30,33,36,3.9,4.2,,35.8729942,138.3896617,964.6398,0.5000,1.25,2.50,"
                       "3.75,56,57,58,59,60,,,;"
                       "1,0,3,4,5,6,7,8,9,10,11,12,13,14,15,"
                       "2,-100,4,5,6,7,8,9,10,11,12,13,14,15,16";
    ASSERT_EQ(text.substr(0, head.size()), head);
    char crc[16];
    // The CRC is computed over the text between '#' and '*' and printed as eight lowercase hex
    // digits.
    std::snprintf(crc, sizeof crc, "*%08x\r\n", ReferenceCrc32(head.substr(1)));
    EXPECT_EQ(text, head + crc);

    // Without bit 6 the entries end in 2.
    DecodedOEMMsg other = MakeMsg(BinaryFrame(925, M925Body(1, 0, false)));
    ASSERT_EQ(DecodeM925BMessageInfo(&other), 0);
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    // With the flag bit clear, byte 28 of each entry is 2 rather than 0.
    EXPECT_EQ(status.satellite[0][28], 2);
}

TEST_F(FramingStatus, ReceiverStatusLimits)
{
    // 100 satellites on all four bands: the record takes them all, the text
    // stops where the item ends and stays a whole, sealed line.
    DecodedOEMMsg msg = MakeMsg(BinaryFrame(925, M925Body(120, 0x1E, false)));
    ASSERT_EQ(DecodeM925BMessageInfo(&msg), 0);
    ReceiverStatus status{};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    // The body carries 120 satellites but the record is capped at 100, and the 100th entry holds
    // satellite 100.
    EXPECT_EQ(status.block[1], 100);
    EXPECT_EQ(status.satellite[99][0], 100);
    std::string text = TextItem(GNSS_ITEM_M925_TEXT);
    ASSERT_LT(text.size(), 4096u);
    ASSERT_GT(text.size(), 3000u);
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    // The CRC must match whatever text survived the cut, so the line is re-sealed after
    // truncation.
    size_t star = text.rfind('*');
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", ReferenceCrc32(text.substr(1, star - 1)));
    EXPECT_EQ(text.substr(star + 1, 8), crc);

    // A body that ends early gives the satellites it holds.
    std::string body = M925Body(5, 0x02, false);
    // With band bit 1 each entry is 12 bytes. Dropping 6 bytes breaks the fifth entry, so only 4
    // are reported.
    body.resize(body.size() - 6);
    DecodedOEMMsg cut = MakeMsg(BinaryFrame(925, body));
    ASSERT_EQ(DecodeM925BMessageInfo(&cut), 0);
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    EXPECT_EQ(status.block[1], 4);

    // A bad CRC changes nothing.
    DecodedOEMMsg bad = MakeMsg(BinaryFrame(925, M925Body(3, 0, false), 1600, 1000, true));
    EXPECT_EQ(DecodeM925BMessageInfo(&bad), -1);
    GetGNSSInfoFromShareMemory(GNSS_ITEM_RECEIVER_STATUS, &status);
    // The week still holds the earlier value, not 1600 from the rejected frame.
    EXPECT_NE(status.week, 1600);
}

TEST_F(FramingStatus, BestposText)
{
    // Body layout: status at 0 and type at 4. Latitude, longitude and height are doubles at 8, 16
    // and 24. Undulation is at 32 and a datum code at 36. Deviations are at 40–48, a four-byte
    // station at 52, two floats at 56 and 60, and raw bytes at 64–71.
    std::string body(72, '\0');
    Put(body, 0, uint32_t{0});
    Put(body, 4, uint32_t{50});
    Put(body, 8, 35.87299418486539);
    Put(body, 16, 138.38966169772877);
    Put(body, 24, 964.639897021465);
    Put(body, 32, 39.262f);
    Put(body, 36, uint32_t{61});
    Put(body, 40, 0.0125f);
    Put(body, 44, 0.0100f);
    Put(body, 48, 0.0250f);
    std::memcpy(&body[52], "0133", 4);  // four characters, no terminator
    Put(body, 56, 1.5f);
    Put(body, 60, 0.25f);
    for (int i = 64; i < 72; ++i)
        body[i] = static_cast<char>(i - 50);
    DecodedOEMMsg msg = MakeMsg(BinaryFrame(42, body, 1562, 515220000));
    ASSERT_EQ(DecodeTolvanBinaryMsg(&msg), 0);
    // Status 0 prints as SOL_COMPUTED and type 50 as NARROW_INT. Datum 61 prints as WGS84.
    // Latitude and longitude get 11 decimals, the heights 4, and bytes 64–71 print as 14 to 21.
    std::string head = "#BESTPOSA,COM1,0,60.0,FINESTEERING,1562,515220.000,00000000,0000,1114;SOL_COMPUTED,NARROW_INT,"
                       "35.87299418487,138.38966169773,964.6399,39.2620,WGS84,0.0125,0.0100,0.0250,\"0133\",1.500,"
                       "0.250,14,15,16,17,18,19,20,21";
    char crc[16];
    std::snprintf(crc, sizeof crc, "*%08x", ReferenceCrc32(head.substr(1)));
    EXPECT_EQ(TextItem(GNSS_ITEM_BESTPOS_TEXT), head + crc);

    Put(body, 36, uint32_t{0});
    Put(body, 0, uint32_t{99});
    std::memcpy(&body[52], "1\"*\n", 4);
    DecodedOEMMsg other = MakeMsg(BinaryFrame(42, body));
    ASSERT_EQ(DecodeBestPosBMessageInfo(&other), 0);
    std::string text = TextItem(GNSS_ITEM_BESTPOS_TEXT);
    // Status 99 is printed as UNKNOWN, and datum code 0 as CGCS2000.
    EXPECT_NE(text.find(";UNKNOWN,NARROW_INT,"), std::string::npos) << text;
    EXPECT_NE(text.find(",CGCS2000,"), std::string::npos) << text;
    // The quote, star and newline in the station field come out as spaces, so the text line cannot
    // be broken by them.
    EXPECT_NE(text.find(",\"1   \","), std::string::npos) << text;

    // 60 bytes is shorter than the 72-byte body, and the decoder rejects it.
    DecodedOEMMsg short_body = MakeMsg(BinaryFrame(42, body.substr(0, 60)));
    EXPECT_EQ(DecodeBestPosBMessageInfo(&short_body), -1);
    DecodedOEMMsg bad = MakeMsg(BinaryFrame(42, body, 1562, 0, true));
    EXPECT_EQ(DecodeBestPosBMessageInfo(&bad), -1);
}

namespace {

// A binary version log with `components` components of 108 bytes.
std::string VersionBody(int components)
{
    // 4-byte component count, then 108 bytes per component. Each has type 1, model at +4, serial
    // at +20 and software version at +52.
    std::string body(4 + 108 * static_cast<size_t>(components), '\0');
    Put(body, 0, static_cast<uint32_t>(components));
    for (int c = 0; c < components; ++c) {
        size_t at = 4 + 108 * static_cast<size_t>(c);
        Put(body, at, uint32_t{1});
        std::memcpy(&body[at + 4], "OEMV3", 5);
        std::memcpy(&body[at + 20], "DZZ06260030", 11);
        std::memcpy(&body[at + 52], "3.800", 5);
    }
    return body;
}

}  // namespace

TEST_F(FramingStatus, VersionBinaryRewrittenForController)
{
    struct Case {
        const char *hardware;
        const char *serial;
        const char *expected_psn;
        int components;
    };
    // The stored serial is cut to a length that depends on the hardware code: 14 characters for
    // VK6, 9 for J61. The result is padded with spaces to 16.
    const Case cases[] = {
        {"VK6", "SN1234567890ABC", "SN1234567890AB  ", 1},
        {"J61", "SN1234567890ABC", "SN1234567       ", 1},
        {"J61", "SN12", "SN12            ", 1},
        {"J61", "SN1234567890ABC", "SN1234567       ", 3},  // several components: the first one only
    };
    for (const auto &k : cases) {
        char serial[15] = {};
        char hardware[9] = {};
        // serial takes up to 15 bytes with no room left for a terminator, so a full-length serial
        // reaches the decoder unterminated.
        std::memcpy(serial, k.serial, std::min(std::strlen(k.serial), sizeof serial));
        std::memcpy(hardware, k.hardware, std::min(std::strlen(k.hardware), sizeof hardware - 1));
        SetReceiverConfigParaToShareMemory(0, serial);
        SetReceiverConfigParaToShareMemory(1, hardware);
        DecodedOEMMsg msg = MakeMsg(BinaryFrame(37, VersionBody(k.components), 1562, 1000));
        ASSERT_EQ(DecodeTolvanBinaryMsg(&msg), 1) << k.hardware << k.components;
        std::string reply(reinterpret_cast<const char *>(BT_VersionBMsg), sizeof BT_VersionBMsg);
        EXPECT_EQ(reply.substr(0, 3), "\xAA\x44\x12");
        EXPECT_EQ(static_cast<uint8_t>(reply[4]), 37);
        // Bytes 26–27 are rewritten to 1003, and the serial appears at reply offset 52.
        EXPECT_EQ(static_cast<uint8_t>(reply[26]) | (static_cast<uint8_t>(reply[27]) << 8), 1003);
        EXPECT_EQ(reply.substr(52, 16), k.expected_psn);
        size_t body = static_cast<uint8_t>(reply[8]) | (static_cast<uint8_t>(reply[9]) << 8);
        // 112 is 4 + 108: one component, even when the log carried three.
        EXPECT_EQ(body, 112u);
        EXPECT_EQ(reply[28], 1);
        // Header, body and the appended CRC checksum to 0 under ReferenceCrc32, which holds only
        // when the trailer is the correct little-endian CRC.
        EXPECT_EQ(ReferenceCrc32(reply.substr(0, 28 + body + 4)), 0u) << "the reply is sealed";
        // Offset 36 is body byte 8, the first component's model field.
        EXPECT_EQ(reply.substr(28 + 8, 5), "OEMV3");
    }
    std::string before(reinterpret_cast<const char *>(BT_VersionBMsg), sizeof BT_VersionBMsg);
    DecodedOEMMsg bad = MakeMsg(BinaryFrame(37, VersionBody(1), 1562, 1000, true));
    EXPECT_EQ(DecodeVERSIONBMessageToBT(&bad), -1);
    DecodedOEMMsg tiny = MakeMsg(BinaryFrame(37, std::string(20, '\0')));
    EXPECT_EQ(DecodeVERSIONBMessageToBT(&tiny), -1);
    // Rejected frames must leave the previous reply in BT_VersionBMsg untouched.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(BT_VersionBMsg), sizeof BT_VersionBMsg), before);
}

TEST_F(FramingStatus, DebugCaptureOfSelectedLogs)
{
    // Any capture file left open by an earlier test is closed first, so this run starts a new
    // file.
    GNSS_DebugCaptureClose();
    std::string capture;
    FrameCollector c;
    flag_save_open = 0;
    // A 918 frame sent while saving is off is not captured, although its id appears in the file
    // name.
    c.feed(BinaryFrame(918, "off"));
    flag_save_open = 1;
    for (int i = 0; i < 23; ++i) {
        std::string frame = BinaryFrame(i % 2 ? 919 : 71, std::string(static_cast<size_t>(10 + i), 'a'));
        capture += frame;
        // Id 42 frames sent in the same feed are not captured. Only 71, 919 and 723 frames appear
        // in the file.
        c.feed(frame + BinaryFrame(42, std::string(72, '\0')));  // not captured
    }
    c.feed(BinaryFrame(723, "x"));
    capture += BinaryFrame(723, "x");
    flag_save_open = 0;
    GNSS_DebugCaptureClose();
    EXPECT_EQ(root_.read("/mnt/mmc/mmcblk0/log_918_919.txt"), capture);
    std::string commands = root_.read("/var/log/commands.log");
    size_t syncs = 0;
    for (size_t at = 0; (at = commands.find("sync", at)) != std::string::npos; ++at)
        ++syncs;
    EXPECT_EQ(syncs, 1u) << commands;  // after the 22nd frame
}

TEST_F(FramingStatus, PassThroughCollectsOutsideBinaryFramesOnlyWithInertialSwitch)
{
    ConfigRecord *config = Config_Record(&TolvanConfig);
    FrameCollector c;
    // With the inertial switch off, nothing is buffered for passthrough.
    config->InsRTKSW = 0;
    c.feed("$GPGSV,1,1*00\r\n");
    EXPECT_EQ(BTbuff_length(), 0);

    config->InsRTKSW = 1;
    // AA 44 may begin a binary sync, so all five bytes wait in the buffer.
    c.feed(std::string("abc\xAA\x44", 5));
    EXPECT_EQ(BTbuff_length(), 5);
    c.feed(std::string("\x12", 1) + BinaryFrame(140, "body").substr(3));  // the sync flushes the buffer
    EXPECT_EQ(BTbuff_length(), 0);
    c.feed(std::string(5000, 'z'));  // a full buffer is sent on, keeping the last two bytes
    EXPECT_GT(BTbuff_length(), 0);
    EXPECT_LE(BTbuff_length(), BT_PASSTHROUGH_SIZE);
    // The buffer is emptied each time it fills, except for its last two bytes, so it fills every
    // SIZE − 2 new bytes. That explains the remainder plus 2.
    EXPECT_EQ(BTbuff_length(), static_cast<int>((5000 - 2) % (BT_PASSTHROUGH_SIZE - 2)) + 2);
    config->InsRTKSW = 0;
    c.feed(BinaryFrame(42, std::string(72, '\0')));
    EXPECT_EQ(BTbuff_length(), 0);
    // Both binary frames were still framed: the 140 frame and the 42 frame sent with the switch
    // off.
    ASSERT_EQ(c.of_kind(GNSS_FRAME_BINARY).size(), 2u);
}

TEST(FramingTime, FramesCarryTheMillisecondOfTheMinute)
{
    uint32_t before = GetTimestamp();
    DecodedOEMMsg msg{};
    uint8_t sync[SYNC_COUNT] = {};
    for (unsigned char b : Rtcm3Frame("\x3E\xD0"))
        ASSERT_EQ(DecodeRTCM3XFormatMsg(b, &msg, sync), 0);
    uint32_t after = GetTimestamp();
    ASSERT_EQ(msg.complete, 1);
    // The limit is 61000 rather than 60000 to allow a leap second 60.
    EXPECT_LT(msg.time_tag, 61000u);
    if (after >= before) {  // the minute did not turn meanwhile
        EXPECT_GE(msg.time_tag, before);
        EXPECT_LE(msg.time_tag, after);
    }
    time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    uint32_t second = static_cast<uint32_t>(local.tm_sec);
    uint32_t tag = GetTimestamp() / 1000;
    // Whole seconds of the tag must match the local clock's second, or the next one if the second
    // changed between calls, or 60.
    EXPECT_TRUE(tag == second || tag == (second + 1) % 60 || tag == 60) << tag << " " << second;
}
