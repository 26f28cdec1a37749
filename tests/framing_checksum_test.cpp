#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gnss/checksum.h"
#include "gnss/framers.h"
#include "tests/framing_support.h"

TEST(FramingChecksum, Crc32MatchesBitwiseReferenceAndSealsFrames)
{
    EXPECT_EQ(CalCRC("123456789", 9), 0x2DFD2D88u);
    std::string text = "#BESTPOSA,COM1,0,60.0,FINESTEERING,1562,1234.000,00000000,0000,1114;SOL_COMPUTED";
    EXPECT_EQ(CalCRC(text.data(), text.size()), ReferenceCrc32(text));
    // Every length and alignment: words are folded four bytes at a time, the tail byte by byte.
    std::string bytes;
    for (unsigned n = 0; n < 70; ++n)
        bytes.push_back(static_cast<char>(n * 151 + 7));
    for (size_t start = 0; start < 4; ++start)
        for (size_t length = 0; start + length <= bytes.size(); ++length)
            ASSERT_EQ(CalCRC(bytes.data() + start, length), ReferenceCrc32(bytes.substr(start, length)))
                << start << "+" << length;
    for (unsigned n = 0; n < 256; ++n) {
        unsigned char byte = static_cast<unsigned char>(n);
        ASSERT_EQ(ulCrcTable[n], CalCRC(&byte, 1)) << n;
    }

    DecodedOEMMsg msg{};
    std::string frame = BinaryFrame(42, std::string(72, '\x11'));
    std::memcpy(msg.frame, frame.data(), frame.size());
    msg.frame_length = static_cast<uint16_t>(frame.size());
    EXPECT_EQ(CalcBinaryMsgCRC(&msg), 0u);
    msg.frame[40] ^= 0x01;
    EXPECT_NE(CalcBinaryMsgCRC(&msg), 0u);
}

TEST(FramingChecksum, Crc24QCheckValue)
{
    EXPECT_EQ(CalculateCRC24("123456789", 9), 0xCDE703u);
    EXPECT_EQ(CalculateCRC24("", 0), 0u);
}

TEST(FramingChecksum, NmeaXorCases)
{
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", 0},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46\r\n", 1},
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,\r\n", 1},  // no '*'
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4", 1},    // one digit
        {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4G", 1},
        {"", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CalcNMEAMsgCheckSum(c.text), c.expected) << c.text;
    // Either case of hexadecimal digit.
    std::string lower = "$GPZDA,120000.00,18,12,2009,00,08*6c\r\n";
    std::string upper = "$GPZDA,120000.00,18,12,2009,00,08*6C\r\n";
    ASSERT_EQ(Sentence("GPZDA,120000.00,18,12,2009,00,08"), upper);
    EXPECT_EQ(CalcNMEAMsgCheckSum(lower.c_str()), 0);
    EXPECT_EQ(CalcNMEAMsgCheckSum(upper.c_str()), 0);
    // The '*' must lie within the first 255 characters.
    std::string long_body(300, 'A');
    EXPECT_EQ(CalcNMEAMsgCheckSum(Sentence(long_body).c_str()), 1);
    std::string fits(250, 'A');
    EXPECT_EQ(CalcNMEAMsgCheckSum(Sentence(fits).c_str()), 0);
}

TEST(FramingChecksum, SyncPrefixes)
{
    for (const char *p : {"$GP", "$GN", "#M9", "#TI", "#BE", "#PS", "#VE", "$$R", "Fix", "$PT", "$HE", "$KS"})
        EXPECT_EQ(FindASCIIMessageSynHeader(p), 0) << p;
    for (const char *p : {"$GL", "#VER", "$G", "", "fix"})
        EXPECT_EQ(FindASCIIMessageSynHeader(p), -1) << p;
    EXPECT_EQ(FindASCIIMessageSynHeader(nullptr), -1);
}
