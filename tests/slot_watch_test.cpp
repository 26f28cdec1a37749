// Slots the board left out of a port-2 log at a known period: counted from
// the time stamps of the frames that do arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/counters.h"
#include "gnss/slot_watch.h"
#include "tests/framing_support.h"

namespace {

// Builds a binary frame for message id with a 40-byte payload and the given week and millisecond
// time stamp. corrupt gives it a bad CRC. The bytes are copied into a DecodedOEMMsg as if decoded
// from the board.
DecodedOEMMsg Frame(uint16_t id, uint16_t week, uint32_t ms, bool corrupt = false)
{
    std::string bytes = BinaryFrame(id, std::string(40, '\x07'), week, ms, corrupt);
    DecodedOEMMsg msg{};
    msg.msg_id = id;
    msg.frame_length = static_cast<uint16_t>(bytes.size());
    std::memcpy(msg.frame, bytes.data(), bytes.size());
    return msg;
}

// One arriving frame, plus the number of slots GNSS_SlotWatchFrame must report as skipped just
// before it.
struct Step {
    uint16_t week;
    uint32_t ms;
    int skipped;
    bool corrupt = false;
};

}  // namespace

TEST(SlotWatch, GapsAtTheKnownPeriodAreCountedAndNothingElse)
{
    const struct {
        const char *name;
        int code;  // interval code of the log request
        std::vector<Step> frames;
    } cases[] = {
        {"20 Hz, every slot", 20, {{1562, 1000, 0}, {1562, 1050, 0}, {1562, 1100, 0}, {1562, 1150, 0}}},
        {"20 Hz, two slots left out", 20, {{1562, 1000, 0}, {1562, 1050, 0}, {1562, 1200, 2}, {1562, 1250, 0}}},
        {"1 Hz across the week", 1, {{1562, 604798000, 0}, {1562, 604799000, 0}, {1563, 1000, 1}}},
        {"every 5 s", -5, {{1562, 5000, 0}, {1562, 10000, 0}, {1562, 20000, 1}}},
        // The first steps after a request may still be the old schedule's.
        {"not before a step at the period", 20, {{1562, 1000, 0}, {1562, 2000, 0}, {1562, 2050, 0}, {1562, 2150, 1}}},
        {"a faster request elsewhere", 1, {{1562, 1000, 0}, {1562, 1200, 0}, {1562, 2000, 0}, {1562, 3000, 0}}},
        {"time going back starts again", 20, {{1562, 1000, 0}, {1562, 1050, 0}, {1562, 500, 0}, {1562, 700, 0}}},
        {"a restart's long silence", 20, {{1562, 1000, 0}, {1562, 1050, 0}, {1562, 900000, 0}, {1562, 900050, 0}}},
        {"a frame with a bad CRC is not a time stamp",
         20, {{1562, 1000, 0}, {1562, 1050, 0}, {1562, 5000, 0, true}, {1562, 1100, 0}}},
        {"on change: no period", -128, {{1562, 1000, 0}, {1562, 9000, 0}}},
    };
    for (const auto &c : cases) {
        // Reset per case so the counter check covers only this case's frames.
        Counters_Reset();
        // Watches message 140 at the period GNSS_SlotPeriodMs gives for the case's interval code.
        // At 20 Hz, 1050 → 1200 ms is three periods, so 2 skipped. At -5 (every 5 s), 10000 →
        // 20000 is two periods, so 1 skipped. Across the week, 604799000 → week+1 at 1000 is 2000
        // ms, so 1 skipped.
        GNSS_SlotWatchExpect(140, GNSS_SlotPeriodMs(c.code));
        int total = 0;
        for (const Step &s : c.frames) {
            DecodedOEMMsg msg = Frame(140, s.week, s.ms, s.corrupt);
            EXPECT_EQ(GNSS_SlotWatchFrame(&msg), s.skipped) << c.name << " at " << s.ms;
            total += s.skipped;
        }
        // The board counter holds the sum of what the per-frame calls returned.
        EXPECT_EQ(g_counters.board.skipped_slots.load(), static_cast<uint64_t>(total)) << c.name;
    }
    // Unlogged, or another message: nothing is watched.
    GNSS_SlotWatchExpect(140, 0);
    for (uint32_t ms : {1000u, 5000u, 9000u}) {
        DecodedOEMMsg a = Frame(140, 1562, ms), b = Frame(141, 1562, ms);
        EXPECT_EQ(GNSS_SlotWatchFrame(&a) + GNSS_SlotWatchFrame(&b), 0);
    }
    // Clears the watch and the counters so later tests start with neither.
    GNSS_SlotWatchClear();
    Counters_Reset();
}
