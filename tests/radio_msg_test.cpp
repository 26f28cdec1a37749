// Radio and controller message formats: frame checks, the radio
// configuration command, station information, model features, connection
// information, the version code and the cloud frame assembler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command/radio_msg.h"
#include "net/zaz_frame.h"
#include "gnss/checksum.h"

namespace {

// Copies the characters byte for byte, so embedded bytes such as 0xff survive, and an empty string
// gives an empty vector.
std::vector<uint8_t> Bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A frame of `length` bytes: "$$" + letters, filler, and a good check byte at `check_at`.
std::vector<uint8_t> Framed(const char *letters, size_t check_at)
{
    // The frame is check_at + 3 bytes, all starting as the filler '1' (0x31). For example,
    // check_at 7 gives 10 bytes: "$$", the two letters, three fillers, the check byte, CR and LF.
    std::vector<uint8_t> f(check_at + 3, 0x31);
    f[0] = f[1] = '$';
    f[2] = static_cast<uint8_t>(letters[0]);
    f[3] = static_cast<uint8_t>(letters[1]);
    uint8_t x = 0;
    // The check is the XOR of every byte from the first letter up to just before the check
    // position; the leading "$$" is left out.
    for (size_t i = 2; i < check_at; ++i)
        x ^= f[i];
    f[check_at] = x;
    f[check_at + 1] = '\r';
    f[check_at + 2] = '\n';
    return f;
}

}  // namespace

TEST(RadioFrames, CheckBytePositionsByType)
{
    const struct {
        int type;
        const char *letters;
        size_t check_at;
    } cases[] = {{1, "RS", 7}, {3, "SR", 7}, {2, "XX", 6}, {8, "XX", 6}, {4, "SW", 16}, {6, "RI", 70}, {7, "RS", 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> good = Framed(c.letters, c.check_at);
        EXPECT_EQ(DecodeRadioMessage(good.data(), good.size(), c.type), 1);
        std::vector<uint8_t> bad = good;
        // Flipping the lowest bit is enough to make the XOR disagree.
        bad[c.check_at] ^= 0x01;
        EXPECT_EQ(DecodeRadioMessage(bad.data(), bad.size(), c.type), 0) << "wrong check byte dropped";
        // With a length of exactly check_at, the check byte lies just outside the buffer, so the
        // frame must be refused.
        EXPECT_EQ(DecodeRadioMessage(good.data(), c.check_at, c.type), 0) << "too short to hold its check";
    }
}

TEST(RadioFrames, ConfigurationAndQueryFramesAreNeverRefused)
{
    // The list covers a bare header, trailing junk with a high byte, and an empty buffer. The test
    // expects both types to accept every one of them.
    for (const std::string s : {"$$0000", "$$0000garbage\xff", "$$0011", ""}) {
        std::vector<uint8_t> f = Bytes(s);
        EXPECT_EQ(DecodeRadioMessage(f.data(), f.size(), RADIO_FRAME_CONFIG), 1);
        EXPECT_EQ(DecodeRadioMessage(f.data(), f.size(), RADIO_FRAME_QUERY), 1);
    }
    uint8_t any[8] = {};
    // Type 9 has no case in the table, so even eight zero bytes are refused.
    EXPECT_EQ(DecodeRadioMessage(any, sizeof any, 9), 0) << "unknown type";
}

TEST(RadioFrames, ConfigurationCommandCarriesChannelParametersAndCheck)
{
    RadioBlock radio{};
    std::memcpy(radio.Frequency, "4631250", 7);
    radio.Workmode = '0';
    radio.Protocol = '1';
    radio.Power = '2';
    char out[40];
    int n = Radio_BuildConfigFrame(&radio, out, sizeof out);
    // The expected body is 'A', the seven frequency characters, then work mode, protocol and
    // power. Only the body goes into the XOR, which is written as two uppercase hex digits after
    // '*'.
    std::string body = "A4631250012";
    uint8_t x = 0;
    for (char c : body)
        x ^= static_cast<uint8_t>(c);
    char expected[40];
    std::snprintf(expected, sizeof expected, "$$0000%s*%02X", body.c_str(), x);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), expected);
    // Only the first 17 characters are compared, so the check suffix, which changes with the power
    // digit, is ignored.
    radio.Power = 0;  // not a digit: sent as 0
    n = Radio_BuildConfigFrame(&radio, out, sizeof out);
    EXPECT_EQ(std::string(out, 17), "$$0000A4631250010");
}

