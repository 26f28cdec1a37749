// Raw and RINEX file sets of a record user: admission and thinning, whole
// messages in the buffers, the split rules, closing without loss, the raw
// file header and the file names, stepped with GNSS time set directly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <fstream>

#include "tests/record_test_support.h"
#include "tests/rinex_test_support.h"

using namespace recordtest;
using rinextest::BuildFrame;
using rinextest::Frame;
using rinextest::ScanFrames;
namespace fs = std::filesystem;

namespace {

// A frame of `body_bytes` bytes of pattern with the given ID and time.
std::vector<uint8_t> Filler(uint16_t id, uint32_t ms, size_t body_bytes, uint8_t seed = 0)
{
    std::vector<uint8_t> body(body_bytes);
    for (size_t i = 0; i < body_bytes; ++i)
        body[i] = static_cast<uint8_t>(seed + i * 7);
    return BuildFrame(id, 2300, ms, body);
}

std::string Concat(const std::vector<std::vector<uint8_t>> &frames)
{
    std::string out;
    for (const auto &f : frames)
        out.append(f.begin(), f.end());
    return out;
}

// The raw file header for the factory configuration on the given date.
size_t RawHeaderLength(int year, int month, int day)
{
    char date[64];
    int n = std::snprintf(date, sizeof date, "\r\nDate:%d/%2d/%2d\r\n", year, month, day);
    return 29 + 10 + 11 + 32 + static_cast<size_t>(n) + 11 + 10 + 10 + 32;
}

class RecordStorage : public RecordTest {};

}  // namespace

TEST(RecordDayOfYear, CountsLeapYearsAndRejectsImpossibleDates)
{
    struct Case {
        int year, month, day, doy;
    } cases[] = {
        {2009, 12, 18, 352}, {2024, 3, 1, 61}, {2023, 3, 1, 60}, {2000, 12, 31, 366}, {2100, 3, 1, 0},
        {1900, 3, 1, 60},    {2024, 1, 1, 1},  {2024, 13, 1, 0}, {2024, 0, 5, 0},     {2024, 1, 32, 0},
        {0, 1, 1, 0},        {2050, 12, 31, 365}, {2051, 1, 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.doy, GetDayofYear(c.year, c.month, c.day)) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(RecordStorage, ObservationsAreThinnedToTheUsersIntervalAndOtherMessagesPass)
{
    struct Case {
        int8_t code;      // RANGECMP entry of the group; 99 = no entry
        uint32_t ms;
        bool recorded;
    } cases[] = {
        {1, 5000, true},  {1, 5200, false}, {2, 5500, true},  {2, 5250, false}, {-2, 4000, true},
        {-2, 5000, false}, {0, 5000, false}, {20, 50, true},  {20, 60, false},  {99, 5000, false},
    };
    SetTime(2024, 5, 1, 103000.0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " at " << c.ms);
        Configure(1, 1, 24.0f, c.code == 99 ? 1 : c.code);
        if (c.code == 99)
            Channel(1).DS.CUSTOM[0].MsgID = 0;
        Test_ConfigChanged();
        Start(1);
        ASSERT_EQ(0, Step(1));
        ASSERT_TRUE(User(1).StorageConfigPara.FileSetOpen);
        uint32_t before = Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo));
        Feed(Filler(140, c.ms, 100));
        uint32_t after = Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo));
        EXPECT_EQ(c.recorded ? 132u : 0u, after - before);
    }
    uint32_t before = Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo));
    Feed(Filler(41, 5123, 102));   // ephemeris at any time
    Feed(Filler(42, 5000, 100));   // position: not a recorded message
    std::vector<uint8_t> bad = Filler(723, 5000, 100);
    bad[40] ^= 1;                  // CRC no longer matches
    Feed(bad);
    EXPECT_EQ(134u, Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo)) - before);
}

