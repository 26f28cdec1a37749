// Frames refused for their CRC: each one counted, a run of them logged once
// when it starts and summed up when an intact frame of the message ends it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/counters.h"
#include "record/raw_data.h"
#include "tests/framing_support.h"

namespace {

DecodedOEMMsg Ephemeris(bool corrupt, uint16_t id = 723)
{
    std::string bytes = BinaryFrame(id, std::string(68, '\x03'), 1562, 1000, corrupt);
    DecodedOEMMsg msg{};
    msg.msg_id = id;
    msg.frame_length = static_cast<uint16_t>(bytes.size());
    std::memcpy(msg.frame, bytes.data(), bytes.size());
    return msg;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(RecordBadCrc, ARunOfRefusedFramesIsCountedAndLoggedOnce)
{
    Counters_Reset();
    DecodedOEMMsg bad = Ephemeris(true), good = Ephemeris(false), other = Ephemeris(false, 41);
    testing::internal::CaptureStdout();
    // Intact frames of another message in between do not end the run.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Record_RawDataHandle(&bad), -1);
        Record_RawDataHandle(&other);
    }
    std::string during = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_counters.board.bad_crc_not_recorded.load(), 50u);
    EXPECT_EQ(Count(during, "message 723 with a bad CRC not recorded"), 1u) << during;

    testing::internal::CaptureStdout();
    Record_RawDataHandle(&good);
    Record_RawDataHandle(&good);
    EXPECT_EQ(Record_RawDataHandle(&bad), -1);
    Record_RawDataHandle(&good);
    std::string after = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(after, "50 messages 723 with a bad CRC not recorded in a row"), 1u) << after;
    EXPECT_EQ(Count(after, "message 723 with a bad CRC not recorded"), 1u) << "a new run is logged again: " << after;
    EXPECT_EQ(Count(after, "in a row"), 1u) << "a run of one needs no sum: " << after;
    EXPECT_EQ(g_counters.board.bad_crc_not_recorded.load(), 51u);
    Counters_Reset();
}
