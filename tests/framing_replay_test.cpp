// Replays of the recorded streams through the dispatch, checked against
// independent scans written here and against gpsd's and RTKLIB's decoders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/status_decoders.h"
#include "tests/framing_support.h"
#include "tests/test_support.h"

namespace {

struct Span {
    size_t offset;
    size_t length;
    uint16_t id;
};

uint16_t U16(const std::string &s, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8));
}

// Binary logs by sync and length; a sync whose CRC fails is skipped.
std::vector<Span> ScanBinary(const std::string &d)
{
    std::vector<Span> out;
    size_t i = 0;
    while ((i = d.find("\xAA\x44\x12", i)) != std::string::npos) {
        if (i + 28 > d.size())
            break;
        size_t length = 28u + U16(d, i + 8) + 4u;
        if (i + length > d.size())
            break;
        if (ReferenceCrc32(d.substr(i, length)) != 0) {
            ++i;
            continue;
        }
        out.push_back({i, length, U16(d, i + 4)});
        i += length;
    }
    return out;
}

// RTCM 2.3 by words: five bytes of six bits (LSB first) make a 30-bit word
// whose parity (IS-GPS-200) depends on the previous word's last two bits.
struct Rtcm2Word {
    bool ok;
    uint32_t data;  // 24 source bits
    int d29, d30;   // this word's last two bits
};

Rtcm2Word ReadWord(const std::string &d, size_t at, int prev29, int prev30)
{
    uint32_t raw = 0;
    for (size_t k = 0; k < 5; ++k) {
        auto b = static_cast<uint8_t>(d[at + k]);
        if ((b >> 6) != 1)
            return {false, 0, 0, 0};
        for (int bit = 0; bit < 6; ++bit)
            raw = (raw << 1) | ((b >> bit) & 1u);
    }
    int bits[31] = {};
    for (int i = 1; i <= 30; ++i)
        bits[i] = (raw >> (30 - i)) & 1;
    if (prev30)
        for (int i = 1; i <= 24; ++i)
            bits[i] ^= 1;
    auto x = [&](std::initializer_list<int> idx) {
        int r = 0;
        for (int i : idx)
            r ^= bits[i];
        return r;
    };
    bool ok = bits[25] == (prev29 ^ x({1, 2, 3, 5, 6, 10, 11, 12, 13, 14, 17, 18, 20, 23})) &&
              bits[26] == (prev30 ^ x({2, 3, 4, 6, 7, 11, 12, 13, 14, 15, 18, 19, 21, 24})) &&
              bits[27] == (prev29 ^ x({1, 3, 4, 5, 7, 8, 12, 13, 14, 15, 16, 19, 20, 22})) &&
              bits[28] == (prev30 ^ x({2, 4, 5, 6, 8, 9, 13, 14, 15, 16, 17, 20, 21, 23})) &&
              bits[29] == (prev30 ^ x({1, 3, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18, 21, 22, 24})) &&
              bits[30] == (prev29 ^ x({3, 5, 6, 8, 9, 10, 11, 13, 15, 19, 22, 23, 24}));
    uint32_t data = 0;
    for (int i = 1; i <= 24; ++i)
        data = (data << 1) | static_cast<uint32_t>(bits[i]);
    return {ok, data, bits[29], bits[30]};
}

std::vector<Span> ScanRtcm2(const std::string &d)
{
    std::vector<Span> out;
    size_t i = 0;
    while (i + 10 <= d.size()) {
        Rtcm2Word w1{false, 0, 0, 0};
        for (int p29 = 0; p29 < 2 && !w1.ok; ++p29)
            for (int p30 = 0; p30 < 2 && !w1.ok; ++p30) {
                w1 = ReadWord(d, i, p29, p30);
                if (w1.ok && (w1.data >> 16) != 0x66)
                    w1.ok = false;
            }
        if (!w1.ok) {
            ++i;
            continue;
        }
        Rtcm2Word w2 = ReadWord(d, i + 5, w1.d29, w1.d30);
        if (!w2.ok) {
            ++i;
            continue;
        }
        size_t words = (w2.data >> 3) & 0x1F;
        size_t end = i + 10 + 5 * words;
        bool good = end <= d.size();
        Rtcm2Word prev = w2;
        for (size_t k = 0; good && k < words; ++k) {
            prev = ReadWord(d, i + 10 + 5 * k, prev.d29, prev.d30);
            good = prev.ok;
        }
        if (!good) {
            ++i;
            continue;
        }
        out.push_back({i, end - i, static_cast<uint16_t>((w1.data >> 10) & 0x3F)});
        i = end;
    }
    return out;
}

