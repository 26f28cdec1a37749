// The serial self-update as COM1 meets it: the PC tool's frames through the
// real port, frames cut between reads, the periodic "$$SX" 0 while waiting,
// the block bound and a package that does not check.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tests/com1_test_fixture.h"
#include "tests/update_test_support.h"
#include "update/serial_update.h"
#include "update/update_package.h"

namespace {

class SerialUpdateTest : public Com1Test {
protected:
    void SetUp() override
    {
        Com1Test::SetUp();
        SerialUpdate_Reset();
        std::filesystem::create_directories(root_.at("/app"));
    }
    void TearDown() override
    {
        SerialUpdate_Reset();
        EC20_upflag = 0;
        Com1Test::TearDown();
    }
    std::vector<ToolReply> Answers() { return ParseToolReplies(Replies()); }
    void Start()
    {
        Send("eg25 update\r\n");
        ASSERT_EQ(EC20_upflag.load(), 1);
        Replies();
        Send("$$SS\r\n");
        auto r = Answers();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, "SS");
        EXPECT_EQ(r[0].payload, "2001J62 03101068 2020/11/27 343");
        Send("$$AT\r\n");
        r = Answers();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, "AT");
        EXPECT_EQ(r[0].payload, "\x09");
    }
};

}  // namespace

TEST_F(SerialUpdateTest, APackageArrivesEvenWithFramesCutBetweenReads)
{
    std::vector<uint8_t> archive = Update_BuildZip({{"EG_j6", std::vector<uint8_t>(3000, 'j')}});
    std::vector<uint8_t> image;
    ASSERT_EQ(Update_BuildImage(archive, &image), 0);
    auto frames = SerialToolFrames(image);
    Start();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 1) {
            // Cut in three: only the read that completes it is answered.
            EXPECT_EQ(Send(frames[i].substr(0, 50)), 0);
            EXPECT_EQ(Send(frames[i].substr(50, 60)), 0);
            Send(frames[i].substr(110));
        } else {
            Send(frames[i]);
        }
        auto r = Answers();
        ASSERT_EQ(r.size(), 1u) << "frame " << i;
        EXPECT_EQ(r[0].kind, "SX");
        EXPECT_EQ(r[0].payload, "\x01") << "frame " << i;
    }
    EXPECT_EQ(SerialUpdate_BlockCount(), static_cast<int>(frames.size() - 1));
    EXPECT_EQ(crc_ec20_ok.load(), 1);
    EXPECT_EQ(ReadFile(root_.at("/app/EC20FIRMWARE")), UpdateBytes(archive));
}

TEST_F(SerialUpdateTest, AWrongEndCrcLeavesStateFourWithPeriodicStatusZero)
{
    std::vector<uint8_t> image;
    ASSERT_EQ(Update_BuildImage(Update_BuildZip({{"EG_j6", {1, 2, 3}}}), &image), 0);
    auto frames = SerialToolFrames(image);
    frames.back()[11] ^= 1;
    frames.back()[139] ^= 1;  // a good frame with the wrong CRC
    Start();
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        Send(frames[i]);
    Replies();
    EXPECT_EQ(Send(frames.back()), COM1_RESULT_SERIAL_UPDATE);
    EXPECT_EQ(EC20_Updata.load(), 4);
    EXPECT_EQ(crc_ec20_ok.load(), 0);
    EXPECT_TRUE(Answers().empty());
    // Every fourth empty poll while COM1 is silent.
    for (int poll = 0; poll < 8; ++poll)
        COM1_ReadHandle_Func(&Com1Info);
    auto r = Answers();
    ASSERT_EQ(r.size(), 2u);
    for (auto &reply : r) {
        EXPECT_EQ(reply.kind, "SX");
        EXPECT_EQ(reply.payload, std::string(1, '\0'));
    }
    EXPECT_FALSE(std::filesystem::exists(root_.at("/app/EC20FIRMWARE")));
}

TEST_F(SerialUpdateTest, ABadBlockIsRefusedAndNotStored)
{
    std::vector<uint8_t> image(300, 7);
    auto frames = SerialToolFrames(image);
    Start();
    Send(frames[0]);
    Replies();
    std::string bad = frames[1];
    bad[60] ^= 0x10;
    Send(bad);
    EXPECT_EQ(EC20_Updata.load(), 4);
    EXPECT_EQ(SerialUpdate_BlockCount(), 1);
    EXPECT_TRUE(Answers().empty());
    Send(frames[1]);
    EXPECT_EQ(EC20_Updata.load(), 3);
    EXPECT_EQ(SerialUpdate_BlockCount(), 2);
}