TEST(ControllerMessages, StationInformationFramesAAndB)
{
    uint8_t out[SI_INFO_SIZE];
    // The 155 bytes are two 64-byte copies of frame A at offsets 0 and 64, then frame B from 128
    // whose newline sits at offset 26 (128 + 27 = 155).
    ASSERT_EQ(Encode_SIInfo("P14", out), 155);
    for (int copy = 0; copy < 2; ++copy) {
        const uint8_t *a = out + 64 * copy;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a), 4), "$$SI");
        EXPECT_EQ(a[4], 0x81);
        EXPECT_EQ(a[5], 0x37);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 29), 3), "P14");
        uint8_t x = 0;
        // The check at 61 covers offsets 2 through 60, leaving out the leading "$$".
        for (int i = 2; i <= 60; ++i)
            x ^= a[i];
        EXPECT_EQ(a[61], x);
        EXPECT_EQ(a[62], '\r');
        EXPECT_EQ(a[63], '\n');
    }
    const uint8_t *b = out + 128;
    EXPECT_EQ(b[5], 0x12);
    EXPECT_EQ(b[24], 0x89);
    EXPECT_EQ(b[26], '\n');
}

TEST(ControllerMessages, ModelFeaturesMessage)
{
    uint8_t out[M905B_SIZE];
    ASSERT_EQ(EncodeM905B(false, true, true, out), 116);
    EXPECT_EQ(out[0], 0xAA);
    // Multi-byte fields are little-endian, low byte first.
    EXPECT_EQ(out[4] | (out[5] << 8), 1329);
    EXPECT_EQ(out[8] | (out[9] << 8), 84);
    EXPECT_EQ(out[28], 20);
    // Entry i is a pair of little-endian 16-bit values starting at offset 32 + 4i, so pair(2)
    // reads offsets 40 to 43.
    auto pair = [&](int i) { return std::make_pair(out[32 + 4 * i] | (out[33 + 4 * i] << 8), out[34 + 4 * i] | (out[35 + 4 * i] << 8)); };
    EXPECT_EQ(pair(2), std::make_pair(10, 0)) << "no radio";
    EXPECT_EQ(pair(8), std::make_pair(22, 1));
    EXPECT_EQ(pair(18), std::make_pair(39, 1)) << "K37 radio";
    EXPECT_EQ(pair(19), std::make_pair(32, 101));
    // The CRC runs over the whole message including its own CRC bytes, and the test expects the
    // result to come out to zero.
    EXPECT_EQ(CalCRC(out, 116), 0u);
}

TEST(ControllerMessages, ConnectionInformationLengthAndLimits)
{
    std::string text = "caster 1.2.3.4:2101 mount X";
    std::vector<uint8_t> out(5000);
    int n = EncodeM318Info(text.data(), text.size(), out.data(), out.size());
    // The text gets 32 bytes of framing, so 27 characters become 59 bytes.
    EXPECT_EQ(n, static_cast<int>(text.size()) + 32);
    EXPECT_EQ(out[3], 28);
    EXPECT_EQ(out[4] | (out[5] << 8), 318);
    EXPECT_EQ(CalCRC(out.data(), static_cast<size_t>(n)), 0u);
    std::string huge(6000, 'a');
    EXPECT_EQ(EncodeM318Info(huge.data(), huge.size(), out.data(), out.size()), 4096 + 32) << "cut to 4096";
    // 20 bytes cannot hold 27 + 32, so the encoder reports -1.
    EXPECT_EQ(EncodeM318Info(text.data(), text.size(), out.data(), 20), -1) << "no room";
}

TEST(VersionCode, ByLengthClass)
{
    const struct {
        const char *text;
        long code;
    } cases[] = {
        {"v1.3.8.18", 13818}, {"v1.0.3", 10300}, {"v1.0", 10}, {"K37", 37}, {"", 0},
        {"V1.2.3.4.5", 12300}, {"X12.3456789", 1234}, {"v1.3.8.18-beta", 13000800},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_vercode_1(c.text), c.code) << c.text;
}