TEST(RecordBuffer, AMessageGoesInWholeOrNotAtAll)
{
    auto file = std::make_unique<TVBRecInfoBlock>();
    file->w_flag = 1;
    pthread_mutex_init(&file->Buf1Mutex, nullptr);
    pthread_mutex_init(&file->Buf2Mutex, nullptr);
    RecordDoubleBuf buf = Record_DoubleBuf(file.get());
    std::vector<uint8_t> big(RECORD_BUF_SIZE - 100, 0x11), rest(100, 0x22), one(1, 0x33);
    ASSERT_EQ(0, Record_BufferAppend(buf, big.data(), big.size()));
    // Exactly the rest of the half: it fits, nothing is cut or overwritten.
    ASSERT_EQ(0, Record_BufferAppend(buf, rest.data(), rest.size()));
    EXPECT_EQ(static_cast<uint32_t>(RECORD_BUF_SIZE), file->Buf1.WriteIndex);
    EXPECT_EQ(0x22, file->Buf1.Buffer[RECORD_BUF_SIZE - 1]);
    EXPECT_EQ(-1, Record_BufferAppend(buf, one.data(), 1));
    EXPECT_EQ(static_cast<uint32_t>(RECORD_BUF_SIZE), file->Buf1.WriteIndex);
    EXPECT_EQ(0x22, file->Buf1.Buffer[RECORD_BUF_SIZE - 1]);
    EXPECT_EQ(0u, file->Buf2.WriteIndex) << "a full half does not spill into the other";
}

// The writer stalls (no steps) while messages keep coming: the messages that
// no longer fit are dropped whole, and the file holds the others, whole and
// in order.
TEST_F(RecordStorage, MessagesThatFindNoRoomAreDroppedWholeAndTheFileHoldsOnlyWholeFrames)
{
    Configure(1, 1, 24.0f);
    SetTime(2024, 5, 1, 103000.0);
    Start(1);
    ASSERT_EQ(0, Step(1));
    std::vector<std::vector<uint8_t>> fed, kept;
    for (int i = 0; i < 200; ++i) {
        fed.push_back(Filler(41, 1000u * i, 3000 + 37 * (i % 11), static_cast<uint8_t>(i)));
        uint32_t before = Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo));
        Feed(fed.back());
        if (Record_BufferFill(Record_DoubleBuf(&User(1).TVBRecInfo)) != before)
            kept.push_back(fed.back());
    }
    ASSERT_LT(kept.size(), fed.size()) << "the half must have run full";
    EXPECT_EQ(fed.size() - kept.size(), User(1).DroppedMessages);
    std::string name = root_.at(User(1).TVBRecInfo.FileName);
    Stop(1);
    Step(1);
    std::string data = ReadFile(name);
    size_t header = RawHeaderLength(2024, 5, 1);
    ASSERT_GT(data.size(), header);
    EXPECT_EQ(Concat(kept), data.substr(header));
}

TEST(RecordSplit, IntervalsInMinutesHoursAndDays)
{
    struct Case {
        float interval;
        int start_hour, start_minute;
        long utc;
        uint8_t flushed;   // DayFlushFlag before the check
        uint32_t day;      // today; the set was opened on day 100
        bool split;
    } cases[] = {
        // 0.30: every 30 minutes, in the first six seconds of the minute.
        {0.30f, 10, 0, 102959, 0, 100, false}, {0.30f, 10, 0, 103000, 0, 100, true},
        {0.30f, 10, 0, 103005, 0, 100, true},  {0.30f, 10, 0, 103006, 0, 100, false},
        {0.30f, 10, 45, 111400, 0, 100, false}, {0.30f, 10, 45, 111500, 0, 100, true},
        {0.30f, 23, 50, 0, 0, 101, true},
        // 0.29 is stored as 0.28999999: still 29 minutes.
        {0.29f, 10, 0, 102800, 0, 100, false}, {0.29f, 10, 0, 102900, 0, 100, true},
        // 2.0: two hours on the hour.
        {2.0f, 10, 15, 110000, 0, 100, false}, {2.0f, 10, 15, 120000, 0, 100, true},
        {2.0f, 10, 15, 120004, 0, 100, false}, {2.0f, 10, 15, 120100, 0, 100, false},
        {2.0f, 23, 10, 2, 0, 101, true},       {1.0f, 10, 59, 110000, 0, 100, true},
        // 0 and negative: never.
        {0.0f, 10, 0, 0, 0, 101, false}, {0.0f, 10, 0, 103000, 0, 100, false}, {-1.0f, 10, 0, 0, 0, 101, false},
        // 24 hours.
        {24.0f, 10, 0, 0, 0, 101, true},       {24.0f, 10, 0, 100000, 0, 100, false},
        {24.0f, 0, 0, 2, 0, 100, false},       {24.0f, 0, 0, 2, 1, 100, true},
        {24.0f, 0, 0, 4, 1, 100, false},       {24.0f, 0, 0, 0, 0, 101, true},
    };
    auto rec = std::make_unique<RecordConfig>();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << " from " << c.start_hour << ":" << c.start_minute << " at "
                                        << c.utc << " flushed " << int(c.flushed) << " day " << c.day);
        rec->StartHour = static_cast<uint16_t>(c.start_hour);
        rec->StartMinute = static_cast<uint16_t>(c.start_minute);
        rec->DayFlushFlag = c.flushed;
        rec->OpenDay = 100;
        EXPECT_EQ(c.split ? 1 : 0, Storage_SplitDue(rec.get(), c.interval, c.utc, c.day));
        if (c.split && c.interval == 24.0f) {
            EXPECT_EQ(0, rec->DayFlushFlag);
        }
    }
}