TEST_F(SerialUpdateTest, APackageWhoseRecordsDoNotCheckIsRefusedAtItsEnd)
{
    std::vector<uint8_t> image;
    ASSERT_EQ(Update_BuildImage(Update_BuildZip({{"EG_j6", std::vector<uint8_t>(500, 'a')}}), &image), 0);
    image[100] ^= 1;  // inside the encrypted stream: the HMAC fails
    auto frames = SerialToolFrames(image);  // the transfer CRC itself is right
    Start();
    for (auto &f : frames)
        Send(f);
    EXPECT_EQ(EC20_Updata.load(), 4);
    EXPECT_EQ(crc_ec20_ok.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(root_.at("/app/EC20FIRMWARE")));
    // The tool has to start again: the blocks are gone.
    EXPECT_EQ(SerialUpdate_BlockCount(), 0);
}

TEST(SerialUpdateFrames, FindlastCmdKeepsTheLastFrameOfAResentRun)
{
    std::vector<uint8_t> data(128, 0x55);
    uint8_t frame[142];
    Update_BuildSXFrame(frame, 0x15, 0, 0, 0, data.data());
    std::string one(reinterpret_cast<char *>(frame), 142);
    struct Case {
        std::string chunk;
        std::string expected;
    } cases[] = {
        {one, one},                                // one frame: unchanged
        {one + one, one},                          // a resent frame: the second
        {one + one + one, one + one},              // three: from the first "$$" at 142 on
        {one + "xyz", one + "xyz"},                // no second "$$SX"
        {std::string(150, 'a') + one, std::string(150, 'a') + one},  // "$$SX" after 142 but "$$" first at 150
    };
    cases[4].expected = one;
    for (auto &c : cases) {
        std::vector<uint8_t> bytes(c.chunk.begin(), c.chunk.end());
        int n = FindlastCmd(bytes.data(), static_cast<int>(bytes.size()));
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + n), c.expected) << c.chunk.size();
    }
}

TEST(SerialUpdateFrames, TheImageTakesAtMost65536Blocks)
{
    SerialUpdate_Reset();
    EC20_upflag = 1;
    uint8_t at[] = "$$AT\r\n";
    ASSERT_EQ(SerialUpdate_HandleChunk(at, 6), 1);
    std::vector<uint8_t> data(128, 0xA5);
    uint8_t frame[142];
    Update_BuildSXFrame(frame, 0x15, 0, 0, 0, data.data());
    for (int i = 0; i < SERIAL_UPDATE_MAX_BLOCKS; ++i)
        ASSERT_EQ(SaveSXMsg(frame, 142), 1) << i;
    EXPECT_EQ(SaveSXMsg(frame, 142), 2);
    EXPECT_EQ(SerialUpdate_BlockCount(), SERIAL_UPDATE_MAX_BLOCKS);
    SerialUpdate_Reset();
    EC20_upflag = 0;
}

TEST_F(SerialUpdateTest, StartWordsInsideAFrameAreDataButRestartAfterABrokenOne)
{
    std::vector<uint8_t> image(128, 0);
    std::memcpy(image.data() + 100, "$$AT$$SS", 8);
    std::memcpy(image.data() + 20, "$$", 2);
    auto frames = SerialToolFrames(image);
    Start();
    // The frame's tail, read on its own, holds "$$AT" and "$$SS": data.
    Send(frames[0].substr(0, 90));  // holds a "$$" of its own
    Send(frames[0].substr(90));
    EXPECT_EQ(EC20_Updata.load(), 3);
    EXPECT_EQ(SerialUpdate_BlockCount(), 1);
    Replies();
    // A frame that never ended, then the tool starts again.
    Send(frames[0].substr(0, 60));
    Send("$$AT\r\n");
    EXPECT_EQ(EC20_Updata.load(), 2);
    EXPECT_EQ(SerialUpdate_BlockCount(), 0);
    auto r = Answers();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, "AT");
}