std::map<uint16_t, int> CountIds(const std::vector<Span> &spans)
{
    std::map<uint16_t, int> counts;
    for (const auto &s : spans)
        ++counts[s.id];
    return counts;
}

std::map<uint16_t, int> CountIds(const std::vector<CollectedFrame> &frames)
{
    std::map<uint16_t, int> counts;
    for (const auto &f : frames)
        ++counts[f.id];
    return counts;
}

// Feeds the stream in runs whose lengths follow `pattern` cyclically.
std::vector<CollectedFrame> FeedInRuns(const std::string &stream, const std::vector<size_t> &pattern)
{
    FrameCollector c;
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        size_t run = std::min(pattern[k % pattern.size()], stream.size() - at);
        c.feed(reinterpret_cast<const uint8_t *>(stream.data()) + at, run);
        at += run;
    }
    return c.frames;
}

void ExpectSameFrames(const std::vector<CollectedFrame> &a, const std::vector<CollectedFrame> &b,
                      const std::string &what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].kind, b[i].kind) << what << " frame " << i;
        ASSERT_EQ(a[i].id, b[i].id) << what << " frame " << i;
        ASSERT_EQ(a[i].bytes, b[i].bytes) << what << " frame " << i;
    }
}

// Every offset is a cut with runs of one byte; the other patterns put cuts at
// every position relative to the frames as well.
void ExpectCutIndependent(const std::string &stream, const std::vector<CollectedFrame> &whole)
{
    std::vector<size_t> cycling;
    for (size_t n = 1; n <= 61; ++n)
        cycling.push_back(n);
    std::vector<size_t> scattered;
    uint32_t seed = 12345;
    for (int k = 0; k < 257; ++k) {
        seed = seed * 1103515245u + 12345u;
        scattered.push_back(1 + (seed >> 16) % 4096);
    }
    ExpectSameFrames(FeedInRuns(stream, {1}), whole, "runs of 1");
    ExpectSameFrames(FeedInRuns(stream, cycling), whole, "runs of 1..61");
    ExpectSameFrames(FeedInRuns(stream, scattered), whole, "scattered runs");
    // A single cut at every offset of the first frames.
    std::string window = stream.substr(0, 4000);
    FrameCollector uncut;
    uncut.feed(window);
    ASSERT_FALSE(uncut.frames.empty());
    for (size_t cut = 1; cut < 2000; ++cut) {
        FrameCollector c;
        c.feed(window.substr(0, cut));
        c.feed(window.substr(cut));
        ExpectSameFrames(c.frames, uncut.frames, "cut at " + std::to_string(cut));
    }
}

class TempFile {
public:
    TempFile()
    {
        char pattern[] = "/tmp/framing-replay-XXXXXX";
        int fd = ::mkstemp(pattern);
        if (fd >= 0)
            ::close(fd);
        path_ = pattern;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }
    void write(const std::string &bytes) const
    {
        FILE *f = std::fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

private:
    std::string path_;
};

std::string Quoted(const std::string &path)
{
    return "'" + path + "'";
}

std::string Concatenated(const std::vector<CollectedFrame> &frames)
{
    std::string out;
    for (const auto &f : frames)
        out += f.bytes;
    return out;
}

}  // namespace

TEST(FramingReplay, OemvBinaryLogsEachOnceWithGoodCrc)
{
    std::string stream = ReadRecording("oemv_200911218.gps");
    ASSERT_EQ(stream.size(), 262144u);
    std::vector<Span> expected = ScanBinary(stream);
    FrameCollector c;
    c.feed(stream);

    ASSERT_EQ(c.frames.size(), expected.size());  // nothing else is taken for a frame
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(c.frames[i].kind, GNSS_FRAME_BINARY) << i;
        ASSERT_EQ(c.frames[i].id, expected[i].id) << i;
        ASSERT_EQ(c.frames[i].bytes, stream.substr(expected[i].offset, expected[i].length)) << i;
        ASSERT_EQ(ReferenceCrc32(c.frames[i].bytes), 0u) << i;
    }
    std::map<uint16_t, int> counts = CountIds(c.frames);
    EXPECT_EQ(counts, CountIds(expected));
    EXPECT_EQ(counts, (std::map<uint16_t, int>{{41, 25}, {42, 49}, {48, 49}, {83, 50}, {140, 46}, {287, 90}, {723, 8}}));
    ExpectCutIndependent(stream, c.frames);
}