// Daily files opened just after midnight: a flush during the day lets the
// set close at the next midnight; in the seconds after it was opened it
// stays open.
TEST_F(RecordStorage, DailySetClosesAtTheNextMidnightAfterAFlush)
{
    Configure(1, 1, 24.0f);
    SetTime(2024, 5, 1, 1.0);
    Start(1);
    ASSERT_EQ(0, Step(1));
    std::string first = User(1).TVBRecInfo.FileName;
    EXPECT_NE(std::string::npos, first.find("/2024122/BASE1220000.tvb")) << first;
    SetTime(2024, 5, 1, 3.0);
    Step(1);
    EXPECT_EQ(first, User(1).TVBRecInfo.FileName) << "not closed in the seconds after it was opened";
    SetTime(2024, 5, 1, 130000.0);
    for (int i = 0; i < 200 && User(1).DayFlushFlag == 0; ++i) {
        Feed(Filler(41, 1000u * i, 4000, static_cast<uint8_t>(i)));
        Step(1);
    }
    ASSERT_EQ(1, User(1).DayFlushFlag) << "a flush happened during the day";
    SetTime(2024, 5, 2, 1.0);
    Step(1);
    EXPECT_TRUE(User(1).StorageConfigPara.FileSetOpen) << "the next day's set replaces it at once";
    EXPECT_NE(std::string::npos, std::string(User(1).TVBRecInfo.FileName).find("/2024123/BASE1230000.tvb"));
}

// Every message goes into one set or the next: the ones before the split
// into the old set, the ones right after it into the new one, none lost in
// between.
TEST_F(RecordStorage, SplitsKeepEveryMessageInOneOfTheFiles)
{
    struct Case {
        int file_type;
    } cases[] = {{1}, {2}, {4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_type);
        Configure(1, c.file_type, 0.01f);  // a new set every minute
        SetTime(2024, 5, 1, 100000.0);
        Start(1);
        ASSERT_EQ(0, Step(1));
        auto current = [&] {
            return std::string(User(1).FileType == 1 ? User(1).TVBRecInfo.FileName
                                                     : User(1).Rinex[RINEX_FILE_OBS].FileName);
        };
        std::string first = current();
        std::vector<std::vector<uint8_t>> frames;
        auto feed = [&](int i) {
            frames.push_back(rinextest::RangeCmp(2313, 259200000u + 1000u * i,
                                                 {rinextest::GpsL1(5, 2.1e7 + i), rinextest::GpsL1(7, 2.2e7 + i)}));
            Feed(frames.back());
        };
        for (int i = 0; i < 20; ++i) {
            feed(i);
            StepAfter(1, 400);
        }
        SetTime(2024, 5, 1, 100100.0);
        Step(1);
        ASSERT_TRUE(User(1).StorageConfigPara.FileSetOpen);
        std::string second = current();
        ASSERT_NE(first, second);
        EXPECT_NE(std::string::npos, second.find("1221001.")) << second;
        // The very next message belongs to the new set.
        feed(20);
        feed(21);
        Stop(1);
        Step(1);
        std::string old_data = ReadFile(root_.at(first));
        std::string new_data = ReadFile(root_.at(second));
        if (c.file_type == 1) {
            std::vector<std::vector<uint8_t>> before(frames.begin(), frames.begin() + 20), after(frames.begin() + 20,
                                                                                                 frames.end());
            EXPECT_EQ(Concat(before), old_data.substr(RawHeaderLength(2024, 5, 1)));
            EXPECT_EQ(Concat(after), new_data.substr(RawHeaderLength(2024, 5, 1)));
        } else {
            auto parse = [&](const std::string &text) {
                return c.file_type == 2 ? rinextest::ParseObs3(text) : rinextest::ParseObs2(text);
            };
            EXPECT_EQ(20u, parse(old_data).size());
            EXPECT_EQ(2u, parse(new_data).size());
            EXPECT_NE(std::string::npos, new_data.find("END OF HEADER")) << "the new file has its own header";
        }
        fs::remove_all(Card());
        fs::create_directories(Card());
    }
}