namespace {

struct Feeder {
    // record and history outlive each Feed call, so a frame split over several calls keeps its
    // progress.
    ZAZMessage record{};
    uint8_t history[3] = {};
    // Results of each byte fed.
    std::vector<int> Feed(const std::vector<uint8_t> &bytes)
    {
        std::vector<int> results;
        for (uint8_t b : bytes)
            results.push_back(DecodeZAZFormatMsg(b, &record, history));
        return results;
    }
};

std::vector<uint8_t> CloudFrame(int header_extra, int payload)
{
    // Start bytes CC 66 12, then the header size at offset 3, the field value 0x0102 at 4 and 5,
    // and the payload length big-endian at offsets 9 and 10.
    std::vector<uint8_t> f = {0xCC, 0x66, 0x12, static_cast<uint8_t>(header_extra), 0x01, 0x02, 0, 0, 0,
                              static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload & 0xff)};
    // Total is payload + header_extra + 4; for example (28, 20) gives 52. Filler bytes equal their
    // own index. The vector never shrinks below 11 bytes.
    size_t total = static_cast<size_t>(payload + header_extra + 4);
    while (f.size() < total)
        f.push_back(static_cast<uint8_t>(f.size()));
    return f;
}

}  // namespace

TEST(CloudFrames, ACompleteFrameIsMarkedAtItsLastByte)
{
    Feeder z;
    // The noise repeats later header bytes without a CC 66 start, so no frame may begin inside it.
    std::vector<uint8_t> noise = {0x00, 0x12, 0x66, 0x12};
    std::vector<uint8_t> frame = CloudFrame(28, 20);  // total 52
    std::vector<uint8_t> all = noise;
    all.insert(all.end(), frame.begin(), frame.end());
    std::vector<int> r = z.Feed(all);
    for (size_t i = 0; i + 1 < r.size(); ++i)
        EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(r.back(), 1);
    EXPECT_EQ(z.record.state, ZAZ_COMPLETE);
    EXPECT_EQ(z.record.mark, 2);
    EXPECT_EQ(z.record.count, 52);
    EXPECT_EQ(z.record.type, 28);
    EXPECT_EQ(z.record.field, 0x0102);
    EXPECT_EQ(std::memcmp(z.record.frame, frame.data(), frame.size()), 0);
    // The next frame starts afresh.
    std::vector<int> again = z.Feed(CloudFrame(28, 0));
    EXPECT_EQ(again.back(), 1);
    // A second frame with payload 0 gives 0 + 28 + 4 = 32 bytes. The count starting from zero
    // shows the earlier frame left no trace.
    EXPECT_EQ(z.record.count, 32);
}

TEST(CloudFrames, AnOversizedFrameIsDroppedAtItsEleventhByte)
{
    Feeder z;
    std::vector<uint8_t> frame = CloudFrame(28, 7200 - 32);  // total 7200 > 7199
    // Byte 11 completes the length field, which is where the total is judged, so the remaining
    // bytes are never needed.
    frame.resize(20);
    std::vector<int> r = z.Feed(frame);
    EXPECT_EQ(r[9], 0);
    EXPECT_EQ(r[10], -1) << "dropped at byte 11";
    EXPECT_EQ(z.record.state, ZAZ_IDLE);
    // The largest allowed frame completes.
    Feeder ok;
    // A total of 7199 is the upper bound that still completes.
    std::vector<int> r2 = ok.Feed(CloudFrame(28, 7199 - 32));
    EXPECT_EQ(r2.back(), 1);
    EXPECT_EQ(ok.record.count, 7199);
}

TEST(CloudFrames, AFrameShorterThanItsHeaderIsDropped)
{
    Feeder z;
    std::vector<int> r = z.Feed(CloudFrame(0, 0));  // total 4
    std::vector<uint8_t> header = CloudFrame(0, 0);
    header.resize(11, 0);
    r = Feeder{}.Feed(header);
    // A total of 4 is shorter than the 11-byte header, so the frame is dropped once its length
    // field is complete.
    EXPECT_EQ(r[10], -1);
}