TEST(FramingReplay, Rtcm3MatchesGpsdecode)
{
    std::string path = RecordingPath("testglo.rtcm3");
    std::string stream = ReadRecording("testglo.rtcm3");
    ASSERT_FALSE(stream.empty());
    int status = 0;
    std::string original = RunCommand("gpsdecode < " + Quoted(path), &status);
    ASSERT_EQ(status, 0) << "gpsdecode (gpsd-clients) is needed";

    std::map<uint16_t, int> peer_counts;
    std::regex type_re("\"class\":\"RTCM3\".*?\"type\":([0-9]+)");
    std::istringstream lines(original);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, type_re))
            ++peer_counts[static_cast<uint16_t>(std::stoi(m[1]))];
    }
    ASSERT_FALSE(peer_counts.empty());

    FrameCollector c;
    c.feed(stream);
    EXPECT_EQ(c.of_kind(GNSS_FRAME_RTCM3).size(), c.frames.size());
    EXPECT_EQ(CountIds(c.frames), peer_counts);

    // The frames handed on decode exactly as the original stream.
    TempFile frames;
    frames.write(Concatenated(c.frames));
    EXPECT_EQ(RunCommand("gpsdecode < " + Quoted(frames.path())), original);
    ExpectCutIndependent(stream, c.frames);
}

TEST(FramingReplay, Rtcm2MatchesWordScanAndConvbin)
{
    std::string path = RecordingPath("testglo.rtcm2");
    std::string stream = ReadRecording("testglo.rtcm2");
    ASSERT_FALSE(stream.empty());
    std::vector<Span> expected = ScanRtcm2(stream);
    ASSERT_GT(expected.size(), 1000u);

    FrameCollector c;
    c.feed(stream);
    ASSERT_EQ(c.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(c.frames[i].kind, GNSS_FRAME_RTCM2) << i;
        ASSERT_EQ(c.frames[i].id, expected[i].id) << i;
        ASSERT_EQ(c.frames[i].bytes, stream.substr(expected[i].offset, expected[i].length)) << i;
    }
    EXPECT_EQ(CountIds(c.frames), CountIds(expected));

    // RTKLIB sees the same observations in the frames as in the recording.
    TempFile frames, from_original, from_frames;
    frames.write(Concatenated(c.frames));
    int status = 0;
    RunCommand("convbin -r rtcm2 -tr 2009/12/18 00:00:00 " + Quoted(path) + " -o " + Quoted(from_original.path()) +
                   " 2>/dev/null",
               &status);
    ASSERT_EQ(status, 0) << "convbin (rtklib) is needed";
    RunCommand("convbin -r rtcm2 -tr 2009/12/18 00:00:00 " + Quoted(frames.path()) + " -o " +
               Quoted(from_frames.path()) + " 2>/dev/null");
    auto body = [](const std::string &rinex) {
        size_t at = rinex.find("END OF HEADER");
        return at == std::string::npos ? std::string() : rinex.substr(at);
    };
    std::string expected_obs = body(ReadFile(from_original.path()));
    std::string got_obs = body(ReadFile(from_frames.path()));
    size_t epochs = 0;
    for (size_t at = 0; (at = expected_obs.find("\n> ", at)) != std::string::npos; ++at)
        ++epochs;
    EXPECT_EQ(epochs, 186u);
    EXPECT_EQ(got_obs, expected_obs);
    ExpectCutIndependent(stream, c.frames);
}