TEST_F(RecordStorage, RawFileStartsWithItsHeader)
{
    Configure(1, 1, 24.0f);
    AntennaBlock antenna{};
    GetReceiverConfigParaFromShareMemory(38, &antenna);
    ASSERT_EQ(std::string("NOV702GG"), std::string(antenna.RinexName, 8));
    char serial[16] = {};
    GetReceiverConfigParaFromShareMemory(0, serial);
    SetTime(2024, 5, 1, 103000.0);
    Start(1);
    ASSERT_EQ(0, Step(1));
    std::string name = root_.at(User(1).TVBRecInfo.FileName);
    Stop(1);
    Step(1);
    std::string expected = "COMPASS COLLECTED DATA FILE\r\nver 55.0\r\nReceiverID:";
    std::string id(serial, strnlen(serial, 15));
    expected += id + std::string(32 - id.size(), '\0');
    expected += "\r\nDate:2024/ 5/ 1\r\nMarkerName:";
    expected += std::string("NOV702GG\0\0", 10);
    expected += "\r\nAntHigh:";
    std::string height = "1.800000\r\n";
    expected += height + std::string(32 - height.size(), '\0');
    EXPECT_EQ(expected, ReadFile(name));
}

TEST_F(RecordStorage, FileNamesFollowFolderDayStationAndStartTime)
{
    Configure(1, 1, 24.0f, 1, "REC1");
    Configure(2, 2, 24.0f, 1, "REC2");
    SetTime(2024, 5, 1, 103059.0);
    Start(1);
    Start(2);
    ASSERT_EQ(0, Step(1));
    ASSERT_EQ(0, Step(2));
    EXPECT_STREQ("/mnt/mmc/mmcblk0/REC1/2024122/BASE1221030.tvb", User(1).TVBRecInfo.FileName);
    const char *letters = "NGCLOM";
    for (int i = 0; i < RINEX_FILE_COUNT; ++i) {
        EXPECT_EQ(std::string("/mnt/mmc/mmcblk0/REC2/2024122/BASE1221030.24") + letters[i],
                  User(2).Rinex[i].FileName);
    }
    // A RINEX file appears with its first record: an observation epoch
    // makes the observation file, the other five hold nothing and are not
    // made.
    Feed(rinextest::RangeCmp(2313, 259200000u, {rinextest::GpsL1(5, 2.1e7)}));
    Stop(1);
    Stop(2);
    Step(1);
    Step(2);
    EXPECT_EQ((std::vector<std::string>{"2024122/BASE1221030.24O"}), FilesUnder("REC2"));

    // Without a station ID the serial number names the files; characters
    // that do not belong in a file name are replaced.
    struct Case {
        const char *station;
        const char *prefix;
    } cases[] = {{"", nullptr}, {"../x y", "___x_y"}};
    for (const Case &c : cases) {
        char station[16] = {};
        std::snprintf(station, sizeof station, "%s", c.station);
        SetReceiverConfigParaToShareMemory(22, station);
        Start(1);
        ASSERT_EQ(0, Step(1));
        const char *serial = Config_Record(&TolvanConfig)->SerialNumber;
        std::string expected = c.prefix ? c.prefix : std::string(serial, strnlen(serial, 15));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ("/mnt/mmc/mmcblk0/REC1/2024122/" + expected + "1221030.tvb",
                  std::string(User(1).TVBRecInfo.FileName));
        Stop(1);
        Step(1);
    }
}

