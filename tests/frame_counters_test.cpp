// The dispatch's counters: frames per framer and per message, checksum
// failures, and the bytes that became part of no frame.
#include <gtest/gtest.h>

#include "core/counters.h"
#include "tests/framing_support.h"

namespace {

// The counters are global, so they are cleared before and after each test to keep tests from
// seeing each other's counts.
class FrameCounters : public ::testing::Test {
protected:
    void SetUp() override { Counters_Reset(); }
    void TearDown() override { Counters_Reset(); }
    static uint64_t Frames(int k) { return g_counters.framer[k].frames.load(); }
    static uint64_t Errors(int k) { return g_counters.framer[k].crc_errors.load(); }
    // The sum over all framers, because discarded bytes are charged to one framer or another.
    static uint64_t Discarded()
    {
        uint64_t n = 0;
        for (const FramerCounters &f : g_counters.framer)
            n += f.discarded_bytes.load();
        return n;
    }
};

}  // namespace

TEST_F(FrameCounters, EveryFrameIsCountedByFramerAndByMessage)
{
    FrameCollector c;
    std::string stream = BinaryFrame(140, std::string(200, '\x01')) + Rtcm3Frame(std::string("\x3E\xC0", 2) + "abc") +
                         Sentence("GPGGA,1,2,3") + BinaryFrame(140, std::string(60, '\x02')) +
                         BinaryFrame(42, std::string(72, '\x03')) + CmrFrame("xyz");
    // Three binary frames, two with ID 140 and one with 42, and one frame each for RTCM 3, ASCII
    // and CMR. Every one is counted by framer and, where kept, by message.
    c.feed(stream);
    EXPECT_EQ(Frames(COUNTER_FRAMER_BINARY), 3u);
    EXPECT_EQ(g_counters.binary_by_id[140].load(), 2u);
    EXPECT_EQ(g_counters.binary_by_id[42].load(), 1u);
    EXPECT_EQ(Frames(COUNTER_FRAMER_RTCM3), 1u);
    EXPECT_EQ(g_counters.rtcm3_by_type[1004].load(), 1u);
    EXPECT_EQ(Frames(COUNTER_FRAMER_ASCII), 1u);
    EXPECT_EQ(Frames(COUNTER_FRAMER_CMR), 1u);
    EXPECT_EQ(Discarded(), 0u) << "a clean stream discards nothing";
}

TEST_F(FrameCounters, ChecksumFailuresAndTheBytesBetweenFramesAreCounted)
{
    const std::string garbage = "\x01<OK\r\n";  // not at a line start: part of nothing
    const std::string bad_rtcm3 = [] {
        std::string f = Rtcm3Frame(std::string("\x3E\xC0", 2) + "abc");
        // Flipping bits in the last byte breaks the RTCM 3 CRC while the frame keeps its length.
        f.back() ^= 0x5A;
        return f;
    }();
    const std::string bad_sentence = Sentence("GPGGA,9,9,9", false);
    const std::string bad_cmr = CmrFrame("xyz", 1);
    const std::string good = BinaryFrame(140, std::string(100, '\x01'));
    const struct {
        const char *name;
        std::string between;
        int framer;
        uint64_t errors;
    } cases[] = {
        {"reply", garbage, COUNTER_FRAMER_BINARY, 0},
        {"RTCM 3 CRC", bad_rtcm3, COUNTER_FRAMER_RTCM3, 1},
        {"NMEA checksum", bad_sentence, COUNTER_FRAMER_ASCII, 1},
        {"CMR checksum", bad_cmr, COUNTER_FRAMER_CMR, 1},
    };
    for (const auto &k : cases) {
        Counters_Reset();
        // The collector and the counters survive both paths, so every count is expected twice
        // over: 4 binary frames, twice the errors and twice the bytes between.
        FrameCollector c;
        // The run-by-run path and the byte-by-byte path count alike.
        for (bool by_byte : {false, true}) {
            std::string stream = good + k.between + good;
            if (by_byte) {
                for (char b : stream)
                    GNSS_DispatchByte(&c.state(), static_cast<uint8_t>(b));
            } else {
                c.feed(stream);
            }
        }
        EXPECT_EQ(Frames(COUNTER_FRAMER_BINARY), 4u) << k.name;
        EXPECT_EQ(Errors(k.framer), 2 * k.errors) << k.name;
        EXPECT_EQ(Discarded(), 2 * k.between.size()) << k.name << ": the bytes between the frames";
        // The rejected bytes are charged to the framer that failed. Stray text goes to the binary
        // framer.
        EXPECT_EQ(g_counters.framer[k.framer].discarded_bytes.load(), 2 * k.between.size()) << k.name;
        EXPECT_EQ(Frames(COUNTER_FRAMER_RTCM3) + Frames(COUNTER_FRAMER_ASCII) + Frames(COUNTER_FRAMER_CMR), 0u)
            << k.name;
    }
}

// The board's answers to commands arrive between its logs: each "<OK" or
// "<ERROR:..." line is a reply, the port prompt belongs to it, and neither is
// a framing error.  Text that only looks like one stays discarded.
TEST_F(FrameCounters, CommandRepliesAreCountedAsRepliesNotAsDiscardedBytes)
{
    const std::string good = BinaryFrame(140, std::string(100, '\x01'));
    const struct {
        const char *name;
        std::string between;
        uint64_t replies, discarded;
    } cases[] = {
        {"simulator's form", "<OK\r\n[COM2]\r\n", 1, 0},
        {"two replies", "<OK\r\n[COM2]\r\n<ERROR:Invalid Message. Field = 3\r\n[COM2]\r\n", 2, 0},
        {"prompt without line end", "<OK\r\n[COM2]", 1, 0},
        {"prompt first", "[COM2]<OK\r\n", 1, 0},
        {"behind a sentence", Sentence("GPGGA,1,2,3") + "<OK\r\n[COM2]\r\n", 1, 0},
        {"cut reply", "<OK\r", 0, 4},
        {"not at a line start", "x<OK\r\n", 0, 6},
        {"line too long", "<" + std::string(200, 'A') + "\r\n", 0, 203},
        {"control byte", "<O\x01K\r\n", 0, 6},
    };
    for (const auto &k : cases) {
        for (bool by_byte : {false, true}) {
            // Unlike the test above, the counters are cleared for each path, so each path must
            // produce the single expected counts on its own.
            Counters_Reset();
            FrameCollector c;
            std::string stream = good + k.between + good;
            if (by_byte) {
                for (char b : stream)
                    GNSS_DispatchByte(&c.state(), static_cast<uint8_t>(b));
            } else {
                c.feed(stream);
            }
            uint64_t sentences = Frames(COUNTER_FRAMER_ASCII);
            EXPECT_EQ(Frames(COUNTER_FRAMER_BINARY), 2u) << k.name;
            EXPECT_EQ(g_counters.board.replies.load(), k.replies) << k.name << (by_byte ? " (by byte)" : "");
            EXPECT_EQ(Discarded(), k.discarded) << k.name << (by_byte ? " (by byte)" : "");
            // Every byte between the good frames is either a reply's or discarded, except those of
            // a sentence that framed. For example, "line too long" is 1 + 200 + 2 = 203 discarded
            // bytes and no reply bytes.
            EXPECT_EQ(g_counters.board.reply_bytes.load() + Discarded(),
                      k.between.size() - (sentences ? Sentence("GPGGA,1,2,3").size() : 0))
                << k.name << ": every byte is a frame's, a reply's or discarded";
        }
    }
}
