#include <gtest/gtest.h>

#include <string>

#include "gnss/framers.h"
#include "tests/framing_support.h"

namespace {

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

const std::string kGga = Sentence("GPGGA,120000.00,3552.3946,N,13823.4211,E,1,09,1.0,700.1,M,39.3,M,,");

}  // namespace

TEST(FramingEdge, BinarySyncInsideSentenceDiscardsTheSentence)
{
    FrameCollector c;
    std::string binary = BinaryFrame(42, std::string(72, '\x01'));
    c.feed("$GPGGA,120000.00,3552.39" + binary + ",N,13823.4211,E,1,09,1.0,700.1,M,39.3,M,,*5A\r\n" + kGga);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].kind, GNSS_FRAME_BINARY);
    EXPECT_EQ(c.frames[0].id, 42);
    EXPECT_EQ(c.frames[0].bytes, binary);
    EXPECT_EQ(c.frames[1].kind, GNSS_FRAME_ASCII);
    EXPECT_EQ(c.frames[1].bytes, kGga);
}

TEST(FramingEdge, BrokenBinaryStartDoesNotSpliceTheSentenceAround)
{
    FrameCollector c;
    // Sync followed by a body length above the frame limit: the binary
    // framer gives up at its tenth byte; the sentence it cut must not
    // continue behind it.
    std::string bad = Bytes({0xAA, 0x44, 0x12, 0x1C, 0x2A, 0x00, 0x02, 0x00, 0xFF, 0xFF});
    c.feed("$GPGGA,1200" + bad + "00.00,3552.3946,N*00\r\n" + kGga);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].bytes, kGga);
}

TEST(FramingEdge, Rtcm3Lengths)
{
    FrameCollector c;
    std::string empty = Rtcm3Frame("");
    ASSERT_EQ(empty.size(), 6u);
    std::string station = Rtcm3Frame(Bytes({0x3E, 0xD0, 0x00, 0x03, 0x8A, 0x0D, 0x37, 0x7E, 0x37, 0x8C, 0xB3, 0x9C,
                                            0x48, 0x91, 0x00, 0x03, 0x6E, 0x86, 0x0F}));
    std::string longest = Rtcm3Frame(std::string(1023, '\x55'));
    c.feed(empty + station + empty + longest);
    ASSERT_EQ(c.frames.size(), 4u);
    EXPECT_EQ(c.frames[0].bytes, empty);
    EXPECT_EQ(c.frames[0].id, 0);
    EXPECT_EQ(c.frames[1].bytes, station);
    EXPECT_EQ(c.frames[1].id, 1005);
    EXPECT_EQ(c.frames[2].bytes, empty);
    EXPECT_EQ(c.frames[3].bytes, longest);
    EXPECT_EQ(c.frames[3].id, 0x555);
}

TEST(FramingEdge, Rtcm3BadCrcOrReservedBitsIsNoFrame)
{
    FrameCollector c;
    std::string good = Rtcm3Frame(Bytes({0x3E, 0xD0, 0x01, 0x02}));
    std::string bad = good;
    bad[4] ^= 0x10;
    std::string reserved = good;
    reserved[1] = 0x04;  // a reserved length bit set: not a start
    c.feed(bad + reserved + good);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].bytes, good);
}

TEST(FramingEdge, BinarySyncInsideRtcm3PayloadStaysRtcm3)
{
    FrameCollector c;
    std::string payload = Bytes({0x3E, 0xD0, 0x00, 0xAA, 0x44, 0x12, 0x1C, 0x2A, 0x00, 0x02, 0x00, 0x00, 0x00});
    payload += std::string(40, '\x07');
    std::string rtcm = Rtcm3Frame(payload);
    std::string binary = BinaryFrame(42, std::string(72, '\x02'));
    c.feed(rtcm + binary);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].kind, GNSS_FRAME_RTCM3);
    EXPECT_EQ(c.frames[0].bytes, rtcm);
    EXPECT_EQ(c.frames[1].kind, GNSS_FRAME_BINARY);
    EXPECT_EQ(c.frames[1].bytes, binary);
}