TEST_F(RecordStorage, NothingOpensWithoutAUsableTime)
{
    struct Case {
        int year;
        int quality;
        double gga_ahead;  // seconds the GGA time is ahead of ZDA
        int result;
    } cases[] = {{2005, 1, 0, 0}, {2024, 0, 0, 0}, {2024, 1, 5, -1}};
    Configure(1, 1, 24.0f);
    Start(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.year);
        SetTime(c.year, 5, 1, 103000.0, c.quality);
        GGAInfo gga{};
        gga.utc = static_cast<float>(103000.0 + c.gga_ahead);
        gga.quality = static_cast<uint8_t>(c.quality);
        SetGNSSInfoToShareMemory(GNSS_ITEM_GGA, &gga);
        EXPECT_EQ(c.result, Step(1));
        EXPECT_FALSE(User(1).StorageConfigPara.FileSetOpen);
    }
    EXPECT_TRUE(FilesUnder("").empty());
}

TEST_F(RecordStorage, ClockIsSetOnceFromGnssTime)
{
    once_write_date.store(1);
    Configure(1, 1, 24.0f);
    SetTime(2024, 5, 1, 183000.0);
    Start(1);
    testing::internal::CaptureStdout();
    Step(1);
    SetTime(2024, 5, 1, 183001.0);
    Step(1);
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> journal = Journal();
    EXPECT_EQ(1, std::count(journal.begin(), journal.end(), "date -s \"2024-05-02 02:30:00\""));
    EXPECT_EQ(1, std::count(journal.begin(), journal.end(), "export TZ=CST-8"));
    EXPECT_NE(std::string::npos, out.find("date -s \"2024-05-02 02:30:00\" \r\n"));
}

TEST_F(RecordStorage, WritesLowerTheQuotaAndTheCardsFreeSpace)
{
    Configure(1, 1, 24.0f);
    Channel(1).RecFreeSpace = 1000.0f;
    SetCardFree(2000.0f);
    SetTime(2024, 5, 1, 103000.0);
    Start(1);
    ASSERT_EQ(0, Step(1));
    size_t fed = 0;
    for (int i = 0; fed < static_cast<size_t>(RECORD_FLUSH_THRESHOLD); ++i) {
        auto f = Filler(41, 1000u * i, 6000, static_cast<uint8_t>(i));
        Feed(f);
        fed += f.size();
    }
    Step(1);
    float megabytes = static_cast<float>(fed / 1048576.0);
    EXPECT_NEAR(1000.0f - megabytes, Channel(1).RecFreeSpace, 1e-3);
    EXPECT_NEAR(2000.0f - megabytes, CardFree(), 1e-3);
    EXPECT_EQ(static_cast<long>(fed + RawHeaderLength(2024, 5, 1)),
              static_cast<long>(std::filesystem::file_size(root_.at(User(1).TVBRecInfo.FileName))));
}