// BESTPOS text built from each recorded BESTPOS log carries the log's own
// time, solution and position.
TEST(FramingReplay, BestposTextMatchesRecordedPositions)
{
    std::string stream = ReadRecording("oemv_200911218.gps");
    FrameCollector c;
    c.feed(stream);
    std::vector<CollectedFrame> bestpos;
    for (const auto &f : c.frames)
        if (f.id == 42)
            bestpos.push_back(f);
    ASSERT_EQ(bestpos.size(), 49u);
    std::regex form("^#BESTPOSA,COM1,0,60\\.0,FINESTEERING,([0-9]{4}),([0-9.]+),00000000,0000,1114;"
                    "([A-Z_]+),([A-Z_0-9]+),(-?[0-9.]+),(-?[0-9.]+),(-?[0-9.]+),(-?[0-9.]+),(WGS84|CGCS2000),"
                    "([0-9.]+),([0-9.]+),([0-9.]+),\"([^\"]*)\",([0-9.]+),([0-9.]+),"
                    "([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+)\\*([0-9a-f]{8})$");
    int computed = 0;
    for (const auto &f : bestpos) {
        DecodedOEMMsg msg{};
        std::memcpy(msg.frame, f.bytes.data(), f.bytes.size());
        msg.frame_length = static_cast<uint16_t>(f.bytes.size());
        msg.msg_id = 42;
        msg.body_length = U16(f.bytes, 8);
        char text[256];
        ASSERT_GT(BestposBtoA(&msg, text, sizeof text), 0);
        std::cmatch m;
        ASSERT_TRUE(std::regex_match(text, m, form)) << text;
        const char *body = f.bytes.data() + 28;
        double lat, lon, hgt;
        std::memcpy(&lat, body + 8, 8);
        std::memcpy(&lon, body + 16, 8);
        std::memcpy(&hgt, body + 24, 8);
        uint32_t ms;
        std::memcpy(&ms, f.bytes.data() + 16, 4);
        EXPECT_EQ(std::stoi(m[1]), U16(f.bytes, 14));
        EXPECT_NEAR(std::stod(m[2]), ms / 1000.0, 0.0005);
        EXPECT_NEAR(std::stod(m[5]), lat, 1e-10);
        EXPECT_NEAR(std::stod(m[6]), lon, 1e-10);
        EXPECT_NEAR(std::stod(m[7]), hgt, 1e-4);
        EXPECT_EQ(m[9], "WGS84");
        // The first logs precede the first fix; the others are SBAS fixes
        // near 35.873 N 138.390 E.
        if (m[3] == "SOL_COMPUTED") {
            ++computed;
            EXPECT_EQ(std::stoi(m[1]), 1562);
            EXPECT_EQ(m[4], "WAAS");
            EXPECT_NEAR(std::stod(m[5]), 35.873, 0.01);
            EXPECT_NEAR(std::stod(m[6]), 138.390, 0.01);
        } else {
            EXPECT_EQ(m[3], "INSUFFICIENT_OBS");
            EXPECT_EQ(m[4], "NONE");
        }
        std::string sealed(text + 1, strchr(text, '*'));
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", ReferenceCrc32(sealed));
        EXPECT_EQ(m[24], crc);
    }
    EXPECT_EQ(computed, 46);
}

class FramingReplayShm : public SharedMemoryTest {};

// The whole recording through the dispatch leaves the last BESTPOS log's text
// in the GNSS information segment.
TEST_F(FramingReplayShm, RecordingUpdatesBestposItem)
{
    std::string stream = ReadRecording("oemv_200911218.gps");
    FrameCollector c;
    c.feed(stream);
    const CollectedFrame *last = nullptr;
    for (const auto &f : c.frames)
        if (f.id == 42)
            last = &f;
    ASSERT_NE(last, nullptr);
    DecodedOEMMsg msg{};
    std::memcpy(msg.frame, last->bytes.data(), last->bytes.size());
    msg.frame_length = static_cast<uint16_t>(last->bytes.size());
    msg.body_length = U16(last->bytes, 8);
    char expected[256];
    ASSERT_GT(BestposBtoA(&msg, expected, sizeof expected), 0);
    char item[256] = {};
    GetGNSSInfoFromShareMemory(GNSS_ITEM_BESTPOS_TEXT, item);
    EXPECT_STREQ(item, expected);
    EXPECT_NE(std::string(item).find("SOL_COMPUTED"), std::string::npos);
}