TEST(FramingEdge, BinaryFrameBehindCutRtcm3FrameStillComesOut)
{
    struct Case {
        const char *name;
        size_t rtcm_length;  // the cut frame's announced payload
    };
    // The cut RTCM 3 frame claims fewer, then more bytes than the binary
    // frame that follows it holds.
    for (Case k : {Case{"short", 20}, Case{"long", 600}}) {
        FrameCollector c;
        std::string cut = Bytes({0xD3, static_cast<int>(k.rtcm_length >> 8), static_cast<int>(k.rtcm_length & 0xFF),
                                 0x3E, 0xD0});
        std::string binary = BinaryFrame(140, std::string(300, '\x33'));
        std::string after = Rtcm3Frame(Bytes({0x3E, 0xD0, 0x01}));
        c.feed(cut + binary + after);
        ASSERT_EQ(c.frames.size(), 2u) << k.name;
        EXPECT_EQ(c.frames[0].bytes, binary) << k.name;
        EXPECT_EQ(c.frames[1].bytes, after) << k.name;
    }
}

TEST(FramingEdge, CmrChecksumAndEnd)
{
    FrameCollector c;
    std::string good = CmrFrame(Bytes({0x01, 0x02, 0x03, 0xFE}));
    std::string bad_sum = CmrFrame(Bytes({0x01, 0x02, 0x03, 0xFE}), 1);
    std::string bad_end = good;
    bad_end.back() = 0x04;
    std::string empty = CmrFrame("");
    c.feed(bad_sum + Bytes({0x03}) + bad_end + good + empty);
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].kind, GNSS_FRAME_CMR);
    EXPECT_EQ(c.frames[0].id, 147);
    EXPECT_EQ(c.frames[0].bytes, good);
    EXPECT_EQ(c.frames[1].bytes, empty);
}

TEST(FramingEdge, Rtcm2MessagesWithParity)
{
    // Type 3 with three data words, type 59 whose first data word carries
    // the sub-type, a type 9 without data words; words are complemented
    // wherever the previous word ends in a 1.
    Rtcm2Writer w;
    w.header(3, 586, 3);
    w.word(0x123456);
    w.word(0xFEDCBA);
    w.word(0x0F0F0F);
    size_t first = w.bytes.size();
    w.header(59, 586, 2, 200, 2);
    w.word(0x4A0000 | 0x1234);
    w.word(0xFFFFFF);
    size_t second = w.bytes.size();
    w.header(9, 586, 0, 300, 3);

    FrameCollector c;
    c.feed("\r\n" + w.bytes + "\r\n");
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[0].kind, GNSS_FRAME_RTCM2);
    EXPECT_EQ(c.frames[0].id, 3);
    EXPECT_EQ(c.frames[0].bytes, w.bytes.substr(0, first));
    EXPECT_EQ(c.frames[1].id, 59);
    EXPECT_EQ(c.frames[1].bytes, w.bytes.substr(first, second - first));
    EXPECT_EQ(c.frames[2].id, 9);
    EXPECT_EQ(c.frames[2].bytes.size(), 10u);

    // The sub-type of type 59 from its first data word.
    Rtcm2Writer one;
    one.header(59, 1, 1);
    one.word(0x4A0000);
    DecodedOEMMsg msg{};
    uint8_t sync[SYNC_COUNT] = {};
    for (unsigned char b : one.bytes)
        ASSERT_EQ(DecodeRTCM2XFormatMsg(b, &msg, sync), 0);
    EXPECT_EQ(msg.complete, 1);
    EXPECT_EQ(msg.sub_type, 0x4A);
    EXPECT_EQ(msg.body_length, 5);
    EXPECT_EQ(msg.frame_length, 15);
}

TEST(FramingEdge, Rtcm2BrokenWordsAreDropped)
{
    Rtcm2Writer w;
    w.header(18, 100, 4);
    for (int i = 0; i < 4; ++i)
        w.word(0x00A5A5u * static_cast<uint32_t>(i + 1));
    Rtcm2Writer next;
    next.header(1, 100, 1, 400, 4);
    next.word(0x111111);

    struct Case {
        const char *name;
        std::string stream;
    };
    std::string flipped = w.bytes;
    flipped[23] = static_cast<char>(flipped[23] ^ 0x04);  // one data bit of word 5
    std::string interrupted = w.bytes.substr(0, 17) + "\r" + w.bytes.substr(17);
    for (const Case &k : {Case{"parity", flipped}, Case{"foreign byte", interrupted}}) {
        FrameCollector c;
        c.feed(k.stream + next.bytes);
        ASSERT_EQ(c.frames.size(), 1u) << k.name;
        EXPECT_EQ(c.frames[0].id, 1) << k.name;
        EXPECT_EQ(c.frames[0].bytes, next.bytes) << k.name;
    }
}