// A producer thread feeding while the record thread flushes: every frame the
// buffers took is in the file once, whole and in order.
TEST_F(RecordStorage, ConcurrentFeedingAndFlushingKeepsOrder)
{
    Configure(1, 1, 24.0f);
    SetTime(2024, 5, 1, 103000.0);
    Start(1);
    Record_StartUserThreads();
    for (int i = 0; i < 500 && !User(1).StorageConfigPara.FileSetOpen; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(User(1).StorageConfigPara.FileSetOpen);
    std::string name = root_.at(User(1).TVBRecInfo.FileName);
    const int count = 3000;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(Filler(41, static_cast<uint32_t>(i), 1500 + (i % 13) * 31, static_cast<uint8_t>(i)));
    for (int i = 0; i < count; ++i) {
        Feed(frames[i]);
        if (i % 50 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    Record_StopUserThreads();  // closes the set
    std::string data = ReadFile(name).substr(RawHeaderLength(2024, 5, 1));
    std::vector<Frame> found = ScanFrames(data);
    size_t total = 0;
    for (const Frame &f : found)
        total += f.bytes.size();
    EXPECT_EQ(data.size(), total) << "nothing but whole frames";
    ASSERT_EQ(static_cast<size_t>(count) - User(1).DroppedMessages, found.size());
    uint32_t last = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        uint32_t ms = found[i].bytes[16] | (found[i].bytes[17] << 8) | (found[i].bytes[18] << 16);
        if (i > 0) {
            EXPECT_GT(ms, last) << "frame " << i;
        }
        last = ms;
        EXPECT_EQ(frames[ms], found[i].bytes);
    }
}

// Buffered messages reach the card within a second of the record clock
// (not only when a half fills), whole; what was written is synced within
// five seconds; the counters follow the bytes that reached the card.
TEST_F(RecordStorage, BufferedMessagesReachTheCardWithinASecond)
{
    struct Case {
        int file_type;
    } cases[] = {{1}, {2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_type);
        Configure(1, c.file_type, 24.0f);
        SetTime(2024, 5, 1, 103000.0);
        Start(1);
        ASSERT_EQ(0, Step(1));
        RecordConfig &rec = User(1);
        std::string name = root_.at(c.file_type == 1 ? rec.TVBRecInfo.FileName : rec.Rinex[RINEX_FILE_OBS].FileName);
        auto size = [&] { return fs::exists(name) ? fs::file_size(name) : 0; };
        uintmax_t opened = size();
        auto frame = rinextest::RangeCmp(2313, 259200000u, {rinextest::GpsL1(5, 2.1e7), rinextest::GpsL1(7, 2.2e7)});
        Feed(frame);
        StepAfter(1, 999);
        EXPECT_EQ(opened, size()) << "written before its second";
        StepAfter(1, 1);
        uintmax_t after = size();
        if (c.file_type == 1) {
            EXPECT_EQ(opened + frame.size(), after);
            EXPECT_EQ(std::string(frame.begin(), frame.end()), ReadFile(name).substr(opened));
        } else {
            EXPECT_EQ(1u, rinextest::ParseObs3(ReadFile(name)).size());
        }
        RecordFileState &file = c.file_type == 1 ? rec.TVBRecInfo.File : rec.Rinex[RINEX_FILE_OBS].File;
        EXPECT_EQ(1, file.Unsynced);
        StepAfter(1, RECORD_SYNC_INTERVAL_MS);
        EXPECT_EQ(0, file.Unsynced) << "synced within the interval";
        EXPECT_EQ(static_cast<uint64_t>(fs::file_size(name)), g_counters.record[0].bytes_written.load());
        EXPECT_EQ(1u, g_counters.record[0].frames.load());
        EXPECT_EQ(0u, g_counters.record[0].write_errors.load());
        Stop(1);
        Step(1);
        fs::remove_all(Card());
        fs::create_directories(Card());
        Counters_Reset();
    }
}

// A set opened in a minute that already has files (a stop and start, a
// restart after a crash) takes the next free name; nothing on the card is
// opened again or shortened.
TEST_F(RecordStorage, ANewSetNeverReusesAnExistingName)
{
    const std::string dir = "REC1/2024122/";
    struct Case {
        int file_type;
        std::vector<std::string> existing;  // names in the day directory
        std::string expected;               // the new set's raw or observation file
    } cases[] = {
        {1, {}, "BASE1221030.tvb"},
        {1, {"BASE1221030.tvb"}, "BASE1221030_1.tvb"},
        {1, {"BASE1221030.tvb", "BASE1221030_1.tvb"}, "BASE1221030_2.tvb"},
        {2, {"BASE1221030.24O"}, "BASE1221030_1.24O"},
        {2, {"BASE1221030.24M"}, "BASE1221030_1.24O"},  // any file of the set takes the name
        {4, {"BASE1221030.tvb"}, "BASE1221030.24O"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        fs::remove_all(Card());
        fs::create_directories(Card(dir));
        for (const std::string &e : c.existing)
            std::ofstream(Card(dir + e), std::ios::binary) << "precious " << e;
        Configure(1, c.file_type, 24.0f, 1, "REC1");
        SetTime(2024, 5, 1, 103059.0);
        Start(1);
        ASSERT_EQ(0, Step(1));
        Feed(rinextest::RangeCmp(2313, 259200000u, {rinextest::GpsL1(5, 2.1e7)}));
        Stop(1);
        Step(1);
        for (const std::string &e : c.existing) {
            EXPECT_EQ("precious " + e, ReadFile(Card(dir + e))) << e;
        }
        ASSERT_TRUE(fs::exists(Card(dir + c.expected)));
        std::string data = ReadFile(Card(dir + c.expected));
        EXPECT_TRUE(data.rfind("COMPASS COLLECTED DATA FILE", 0) == 0 || data.find("END OF HEADER") != std::string::npos)
            << data.substr(0, 80);
    }
}