TEST(FramingEdge, AsciiPrefixesAndLimits)
{
    FrameCollector c;
    std::string gn = Sentence("GNGGA,120000.00,3552.3946,N,13823.4211,E,1,09,1.0,700.1,M,39.3,M,,");
    std::string version = "#VERSIONA,COM1,0,55.5,FINESTEERING,1562,1.000,00000000,3681,2724;1,GPSCARD,\"OEMV3\","
                          "\"DZZ06260030\",\"OEMV3-1.01-2T\",\"3.800\",\"3.000\",\"2009/Dec/09\",\"12:00:00\"*a1b2c3d4\r\n";
    std::string fix = "Fixed position is not correct!\r\n";
    std::string unknown = "$GLGSV,1,1,00*65\r\n";      // no sync prefix: not framed
    std::string too_long = "$GP" + std::string(2100, 'x') + "\r\n";
    c.feed(gn + unknown + version + too_long + fix + kGga);
    ASSERT_EQ(c.frames.size(), 4u);
    EXPECT_EQ(c.frames[0].bytes, gn);
    EXPECT_EQ(c.frames[1].bytes, version);
    EXPECT_EQ(c.frames[2].bytes, fix);
    EXPECT_EQ(c.frames[3].bytes, kGga);
    for (const auto &f : c.frames)
        EXPECT_EQ(f.kind, GNSS_FRAME_ASCII);
    // A sentence of exactly the record's size still fits.
    FrameCollector d;
    std::string longest = "$GP" + std::string(2048 - 5, 'y') + "\r\n";
    ASSERT_EQ(longest.size(), 2048u);
    d.feed(longest + kGga);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0].bytes, longest);
}

TEST(FramingEdge, InterleavedFormatsComeOutInOrderOnce)
{
    Rtcm2Writer r2;
    r2.header(1, 1, 2);
    r2.word(0x010203);
    r2.word(0x040506);
    std::string binary = BinaryFrame(140, std::string(500, '\xD3'));  // sync-like bytes in the body
    // Text-like payloads, one with a whole sentence inside.
    std::string rtcm3 = Rtcm3Frame("\x3E\xD0" + kGga + "#BESTPOSA,\r\n");
    std::string cmr = CmrFrame("$GPGGA,\r\n");
    std::vector<std::string> parts = {kGga, binary, rtcm3, "<OK\r\n[COM2]", r2.bytes + "\r\n", cmr, kGga, binary};
    std::string stream;
    for (const auto &p : parts)
        stream += p;
    FrameCollector c;
    c.feed(stream);
    std::vector<std::string> expected = {kGga, binary, rtcm3, r2.bytes, cmr, kGga, binary};
    ASSERT_EQ(c.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(c.frames[i].bytes, expected[i]) << i;
}

TEST(FramingEdge, DecoderMaskSwitchesCorrectionFramers)
{
    std::string rtcm3 = Rtcm3Frame(Bytes({0x3E, 0xD0, 0x01}));
    std::string cmr = CmrFrame("abc");
    Rtcm2Writer r2;
    r2.header(3, 1, 0);
    for (uint8_t mask : {0, 1, 2, 4, 7}) {
        FrameCollector c;
        c.state().mask = mask;
        c.feed(rtcm3 + cmr + r2.bytes + "\r\n");
        EXPECT_EQ(c.of_kind(GNSS_FRAME_RTCM3).size(), (mask & 1) ? 1u : 0u) << int(mask);
        EXPECT_EQ(c.of_kind(GNSS_FRAME_RTCM2).size(), (mask & 2) ? 1u : 0u) << int(mask);
        EXPECT_EQ(c.of_kind(GNSS_FRAME_CMR).size(), (mask & 4) ? 1u : 0u) << int(mask);
    }
}
